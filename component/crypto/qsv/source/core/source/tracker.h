// Verification trackers: the objects between the checking code and the result
// handler. A tracker knows which part of a signature is being checked (signer
// chain, counter-signer, signer, signature), keeps the working flag sets and
// forwards each event to the proper handler entry. Two kinds share one table
// of 21 operations: the signature kind keeps the best signer and signature,
// the catalog kind keeps one record per trusted catalog signer.
// A tracker lives for one signature container or catalog check and is freed
// by the operation that made it (QSV_Tracker_Free); one thread at a time.
// The signature begin and end take a null SignedData for one that did not
// parse. Operations give -3 for null arguments, -4 when a record is expected but
// missing, -8 in a state that does not allow them, or a handler's negative code.
#pragma once

#include <cstdint>

#include "crypto/qsv_core/result_handler.h"
#include "crypto/qsv_core/revocation.h"
#include "crypto/qsv_core/types.h"

struct QSV_Tracker;
struct QSV_Verifier;

// Tracker states.
enum : uint32_t {
  QSV_TRACK_IDLE = 0,
  QSV_TRACK_SIGNER_CHAIN = 1,
  QSV_TRACK_COUNTER_SIGNER = 2,
  QSV_TRACK_SIGNER = 3,
  QSV_TRACK_SIGNER_DONE = 4,
};

struct QSV_TrackerOps {
  QSV_Verifier* (*getVerifier)(QSV_Tracker* t);
  uint32_t (*getRole)(QSV_Tracker* t);
  int32_t (*queryRevocation)(QSV_Tracker* t, QSV_Span rootSerial, QSV_Span certificateSerial,
                             uint32_t* flags);
  int32_t (*addFlags)(QSV_Tracker* t, uint32_t flags);
  int32_t (*reportIssuerMismatch)(QSV_Tracker* t, const QSV_Certificate* certificate,
                                  const QSV_Certificate* issuer);
  int32_t (*chainIncomplete)(QSV_Tracker* t, uint32_t flags, const QSV_List* chain);
  int32_t (*chainBuilt)(QSV_Tracker* t, const QSV_List* chain);
  int32_t (*chainValidated)(QSV_Tracker* t, const QSV_List* chain, uint32_t flags);
  int32_t (*beginSignerChain)(QSV_Tracker* t);
  // purposes: the OIDs of the signer certificate's purpose list.
  int32_t (*checkPurposes)(QSV_Tracker* t, const QSV_Span* purposes, uint32_t count);
  int32_t (*endSignerChain)(QSV_Tracker* t, uint32_t flags);
  int32_t (*beginCounterSigner)(QSV_Tracker* t);
  int32_t (*endCounterSigner)(QSV_Tracker* t, uint32_t flags);
  int32_t (*isCleanSoFar)(QSV_Tracker* t);  // 1 or 0
  int32_t (*beginSigner)(QSV_Tracker* t, const QSV_SignerInfo* signer);
  int32_t (*endSigner)(QSV_Tracker* t, const QSV_SignerInfo* signer, uint64_t signingTime,
                       uint32_t finalFlags);
  int32_t (*askMoreSigners)(QSV_Tracker* t);
  int32_t (*beginSignature)(QSV_Tracker* t, const QSV_SignedData* signedData);
  int32_t (*endSignature)(QSV_Tracker* t, const QSV_SignedData* signedData, uint32_t flags);
  int32_t (*askMoreSignatures)(QSV_Tracker* t);
  int32_t (*askVerifyUnmatched)(QSV_Tracker* t, uint32_t flags);
};

struct QSV_Tracker {
  const QSV_TrackerOps* ops;
};

struct QSV_TrackerSetup {
  uint32_t digestAlgorithm = 0;
  uint32_t role = 0;
  QSV_Span purpose;        // empty: any purpose
  QSV_Span contentDigest;  // the digest the signature must cover
  QSV_Verifier* verifier = nullptr;
  QSV_RevocationChecker* checker = nullptr;  // not owned
  QSV_Certificate* const* roots = nullptr;   // trusted roots, not owned
  uint32_t rootCount = 0;
  QSV_ResultHandler* handler = nullptr;
};

[[nodiscard]] int32_t QSV_Tracker_CreateSignature(const QSV_TrackerSetup& setup, QSV_Tracker** out);
[[nodiscard]] int32_t QSV_Tracker_CreateCatalog(const QSV_TrackerSetup& setup, QSV_Tracker** out);
void QSV_Tracker_Free(QSV_Tracker* tracker);
// What the tracker was made with (the checking code's roots, checker, digest).
const QSV_TrackerSetup& QSV_Tracker_Setup(const QSV_Tracker* tracker);
// Signature kind: the best signature's four sets (signer chain, counter-signer,
// signer, signature) and their combination.
[[nodiscard]] int32_t QSV_Tracker_BestSignature(const QSV_Tracker* tracker, uint32_t sets[4],
                                                uint32_t* combined);
// Catalog kind: the trusted signer records collected so far; the list keeps
// them (QSV_CatalogSigner*), the caller may splice them away.
QSV_List* QSV_Tracker_CatalogSigners(QSV_Tracker* tracker);
