// The result handler: a table of 27 optional callbacks through which the core
// reports every step of a verification, and the core's own handler, the
// result collector, that keeps a summary when the caller gives no handler.
// A handler is a record whose first field points to its table; the record is
// passed back as the first argument of every call. An empty entry is skipped
// (as if it returned 0, except where noted). A negative return aborts the
// operation in progress with that code. Handlers are called on the thread of
// the entry point that was given them; the collector is not shared.
#pragma once

#include <cstdint>

#include "crypto/qsv_core/types.h"

struct QSV_Certificate;
struct QSV_SignerInfo;
struct QSV_SignedData;
struct QSV_RevocationDb;
struct QSV_RevocationChecker;
struct QSV_RootRecord;
struct QSV_RevocationEntry;
struct QSV_CatalogSigner;
struct QSV_LoadedCatalog;
struct QSV_List;
struct QSV_ResultHandler;

struct QSV_ResultHandlerTable {
  int32_t (*OnVerifierCreated)(QSV_ResultHandler* h, const QSV_RootRecord* roots,
                               uint32_t rootCount, QSV_RevocationChecker* checker);
  int32_t (*OnRevocationSetLoaded)(QSV_ResultHandler* h, const QSV_RevocationEntry* entries,
                                   uint32_t count);
  int32_t (*OnContentDigests)(QSV_ResultHandler* h, uint64_t signedLength, uint64_t trailerLength,
                              uint64_t totalLength, uint32_t digestAlgorithm, uint32_t digestSize,
                              const uint8_t* signedDigest, const uint8_t* wholeDigest,
                              const uint8_t* purpose, uint32_t purposeLength);
  int32_t (*OnCatalogEntry)(QSV_ResultHandler* h, const QSV_CatalogSigner* signer, uint32_t flags);
  int32_t (*OnSignerBegin)(QSV_ResultHandler* h, const QSV_SignerInfo* signer);
  int32_t (*OnChainIssuerMismatch)(QSV_ResultHandler* h, const QSV_Certificate* certificate,
                                   const QSV_Certificate* issuer);
  int32_t (*OnSignerChainBuilt)(QSV_ResultHandler* h, const QSV_List* chain);
  int32_t (*OnSignerChainIncomplete)(QSV_ResultHandler* h, const QSV_List* chain);
  int32_t (*OnCounterSignerChainBuilt)(QSV_ResultHandler* h, const QSV_List* chain);
  int32_t (*OnCounterSignerChainIncomplete)(QSV_ResultHandler* h, const QSV_List* chain);
  int32_t (*OnSignerChainValidated)(QSV_ResultHandler* h, const QSV_List* chain, uint32_t flags);
  int32_t (*OnCounterSignerChainValidated)(QSV_ResultHandler* h, const QSV_List* chain,
                                           uint32_t flags);
  int32_t (*OnSignerEnd)(QSV_ResultHandler* h, const QSV_SignerInfo* signer, uint64_t signingTime,
                         uint32_t signerChainFlags, uint32_t counterSignerFlags,
                         uint32_t finalFlags);
  // 0: stop after the current signer; an empty entry goes on.
  int32_t (*WantMoreSigners)(QSV_ResultHandler* h);
  int32_t (*OnSignatureBegin)(QSV_ResultHandler* h, const QSV_SignedData* signedData);
  int32_t (*OnSignatureEnd)(QSV_ResultHandler* h, const QSV_SignedData* signedData, uint32_t flags);
  // 0: stop; an empty entry goes on.
  int32_t (*WantMoreSignatures)(QSV_ResultHandler* h);
  int32_t (*OnEmbeddedSignatureStatus)(QSV_ResultHandler* h, uint32_t flags);
  int32_t (*OnFinalVerdict)(QSV_ResultHandler* h, uint32_t trusted);
  int32_t (*OnRevocationDatabaseCheckBegin)(QSV_ResultHandler* h);  // result ignored
  // Negative: the database is dropped.
  int32_t (*OnRevocationDatabaseLoaded)(QSV_ResultHandler* h, const QSV_RevocationDb* db);
  int32_t (*OnContentKind)(QSV_ResultHandler* h, uint32_t kind);
  int32_t (*OnMessage)(QSV_ResultHandler* h, const char* text, const uint8_t* data, uint32_t length,
                       int32_t index, int32_t code);  // result ignored
  int32_t (*OnBadRootCertificate)(QSV_ResultHandler* h, uint32_t index, const uint8_t* der,
                                  uint32_t length);  // result ignored
  int32_t (*OnExtraData)(QSV_ResultHandler* h, const uint8_t* extra, uint32_t length,
                         uint32_t digestAlgorithm, uint32_t digestSize, const uint8_t* signedDigest,
                         const uint8_t* wholeDigest);
  int32_t (*OnCatalogLoaded)(QSV_ResultHandler* h, const QSV_LoadedCatalog* catalog,
                             uint32_t index);
  // Non-zero: verify the signers anyway; an empty entry does not.
  int32_t (*ShouldVerifyUnmatchedSignature)(QSV_ResultHandler* h, uint32_t flags);
};

struct QSV_ResultHandler {
  const QSV_ResultHandlerTable* table;
};

// A catalog signer whose signature was trusted: the serial numbers of its
// chain's root and of its certificate, the purposes its certificate offers
// (owned copies) and its flag sets. Released with QSV_CatalogSigner_Free.
struct QSV_CatalogSigner {
  QSV_Buffer rootSerial;
  QSV_Buffer signerSerial;
  QSV_Buffer* purposes = nullptr;
  uint32_t purposeCount = 0;
  uint32_t signerChainFlags = 0;
  uint32_t counterSignerFlags = 0;
  uint32_t signerFlags = 0;
  uint32_t finalFlags = 0;
};
void QSV_CatalogSigner_Free(QSV_CatalogSigner* signer);
// A deep copy (null out and -7 on allocation failure).
[[nodiscard]] int32_t QSV_CatalogSigner_Copy(const QSV_CatalogSigner* signer,
                                             QSV_CatalogSigner** out);

// Combination of a signer's three sets: the chain set with the counter-signer
// set (counter-signature rule), then the signer's own set.
uint32_t QSV_StatusCombineSigner(uint32_t signerChain, uint32_t counterSigner, uint32_t signer);

// The built-in handler. Fields are the collector's own; read them through
// QSV_ResultCollector_GetResult.
struct QSV_ResultCollector {
  QSV_ResultHandler handler;
  uint32_t bestSignature[4];  // signer chain, counter-signer, signer, signature
  uint32_t signer[3];         // running signer sets
  uint32_t embedded;
  uint32_t catalog[3];  // signer chain (with Signed and Catalog), counter-signer, lookup
  uint64_t signedLength, trailerLength, totalLength;
  uint32_t trustedSigners, trustedSignatures, catalogMatches;
  uint32_t contentKind;
};

struct QSV_VerificationSummary {
  uint64_t signedLength = 0;
  uint64_t trailerLength = 0;
  uint32_t flags = 0;
  uint32_t contentKind = 0;
};

// Installs the collector's table and clears the record.
[[nodiscard]] int32_t QSV_ResultCollector_Init(QSV_ResultCollector* collector);
[[nodiscard]] int32_t QSV_ResultCollector_Reset(QSV_ResultCollector* collector);
// 1 when the catalog result was the better one, 0 when the embedded one was,
// -3 for a null argument.
[[nodiscard]] int32_t QSV_ResultCollector_GetResult(const QSV_ResultCollector* collector,
                                                    QSV_VerificationSummary* summary);
