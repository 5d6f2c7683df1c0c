/*
 * Collects per-component update failures during one update run and turns them into a single
 * statistics record that is traced, stored and sent. The constructor fixes the tracer and whether
 * the statistic is permitted. Reset starts a run, AddCategories supplies the component names worth
 * tracking, and the Note methods fill entries_ keyed by those names. SendStatistics builds the
 * record through BuildRecord, serializes it and hands the bytes to the store before asking the
 * sender to send under kStatisticName.
 */
#include "updater/tasks/error_statistics.h"

#include "oxa/exceptions.h"
#include "result_check.h"
#include "trace_text.h"
#include "updater/tasks/record_descriptors.h"
#include "updater/tasks/result_code_map.h"
#include "updater/tasks/rollback_files.h"

namespace updater {
namespace {

// The statistic's name: "0x" and the record's type id in lower-case hex.
const oxa::types::u16string_t kStatisticName = u"0x63cd7f54";
// ErrorCategoryOf gives this category for core code 12. NoteComponentResult replaces a
// non-negative error code in this category with kUpdaterComponentRejected.
constexpr uint32_t kCategoryRejected = 2;

// Copies the characters as they are, with no conversion, into the record's string type.
oxa::types::string_t Narrow(const VARNO::NoCaseString& text) {
  return oxa::types::string_t(text.data(), text.size());
}

using detail::Check;

}  // namespace

// Maps seven core codes to the categories 0 to 6. Every other code gives -1, which callers treat
// as having no category.
int32_t ErrorCategoryOf(uint32_t coreCode) noexcept {
  switch (coreCode) {
    case 22:
      return 0;
    case 17:
      return 1;
    case 12:
      return 2;
    case 33:
      return 3;
    case 30:
      return 4;
    case 38:
      return 5;
    case 6:
      return 6;
    default:
      return -1;
  }
}

UpdateErrorStatisticsCollector::UpdateErrorStatisticsCollector(oxa::IServiceLocator* locator)
    : locator_(locator) {
  // A null locator is handled like a failed lookup, so construction throws in both cases.
  const oxa::result_t r = locator != nullptr
                              ? locator->GetInterface(oxa::ITracer::kIid, 0, tracer_.Ref())
                              : oxa::kErrInvalidArgument;
  if (oxa::Failed(r)) throw oxa::GetInterfaceException(oxa::ITracer::kIid, __FILE__, __LINE__, r);
  // If the permission service cannot be obtained, permitted_ is left as it is and construction
  // still succeeds.
  oxa::intrusive_ptr<IStatisticsPermission> permission;
  if (oxa::Succeeded(locator->GetInterface(IStatisticsPermission::kIid, 0, permission.Ref())) &&
      permission.get() != nullptr)
    permitted_ = permission->IsPermitted(kStatisticName) == oxa::kOk;
}

void UpdateErrorStatisticsCollector::AddCategories(
    const std::map<VARNO::NoCaseString, std::vector<VARNO::NoCaseString>, VARNO::NoCaseLess>&
        componentsByCategory) {
  // The category keys are not kept; only the component names listed under them become tracked
  // names.
  for (const auto& category : componentsByCategory)
    trackedComponents_.insert(category.second.begin(), category.second.end());
}

// Checks only permitted_, not active(), so the old index date is recorded regardless of whether
// Reset enabled collection.
void UpdateErrorStatisticsCollector::NoteOldIndexDate(const VARNO::NoCaseString& date) {
  if (permitted_) oldIndexDate_ = date;
}

void UpdateErrorStatisticsCollector::Reset(uint32_t sourceKind, bool flag,
                                           VARNO::IEnvironmentString& environment) {
  VARNO::NoCaseString testing;
  // Collection is on when the FUPDTesting environment string equals "1". Otherwise it needs flag
  // false and sourceKind 2, 3 or 4; for example, sourceKind 5 with flag false leaves it off.
  const bool testingOn =
      environment.getEnvironmentString("FUPDTesting", testing) && testing.equals("1", 1);
  enabled_ = testingOn || (!flag && sourceKind >= 2 && sourceKind <= 4);
  // Only the entries of the previous run are dropped; the index dates and the tracked names
  // survive.
  entries_.clear();
}

void UpdateErrorStatisticsCollector::NoteNewIndexDate(const VARNO::NoCaseString& date) {
  if (active()) newIndexDate_ = date;
}

void UpdateErrorStatisticsCollector::NoteComponentResult(
    const std::vector<VARNO::NoCaseString>& components, uint32_t coreCode, int32_t errorCode) {
  if (!active()) return;
  const int32_t category = ErrorCategoryOf(coreCode);
  for (const VARNO::NoCaseString& name : components) {
    const auto tracked = trackedComponents_.find(name);
    if (tracked == trackedComponents_.end()) continue;
    // A later result for the same component overwrites the category and error code of the earlier
    // one.
    Entry& entry = entries_[*tracked];  // under the name the categories give
    // An unknown core code still creates the entry but marks it without a category, and
    // BuildRecord skips such entries.
    entry.hasCategory = category >= 0;
    entry.category = category >= 0 ? static_cast<uint32_t>(category) : 0;
    // Example: core code 12 gives category 2, so error code 5 is stored as
    // kUpdaterComponentRejected, while -3 is stored unchanged.
    entry.errorCode = category == static_cast<int32_t>(kCategoryRejected) && errorCode >= 0
                          ? static_cast<int32_t>(kUpdaterComponentRejected)
                          : errorCode;
  }
}

void UpdateErrorStatisticsCollector::NoteComponentTimestamps(
    const std::vector<VARNO::NoCaseString>& components, const VARNO::NoCaseString& oldStamp,
    const VARNO::NoCaseString& newStamp) {
  if (!active()) return;
  for (const VARNO::NoCaseString& name : components) {
    const auto tracked = trackedComponents_.find(name);
    if (tracked == trackedComponents_.end()) continue;
    Entry& entry = entries_[*tracked];  // under the name the categories give
    // The first non-empty timestamps stick across repeated notes, while indexTimestampNew is
    // refreshed on every call.
    if (entry.componentTimestampOld.empty()) entry.componentTimestampOld = oldStamp;
    if (entry.componentTimestampNew.empty()) entry.componentTimestampNew = newStamp;
    entry.indexTimestampNew = newIndexDate_;
  }
}

wqt::stat::UpdateErrorStatistics UpdateErrorStatisticsCollector::BuildRecord(
    uint32_t finalCoreCode) const {
  wqt::stat::UpdateErrorStatistics record;
  record.indexTimestampOld = Narrow(oldIndexDate_);
  for (const auto& item : entries_) {
    const Entry& entry = item.second;
    if (!entry.hasCategory) continue;
    wqt::stat::UpdateErrorStatistics::ErrorInfo info;
    info.errorCategory = static_cast<uint8_t>(entry.category);
    info.componentId = Narrow(item.first);
    info.indexTimestampNew = Narrow(entry.indexTimestampNew);
    info.componentTimestampOld = Narrow(entry.componentTimestampOld);
    info.componentTimestampNew = Narrow(entry.componentTimestampNew);
    info.errorCode = entry.errorCode;
    record.errors.push_back(std::move(info));
  }
  // A summary entry is added only when no component entry had a category. It has no component id
  // and uses the index dates as its component timestamps.
  const int32_t category = ErrorCategoryOf(finalCoreCode);
  if (record.errors.empty() && category >= 0) {
    wqt::stat::UpdateErrorStatistics::ErrorInfo info;
    info.errorCategory = static_cast<uint8_t>(category);
    info.indexTimestampNew = Narrow(newIndexDate_);
    info.componentTimestampOld = Narrow(oldIndexDate_);
    info.componentTimestampNew = Narrow(newIndexDate_);
    record.errors.push_back(std::move(info));
  }
  return record;
}

void UpdateErrorStatisticsCollector::SendStatistics(uint32_t finalCoreCode) noexcept {
  if (!active()) return;
  try {
    const wqt::stat::UpdateErrorStatistics record = BuildRecord(finalCoreCode);
    // The record is empty only when no entry had a category and the final core code maps to -1;
    // nothing is traced or sent then.
    if (record.errors.empty()) return;
    detail::TraceRecord(locator_.get(), tracer_.get(), oxa::kTraceLevelInfo,
                        "Updater result statistic", &record,
                        FindTaskRecordDescriptor(record.kTypeId));
    oxa::intrusive_ptr<IStatisticsSender> sender;
    oxa::intrusive_ptr<IStatisticsStore> store;
    if (oxa::Failed(locator_->GetInterface(IStatisticsSender::kIid, 0, sender.Ref())) ||
        sender.get() == nullptr) {
      detail::TraceText(tracer_.get(), oxa::kTraceLevelError,
                        "SendStatistics: no statistics sender");
      return;
    }
    if (oxa::Failed(locator_->GetInterface(IStatisticsStore::kIid, 0, store.Ref())) ||
        store.get() == nullptr) {
      detail::TraceText(tracer_.get(), oxa::kTraceLevelError,
                        "SendStatistics: no statistics store");
      return;
    }
    std::vector<uint8_t> bytes;
    Check(
        SerializeRecord(locator_.get(), &record, FindTaskRecordDescriptor(record.kTypeId), bytes));
    // The serialized bytes are stored under the record's type id first. Send then names only the
    // statistic.
    Check(store->Store(record.kTypeId, bytes.data(), static_cast<uint32_t>(bytes.size())));
    Check(sender->Send(kStatisticName));
  } catch (...) {
    static_cast<void>(oxa::TraceCurrentException(
        locator_.get(), "SendStatistics: "));  // reported, never to the caller
  }
}

}  // namespace updater
