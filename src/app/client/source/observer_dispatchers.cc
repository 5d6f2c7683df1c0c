// The served objects the service posts its notifications to. Each entry runs
// as a pool task (no inline flag), so several may run at once and out of
// arrival order; none returns a result.
#include <vector>

#include "service/ipc/records.h"
#include "vyl_vovuru/client_sdk_manager.h"

namespace vyl_vovuru {
namespace {

using service::ISdkManager;
using zemsdk::ipc::IObjectArray;

using Result = std::unique_ptr<IObjectArray>;

// Each entry runs on the pool and returns nothing.
constexpr uint32_t kFlags = service::kNoResultPool;

}  // namespace

// Entry i of the method table is bound to one notification handler; each handler reads its
// arguments from position 1 of the array.
SdkObserverDispatcher::SdkObserverDispatcher(oxa::IServiceLocator* locator,
                                             std::weak_ptr<ClientSdkManagerImpl> owner)
    : MethodTableDispatcher(locator, kEntryCount), owner_(std::move(owner)) {
  using D = SdkObserverDispatcher;
  // The indices are the ones the service posts to; kFlags makes every entry a pool task with no
  // result.
  Bind(0, this, &D::OnInitResult, "", kFlags);
  Bind(1, this, &D::OnScanStarted, "", kFlags);
  Bind(2, this, &D::OnScanFinished, "", kFlags);
  Bind(3, this, &D::OnThreatProcessed, "", kFlags);
  Bind(4, this, &D::OnScanProgress, "", kFlags);
  Bind(5, this, &D::OnUpdateStarted, "", kFlags);
  Bind(6, this, &D::OnUpdateFinished, "", kFlags);
  Bind(7, this, &D::OnUpdateProgress, "", kFlags);
  Bind(8, this, &D::OnTaskDelayed, "", kFlags);
}

// Does nothing once the owner is gone; otherwise it stores the result in the owner, which marks it
// initialised, before any observer is told.
Result SdkObserverDispatcher::OnInitResult(const IObjectArray& args) {
  auto owner = owner_.lock();
  if (!owner) return nullptr;
  ISdkManager::InitResult result;
  service::UnpackInitResult(args, 1, result);
  owner->StoreInitResult(result);
  owner->NotifyObservers([&](ISdkManager::IStatusObserver* o) { o->OnInitResult(&result); });
  return nullptr;
}

// Locks the weak owner just for the call, so a notification that arrives after the manager is
// destroyed is dropped.
template <class Call>
void SdkObserverDispatcher::Notify(Call&& call) {
  if (auto owner = owner_.lock()) owner->NotifyObservers(std::forward<Call>(call));
}

Result SdkObserverDispatcher::OnScanStarted(const IObjectArray& args) {
  {
    std::lock_guard<std::mutex> lock(progressMutex_);
    // A new scan resets the floor to 0, so its progress is not dropped as lower than the previous
    // scan's; a pending hand-off is cancelled.
    lastProgress_ = 0;
    progressWaiting_ = false;
  }
  // The int32 is cast to the initiator enum as is.
  const auto initiator = static_cast<service::AppTaskInfo::EventInitiator>(args.GetInt32(1));
  Notify([&](ISdkManager::IStatusObserver* o) { o->OnScanStarted(initiator); });
  return nullptr;
}

Result SdkObserverDispatcher::OnScanFinished(const IObjectArray& args) {
  ISdkManager::ScanReport report;
  static_cast<void>(service::UnpackScanReport(args, 1, report));
  Notify([&](ISdkManager::IStatusObserver* o) { o->OnScanFinished(report); });
  return nullptr;
}

Result SdkObserverDispatcher::OnThreatProcessed(const IObjectArray& args) {
  ISdkManager::ThreatInfo threat;
  service::UnpackThreatInfo(args, 1, threat);
  Notify([&](ISdkManager::IStatusObserver* o) { o->OnThreatProcessed(threat); });
  return nullptr;
}

// One task at a time hands progress to the observers, outside the lock. A
// higher value that comes meanwhile waits for it and is handed on by it
// (only the highest of several), so no observer gets a value below one it
// already has.
Result SdkObserverDispatcher::OnScanProgress(const IObjectArray& args) {
  // The int32 is read as unsigned, so a negative value becomes a large one (-1 becomes
  // 4294967295).
  auto value = static_cast<uint32_t>(args.GetInt32(1));
  {
    std::lock_guard<std::mutex> lock(progressMutex_);
    // Values not above the last one seen are dropped: with 10 recorded, an arriving 7 is
    // discarded.
    if (value <= lastProgress_) return nullptr;
    lastProgress_ = value;
    // Another task is handing values on: this one only records the new highest and leaves for that
    // task to pick up.
    if (progressHanding_) {
      progressWaiting_ = true;
      return nullptr;
    }
    progressHanding_ = true;
  }
  // Example: task A hands 10 on; meanwhile 20 and then 30 arrive, each only recording itself; A
  // then hands 30 on and never 20.
  for (;;) {
    Notify([&](ISdkManager::IStatusObserver* o) { o->OnScanProgress(value); });
    // Checked under the lock, so a value recorded after progressHanding_ is cleared starts its own
    // hand-off instead of waiting for this task.
    std::lock_guard<std::mutex> lock(progressMutex_);
    if (!progressWaiting_) {
      progressHanding_ = false;
      return nullptr;
    }
    progressWaiting_ = false;
    value = lastProgress_;
  }
}

Result SdkObserverDispatcher::OnUpdateStarted(const IObjectArray& args) {
  const auto initiator = static_cast<service::AppTaskInfo::EventInitiator>(args.GetInt32(1));
  const int32_t source = args.GetInt32(2);
  // The string is a reference into args, which lives until this entry returns.
  const std::string& address = args.GetString(3);
  Notify([&](ISdkManager::IStatusObserver* o) { o->OnUpdateStarted(initiator, source, address); });
  return nullptr;
}

Result SdkObserverDispatcher::OnUpdateFinished(const IObjectArray& args) {
  ISdkManager::UpdateReport report;
  service::UnpackUpdateReport(args, 1, report);
  Notify([&](ISdkManager::IStatusObserver* o) { o->OnUpdateFinished(report); });
  return nullptr;
}

Result SdkObserverDispatcher::OnUpdateProgress(const IObjectArray& args) {
  const int32_t value = args.GetInt32(1);
  Notify([&](ISdkManager::IStatusObserver* o) { o->OnUpdateProgress(value); });
  return nullptr;
}

Result SdkObserverDispatcher::OnTaskDelayed(const IObjectArray& args) {
  const std::string& name = args.GetString(1);
  const int32_t reasons = args.GetInt32(2);
  const int32_t level = args.GetInt32(3);
  Notify([&](ISdkManager::IStatusObserver* o) { o->OnTaskDelayed(name, reasons, level); });
  return nullptr;
}

// Same scheme as SdkObserverDispatcher, with entries 0 to 3 handed to the owner's journal
// observer.
JournalObserverDispatcher::JournalObserverDispatcher(oxa::IServiceLocator* locator,
                                                     std::weak_ptr<ClientSdkManagerImpl> owner)
    : MethodTableDispatcher(locator, kEntryCount), owner_(std::move(owner)) {
  using D = JournalObserverDispatcher;
  Bind(0, this, &D::OnJournalEvent, "", kFlags);
  Bind(1, this, &D::OnJournalEventsFetched, "", kFlags);
  Bind(2, this, &D::OnJournalRowsCount, "", kFlags);
  Bind(3, this, &D::OnJournalLastEvent, "", kFlags);
}

template <class Call>
void JournalObserverDispatcher::Notify(Call&& call) {
  // Goes through the owner's NotifyJournal, not its status observers; dropped once the owner is
  // gone.
  if (const auto owner = owner_.lock()) owner->NotifyJournal(std::forward<Call>(call));
}

Result JournalObserverDispatcher::OnJournalEvent(const IObjectArray& args) {
  zemsdk::journal::Event event;
  // The unpacker's return value is unused because the event is the only payload.
  static_cast<void>(service::UnpackJournalEvent(args, 1, event));
  Notify([&](ISdkManager::IJournalEventsObserver* o) { o->OnNewEvent(event); });
  return nullptr;
}

Result JournalObserverDispatcher::OnJournalEventsFetched(const IObjectArray& args) {
  const int64_t position = args.GetInt64(1);
  const int64_t count = args.GetInt64(2);
  std::vector<zemsdk::journal::Event> events;
  // A hostile count never sizes the list: it stops at the elements present.
  uint32_t at = 3;
  // Each event is unpacked at `at`, which then moves to the position the unpacker returns; the
  // loop ends at count or at the array's end. Example: count 5 with two events present yields two.
  for (int64_t k = 0; k < count && at < args.GetCount(); ++k) {
    zemsdk::journal::Event event;
    at = service::UnpackJournalEvent(args, at, event);
    events.push_back(std::move(event));
  }
  Notify([&](ISdkManager::IJournalEventsObserver* o) {
    // A negative position is cast to unsigned and wraps to a large value.
    o->OnEventsFetched(events, static_cast<uint64_t>(position));
  });
  return nullptr;
}

Result JournalObserverDispatcher::OnJournalRowsCount(const IObjectArray& args) {
  // The int64 is cast to unsigned, so a negative count wraps.
  const auto rows = static_cast<uint64_t>(args.GetInt64(1));
  Notify([&](ISdkManager::IJournalEventsObserver* o) { o->OnRowsCount(rows); });
  return nullptr;
}

Result JournalObserverDispatcher::OnJournalLastEvent(const IObjectArray& args) {
  zemsdk::journal::Event event;
  static_cast<void>(service::UnpackJournalEvent(args, 1, event));
  Notify([&](ISdkManager::IJournalEventsObserver* o) { o->OnLastEvent(event); });
  return nullptr;
}

}  // namespace vyl_vovuru
