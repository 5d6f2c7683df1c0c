/*
 * Bridges the core's C result-handler table and the C++ IQsvSignatureVerificationResultHandler
 * interface in both directions. A static table built from QSV_HANDLER_EVENTS sends each core
 * callback to the same-named method of the handler held in a qsv_result_handler_adapter record.
 * The base implementation instead forwards each method into the core's built-in result collector
 * and reads back its summary. VerificationResultHandlerImpl adds null-argument checks to some
 * events before forwarding to the base.
 */
#include "crypto/qsv/common_objects/result_handler.h"

#include <string_view>
#include <tuple>

#include "crypto/qsv_core/revocation.h"
#include "oxa/rtl/error_handling.h"

namespace crypto {
namespace qsv {
namespace common_objects {

namespace {

// What the core does with an empty entry: the two "want more" questions go
// on, everything else counts as 0.
constexpr int32_t EmptyAnswer(std::string_view name) {
  // For example WantMoreSigners answers 1 so the core carries on, while OnSignerEnd answers 0.
  return name == "WantMoreSigners" || name == "WantMoreSignatures" ? 1 : 0;
}

// Each entry of the fixed table calls the operation of the same name on the
// record's handler; its parameters come from the table's own field type.
template <class F>
struct Adapter;
// The partial specialisation unpacks the table field's function type, so Call has exactly that
// field's signature and can be stored in it.
template <class... A>
struct Adapter<int32_t (*)(QSV_ResultHandler*, A...)> {
  template <int32_t (IQsvSignatureVerificationResultHandler::*Method)(A...), int32_t NullResult>
  [[nodiscard]] static int32_t Call(QSV_ResultHandler* h, A... a) {
    // A null record returns the nullResult given for this event in the event list, without
    // dereferencing.
    if (h == nullptr) return NullResult;
    // The cast relies on h being a record built by MakeAdapterRecord, whose first field is the
    // table pointer the core reads.
    auto* record = reinterpret_cast<qsv_result_handler_adapter*>(h);
    return (record->handler->*Method)(a...);
  }
};

// Entries come in QSV_HANDLER_EVENTS order, which must match the field order of
// QSV_ResultHandlerTable because aggregate initialisation is positional.
const QSV_ResultHandlerTable kAdapterTable = {
#define QSV_ADAPTER_ENTRY(name, params, args, nullResult)          \
  &Adapter<decltype(QSV_ResultHandlerTable::name)>::template Call< \
      &IQsvSignatureVerificationResultHandler::name, nullResult>,
    QSV_HANDLER_EVENTS(QSV_ADAPTER_ENTRY)
#undef QSV_ADAPTER_ENTRY
};

}  // namespace

const QSV_ResultHandlerTable* AdapterTable() noexcept { return &kAdapterTable; }

qsv_result_handler_adapter MakeAdapterRecord(IQsvSignatureVerificationResultHandler* handler) {
  // A null handler is rejected here because Call dereferences record->handler without checking it.
  OXA_CHECK(handler != nullptr);
  return qsv_result_handler_adapter{&kAdapterTable, handler};
}

QsvVerificationResultHandlerBaseImpl::QsvVerificationResultHandlerBaseImpl() {
  // The init result is ignored; the collector's own table, installed here, is what the forwarding
  // methods read.
  static_cast<void>(QSV_ResultCollector_Init(&collector_));
}

// An empty collector entry answers what the core would assume for it.
#define QSV_FORWARD_EVENT(name, params, args, nullResult)                               \
  int32_t QsvVerificationResultHandlerBaseImpl::name params {                           \
    auto fn = collector_.handler.table->name;                                           \
    if (fn == nullptr) return EmptyAnswer(#name);                                       \
    QSV_ResultHandler* self = &collector_.handler;                                      \
    return std::apply([&](auto... a) { return fn(self, a...); }, std::make_tuple args); \
  }
// Each generated method looks up the collector's entry, answers EmptyAnswer when it is null, and
// otherwise calls it with the collector's handler record first and the event's arguments unpacked
// by std::apply.
QSV_HANDLER_EVENTS(QSV_FORWARD_EVENT)
#undef QSV_FORWARD_EVENT

QSV_VerificationSummary QsvVerificationResultHandlerBaseImpl::GetSummary() const noexcept {
  QSV_VerificationSummary summary;
  // The collector's return value, which says whether the catalog or the embedded result won or
  // gives -3, is dropped; only the summary is returned.
  static_cast<void>(QSV_ResultCollector_GetResult(&collector_, &summary));
  return summary;
}

int32_t VerificationResultHandlerImpl::OnChainIssuerMismatch(const QSV_Certificate* certificate,
                                                             const QSV_Certificate* issuer) {
  // A null certificate or issuer returns -3, and a negative return aborts the core's operation in
  // progress.
  if (certificate == nullptr || issuer == nullptr) return -3;
  return QsvVerificationResultHandlerBaseImpl::OnChainIssuerMismatch(certificate, issuer);
}

int32_t VerificationResultHandlerImpl::OnRevocationDatabaseLoaded(const QSV_RevocationDb* db) {
  QSV_Span identifier;
  uint64_t issue = 0;
  if (db != nullptr) static_cast<void>(QSV_RevocationDb_GetInfo(db, &identifier, &issue));
  return QsvVerificationResultHandlerBaseImpl::OnRevocationDatabaseLoaded(db);
}

int32_t VerificationResultHandlerImpl::OnCatalogLoaded(const QSV_LoadedCatalog* catalog,
                                                       uint32_t index) {
  // A null catalog likewise returns -3 instead of forwarding.
  if (catalog == nullptr) return -3;
  return QsvVerificationResultHandlerBaseImpl::OnCatalogLoaded(catalog, index);
}

}  // namespace common_objects
}  // namespace qsv
}  // namespace crypto
