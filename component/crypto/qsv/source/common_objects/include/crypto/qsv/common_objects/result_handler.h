// Result handlers of the service layer. The core reports every step of a
// verification through a table of 27 callbacks (crypto/qsv_core/result_handler.h);
// here each entry becomes a virtual operation of a handler object, and one
// fixed adapter table turns the core's calls into those virtual calls.
//
// The handler the layer hands to the core, VerificationResultHandlerImpl,
// keeps the core's result collector inside and forwards every event to it,
// so its summary is the collector's. Handlers live on the stack of one
// operation and belong to its thread.
#pragma once

#include <cstdint>

#include "crypto/qsv_core/result_handler.h"
#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"

// Every entry of the core's table: name, parameters after the record, the
// arguments as passed on, the adapter's answer for a null record.
#define QSV_HANDLER_EVENTS(X)                                                                      \
  X(OnVerifierCreated,                                                                             \
    (const QSV_RootRecord* roots, uint32_t rootCount, QSV_RevocationChecker* checker),             \
    (roots, rootCount, checker), -3)                                                               \
  X(OnRevocationSetLoaded, (const QSV_RevocationEntry* entries, uint32_t count), (entries, count), \
    -3)                                                                                            \
  X(OnContentDigests,                                                                              \
    (uint64_t signedLength, uint64_t trailerLength, uint64_t totalLength,                          \
     uint32_t digestAlgorithm, uint32_t digestSize, const uint8_t* signedDigest,                   \
     const uint8_t* wholeDigest, const uint8_t* purpose, uint32_t purposeLength),                  \
    (signedLength, trailerLength, totalLength, digestAlgorithm, digestSize, signedDigest,          \
     wholeDigest, purpose, purposeLength),                                                         \
    -3)                                                                                            \
  X(OnCatalogEntry, (const QSV_CatalogSigner* signer, uint32_t flags), (signer, flags), -3)        \
  X(OnSignerBegin, (const QSV_SignerInfo* signer), (signer), -3)                                   \
  X(OnChainIssuerMismatch, (const QSV_Certificate* certificate, const QSV_Certificate* issuer),    \
    (certificate, issuer), -3)                                                                     \
  X(OnSignerChainBuilt, (const QSV_List* chain), (chain), -3)                                      \
  X(OnSignerChainIncomplete, (const QSV_List* chain), (chain), -3)                                 \
  X(OnCounterSignerChainBuilt, (const QSV_List* chain), (chain), -3)                               \
  X(OnCounterSignerChainIncomplete, (const QSV_List* chain), (chain), -3)                          \
  X(OnSignerChainValidated, (const QSV_List* chain, uint32_t flags), (chain, flags), -3)           \
  X(OnCounterSignerChainValidated, (const QSV_List* chain, uint32_t flags), (chain, flags), -3)    \
  X(OnSignerEnd,                                                                                   \
    (const QSV_SignerInfo* signer, uint64_t signingTime, uint32_t signerChainFlags,                \
     uint32_t counterSignerFlags, uint32_t finalFlags),                                            \
    (signer, signingTime, signerChainFlags, counterSignerFlags, finalFlags), -3)                   \
  X(WantMoreSigners, (), (), 0)                                                                    \
  X(OnSignatureBegin, (const QSV_SignedData* signedData), (signedData), -3)                        \
  X(OnSignatureEnd, (const QSV_SignedData* signedData, uint32_t flags), (signedData, flags), -3)   \
  X(WantMoreSignatures, (), (), 0)                                                                 \
  X(OnEmbeddedSignatureStatus, (uint32_t flags), (flags), -3)                                      \
  X(OnFinalVerdict, (uint32_t trusted), (trusted), -3)                                             \
  X(OnRevocationDatabaseCheckBegin, (), (), 0)                                                     \
  X(OnRevocationDatabaseLoaded, (const QSV_RevocationDb* db), (db), -3)                            \
  X(OnContentKind, (uint32_t kind), (kind), -3)                                                    \
  X(OnMessage,                                                                                     \
    (const char* text, const uint8_t* data, uint32_t length, int32_t index, int32_t code),         \
    (text, data, length, index, code), 0)                                                          \
  X(OnBadRootCertificate, (uint32_t index, const uint8_t* der, uint32_t length),                   \
    (index, der, length), -3)                                                                      \
  X(OnExtraData,                                                                                   \
    (const uint8_t* extra, uint32_t length, uint32_t digestAlgorithm, uint32_t digestSize,         \
     const uint8_t* signedDigest, const uint8_t* wholeDigest),                                     \
    (extra, length, digestAlgorithm, digestSize, signedDigest, wholeDigest), -3)                   \
  X(OnCatalogLoaded, (const QSV_LoadedCatalog* catalog, uint32_t index), (catalog, index), -3)     \
  X(ShouldVerifyUnmatchedSignature, (uint32_t flags), (flags), 0)

namespace crypto {
namespace qsv {
namespace common_objects {

// One operation per core event, in the table's order.
class IQsvSignatureVerificationResultHandler {
 public:
  virtual ~IQsvSignatureVerificationResultHandler() = default;
#define QSV_DECLARE_EVENT(name, params, args, nullResult) \
  [[nodiscard]] virtual int32_t name params = 0;
  QSV_HANDLER_EVENTS(QSV_DECLARE_EVENT)
#undef QSV_DECLARE_EVENT
};

// The record handed to core entry points: the adapter table and the handler.
struct qsv_result_handler_adapter {
  const QSV_ResultHandlerTable* table;
  IQsvSignatureVerificationResultHandler* handler;
};

// The fixed adapter table (for tests of the null-record answers).
const QSV_ResultHandlerTable* AdapterTable() noexcept;
// Throws oxa::CheckFailedException for a null handler.
qsv_result_handler_adapter MakeAdapterRecord(IQsvSignatureVerificationResultHandler* handler);

// Forwards every event to the core's result collector kept by value.
class QsvVerificationResultHandlerBaseImpl : public IQsvSignatureVerificationResultHandler {
 public:
  QsvVerificationResultHandlerBaseImpl();
  QsvVerificationResultHandlerBaseImpl(const QsvVerificationResultHandlerBaseImpl&) = delete;
  QsvVerificationResultHandlerBaseImpl& operator=(const QsvVerificationResultHandlerBaseImpl&) =
      delete;
#define QSV_DECLARE_EVENT(name, params, args, nullResult) \
  [[nodiscard]] int32_t name params override;
  QSV_HANDLER_EVENTS(QSV_DECLARE_EVENT)
#undef QSV_DECLARE_EVENT
  QSV_VerificationSummary GetSummary() const noexcept;

 private:
  QSV_ResultCollector collector_;
};

// Adds the adapter record that points at this object.
class VerificationResultHandlerBaseImpl : public QsvVerificationResultHandlerBaseImpl {
 public:
  VerificationResultHandlerBaseImpl() : record_(MakeAdapterRecord(this)) {}
  QSV_ResultHandler* AdapterRecord() noexcept {
    return reinterpret_cast<QSV_ResultHandler*>(&record_);
  }

 private:
  qsv_result_handler_adapter record_;
};

// The handler of verifiers, catalog loads and database checks; holds a
// tracer reference (may be null) for its lifetime.
class VerificationResultHandlerImpl : public VerificationResultHandlerBaseImpl {
 public:
  explicit VerificationResultHandlerImpl(oxa::ITracer* tracer) : tracer_(tracer) {}
  [[nodiscard]] int32_t OnChainIssuerMismatch(const QSV_Certificate* certificate,
                                              const QSV_Certificate* issuer) override;
  [[nodiscard]] int32_t OnRevocationDatabaseLoaded(const QSV_RevocationDb* db) override;
  [[nodiscard]] int32_t OnCatalogLoaded(const QSV_LoadedCatalog* catalog, uint32_t index) override;
  oxa::ITracer* GetTracer() const noexcept { return tracer_.get(); }

 private:
  oxa::intrusive_ptr<oxa::ITracer> tracer_;
};

}  // namespace common_objects
}  // namespace qsv
}  // namespace crypto
