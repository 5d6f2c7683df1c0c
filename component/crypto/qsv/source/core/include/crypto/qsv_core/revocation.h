// Revocation databases and their container: signed binary images, one
// database per trusted root, listing revoked certificates (serial number and
// the time from which they are revoked) and revoked signatures (content digest
// with the signing certificate's serial number). All integers little-endian.
// Loading validates every bound in 64-bit arithmetic and the sort order the
// look-ups rely on, so a loaded object is never changed and may be read from
// any number of threads; it is owned by the caller and freed with its free
// function. Every call checks the object's tag first (-3 on mismatch).
#pragma once

#include <cstdint>

#include "crypto/qsv_core/types.h"

struct QSV_RevocationDb;
struct QSV_RevocationContainer;

// Image version of both formats.
constexpr uint32_t kQsvRevocationImageVersion = 0x00010000;
constexpr uint32_t kQsvRevocationIdentifierField = 64;

// -3 null/empty input, the total length beyond the image, an identifier above
// 64 bytes, a section table or section outside its bounds or out of order;
// -4 wrong magic or version, a section whose type field disagrees with its
// table entry, a group that does not fit or groups/entries out of order;
// -9 a read past the total length; -7.
[[nodiscard]] int32_t QSV_RevocationDb_Load(const uint8_t* image, uint64_t length,
                                            QSV_RevocationDb** out);
// Header checks only; *identifier points into the image.
[[nodiscard]] int32_t QSV_RevocationDb_ReadIdentifier(const uint8_t* image, uint64_t length,
                                                      const uint8_t** identifier,
                                                      uint32_t* identifierLength);
// 0 with the revocation time (100 ns ticks since 1601) when listed, -11 not.
[[nodiscard]] int32_t QSV_RevocationDb_FindCertificate(const QSV_RevocationDb* db, QSV_Span serial,
                                                       uint64_t* time);
// 0 when (algorithm, digest, serial) is listed, -11 not.
[[nodiscard]] int32_t QSV_RevocationDb_FindSignature(const QSV_RevocationDb* db, uint32_t algorithm,
                                                     QSV_Span digest, QSV_Span serial);
// Entries are numbered across the groups in file order; -11 past the end.
[[nodiscard]] int32_t QSV_RevocationDb_CountCertificates(const QSV_RevocationDb* db,
                                                         uint32_t* count);
[[nodiscard]] int32_t QSV_RevocationDb_GetCertificate(const QSV_RevocationDb* db, uint32_t index,
                                                      QSV_Span* serial, uint64_t* time);
[[nodiscard]] int32_t QSV_RevocationDb_CountSignatures(const QSV_RevocationDb* db, uint32_t* count);
[[nodiscard]] int32_t QSV_RevocationDb_GetSignature(const QSV_RevocationDb* db, uint32_t index,
                                                    uint32_t* algorithm, QSV_Span* digest,
                                                    QSV_Span* serial);
[[nodiscard]] int32_t QSV_RevocationDb_GetInfo(const QSV_RevocationDb* db, QSV_Span* identifier,
                                               uint64_t* issue);
void QSV_RevocationDb_Free(QSV_RevocationDb* db);

// Same codes as the database loader for the container's own structure; each
// entry is kept as an owned copy (checked when it is loaded as a database).
[[nodiscard]] int32_t QSV_RevocationContainer_Load(const uint8_t* image, uint64_t length,
                                                   QSV_RevocationContainer** out);
void QSV_RevocationContainer_Free(QSV_RevocationContainer* container);
[[nodiscard]] int32_t QSV_RevocationContainer_GetCount(const QSV_RevocationContainer* container,
                                                       uint32_t* count);
// -6 past the end (the code the container has always given there).
[[nodiscard]] int32_t QSV_RevocationContainer_GetItem(const QSV_RevocationContainer* container,
                                                      uint32_t index, const uint8_t** image,
                                                      uint32_t* length);
[[nodiscard]] int32_t QSV_RevocationContainer_GetVersion(const QSV_RevocationContainer* container,
                                                         uint32_t* version);

struct QSV_Certificate;

// The object the verifier asks about revocation: a table of four operations
// and a reference count changed with the atomic hooks. A loaded checker is
// never changed afterwards, so one checker may serve verifiers on several
// threads. Queries add Revoked or RevocationCheckSkipped to *flags.
struct QSV_RevocationChecker;
struct QSV_RevocationCheckerOps {
  void (*AddRef)(QSV_RevocationChecker* checker);
  void (*Release)(QSV_RevocationChecker* checker);  // frees at zero
  int32_t (*IsCertificateRevoked)(QSV_RevocationChecker* checker, QSV_Span rootSerial,
                                  QSV_Span certificateSerial, uint64_t time, uint32_t* flags);
  int32_t (*IsSignatureRevoked)(QSV_RevocationChecker* checker, QSV_Span rootSerial,
                                QSV_Span signerSerial, uint32_t digestAlgorithm,
                                QSV_Span contentDigest, uint32_t* flags);
};
struct QSV_RevocationChecker {
  const QSV_RevocationCheckerOps* ops;
  int32_t references;
};

// One trusted certificate of a database checker: the parsed certificate, its
// database or none, and whether a container may lack its database.
struct QSV_RevocationEntry {
  QSV_Certificate* root = nullptr;
  QSV_RevocationDb* db = nullptr;
  uint32_t optional = 0;
};

// The checker without revocation data: every query adds RevocationCheckSkipped.
[[nodiscard]] int32_t QSV_RevocationChecker_CreateWithoutData(QSV_RevocationChecker** out);
// A database checker over count entries; it takes the array and everything in
// it (released with the checker), also on failure. Reference count 1.
// Queries: -8 when no entry has the root serial; an entry without a database
// adds RevocationCheckSkipped; a certificate listed with time R is Revoked for
// any time from R on.
[[nodiscard]] int32_t QSV_RevocationChecker_CreateDatabase(QSV_RevocationEntry* entries,
                                                           uint32_t count,
                                                           QSV_RevocationChecker** out);
// Releases an entry array the way the database checker does.
void QSV_RevocationEntries_Free(QSV_RevocationEntry* entries, uint32_t count);
