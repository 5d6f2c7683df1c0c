// The verifier: trusted roots, a revocation checker and the catalogs loaded
// so far; and the file verification entry points that read content once
// (through the PE read filter), check the last signature trailer's embedded
// signatures over the signed part and, without a trusted signature, look the
// whole content up in the catalogs.
// A verifier serves one thread at a time; clones (QSV_Verifier_Clone) share
// the roots and the checker by reference count and copy the catalogs, so
// threads each use their own clone. Entry points other than the revocation
// database and result collector functions need QSV_Init (else -1).
#pragma once

#include <cstdint>

#include "crypto/qsv_core/read_source.h"
#include "crypto/qsv_core/result_handler.h"
#include "crypto/qsv_core/revocation.h"
#include "crypto/qsv_core/types.h"

struct QSV_Verifier;

// Digest algorithm of every verifier: GOST R 34.11-2012, 256 bit.
constexpr uint32_t kQsvVerifierDigestAlgorithm = 1;

// Work bounds: each signer costs a chain build and signature checks, so a
// signature set holding more than 8 signatures, or a signature (or catalog)
// with more than 8 signers, is not verified at all and reports
// MalformedContent. Signed files carry one or two of each.
constexpr uint32_t kQsvMaxSignaturesPerSet = 8;
constexpr uint32_t kQsvMaxSignersPerSignature = 8;

// roots: count (DER, length) pairs; each must be a self-signed certification
// authority. The verifier takes its own reference on the checker.
[[nodiscard]] int32_t QSV_Verifier_Create(const uint8_t* const* roots, const uint32_t* lengths,
                                          uint32_t count, QSV_RevocationChecker* checker,
                                          QSV_ResultHandler* handler, QSV_Verifier** out);
// Loads the revocation set of the container for the roots followed by the
// further certificates and makes a verifier with its checker.
[[nodiscard]] int32_t QSV_Verifier_CreateWithRevocation(
    const uint8_t* const* roots, const uint32_t* lengths, uint32_t count,
    const uint8_t* const* further, const uint32_t* furtherLengths, uint32_t furtherCount,
    const uint8_t* container, uint32_t containerLength, QSV_Verifier** out);
[[nodiscard]] int32_t QSV_Verifier_Clone(const QSV_Verifier* verifier, QSV_Verifier** out);
void QSV_Verifier_Free(QSV_Verifier* verifier);

// 0 trusted, -17 not trusted, other negatives on failure. The handler may be
// null: a result collector on the stack is used then.
[[nodiscard]] int32_t QSV_VerifyFileStream(QSV_Verifier* verifier, QSV_ReadFn read, void* context,
                                           const uint8_t* purpose, uint32_t purposeLength,
                                           QSV_ResultHandler* handler);
[[nodiscard]] int32_t QSV_VerifyFileStreamEx(QSV_Verifier* verifier, QSV_ReadFn read, void* context,
                                             const uint8_t* purpose, uint32_t purposeLength,
                                             const uint8_t* extra, uint32_t extraLength,
                                             QSV_ResultHandler* handler);
[[nodiscard]] int32_t QSV_VerifyFileBuffer(QSV_Verifier* verifier, const uint8_t* buffer,
                                           uint64_t size, const uint8_t* purpose,
                                           uint32_t purposeLength, QSV_ResultHandler* handler);
[[nodiscard]] int32_t QSV_VerifyFileBufferEx(QSV_Verifier* verifier, const uint8_t* buffer,
                                             uint64_t size, const uint8_t* purpose,
                                             uint32_t purposeLength, const uint8_t* extra,
                                             uint32_t extraLength, QSV_ResultHandler* handler);
// Catalog-only check of a whole-content digest: algorithm 0 is -3, others
// than 1 are -5; the digest must be 32 bytes.
[[nodiscard]] int32_t QSV_VerifyFileDigest(QSV_Verifier* verifier, uint32_t algorithm,
                                           const uint8_t* digest, uint32_t digestLength,
                                           const uint8_t* purpose, uint32_t purposeLength,
                                           QSV_ResultHandler* handler);
[[nodiscard]] int32_t QSV_VerifyFileDigestEx(QSV_Verifier* verifier, uint32_t algorithm,
                                             const uint8_t* digest, uint32_t digestLength,
                                             const uint8_t* purpose, uint32_t purposeLength,
                                             const uint8_t* extra, uint32_t extraLength,
                                             QSV_ResultHandler* handler);

// Catalogs: verify and add; 0, -17 (no trusted signer; not added), -4, -7.
[[nodiscard]] int32_t QSV_LoadCatalog(QSV_Verifier* verifier, const uint8_t* catalog,
                                      uint32_t length, QSV_ResultHandler* handler);
[[nodiscard]] int32_t QSV_LoadCatalogStream(QSV_Verifier* verifier, QSV_ReadFn read, void* context,
                                            QSV_ResultHandler* handler);
[[nodiscard]] int32_t QSV_LoadCatalogDefault(QSV_Verifier* verifier, const uint8_t* catalog,
                                             uint32_t length);
[[nodiscard]] int32_t QSV_LoadCatalogStreamDefault(QSV_Verifier* verifier, QSV_ReadFn read,
                                                   void* context);

// Revocation: the image's trailer must hold a signature trusted under the
// root for the revocation-database role; 0, -17 or a failure code.
[[nodiscard]] int32_t QSV_VerifyRevocationDatabase(const uint8_t* image, uint32_t length,
                                                   const uint8_t* root, uint32_t rootLength,
                                                   QSV_ResultHandler* handler);
// Loads the container's databases for the roots (never optional) and the
// further certificates (optional unless furtherRequired) into a new checker.
[[nodiscard]] int32_t QSV_RevocationSet_Load(const uint8_t* const* roots, const uint32_t* lengths,
                                             uint32_t count, const uint8_t* const* further,
                                             const uint32_t* furtherLengths, uint32_t furtherCount,
                                             uint32_t furtherRequired, const uint8_t* container,
                                             uint32_t containerLength, QSV_ResultHandler* handler,
                                             QSV_RevocationChecker** out);
