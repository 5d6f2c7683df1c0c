// The result collector: the core's built-in handler, keeping the best
// signature, the best catalog entry and the content lengths of one call.
#include <cstring>
#include <new>

#include "crypto/qsv_core/result_handler.h"
#include "parse_util.h"

namespace {

// Collects the outcome of one verification call from handler callbacks: the lengths and content
// kind as reported, the best signer of the current signature, the best signature so far, the best
// catalog entry and the embedded status. Per-signer results feed per-signature results through
// OnSignerEnd and OnSignatureEnd. The Want callbacks ask for more only until a trusted signer or
// signature has been counted. Flag sets are ranked with QSV_StatusBetter over their combined
// value. Init must run before the table is used, Reset or OnRevocationDatabaseCheckBegin clears
// the state, and GetResult picks between the embedded and catalog results.
QSV_ResultCollector* Self(QSV_ResultHandler* h) {
  return reinterpret_cast<QSV_ResultCollector*>(h);
}

// Folds a four-set signature record into one status: the signer chain, counter-signer and signer
// sets are combined as a signer, then the signature flags are combined on top.
uint32_t CombineSignature(const uint32_t sets[4]) {
  return QSV_StatusCombine(QSV_StatusCombineSigner(sets[0], sets[1], sets[2]), sets[3]);
}

// Zeroes every field but restores the table pointer, so a cleared collector still dispatches
// through kCollectorTable. This also zeroes catalogMatches, so GetResult ignores the catalog until
// an entry arrives.
void Clear(QSV_ResultCollector* c) {
  const QSV_ResultHandlerTable* table = c->handler.table;
  std::memset(c, 0, sizeof(*c));
  c->handler.table = table;
}

// Only the three lengths are kept and the digest arguments are ignored. Each call overwrites the
// earlier values.
[[nodiscard]] int32_t OnContentDigests(QSV_ResultHandler* h, uint64_t signedLength,
                                       uint64_t trailerLength, uint64_t totalLength, uint32_t,
                                       uint32_t, const uint8_t*, const uint8_t*, const uint8_t*,
                                       uint32_t) {
  if (h == nullptr) return QSV_E_BAD_ARGUMENT;
  QSV_ResultCollector* c = Self(h);
  c->signedLength = signedLength;
  c->trailerLength = trailerLength;
  c->totalLength = totalLength;
  return QSV_OK;
}

[[nodiscard]] int32_t OnContentKind(QSV_ResultHandler* h, uint32_t kind) {
  if (h == nullptr) return QSV_E_BAD_ARGUMENT;
  Self(h)->contentKind = kind;
  return QSV_OK;
}

// Records a matching catalog signer as the triple of chain, counter-signer and per-call flags,
// with Signed and Catalog forced into the chain set. The triple replaces the stored one only when
// QSV_StatusBetter ranks its combination above the current best, which is all zero after Clear.
[[nodiscard]] int32_t OnCatalogEntry(QSV_ResultHandler* h, const QSV_CatalogSigner* signer,
                                     uint32_t flags) {
  if (h == nullptr || signer == nullptr) return QSV_E_BAD_ARGUMENT;
  QSV_ResultCollector* c = Self(h);
  uint32_t sets[3] = {signer->signerChainFlags | QSV_Signed | QSV_Catalog,
                      signer->counterSignerFlags, flags};
  if (QSV_StatusBetter(QSV_StatusCombineSigner(sets[0], sets[1], sets[2]),
                       QSV_StatusCombineSigner(c->catalog[0], c->catalog[1], c->catalog[2])))
    std::memcpy(c->catalog, sets, sizeof(sets));
  // Counted for every match, better or not, so GetResult can tell that a catalog result exists
  // even if the stored triple never changed.
  ++c->catalogMatches;
  return QSV_OK;
}

// Ends one signer of the current signature. A signer counts as trusted only when its chain,
// counter-signer and final sets all carry QSV_Trusted. Its triple, marked Signed and Embedded,
// replaces c->signer when it ranks better.
[[nodiscard]] int32_t OnSignerEnd(QSV_ResultHandler* h, const QSV_SignerInfo*, uint64_t,
                                  uint32_t chain, uint32_t counter, uint32_t final) {
  if (h == nullptr) return QSV_E_BAD_ARGUMENT;
  QSV_ResultCollector* c = Self(h);
  if (chain & counter & final & QSV_Trusted) ++c->trustedSigners;
  uint32_t sets[3] = {chain | QSV_Signed | QSV_Embedded, counter, final};
  if (QSV_StatusBetter(QSV_StatusCombineSigner(sets[0], sets[1], sets[2]),
                       QSV_StatusCombineSigner(c->signer[0], c->signer[1], c->signer[2])))
    std::memcpy(c->signer, sets, sizeof(sets));
  return QSV_OK;
}

// Returns 1, asking for more signers, only while no signer of the current signature was trusted,
// so the first trusted signer ends the search.
[[nodiscard]] int32_t WantMoreSigners(QSV_ResultHandler* h) {
  if (h == nullptr) return QSV_E_BAD_ARGUMENT;
  return Self(h)->trustedSigners == 0 ? 1 : 0;
}

// The best signer and the trusted count are per signature, so both are reset here. bestSignature
// carries over so that signatures are compared with each other.
[[nodiscard]] int32_t OnSignatureBegin(QSV_ResultHandler* h, const QSV_SignedData*) {
  if (h == nullptr) return QSV_E_BAD_ARGUMENT;
  QSV_ResultCollector* c = Self(h);
  std::memset(c->signer, 0, sizeof(c->signer));
  c->trustedSigners = 0;
  return QSV_OK;
}

[[nodiscard]] int32_t OnSignatureEnd(QSV_ResultHandler* h, const QSV_SignedData*, uint32_t flags) {
  if (h == nullptr) return QSV_E_BAD_ARGUMENT;
  QSV_ResultCollector* c = Self(h);
  // A signature is trusted only if one of its signers was trusted and its own flags carry
  // QSV_Trusted.
  if (c->trustedSigners != 0 && (flags & QSV_Trusted)) ++c->trustedSignatures;
  // The signer set is marked Signed and Embedded even when no signer ended, so a signature with an
  // all-zero signer triple still reports as an embedded signature.
  c->signer[0] |= QSV_Signed | QSV_Embedded;
  uint32_t sets[4] = {c->signer[0], c->signer[1], c->signer[2], flags};
  // The four-set record replaces bestSignature only if its combined status ranks better.
  if (QSV_StatusBetter(CombineSignature(sets), CombineSignature(c->bestSignature)))
    std::memcpy(c->bestSignature, sets, sizeof(sets));
  return QSV_OK;
}

// Follows the same pattern as WantMoreSigners one level up: more signatures are wanted until one
// has been counted as trusted.
[[nodiscard]] int32_t WantMoreSignatures(QSV_ResultHandler* h) {
  if (h == nullptr) return QSV_E_BAD_ARGUMENT;
  return Self(h)->trustedSignatures == 0 ? 1 : 0;
}

[[nodiscard]] int32_t OnEmbeddedSignatureStatus(QSV_ResultHandler* h, uint32_t flags) {
  if (h == nullptr) return QSV_E_BAD_ARGUMENT;
  QSV_ResultCollector* c = Self(h);
  c->embedded = flags;
  // The status is stored first and then checked. Its Trusted bit must agree with whether any
  // trusted signature was counted; for example, Trusted with trustedSignatures at zero returns
  // QSV_E_WRONG_STATE.
  if (((flags & QSV_Trusted) != 0) != (c->trustedSignatures != 0)) return QSV_E_WRONG_STATE;
  return QSV_OK;
}

[[nodiscard]] int32_t OnFinalVerdict(QSV_ResultHandler* h, uint32_t trusted) {
  if (h == nullptr) return QSV_E_BAD_ARGUMENT;
  // Only a negative verdict after a counted trusted signature is a contradiction; a trusted
  // verdict without one is accepted.
  if (trusted == 0 && Self(h)->trustedSignatures != 0) return QSV_E_WRONG_STATE;
  return QSV_OK;
}

[[nodiscard]] int32_t OnRevocationDatabaseCheckBegin(QSV_ResultHandler* h) {
  if (h == nullptr) return QSV_E_BAD_ARGUMENT;
  // A revocation database check starts a fresh result, dropping everything collected before it.
  Clear(Self(h));
  return QSV_OK;
}

// Entries are positional and must follow the member order of QSV_ResultHandlerTable. A null entry
// is an event the collector does not handle.
const QSV_ResultHandlerTable kCollectorTable = {
    nullptr,                    // OnVerifierCreated
    nullptr,                    // OnRevocationSetLoaded
    OnContentDigests,           //
    OnCatalogEntry,             //
    nullptr,                    // OnSignerBegin
    nullptr,                    // OnChainIssuerMismatch
    nullptr,                    // OnSignerChainBuilt
    nullptr,                    // OnSignerChainIncomplete
    nullptr,                    // OnCounterSignerChainBuilt
    nullptr,                    // OnCounterSignerChainIncomplete
    nullptr,                    // OnSignerChainValidated
    nullptr,                    // OnCounterSignerChainValidated
    OnSignerEnd,                //
    WantMoreSigners,            //
    OnSignatureBegin,           //
    OnSignatureEnd,             //
    WantMoreSignatures,         //
    OnEmbeddedSignatureStatus,  //
    OnFinalVerdict,             //
    OnRevocationDatabaseCheckBegin,
    nullptr,  // OnRevocationDatabaseLoaded
    OnContentKind,
    nullptr,  // OnMessage
    nullptr,  // OnBadRootCertificate
    nullptr,  // OnExtraData
    nullptr,  // OnCatalogLoaded
    nullptr,  // ShouldVerifyUnmatchedSignature
};

}  // namespace

// The counter-signer set is folded into the chain set first, and the signer set is then combined
// with that result.
uint32_t QSV_StatusCombineSigner(uint32_t signerChain, uint32_t counterSigner, uint32_t signer) {
  return QSV_StatusCombine(QSV_StatusCombineCounterSignature(signerChain, counterSigner), signer);
}

int32_t QSV_ResultCollector_Init(QSV_ResultCollector* collector) {
  if (collector == nullptr) return QSV_E_BAD_ARGUMENT;
  // The table is set before Clear because Clear keeps whatever table pointer it finds.
  collector->handler.table = &kCollectorTable;
  Clear(collector);
  return QSV_OK;
}

int32_t QSV_ResultCollector_Reset(QSV_ResultCollector* collector) {
  if (collector == nullptr) return QSV_E_BAD_ARGUMENT;
  Clear(collector);
  return QSV_OK;
}

int32_t QSV_ResultCollector_GetResult(const QSV_ResultCollector* collector,
                                      QSV_VerificationSummary* summary) {
  if (collector == nullptr || summary == nullptr) return QSV_E_BAD_ARGUMENT;
  // The embedded result is the best signature combined with the status from
  // OnEmbeddedSignatureStatus.
  uint32_t embedded =
      QSV_StatusCombine(CombineSignature(collector->bestSignature), collector->embedded);
  bool catalogBetter = false;
  uint32_t flags = embedded;
  // The catalog result competes only if a catalog entry was seen, and it wins only when
  // QSV_StatusBetter ranks it above the embedded result; otherwise the embedded result stands.
  if (collector->catalogMatches != 0) {
    uint32_t catalog = QSV_StatusCombineSigner(collector->catalog[0], collector->catalog[1],
                                               collector->catalog[2]);
    if (QSV_StatusBetter(catalog, embedded)) {
      flags = catalog;
      catalogBetter = true;
    }
  }
  summary->signedLength = collector->signedLength;
  summary->trailerLength = collector->trailerLength;
  summary->flags = flags;
  summary->contentKind = collector->contentKind;
  // A trusted catalog result covers the whole content, so the signed length becomes the total
  // length and no trailer is reported. For example, signed 900, trailer 100 and total 1000 are
  // reported as 1000 and 0.
  if ((flags & QSV_Trusted) && (flags & QSV_Catalog)) {
    summary->signedLength = collector->totalLength;
    summary->trailerLength = 0;
  }
  // Returns 1 when the catalog result was chosen and 0 for the embedded one.
  return catalogBetter ? 1 : 0;
}

void QSV_CatalogSigner_Free(QSV_CatalogSigner* signer) {
  if (signer == nullptr) return;
  QSV_Buffer_Free(&signer->rootSerial);
  QSV_Buffer_Free(&signer->signerSerial);
  // Frees purpose buffers up to purposeCount, which Copy keeps equal to the number of constructed
  // buffers, and then frees the array itself.
  for (uint32_t i = 0; i < signer->purposeCount; ++i) QSV_Buffer_Free(&signer->purposes[i]);
  QSV_Platform_Free(signer->purposes);
  crypto::qsv::detail::FreeRecord(signer);
}

int32_t QSV_CatalogSigner_Copy(const QSV_CatalogSigner* signer, QSV_CatalogSigner** out) {
  if (signer == nullptr || out == nullptr) return QSV_E_BAD_ARGUMENT;
  // The flag fields are copied directly, while the serials and purposes are deep-copied into new
  // buffers.
  auto* copy = crypto::qsv::detail::AllocRecord<QSV_CatalogSigner>();
  if (copy == nullptr) return QSV_E_NO_MEMORY;
  copy->signerChainFlags = signer->signerChainFlags;
  copy->counterSignerFlags = signer->counterSignerFlags;
  copy->signerFlags = signer->signerFlags;
  copy->finalFlags = signer->finalFlags;
  int32_t code =
      QSV_Buffer_Copy(signer->rootSerial.data, signer->rootSerial.length, &copy->rootSerial);
  if (code == QSV_OK)
    code = QSV_Buffer_Copy(signer->signerSerial.data, signer->signerSerial.length,
                           &copy->signerSerial);
  if (code == QSV_OK && signer->purposeCount != 0) {
    void* memory = QSV_Platform_Alloc(sizeof(QSV_Buffer) * signer->purposeCount);
    if (memory == nullptr) {
      code = QSV_E_NO_MEMORY;
    } else {
      copy->purposes = static_cast<QSV_Buffer*>(memory);
      // purposeCount advances before each buffer is copied, so on failure QSV_CatalogSigner_Free
      // releases exactly the buffers constructed so far. The loop stops at the first failing copy.
      for (uint32_t i = 0; i < signer->purposeCount && code == QSV_OK; ++i) {
        new (&copy->purposes[i]) QSV_Buffer();
        copy->purposeCount = i + 1;
        code = QSV_Buffer_Copy(signer->purposes[i].data, signer->purposes[i].length,
                               &copy->purposes[i]);
      }
    }
  }
  // Any failure frees the partial copy and leaves *out untouched.
  if (code != QSV_OK) {
    QSV_CatalogSigner_Free(copy);
    return code;
  }
  *out = copy;
  return QSV_OK;
}
