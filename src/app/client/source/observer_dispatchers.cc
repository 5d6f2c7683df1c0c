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
using zemsdk::ipc::MethodEntry;

template <class Self>
MethodEntry Entry(Self* self, void (Self::*handler)(const IObjectArray&)) {
  return {[self, handler](const IObjectArray& args) -> std::unique_ptr<IObjectArray> {
            (self->*handler)(args);
            return nullptr;
          },
          "", zemsdk::ipc::kNoResult};
}

template <size_t N>
const MethodEntry* Lookup(const MethodEntry (&entries)[N], int32_t index) {
  return index >= 0 && static_cast<size_t>(index) < N ? &entries[index] : nullptr;
}

}  // namespace

SdkObserverDispatcher::SdkObserverDispatcher(oxa::IServiceLocator* locator,
                                             std::weak_ptr<ClientSdkManagerImpl> owner)
    : IDispatcher(locator),
      entries_{Entry(this, &SdkObserverDispatcher::OnInitResult),
               Entry(this, &SdkObserverDispatcher::OnScanStarted),
               Entry(this, &SdkObserverDispatcher::OnScanFinished),
               Entry(this, &SdkObserverDispatcher::OnThreatProcessed),
               Entry(this, &SdkObserverDispatcher::OnScanProgress),
               Entry(this, &SdkObserverDispatcher::OnUpdateStarted),
               Entry(this, &SdkObserverDispatcher::OnUpdateFinished),
               Entry(this, &SdkObserverDispatcher::OnUpdateProgress),
               Entry(this, &SdkObserverDispatcher::OnTaskDelayed)},
      owner_(std::move(owner)) {}

const MethodEntry* SdkObserverDispatcher::GetEntry(int32_t index) const {
  return Lookup(entries_, index);
}

void SdkObserverDispatcher::OnInitResult(const IObjectArray& args) {
  auto owner = owner_.lock();
  if (!owner) return;
  ISdkManager::InitResult result;
  service::UnpackInitResult(args, 1, result);
  owner->StoreInitResult(result);
  owner->NotifyObservers([&](ISdkManager::IStatusObserver* o) { o->OnInitResult(&result); });
}

template <class Call>
void SdkObserverDispatcher::Notify(Call&& call) {
  if (auto owner = owner_.lock()) owner->NotifyObservers(std::forward<Call>(call));
}

void SdkObserverDispatcher::OnScanStarted(const IObjectArray& args) {
  {
    std::lock_guard<std::mutex> lock(progressMutex_);
    lastProgress_ = 0;
  }
  const auto initiator = static_cast<service::AppTaskInfo::EventInitiator>(args.GetInt32(1));
  Notify([&](ISdkManager::IStatusObserver* o) { o->OnScanStarted(initiator); });
}

void SdkObserverDispatcher::OnScanFinished(const IObjectArray& args) {
  ISdkManager::ScanReport report;
  static_cast<void>(service::UnpackScanReport(args, 1, report));
  Notify([&](ISdkManager::IStatusObserver* o) { o->OnScanFinished(report); });
}

void SdkObserverDispatcher::OnThreatProcessed(const IObjectArray& args) {
  ISdkManager::ThreatInfo threat;
  service::UnpackThreatInfo(args, 1, threat);
  Notify([&](ISdkManager::IStatusObserver* o) { o->OnThreatProcessed(threat); });
}

void SdkObserverDispatcher::OnScanProgress(const IObjectArray& args) {
  const auto value = static_cast<uint32_t>(args.GetInt32(1));
  {
    // Tested and raised in one step, so two racing tasks cannot both pass.
    std::lock_guard<std::mutex> lock(progressMutex_);
    if (value <= lastProgress_) return;
    lastProgress_ = value;
  }
  Notify([&](ISdkManager::IStatusObserver* o) { o->OnScanProgress(value); });
}

void SdkObserverDispatcher::OnUpdateStarted(const IObjectArray& args) {
  const auto initiator = static_cast<service::AppTaskInfo::EventInitiator>(args.GetInt32(1));
  const int32_t source = args.GetInt32(2);
  const std::string& address = args.GetString(3);
  Notify([&](ISdkManager::IStatusObserver* o) { o->OnUpdateStarted(initiator, source, address); });
}

void SdkObserverDispatcher::OnUpdateFinished(const IObjectArray& args) {
  ISdkManager::UpdateReport report;
  service::UnpackUpdateReport(args, 1, report);
  Notify([&](ISdkManager::IStatusObserver* o) { o->OnUpdateFinished(report); });
}

void SdkObserverDispatcher::OnUpdateProgress(const IObjectArray& args) {
  const int32_t value = args.GetInt32(1);
  Notify([&](ISdkManager::IStatusObserver* o) { o->OnUpdateProgress(value); });
}

void SdkObserverDispatcher::OnTaskDelayed(const IObjectArray& args) {
  const std::string& name = args.GetString(1);
  const int32_t reasons = args.GetInt32(2);
  const int32_t level = args.GetInt32(3);
  Notify([&](ISdkManager::IStatusObserver* o) { o->OnTaskDelayed(name, reasons, level); });
}

JournalObserverDispatcher::JournalObserverDispatcher(oxa::IServiceLocator* locator,
                                                     std::weak_ptr<ClientSdkManagerImpl> owner)
    : IDispatcher(locator),
      entries_{Entry(this, &JournalObserverDispatcher::OnJournalEvent),
               Entry(this, &JournalObserverDispatcher::OnJournalEventsFetched),
               Entry(this, &JournalObserverDispatcher::OnJournalRowsCount),
               Entry(this, &JournalObserverDispatcher::OnJournalLastEvent)},
      owner_(std::move(owner)) {}

const MethodEntry* JournalObserverDispatcher::GetEntry(int32_t index) const {
  return Lookup(entries_, index);
}

ISdkManager::IJournalEventsObserver* JournalObserverDispatcher::Observer(
    const ClientSdkManagerImpl* owner) {
  return owner ? owner->JournalObserver() : nullptr;
}

void JournalObserverDispatcher::OnJournalEvent(const IObjectArray& args) {
  const auto owner = owner_.lock();
  ISdkManager::IJournalEventsObserver* observer = Observer(owner.get());
  if (observer == nullptr) return;
  zemsdk::journal::Event event;
  static_cast<void>(service::UnpackJournalEvent(args, 1, event));
  observer->OnNewEvent(event);
}

void JournalObserverDispatcher::OnJournalEventsFetched(const IObjectArray& args) {
  const auto owner = owner_.lock();
  ISdkManager::IJournalEventsObserver* observer = Observer(owner.get());
  if (observer == nullptr) return;
  const int64_t position = args.GetInt64(1);
  const int64_t count = args.GetInt64(2);
  std::vector<zemsdk::journal::Event> events;
  // A hostile count never sizes the list: it stops at the elements present.
  uint32_t at = 3;
  for (int64_t k = 0; k < count && at < args.GetCount(); ++k) {
    zemsdk::journal::Event event;
    at = service::UnpackJournalEvent(args, at, event);
    events.push_back(std::move(event));
  }
  observer->OnEventsFetched(events, static_cast<uint64_t>(position));
}

void JournalObserverDispatcher::OnJournalRowsCount(const IObjectArray& args) {
  const auto owner = owner_.lock();
  ISdkManager::IJournalEventsObserver* observer = Observer(owner.get());
  if (observer == nullptr) return;
  observer->OnRowsCount(static_cast<uint64_t>(args.GetInt64(1)));
}

void JournalObserverDispatcher::OnJournalLastEvent(const IObjectArray& args) {
  const auto owner = owner_.lock();
  ISdkManager::IJournalEventsObserver* observer = Observer(owner.get());
  if (observer == nullptr) return;
  zemsdk::journal::Event event;
  static_cast<void>(service::UnpackJournalEvent(args, 1, event));
  observer->OnLastEvent(event);
}

}  // namespace vyl_vovuru
