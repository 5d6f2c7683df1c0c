/*
 * AntivirusManager is a process-wide singleton that observes the SDK manager proxy's status and
 * journal notifications and re-emits them as Qt signals, and it starts and stops scans and updates
 * only from a fitting state. CreateInstance publishes the instance, runs an optional hook, and
 * only then lets Init register the observers and read the state once. Each command and each
 * state-changing notification ends in RefreshState, which keeps the answer of the latest read even
 * when reads from several threads return out of order. MakeSdkManagerPorts wires the signals onto
 * the GUI's notification and journal objects and wraps the manager in an integer-typed command
 * port.
 */
#include "vyl_vovuru/antivirus_manager.h"

#include <utility>

#include "vyl_vovuru/app_state_ports_adapter.h"

namespace {

// The singleton pointer, set by CreateInstance; the destructor clears it only while it still
// points at the object being destroyed.
std::atomic<AntivirusManager*> g_instance{nullptr};

// Task name that OnTaskDelayed maps to an update; any other name counts as a scan.
constexpr char kUpdateTaskName[] = "Update";

}  // namespace

// The hook sees the published instance before any observer is registered, so whatever it connects
// to the signals is in place before the first notification. If it throws, the manager is deleted
// and the exception goes on to the caller.
AntivirusManager* AntivirusManager::CreateInstance(
    std::shared_ptr<service::ISdkManager> sdkManager, vyl_vovuru::IAppStateManager* appStateManager,
    const std::function<void(AntivirusManager*)>& beforeObserving) {
  auto* manager = new AntivirusManager(std::move(sdkManager), appStateManager);
  g_instance.store(manager);
  if (beforeObserving) {
    try {
      beforeObserving(manager);
    } catch (...) {
      // notifying_ is still false here, so StopNotifications returns at once and nothing is
      // unregistered.
      delete manager;  // observes nothing yet; clears the singleton
      throw;
    }
  }
  manager->Init();
  return manager;
}

AntivirusManager* AntivirusManager::Instance() { return g_instance.load(); }

AntivirusManager::AntivirusManager(std::shared_ptr<service::ISdkManager> sdkManager,
                                   vyl_vovuru::IAppStateManager* appStateManager)
    : sdkManager_(std::move(sdkManager)), appStateManager_(appStateManager) {}

// Runs its body at most once after Init: the exchange turns later calls, and calls before Init,
// into no-ops.
void AntivirusManager::StopNotifications() {
  if (!std::exchange(notifying_, false)) return;
  // Removal waits for notifications running on other threads, so none
  // reaches a half-destroyed object.
  sdkManager_->RemoveStatusObserver(this);
  sdkManager_->SetJournalObserver(nullptr);
}

// Observers are removed before the proxy reference is dropped; the compare-exchange leaves
// g_instance alone when it no longer points here.
AntivirusManager::~AntivirusManager() {
  StopNotifications();
  sdkManager_.reset();
  AntivirusManager* self = this;
  g_instance.compare_exchange_strong(self, nullptr);
}

// notifying_ is set first so that StopNotifications undoes these registrations; the closing read
// fills the cached state without waiting for a notification.
void AntivirusManager::Init() {
  notifying_ = true;
  sdkManager_->AddStatusObserver(this);
  sdkManager_->SetJournalObserver(this);
  RefreshState();
}

// Emits only on a change: with Idle stored, setting Idle again emits nothing.
void AntivirusManager::SetState(SdkState state) {
  const auto value = static_cast<int32_t>(state);
  if (state_.exchange(value) != value) Q_EMIT StateChanged(state);
}

void AntivirusManager::RefreshState() {
  // Reads run on several threads at once: a command's on the GUI thread
  // (asked before the service took the posted command), a notification's on
  // another (asked after the change it tells). Only the answer to the latest
  // read asked is kept, however late an earlier one comes back: else a start's
  // "idle" stored last shows a running scan as idle to its end.
  uint64_t read = 0;
  {
    // Each read takes a rising ticket before asking the service.
    std::lock_guard<std::mutex> lock(readsMutex_);
    read = ++readsAsked_;
  }
  const SdkState state = sdkManager_->GetState();
  {
    std::lock_guard<std::mutex> lock(readsMutex_);
    // Example: read 1 (from StartScan) and read 2 (from OnScanStarted) overlap; read 2 stores
    // Scanning first, then read 1 returns Idle, and 1 < 2 drops it.
    if (read < readStored_) return;
    readStored_ = read;
    if (state_.exchange(static_cast<int32_t>(state)) == static_cast<int32_t>(state)) return;
  }
  // Emitted after the lock is released, so directly connected receivers that read the state again
  // do not block on readsMutex_.
  Q_EMIT StateChanged(state);
}

// SdkInited comes before the state read, so its receivers run before any StateChanged from this
// read.
void AntivirusManager::OnInitResult(const service::ISdkManager::InitResult*) {
  Q_EMIT SdkInited();
  RefreshState();
}

void AntivirusManager::OnScanStarted(service::AppTaskInfo::EventInitiator) { RefreshState(); }

// The value is passed on unchanged; the status dispatcher has already dropped values that do not
// rise.
void AntivirusManager::OnScanProgress(unsigned int percent) {
  Q_EMIT ScanProgressChanged(static_cast<uint32_t>(percent));
}

// The state is refreshed first, so receivers of ScanFinished find the cached state after the scan.
void AntivirusManager::OnScanFinished(const service::ISdkManager::ScanReport& report) {
  RefreshState();
  Q_EMIT ScanFinished(report);
}

// Threat notifications produce no signal.
void AntivirusManager::OnThreatProcessed(const service::ISdkManager::ThreatInfo&) {}

void AntivirusManager::OnThreatDetected(const service::ISdkManager::ThreatInfo&) {}

void AntivirusManager::OnUpdateStarted(service::AppTaskInfo::EventInitiator, int32_t, const std::string&) {
  RefreshState();
}

void AntivirusManager::OnUpdateFinished(const service::ISdkManager::UpdateReport& report) {
  RefreshState();
  Q_EMIT UpdateFinished(report);
}

void AntivirusManager::OnUpdateProgress(int32_t percent) {
  Q_EMIT UpdateProgressChanged(static_cast<uint32_t>(percent));
}

// "Update" gives AppTaskInfo::Update and any other name gives Scan; both go out through
// ScanDelayed.
void AntivirusManager::OnTaskDelayed(const std::string& taskName, int32_t reasons, int32_t minBatteryLevel) {
  const auto task = taskName == kUpdateTaskName ? service::AppTaskInfo::Update : service::AppTaskInfo::Scan;
  Q_EMIT ScanDelayed(task, reasons, minBatteryLevel);
}

void AntivirusManager::OnStayOfflineReminder() {}

// The journal callbacks re-emit their arguments unchanged on the calling thread.
void AntivirusManager::OnNewEvent(const zemsdk::journal::Event& event) { Q_EMIT EventJournalNew(event); }

void AntivirusManager::OnEventsFetched(const std::vector<zemsdk::journal::Event>& events, uint64_t position) {
  Q_EMIT EventJournalEventsFetched(events, position);
}

void AntivirusManager::OnRowsCount(uint64_t count) { Q_EMIT EventJournalRowsCount(count); }

void AntivirusManager::OnLastEvent(const zemsdk::journal::Event& event) { Q_EMIT EventJournalLastEvent(event); }

// Asks the service itself rather than the cache and starts only from Idle; the scan covers "/"
// without a scanner observer. The posted start always returns false, so the state is read again
// right away.
void AntivirusManager::StartScan(service::AppTaskInfo::EventInitiator initiator) {
  if (sdkManager_->GetState() != SdkState::Idle) return;
  static_cast<void>(sdkManager_->StartScan(initiator, {"/"}, nullptr));  // the outcome arrives as notifications
  RefreshState();
}

void AntivirusManager::StartScan() { StartScan(service::AppTaskInfo::User); }

// Checks the cached state, not the service, so only a scan this manager has already seen running
// is stopped.
void AntivirusManager::StopScan() {
  if (GetCachedState() != SdkState::Scanning) return;
  sdkManager_->StopScan();
  RefreshState();
}

void AntivirusManager::StartUpdate(service::AppTaskInfo::EventInitiator initiator) {
  if (sdkManager_->GetState() != SdkState::Idle) return;
  static_cast<void>(sdkManager_->StartUpdate(initiator, nullptr));  // the outcome arrives as notifications
  RefreshState();
}

void AntivirusManager::StartUpdate() { StartUpdate(service::AppTaskInfo::User); }

// Unlike StopScan, asks the service for the state before stopping.
void AntivirusManager::StopUpdate() {
  if (sdkManager_->GetState() != SdkState::Updating) return;
  sdkManager_->StopUpdate();
  RefreshState();
}

namespace vyl_vovuru {
namespace {

// Command port over the manager with integer-typed states and initiators, cast both ways as they
// are. App-state calls go through AnswerOr or CallIfReachable because those commands throw when
// the service is away; admin rights then read as false.
class ManagerCommands final : public gui::ISdkCommands {
 public:
  explicit ManagerCommands(AntivirusManager* manager) : manager_(manager) {}
  int32_t GetCachedState() override { return static_cast<int32_t>(manager_->GetCachedState()); }
  void StartScan(int32_t initiator) override { manager_->StartScan(Initiator(initiator)); }
  void StopScan() override { manager_->StopScan(); }
  void StartUpdate(int32_t initiator) override { manager_->StartUpdate(Initiator(initiator)); }
  void StopUpdate() override { manager_->StopUpdate(); }
  // The types are copied element by element from unsigned to signed integers.
  void RequestLastJournalEvent(const std::vector<uint32_t>& types) override {
    CallIfReachable([&] {
      manager_->AppStateManager()->RequestLastJournalEvent(
          std::vector<int32_t>(types.begin(), types.end()));
    });
  }
  bool GetAdminRightsGranted() override {
    return AnswerOr([&] { return manager_->AppStateManager()->GetAdminRightsGranted(); });
  }

 private:
  static service::AppTaskInfo::EventInitiator Initiator(int32_t initiator) {
    return static_cast<service::AppTaskInfo::EventInitiator>(initiator);
  }
  AntivirusManager* manager_;
};

}  // namespace

// The returned ports own the notification object; journalEvents is not owned. Each connection uses
// its receiver as context, so it ends when that receiver is destroyed. SdkInited reaches both
// SdkInited and JournalStarted, and the newest journal event goes to the notifications rather than
// to journalEvents.
gui::SdkManagerPorts MakeSdkManagerPorts(AntivirusManager* manager, gui::JournalEvents* journalEvents) {
  auto notifications = std::make_shared<gui::SdkNotifications>();
  gui::SdkNotifications* n = notifications.get();
  // Direct: passed on in the emitting thread, so GUI-thread receivers of the
  // ports get them queued as if the manager had emitted them.
  constexpr auto kDirect = Qt::DirectConnection;
  using M = AntivirusManager;
  using N = gui::SdkNotifications;
  QObject::connect(manager, &M::SdkInited, n, &N::SdkInited, kDirect);
  // Converts the state enum to the int32_t the ports carry.
  QObject::connect(
      manager, &M::StateChanged, n,
      [n](service::ISdkManager::SdkState state) { Q_EMIT n->StateChanged(static_cast<int32_t>(state)); },
      kDirect);
  QObject::connect(manager, &M::ScanProgressChanged, n, &N::ScanProgressChanged, kDirect);
  QObject::connect(manager, &M::ScanFinished, n, &N::ScanFinished, kDirect);
  QObject::connect(manager, &M::UpdateProgressChanged, n, &N::UpdateProgressChanged, kDirect);
  QObject::connect(manager, &M::UpdateFinished, n, &N::UpdateFinished, kDirect);
  QObject::connect(
      manager, &M::ScanDelayed, n,
      [n](service::AppTaskInfo::TaskType task, int reason, int level) {
        // The task type is passed on as a plain int, with the reason and battery level unchanged.
        Q_EMIT n->ScanDelayed(static_cast<int>(task), reason, level);
      },
      kDirect);
  QObject::connect(manager, &M::EventJournalLastEvent, n, &N::EventJournalLastEvent, kDirect);
  using J = gui::JournalEvents;
  QObject::connect(manager, &M::EventJournalNew, journalEvents, &J::EventJournalNew, kDirect);
  QObject::connect(manager, &M::EventJournalEventsFetched, journalEvents, &J::EventJournalEventsFetched, kDirect);
  QObject::connect(manager, &M::EventJournalRowsCount, journalEvents, &J::EventJournalRowsCount, kDirect);
  QObject::connect(manager, &M::SdkInited, journalEvents, &J::JournalStarted, kDirect);
  return {std::make_shared<ManagerCommands>(manager), std::move(notifications)};
}

}  // namespace vyl_vovuru
