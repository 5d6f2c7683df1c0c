// AntivirusManager: the GUI's one bridge to the service's SDK manager. It
// observes the remote SDK manager, keeps the last known SDK state, re-emits
// every notification as a Qt signal, offers scan and update commands that act
// only in the matching state, and holds the client's app-state commands.
//
// One instance per process (CreateInstance); start-up makes it a child of the
// application object. Two kinds of threads enter it: the GUI thread (slots,
// Init, AppStateManager) and the client's notification threads (the observer
// faces, several at once, in any order). Signals are emitted on the calling
// thread; GUI-thread receivers get them as queued calls. The cached state is
// atomic and holds the answer to the read asked last; no lock is held while
// the service is called.
#pragma once

#include <QObject>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app_state_ports.h"
#include "sdk_manager_ports.h"
#include "service/core/sdk_manager.h"
#include "vyl_vovuru/service_client.h"
#include "zemsdk/journal/event.h"

class AntivirusManager : public QObject,
                         public service::ISdkManager::IStatusObserver,
                         public service::ISdkManager::IJournalEventsObserver {
  Q_OBJECT

 public:
  using SdkState = service::ISdkManager::SdkState;

  // Builds the instance (no parent), stores it as the singleton, calls
  // `beforeObserving` with it (where its signals get connected: the service
  // answers a new observer at once, on another thread), then runs Init: the
  // observers are registered and the state is read.
  // REQUIRES: `appStateManager` outlives the instance.
  static AntivirusManager* CreateInstance(
      std::shared_ptr<service::ISdkManager> sdkManager, vyl_vovuru::IAppStateManager* appStateManager,
      const std::function<void(AntivirusManager*)>& beforeObserving = {});
  // The singleton; null before CreateInstance and after its destruction.
  static AntivirusManager* Instance();

  // Unregisters both observers, waiting for notifications running on other
  // threads: none of its signals is emitted once it returns. Once only.
  void StopNotifications();
  // Stops the notifications, then lets the SDK manager go.
  ~AntivirusManager() override;

  vyl_vovuru::IAppStateManager* AppStateManager() const { return appStateManager_; }
  // The last known state; asks nothing.
  SdkState GetCachedState() const { return static_cast<SdkState>(state_.load()); }
  // Stores `state`; StateChanged only when it differs from the cached one.
  void SetState(SdkState state);

  // service::ISdkManager::IStatusObserver (notification threads).
  void OnInitResult(const service::ISdkManager::InitResult* result) override;
  void OnScanStarted(service::AppTaskInfo::EventInitiator initiator) override;
  void OnScanProgress(unsigned int percent) override;
  void OnScanFinished(const service::ISdkManager::ScanReport& report) override;
  void OnThreatProcessed(const service::ISdkManager::ThreatInfo& threat) override;
  void OnThreatDetected(const service::ISdkManager::ThreatInfo& threat) override;
  void OnUpdateStarted(service::AppTaskInfo::EventInitiator initiator, int32_t updateSource,
                       const std::string& sourceAddress) override;
  void OnUpdateFinished(const service::ISdkManager::UpdateReport& report) override;
  void OnUpdateProgress(int32_t percent) override;
  void OnTaskDelayed(const std::string& taskName, int32_t reasons, int32_t minBatteryLevel) override;
  void OnStayOfflineReminder() override;

  // service::ISdkManager::IJournalEventsObserver (notification threads).
  void OnNewEvent(const zemsdk::journal::Event& event) override;
  void OnEventsFetched(const std::vector<zemsdk::journal::Event>& events, uint64_t position) override;
  void OnRowsCount(uint64_t count) override;
  void OnLastEvent(const zemsdk::journal::Event& event) override;

 Q_SIGNALS:
  void SdkInited();
  void StateChanged(service::ISdkManager::SdkState state);
  void ScanProgressChanged(uint32_t progress);
  void ScanFinished(service::ISdkManager::ScanReport report);
  void UpdateProgressChanged(uint32_t progress);
  void UpdateFinished(service::ISdkManager::UpdateReport updateReport);
  void ScanDelayed(service::AppTaskInfo::TaskType task, int reason, int level);
  void EventJournalNew(zemsdk::journal::Event event);
  void EventJournalEventsFetched(std::vector<zemsdk::journal::Event> events, uint64_t actualPosition);
  void EventJournalRowsCount(uint64_t rowsCount);
  void EventJournalLastEvent(zemsdk::journal::Event event);

 public Q_SLOTS:
  // Starts only when the service answers idle; otherwise sends nothing.
  void StartScan(service::AppTaskInfo::EventInitiator initiator);
  void StartScan();  // the user's
  // Stops only when the cached state is scanning.
  void StopScan();
  // Starts only when the service answers idle.
  void StartUpdate(service::AppTaskInfo::EventInitiator initiator);
  void StartUpdate();  // the user's
  // Stops only when the service answers updating.
  void StopUpdate();

 private:
  AntivirusManager(std::shared_ptr<service::ISdkManager> sdkManager,
                   vyl_vovuru::IAppStateManager* appStateManager);
  void Init();
  // Reads the state from the service and stores it, unless a read asked
  // after it was stored first.
  void RefreshState();

  std::shared_ptr<service::ISdkManager> sdkManager_;
  bool notifying_ = false;
  std::atomic<int32_t> state_{0};
  std::mutex readsMutex_;
  uint64_t readsAsked_ = 0;  // reads of the state asked so far
  uint64_t readStored_ = 0;  // the latest of them whose answer is stored
  vyl_vovuru::IAppStateManager* appStateManager_;
};

Q_DECLARE_METATYPE(service::ISdkManager::SdkState)
Q_DECLARE_METATYPE(service::AppTaskInfo::EventInitiator)
Q_DECLARE_METATYPE(service::AppTaskInfo::TaskType)
Q_DECLARE_METATYPE(service::ISdkManager::UpdateResult)

namespace vyl_vovuru {

// The main page's SDK ports over `manager` (not owned: uninstall the ports
// before it goes): the commands call its slots and the app-state commands it
// holds; its signals are passed on to the returned notifications object on
// the thread that emits them, and its journal signals to `journalEvents`.
gui::SdkManagerPorts MakeSdkManagerPorts(AntivirusManager* manager, gui::JournalEvents* journalEvents);

}  // namespace vyl_vovuru
