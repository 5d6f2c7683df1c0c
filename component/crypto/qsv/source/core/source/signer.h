// Signer verification: every CMS SignedData the core meets (an embedded file
// signature, a catalog, a revocation database's signature) goes through it.
// Each signer must carry a time-stamp token as an unsigned attribute; the
// token's signing time is the time at which the signer's chain is judged, and
// the token is verified as a counter-signature with its own chain. Verdicts go
// to the caller's tracker. Stateless; any thread.
#pragma once

#include <cstdint>

#include "crypto/qsv_core/structures.h"
#include "tracker.h"

// Walks the signed attributes: content type and message digest once each
// (and the signing time when one is expected); 0, -18 mismatch, -4 form.
[[nodiscard]] int32_t QSV_CheckSignedAttributes(const QSV_List* attributes, QSV_Span contentType,
                                                QSV_Span messageDigest,
                                                const uint64_t* signingTime);
// Digest over 0x31 and the [0] element's bytes after its tag (-4 otherwise).
[[nodiscard]] int32_t QSV_SignedAttributesDigest(uint32_t algorithm, QSV_Span signedAttrs,
                                                 QSV_Buffer* out);
// Signature algorithm (or key algorithm) consistent with the digest algorithm.
bool QSV_SignatureDigestConsistent(const QSV_AlgorithmId& signature, const QSV_AlgorithmId& digest);
// Verifies every signer of the SignedData through the tracker (its roots,
// checker, digest algorithm); 0 or a negative code (allocation, handler).
[[nodiscard]] int32_t QSV_VerifySigners(QSV_Tracker* tracker, const QSV_SignedData* signedData);
