// The signature and catalog trackers.
#include "tracker.h"

#include <cstring>
#include <new>
#include <utility>

#include "crypto/qsv_core/structures.h"
#include "internal.h"
#include "parse_util.h"

namespace {

using crypto::qsv::detail::AllocRecord;
using crypto::qsv::detail::FreeRecord;

// Role that GetRole reports while a counter-signer is being checked, in place of setup.role.
constexpr uint32_t kRoleTimeStamping = 3;
// A flag set below this value, meaning only its low eight bits are set, counts as clean in
// SigIsCleanSoFar and CatIsCleanSoFar.
constexpr uint32_t kFindingsFloor = 0x100;

// What both kinds share: setup, state and the signature-level set.
struct TrackerBase {
  // Must stay the first member, and common must stay the first member of both kinds. Base, Sig and
  // Cat cast the QSV_Tracker pointer handed out by the create functions straight to the enclosing
  // struct.
  QSV_Tracker base;
  QSV_TrackerSetup setup;
  // Set by the begin and end operations. It selects which flag set addFlags writes and which
  // handler entries ChainEvent calls.
  uint32_t state = QSV_TRACK_IDLE;
  // Cleared at each beginSignature and ORed with the end flags at endSignature. In the SIGNER_DONE
  // state, addFlags also writes here.
  uint32_t signature = 0;  // accumulated signature set
};

struct SignatureTracker {
  TrackerBase common;
  // Working sets of the signer being checked. All three are zeroed by SigBeginSigner and
  // SigBeginSignature.
  uint32_t chain = 0, counter = 0, signer = 0;
  // The best chain, counter-signer and signer triple of the current signature, ranked by
  // QSV_StatusBetter on the combined status. It is cleared at each SigBeginSignature.
  uint32_t bestSigner[3] = {};
  // The best four sets over every signature this tracker has seen. It is never cleared, and
  // QSV_Tracker_BestSignature reads it.
  uint32_t bestSignature[4] = {};
};

struct CatalogTracker {
  TrackerBase common;
  // Owned by the tracker until CatEndSigner pushes it onto pending. DropRecord frees it otherwise.
  QSV_CatalogSigner* record = nullptr;  // the signer being checked
  // Only ever set to true. CatIsCleanSoFar falls back on it when no record is open.
  bool kept = false;                    // a record reached the pending list
  // Trusted signer records of the current signature. At CatEndSignature they move to results if
  // the signature ends trusted, and are freed otherwise. Both lists free their elements through
  // ReleaseSigner.
  QSV_List* pending = nullptr;
  QSV_List* results = nullptr;
};

// These casts are valid only because of the member order noted in TrackerBase.
TrackerBase* Base(QSV_Tracker* t) { return reinterpret_cast<TrackerBase*>(t); }
SignatureTracker* Sig(QSV_Tracker* t) { return reinterpret_cast<SignatureTracker*>(t); }
CatalogTracker* Cat(QSV_Tracker* t) { return reinterpret_cast<CatalogTracker*>(t); }

// Combines the three signer-level sets first, then folds in the signature-level set in sets[3].
uint32_t CombineSignature(const uint32_t sets[4]) {
  return QSV_StatusCombine(QSV_StatusCombineSigner(sets[0], sets[1], sets[2]), sets[3]);
}

// With a count of zero, no purpose can match, so this returns false.
bool AnyPurposeMatches(QSV_Span wanted, const QSV_Span* purposes, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    if (QSV_Span_PrefixMatch(wanted, purposes[i])) return true;
  return false;
}

// Shared operations.

QSV_Verifier* GetVerifier(QSV_Tracker* t) {
  return t == nullptr ? nullptr : Base(t)->setup.verifier;
}

// A role is reported only while a chain is being built. Every other state, and a null tracker,
// gives 0.
uint32_t GetRole(QSV_Tracker* t) {
  if (t == nullptr) return 0;
  switch (Base(t)->state) {
    case QSV_TRACK_SIGNER_CHAIN:
      return Base(t)->setup.role;
    case QSV_TRACK_COUNTER_SIGNER:
      return kRoleTimeStamping;
    default:
      return 0;
  }
}

[[nodiscard]] int32_t ReportIssuerMismatch(QSV_Tracker* t, const QSV_Certificate* certificate,
                                           const QSV_Certificate* issuer) {
  if (t == nullptr || certificate == nullptr || issuer == nullptr) return QSV_E_BAD_ARGUMENT;
  return QSV_HANDLER_CALL(Base(t)->setup.handler, OnChainIssuerMismatch, 0, certificate, issuer);
}

// Does no null check, so callers must check t and chain first. A validated event wins over
// complete, and only the validated entries receive flags. In the IDLE, SIGNER or SIGNER_DONE
// states, no handler entry is called and QSV_E_NOT_FOUND is returned.
[[nodiscard]] int32_t ChainEvent(QSV_Tracker* t, const QSV_List* chain, bool validated,
                                 bool complete, uint32_t flags) {
  QSV_ResultHandler* h = Base(t)->setup.handler;
  switch (Base(t)->state) {
    case QSV_TRACK_SIGNER_CHAIN:
      if (validated) return QSV_HANDLER_CALL(h, OnSignerChainValidated, 0, chain, flags);
      return complete ? QSV_HANDLER_CALL(h, OnSignerChainBuilt, 0, chain)
                      : QSV_HANDLER_CALL(h, OnSignerChainIncomplete, 0, chain);
    case QSV_TRACK_COUNTER_SIGNER:
      if (validated) return QSV_HANDLER_CALL(h, OnCounterSignerChainValidated, 0, chain, flags);
      return complete ? QSV_HANDLER_CALL(h, OnCounterSignerChainBuilt, 0, chain)
                      : QSV_HANDLER_CALL(h, OnCounterSignerChainIncomplete, 0, chain);
    default:
      return QSV_E_NOT_FOUND;
  }
}

[[nodiscard]] int32_t ChainBuilt(QSV_Tracker* t, const QSV_List* chain) {
  if (t == nullptr || chain == nullptr) return QSV_E_BAD_ARGUMENT;
  // Shared by both kinds. It reports the chain without touching any flag set.
  return ChainEvent(t, chain, false, true, 0);
}

[[nodiscard]] int32_t AskMoreSigners(QSV_Tracker* t) {
  if (t == nullptr) return QSV_E_BAD_ARGUMENT;
  return QSV_HANDLER_CALL(Base(t)->setup.handler, WantMoreSigners, 1);
}

[[nodiscard]] int32_t AskMoreSignatures(QSV_Tracker* t) {
  if (t == nullptr) return QSV_E_BAD_ARGUMENT;
  return QSV_HANDLER_CALL(Base(t)->setup.handler, WantMoreSignatures, 1);
}

[[nodiscard]] int32_t AskVerifyUnmatched(QSV_Tracker* t, uint32_t flags) {
  if (t == nullptr) return QSV_E_BAD_ARGUMENT;
  return QSV_HANDLER_CALL(Base(t)->setup.handler, ShouldVerifyUnmatchedSignature, 0, flags);
}

// Signature kind.

uint32_t* WorkingSet(SignatureTracker* s) {
  // Maps the state to the set that addFlags targets. SIGNER_DONE maps to the signature-level set.
  // IDLE gives nullptr, which SigAddFlags turns into QSV_E_NOT_FOUND.
  switch (s->common.state) {
    case QSV_TRACK_SIGNER_CHAIN:
      return &s->chain;
    case QSV_TRACK_COUNTER_SIGNER:
      return &s->counter;
    case QSV_TRACK_SIGNER:
      return &s->signer;
    case QSV_TRACK_SIGNER_DONE:
      return &s->common.signature;
    default:
      return nullptr;
  }
}

[[nodiscard]] int32_t SigQueryRevocation(QSV_Tracker* t, QSV_Span rootSerial,
                                         QSV_Span certificateSerial, uint32_t* flags) {
  if (t == nullptr || flags == nullptr || rootSerial.data == nullptr ||
      certificateSerial.data == nullptr)
    return QSV_E_BAD_ARGUMENT;
  const QSV_TrackerSetup& setup = Base(t)->setup;
  // Revocation is delegated to the checker, together with the digest algorithm and content digest
  // from the setup.
  if (setup.checker == nullptr) return QSV_E_BAD_ARGUMENT;
  return setup.checker->ops->IsSignatureRevoked(setup.checker, rootSerial, certificateSerial,
                                                setup.digestAlgorithm, setup.contentDigest, flags);
}

[[nodiscard]] int32_t SigAddFlags(QSV_Tracker* t, uint32_t flags) {
  if (t == nullptr) return QSV_E_BAD_ARGUMENT;
  // For example, flags added in the COUNTER_SIGNER state go into counter, and flags added after
  // SigEndSigner go into the signature set.
  uint32_t* set = WorkingSet(Sig(t));
  if (set == nullptr) return QSV_E_NOT_FOUND;
  *set |= flags;
  return QSV_OK;
}

// Unlike SigAddFlags, this accepts only the two chain states. It does no null check and relies on
// its callers.
[[nodiscard]] int32_t SigChainFlags(QSV_Tracker* t, uint32_t flags) {
  SignatureTracker* s = Sig(t);
  if (s->common.state == QSV_TRACK_SIGNER_CHAIN)
    s->chain |= flags;
  else if (s->common.state == QSV_TRACK_COUNTER_SIGNER)
    s->counter |= flags;
  else
    return QSV_E_NOT_FOUND;
  return QSV_OK;
}

[[nodiscard]] int32_t SigChainIncomplete(QSV_Tracker* t, uint32_t flags, const QSV_List* chain) {
  if (t == nullptr || chain == nullptr) return QSV_E_BAD_ARGUMENT;
  // The flags are recorded before the handler hears of the chain. Outside a chain state, this
  // returns QSV_E_NOT_FOUND and the handler is not called.
  QSV_TRY(SigChainFlags(t, flags));
  return ChainEvent(t, chain, false, false, flags);
}

[[nodiscard]] int32_t SigChainValidated(QSV_Tracker* t, const QSV_List* chain, uint32_t flags) {
  if (t == nullptr || chain == nullptr) return QSV_E_BAD_ARGUMENT;
  QSV_TRY(SigChainFlags(t, flags));
  return ChainEvent(t, chain, true, true, flags);
}

[[nodiscard]] int32_t SigBeginSignerChain(QSV_Tracker* t) {
  if (t == nullptr) return QSV_E_BAD_ARGUMENT;
  Sig(t)->common.state = QSV_TRACK_SIGNER_CHAIN;
  Sig(t)->chain = 0;
  return QSV_OK;
}

[[nodiscard]] int32_t SigCheckPurposes(QSV_Tracker* t, const QSV_Span* purposes, uint32_t count) {
  if (t == nullptr || (purposes == nullptr && count != 0)) return QSV_E_BAD_ARGUMENT;
  QSV_Span wanted = Base(t)->setup.purpose;
  // An empty wanted purpose accepts any certificate. Otherwise, QSV_InvalidPurpose lands in the
  // set for the current state, which is chain if called during SIGNER_CHAIN.
  if (wanted.length == 0 || AnyPurposeMatches(wanted, purposes, count)) return QSV_OK;
  return SigAddFlags(t, QSV_InvalidPurpose);
}

[[nodiscard]] int32_t SigEndSignerChain(QSV_Tracker* t, uint32_t flags) {
  if (t == nullptr) return QSV_E_BAD_ARGUMENT;
  Sig(t)->chain |= flags;
  // After the chain ends, later addFlags calls write to the signer set.
  Sig(t)->common.state = QSV_TRACK_SIGNER;
  return QSV_OK;
}

[[nodiscard]] int32_t SigBeginCounterSigner(QSV_Tracker* t) {
  if (t == nullptr) return QSV_E_BAD_ARGUMENT;
  Sig(t)->common.state = QSV_TRACK_COUNTER_SIGNER;
  Sig(t)->counter = 0;
  return QSV_OK;
}

[[nodiscard]] int32_t SigEndCounterSigner(QSV_Tracker* t, uint32_t flags) {
  if (t == nullptr) return QSV_E_BAD_ARGUMENT;
  Sig(t)->common.state = QSV_TRACK_SIGNER;
  // QSV_CounterSignatureUsed is added even when flags is 0, which marks that a counter-signer was
  // processed.
  Sig(t)->counter |= flags | QSV_CounterSignatureUsed;
  return QSV_OK;
}

[[nodiscard]] int32_t SigIsCleanSoFar(QSV_Tracker* t) {
  if (t == nullptr) return QSV_E_BAD_ARGUMENT;
  SignatureTracker* s = Sig(t);
  // For example, chain 0x80, counter 0 and signer 0x100 gives 0, because the signer set reaches
  // kFindingsFloor.
  return (s->chain < kFindingsFloor && s->counter < kFindingsFloor && s->signer < kFindingsFloor)
             ? 1
             : 0;
}

[[nodiscard]] int32_t SigBeginSigner(QSV_Tracker* t, const QSV_SignerInfo* signer) {
  if (t == nullptr || signer == nullptr) return QSV_E_BAD_ARGUMENT;
  SignatureTracker* s = Sig(t);
  s->common.state = QSV_TRACK_SIGNER;
  // Only the working sets are reset. bestSigner keeps the best signer found so far in this
  // signature.
  s->chain = s->counter = s->signer = 0;
  return QSV_HANDLER_CALL(s->common.setup.handler, OnSignerBegin, 0, signer);
}

[[nodiscard]] int32_t SigEndSigner(QSV_Tracker* t, const QSV_SignerInfo* signer,
                                   uint64_t signingTime, uint32_t finalFlags) {
  if (t == nullptr || signer == nullptr) return QSV_E_BAD_ARGUMENT;
  SignatureTracker* s = Sig(t);
  s->common.state = QSV_TRACK_SIGNER_DONE;
  // Replaces whatever addFlags put into the signer set during the SIGNER state.
  s->signer = finalFlags;
  int32_t code = QSV_HANDLER_CALL(s->common.setup.handler, OnSignerEnd, 0, signer, signingTime,
                                  s->chain, s->counter, s->signer);
  // On a handler failure, the state is already SIGNER_DONE, but neither the Signed and Embedded
  // bits nor bestSigner are updated.
  if (code < 0) return code;
  // These are added after the handler call, so OnSignerEnd sees the chain set without them.
  s->chain |= QSV_Signed | QSV_Embedded;
  // bestSigner is replaced only when QSV_StatusBetter reports the new combination better than the
  // stored one. A cleared bestSigner starts as all zeros.
  if (QSV_StatusBetter(
          QSV_StatusCombineSigner(s->chain, s->counter, s->signer),
          QSV_StatusCombineSigner(s->bestSigner[0], s->bestSigner[1], s->bestSigner[2]))) {
    s->bestSigner[0] = s->chain;
    s->bestSigner[1] = s->counter;
    s->bestSigner[2] = s->signer;
  }
  return QSV_OK;
}

[[nodiscard]] int32_t SigBeginSignature(QSV_Tracker* t, const QSV_SignedData* signedData) {
  if (t == nullptr) return QSV_E_BAD_ARGUMENT;
  SignatureTracker* s = Sig(t);
  // In the SIGNER_DONE state, flags added before the first signer go to the signature-level set.
  s->common.state = QSV_TRACK_SIGNER_DONE;
  s->chain = s->counter = s->signer = 0;
  s->common.signature = 0;
  // bestSignature is deliberately not cleared here, because it spans all signatures.
  std::memset(s->bestSigner, 0, sizeof(s->bestSigner));
  return QSV_HANDLER_CALL(s->common.setup.handler, OnSignatureBegin, 0, signedData);
}

[[nodiscard]] int32_t SigEndSignature(QSV_Tracker* t, const QSV_SignedData* signedData,
                                      uint32_t flags) {
  if (t == nullptr) return QSV_E_BAD_ARGUMENT;
  SignatureTracker* s = Sig(t);
  s->common.state = QSV_TRACK_IDLE;
  // This applies only when flags is 0 or Trusted alone and the best signer's chain and counter
  // sets both carry Trusted. The Trusted bit then follows the best signer's own set. For example,
  // flags Trusted with bestSigner[2] lacking Trusted becomes 0, and flags 0 with bestSigner[2]
  // trusted becomes Trusted.
  if ((flags & ~static_cast<uint32_t>(QSV_Trusted)) == 0 &&
      (s->bestSigner[0] & s->bestSigner[1] & QSV_Trusted))
    flags = (flags & ~static_cast<uint32_t>(QSV_Trusted)) | (s->bestSigner[2] & QSV_Trusted);
  s->common.signature |= flags;
  int32_t code =
      QSV_HANDLER_CALL(s->common.setup.handler, OnSignatureEnd, 0, signedData, s->common.signature);
  if (code < 0) return code;
  // The order is chain, counter-signer, signer, signature, the same order that
  // QSV_Tracker_BestSignature hands out.
  uint32_t sets[4] = {s->bestSigner[0], s->bestSigner[1], s->bestSigner[2], s->common.signature};
  if (QSV_StatusBetter(CombineSignature(sets), CombineSignature(s->bestSignature)))
    std::memcpy(s->bestSignature, sets, sizeof(sets));
  return QSV_OK;
}

// The positions must follow the field order of QSV_TrackerOps, because the table is initialized by
// position.
const QSV_TrackerOps kSignatureOps = {
    GetVerifier,          GetRole,
    SigQueryRevocation,   SigAddFlags,
    ReportIssuerMismatch, SigChainIncomplete,
    ChainBuilt,           SigChainValidated,
    SigBeginSignerChain,  SigCheckPurposes,
    SigEndSignerChain,    SigBeginCounterSigner,
    SigEndCounterSigner,  SigIsCleanSoFar,
    SigBeginSigner,       SigEndSigner,
    AskMoreSigners,       SigBeginSignature,
    SigEndSignature,      AskMoreSignatures,
    AskVerifyUnmatched,
};

// Catalog kind.

void DropRecord(CatalogTracker* c) {
  QSV_CatalogSigner_Free(c->record);
  c->record = nullptr;
}

void ReleaseSigner(void* element) {
  QSV_CatalogSigner_Free(static_cast<QSV_CatalogSigner*>(element));
}

// Callers must have a record and must rule out the IDLE and SIGNER_DONE states first, since those
// give nullptr.
uint32_t* RecordSet(CatalogTracker* c) {
  switch (c->common.state) {
    case QSV_TRACK_SIGNER_CHAIN:
      return &c->record->signerChainFlags;
    case QSV_TRACK_COUNTER_SIGNER:
      return &c->record->counterSignerFlags;
    case QSV_TRACK_SIGNER:
      return &c->record->signerFlags;
    default:
      return nullptr;
  }
}

[[nodiscard]] int32_t CatQueryRevocation(QSV_Tracker* t, QSV_Span rootSerial,
                                         QSV_Span certificateSerial, uint32_t* flags) {
  if (t == nullptr || flags == nullptr || rootSerial.data == nullptr ||
      certificateSerial.data == nullptr)
    return QSV_E_BAD_ARGUMENT;
  CatalogTracker* c = Cat(t);
  // No verdict is given and flags is left untouched. The serials are stored on the record instead.
  if (c->record == nullptr) return QSV_E_MALFORMED;
  // Revocation of a catalog signer is decided per file digest at look-up.
  QSV_Buffer root, signer;
  // Both copies are made before the old buffers are freed, so a failed copy leaves the record's
  // previous serials in place.
  QSV_TRY(QSV_Buffer_Copy(rootSerial.data, rootSerial.length, &root));
  int32_t code = QSV_Buffer_Copy(certificateSerial.data, certificateSerial.length, &signer);
  if (code != QSV_OK) {
    QSV_Buffer_Free(&root);
    return code;
  }
  QSV_Buffer_Free(&c->record->rootSerial);
  QSV_Buffer_Free(&c->record->signerSerial);
  c->record->rootSerial = root;
  c->record->signerSerial = signer;
  return QSV_OK;
}

[[nodiscard]] int32_t CatAddFlags(QSV_Tracker* t, uint32_t flags) {
  if (t == nullptr) return QSV_E_BAD_ARGUMENT;
  CatalogTracker* c = Cat(t);
  // Signature-level flags need no record, so they are handled before the record check.
  if (c->common.state == QSV_TRACK_SIGNER_DONE) {
    c->common.signature |= flags;
    return QSV_OK;
  }
  // In the chain, counter-signer and signer states, the flags belong to the open record.
  if (c->common.state == QSV_TRACK_IDLE) return QSV_E_NOT_FOUND;
  if (c->record == nullptr) return QSV_E_MALFORMED;
  *RecordSet(c) |= flags;
  return QSV_OK;
}

[[nodiscard]] int32_t CatChainFlags(CatalogTracker* c, uint32_t flags) {
  if (c->common.state != QSV_TRACK_SIGNER_CHAIN && c->common.state != QSV_TRACK_COUNTER_SIGNER)
    return QSV_E_NOT_FOUND;
  if (c->record == nullptr) return QSV_E_MALFORMED;
  *RecordSet(c) |= flags;
  return QSV_OK;
}

[[nodiscard]] int32_t CatChainIncomplete(QSV_Tracker* t, uint32_t flags, const QSV_List* chain) {
  if (t == nullptr || chain == nullptr) return QSV_E_BAD_ARGUMENT;
  QSV_TRY(CatChainFlags(Cat(t), flags));
  return ChainEvent(t, chain, false, false, flags);
}

[[nodiscard]] int32_t CatChainValidated(QSV_Tracker* t, const QSV_List* chain, uint32_t flags) {
  if (t == nullptr || chain == nullptr) return QSV_E_BAD_ARGUMENT;
  QSV_TRY(CatChainFlags(Cat(t), flags));
  return ChainEvent(t, chain, true, true, flags);
}

[[nodiscard]] int32_t CatBeginSignerChain(QSV_Tracker* t) {
  if (t == nullptr) return QSV_E_BAD_ARGUMENT;
  CatalogTracker* c = Cat(t);
  // Each chain starts a fresh record. The state changes only after allocation succeeds, so on
  // QSV_E_NO_MEMORY the state is unchanged and no record is open.
  DropRecord(c);
  c->record = AllocRecord<QSV_CatalogSigner>();
  if (c->record == nullptr) return QSV_E_NO_MEMORY;
  c->common.state = QSV_TRACK_SIGNER_CHAIN;
  return QSV_OK;
}

[[nodiscard]] int32_t CatCheckPurposes(QSV_Tracker* t, const QSV_Span* purposes, uint32_t count) {
  if (t == nullptr || (purposes == nullptr && count != 0)) return QSV_E_BAD_ARGUMENT;
  CatalogTracker* c = Cat(t);
  if (c->record == nullptr) return QSV_E_MALFORMED;
  // The purposes are kept: the request's purpose is matched at look-up.
  QSV_CatalogSigner copy;
  if (count != 0) {
    copy.purposes = static_cast<QSV_Buffer*>(QSV_Platform_Alloc(sizeof(QSV_Buffer) * count));
    if (copy.purposes == nullptr) return QSV_E_NO_MEMORY;
  }
  int32_t code = QSV_OK;
  for (uint32_t i = 0; i < count && code == QSV_OK; ++i) {
    new (&copy.purposes[i]) QSV_Buffer();
    // purposeCount is raised before the copy, so the slot being filled is also freed if its copy
    // fails. Placement new gives each slot a freeable empty state.
    copy.purposeCount = i + 1;
    code = QSV_Buffer_Copy(purposes[i].data, purposes[i].length, &copy.purposes[i]);
  }
  if (code == QSV_OK) {
    std::swap(copy.purposes, c->record->purposes);
    std::swap(copy.purposeCount, c->record->purposeCount);
  }
  for (uint32_t i = 0; i < copy.purposeCount; ++i) QSV_Buffer_Free(&copy.purposes[i]);
  QSV_Platform_Free(copy.purposes);
  return code;
}

[[nodiscard]] int32_t CatEndSignerChain(QSV_Tracker* t, uint32_t flags) {
  if (t == nullptr) return QSV_E_BAD_ARGUMENT;
  CatalogTracker* c = Cat(t);
  c->common.state = QSV_TRACK_SIGNER;
  // Without a record, because it was dropped or never allocated, only the state moves on.
  if (c->record == nullptr) return QSV_OK;
  // An untrusted chain drops the record, so that signer can never reach pending.
  if (flags & QSV_Trusted)
    c->record->signerChainFlags |= flags;
  else
    DropRecord(c);
  return QSV_OK;
}

[[nodiscard]] int32_t CatBeginCounterSigner(QSV_Tracker* t) {
  if (t == nullptr) return QSV_E_BAD_ARGUMENT;
  CatalogTracker* c = Cat(t);
  c->common.state = QSV_TRACK_COUNTER_SIGNER;
  if (c->record != nullptr) c->record->counterSignerFlags = 0;
  return QSV_OK;
}

[[nodiscard]] int32_t CatEndCounterSigner(QSV_Tracker* t, uint32_t flags) {
  if (t == nullptr) return QSV_E_BAD_ARGUMENT;
  CatalogTracker* c = Cat(t);
  c->common.state = QSV_TRACK_SIGNER;
  if (c->record == nullptr) return QSV_OK;
  // An untrusted counter-signer drops the whole signer record, not just the counter-signer flags.
  if (flags & QSV_Trusted)
    c->record->counterSignerFlags |= flags | QSV_CounterSignatureUsed;
  else
    DropRecord(c);
  return QSV_OK;
}

[[nodiscard]] int32_t CatIsCleanSoFar(QSV_Tracker* t) {
  if (t == nullptr) return QSV_E_BAD_ARGUMENT;
  CatalogTracker* c = Cat(t);
  // Without an open record, this reports 1 only if some earlier signer was kept, for example when
  // a first trusted signer was pushed and a second chain was dropped.
  if (c->record == nullptr) return c->kept ? 1 : 0;
  return (c->record->signerChainFlags < kFindingsFloor &&
          c->record->counterSignerFlags < kFindingsFloor && c->record->signerFlags < kFindingsFloor)
             ? 1
             : 0;
}

[[nodiscard]] int32_t CatBeginSigner(QSV_Tracker* t, const QSV_SignerInfo* signer) {
  if (t == nullptr || signer == nullptr) return QSV_E_BAD_ARGUMENT;
  CatalogTracker* c = Cat(t);
  c->common.state = QSV_TRACK_SIGNER;
  // The record comes only from CatBeginSignerChain, so the signer chain must begin after the
  // signer does.
  DropRecord(c);
  return QSV_HANDLER_CALL(c->common.setup.handler, OnSignerBegin, 0, signer);
}

[[nodiscard]] int32_t CatEndSigner(QSV_Tracker* t, const QSV_SignerInfo* signer,
                                   uint64_t signingTime, uint32_t finalFlags) {
  if (t == nullptr || signer == nullptr) return QSV_E_BAD_ARGUMENT;
  CatalogTracker* c = Cat(t);
  c->common.state = QSV_TRACK_SIGNER_DONE;
  // Without a record, the handler receives chain and counter sets of 0.
  uint32_t chain = 0, counter = 0;
  if (c->record != nullptr) {
    c->record->signerFlags = finalFlags;
    chain = c->record->signerChainFlags;
    counter = c->record->counterSignerFlags;
    if (finalFlags & QSV_Trusted) {
      // If the push fails, this returns QSV_E_NO_MEMORY, the record stays with the tracker, and
      // OnSignerEnd is not called.
      if (QSV_List_PushBack(c->pending, c->record) != QSV_OK) return QSV_E_NO_MEMORY;
      c->record = nullptr;
      c->kept = true;
    } else {
      DropRecord(c);
    }
  }
  return QSV_HANDLER_CALL(c->common.setup.handler, OnSignerEnd, 0, signer, signingTime, chain,
                          counter, finalFlags);
}

// The catalog kind always answers 1 for both askMore operations, without consulting the handler.
[[nodiscard]] int32_t CatAskMore(QSV_Tracker* t) { return t == nullptr ? QSV_E_BAD_ARGUMENT : 1; }

[[nodiscard]] int32_t CatBeginSignature(QSV_Tracker* t, const QSV_SignedData* signedData) {
  if (t == nullptr) return QSV_E_BAD_ARGUMENT;
  CatalogTracker* c = Cat(t);
  c->common.state = QSV_TRACK_SIGNER_DONE;
  c->common.signature = 0;
  DropRecord(c);
  // Records of an earlier, unfinished signature are discarded, while results keeps what finished
  // signatures supplied.
  QSV_List_Clear(c->pending);
  return QSV_HANDLER_CALL(c->common.setup.handler, OnSignatureBegin, 0, signedData);
}

[[nodiscard]] int32_t CatEndSignature(QSV_Tracker* t, const QSV_SignedData* signedData,
                                      uint32_t flags) {
  if (t == nullptr) return QSV_E_BAD_ARGUMENT;
  CatalogTracker* c = Cat(t);
  c->common.state = QSV_TRACK_IDLE;
  DropRecord(c);
  // This applies only when flags is 0 or Trusted alone. The signature becomes trusted if any
  // pending record carries Trusted in all three of its sets. For example, flags 0 with one such
  // record gives Trusted.
  if ((flags & ~static_cast<uint32_t>(QSV_Trusted)) == 0) {
    for (QSV_ListNode* n = QSV_List_First(c->pending); n != QSV_List_End(c->pending);
         n = QSV_List_Next(n)) {
      auto* r = static_cast<QSV_CatalogSigner*>(QSV_List_Element(n));
      if (r->signerChainFlags & r->counterSignerFlags & r->signerFlags & QSV_Trusted) {
        flags |= QSV_Trusted;
        break;
      }
    }
  }
  // A trusted signature stamps its flags on each pending record and moves the records to results.
  // Otherwise they are freed.
  if (flags & QSV_Trusted) {
    for (QSV_ListNode* n = QSV_List_First(c->pending); n != QSV_List_End(c->pending);
         n = QSV_List_Next(n))
      static_cast<QSV_CatalogSigner*>(QSV_List_Element(n))->finalFlags = flags;
    QSV_List_Splice(c->results, c->pending);
  } else {
    QSV_List_Clear(c->pending);
  }
  c->common.signature |= flags;
  // Unlike the signature kind, the handler receives this call's flags rather than the accumulated
  // signature set.
  return QSV_HANDLER_CALL(c->common.setup.handler, OnSignatureEnd, 0, signedData, flags);
}

const QSV_TrackerOps kCatalogOps = {
    GetVerifier,          GetRole,
    CatQueryRevocation,   CatAddFlags,
    ReportIssuerMismatch, CatChainIncomplete,
    ChainBuilt,           CatChainValidated,
    CatBeginSignerChain,  CatCheckPurposes,
    CatEndSignerChain,    CatBeginCounterSigner,
    CatEndCounterSigner,  CatIsCleanSoFar,
    CatBeginSigner,       CatEndSigner,
    CatAskMore,           CatBeginSignature,
    CatEndSignature,      CatAskMore,
    AskVerifyUnmatched,
};

}  // namespace

int32_t QSV_Tracker_CreateSignature(const QSV_TrackerSetup& setup, QSV_Tracker** out) {
  // The setup is copied by value. Its verifier, checker, roots and handler pointers are stored but
  // not owned.
  if (out == nullptr || setup.handler == nullptr) return QSV_E_BAD_ARGUMENT;
  auto* s = AllocRecord<SignatureTracker>();
  if (s == nullptr) return QSV_E_NO_MEMORY;
  s->common.base.ops = &kSignatureOps;
  s->common.setup = setup;
  *out = &s->common.base;
  return QSV_OK;
}

int32_t QSV_Tracker_CreateCatalog(const QSV_TrackerSetup& setup, QSV_Tracker** out) {
  if (out == nullptr || setup.handler == nullptr) return QSV_E_BAD_ARGUMENT;
  auto* c = AllocRecord<CatalogTracker>();
  if (c == nullptr) return QSV_E_NO_MEMORY;
  c->common.base.ops = &kCatalogOps;
  c->common.setup = setup;
  // If either list cannot be created, the pending list and the record are released before
  // returning.
  if (QSV_List_Create(ReleaseSigner, &c->pending) != QSV_OK ||
      QSV_List_Create(ReleaseSigner, &c->results) != QSV_OK) {
    QSV_List_Free(c->pending);
    FreeRecord(c);
    return QSV_E_NO_MEMORY;
  }
  *out = &c->common.base;
  return QSV_OK;
}

void QSV_Tracker_Free(QSV_Tracker* tracker) {
  if (tracker == nullptr) return;
  // The kind is recognized by its ops table. Any tracker that is not the catalog kind is freed as
  // the signature kind.
  if (tracker->ops == &kCatalogOps) {
    CatalogTracker* c = Cat(tracker);
    DropRecord(c);
    QSV_List_Free(c->pending);
    QSV_List_Free(c->results);
    FreeRecord(c);
  } else {
    FreeRecord(Sig(tracker));
  }
}

int32_t QSV_Tracker_BestSignature(const QSV_Tracker* tracker, uint32_t sets[4],
                                  uint32_t* combined) {
  // Only the signature kind has best sets, so a catalog tracker gives QSV_E_BAD_ARGUMENT.
  if (tracker == nullptr || tracker->ops != &kSignatureOps || sets == nullptr ||
      combined == nullptr)
    return QSV_E_BAD_ARGUMENT;
  const auto* s = reinterpret_cast<const SignatureTracker*>(tracker);
  std::memcpy(sets, s->bestSignature, sizeof(s->bestSignature));
  *combined = CombineSignature(s->bestSignature);
  return QSV_OK;
}

QSV_List* QSV_Tracker_CatalogSigners(QSV_Tracker* tracker) {
  if (tracker == nullptr || tracker->ops != &kCatalogOps) return nullptr;
  // The list stays owned by the tracker and is freed with it.
  return Cat(tracker)->results;
}

const QSV_TrackerSetup& QSV_Tracker_Setup(const QSV_Tracker* tracker) {
  // There is no null check, so the tracker must be a live one made by a create function.
  return reinterpret_cast<const TrackerBase*>(tracker)->setup;
}
