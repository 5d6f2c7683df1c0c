// Certificate chains: built from a signer's certificate to one of the trusted
// roots using key identifiers only, then validated at a given time for a role
// (validity, revocation, issuer names, key usage, extended key usage, the
// purpose list, basic constraints and path length). Findings are status
// flags handed to the verification tracker. Stateless; any thread.
#pragma once

#include <cstdint>

#include "crypto/qsv_core/revocation.h"
#include "crypto/qsv_core/structures.h"
#include "tracker.h"

// Roles of a chain check.
enum : uint32_t {
  QSV_ROLE_NONE = 1,
  QSV_ROLE_CODE_SIGNING = 2,
  QSV_ROLE_TIME_STAMPING = 3,
  QSV_ROLE_REVOCATION_DATABASE = 4,
};

// Set with IncompleteChain when an issuer's key does not verify its subject.
constexpr uint32_t kQsvIssuerMismatch = 0x80000;
// Certificates taken from a signature into one chain (the root comes on top).
constexpr uint32_t kQsvMaxChainFromSignature = 10;

// GOST signature check of a digest with a certificate's key: -3 empty input
// or a parameter-set number outside 1..7, -4 key or parameters that do not
// parse, -13 digest parameter set other than the signer's digest algorithm,
// a key without parameter-set number, or a signature that does not verify.
[[nodiscard]] int32_t QSV_CheckSignatureValue(QSV_Span signature, uint32_t digestAlgorithm,
                                              QSV_Span digest, const QSV_Certificate& key);
// The subject's to-be-signed bytes under the issuer's key: -3 missing record,
// -4 issuer key unusable, -13 bad signature BIT STRING or no verification.
[[nodiscard]] int32_t QSV_CheckCertificateSignature(const QSV_Certificate* issuer,
                                                    const QSV_Certificate* subject);
// A trusted root must be a self-signed certification authority with a
// subject key identifier: 0, -6, or the signature check's code.
[[nodiscard]] int32_t QSV_CheckRoot(const QSV_Certificate* root);

// Builds the chain from startKeyId through `certificates` (QSV_Certificate*)
// to one of the roots, reporting through the tracker; validates a complete
// chain with the checker at `time`. *chain (certificates not owned, leaf
// first) is created for the caller, also when incomplete.
[[nodiscard]] int32_t QSV_BuildChain(QSV_Tracker* tracker, QSV_RevocationChecker* checker,
                                     uint64_t time, const QSV_List* certificates,
                                     QSV_Span startKeyId, QSV_Certificate* const* roots,
                                     uint32_t rootCount, QSV_List** chain);
// -3 for fewer than 2 certificates; else 0 with the findings in *flags, or
// the revocation checker's negative code.
[[nodiscard]] int32_t QSV_ValidateChain(QSV_RevocationChecker* checker, uint32_t role,
                                        uint64_t time, const QSV_List* chain, uint32_t* flags);
