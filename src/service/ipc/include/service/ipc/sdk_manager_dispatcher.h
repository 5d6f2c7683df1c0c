// The SDK manager object a GUI gets from "ServiceManagerApi" method 0: ten
// commands over the SDK manager (observers, task and SDK state, scans and
// updates, the last scan report), and an observer of that manager that
// posts every notification it forwards to the GUI's observer objects.
//
// One per call of the root method, so each GUI has its own. Commands 0 to 3
// run on the IPC host thread, the others on the thread pool; notifications
// arrive on any thread. The object ends its registrations with the SDK
// manager when it goes, so the manager never calls a destroyed observer
// through a registration of this object.
#pragma once

#include <memory>
#include <mutex>

#include "service/core/sdk_manager.h"
#include "service/ipc/journal_route.h"
#include "service/ipc/method_table.h"

namespace service {

class SdkManagerDispatcher final : public MethodTableDispatcher,
                                   public ISdkManager::IStatusObserver,
                                   public ISdkManager::IJournalEventsObserver {
 public:
  static constexpr int32_t kCommandCount = 10;

  // `route` (may be null) is the journal route of the connection: this
  // object becomes its journal observer with command 2.
  explicit SdkManagerDispatcher(std::shared_ptr<ISdkManager> manager,
                                std::shared_ptr<JournalRoute> route = nullptr);
  ~SdkManagerDispatcher() override;

  void OnInitResult(const ISdkManager::InitResult* result) override;
  void OnScanStarted(AppTaskInfo::EventInitiator initiator) override;
  void OnScanProgress(unsigned int percent) override;
  void OnScanFinished(const ISdkManager::ScanReport& report) override;
  void OnThreatProcessed(const ISdkManager::ThreatInfo& threat) override;
  void OnThreatDetected(const ISdkManager::ThreatInfo& threat) override;
  void OnUpdateStarted(AppTaskInfo::EventInitiator initiator, int32_t updateSource,
                       const std::string& sourceAddress) override;
  void OnUpdateFinished(const ISdkManager::UpdateReport& report) override;
  void OnUpdateProgress(int32_t percent) override;
  void OnTaskDelayed(const std::string& taskName, int32_t reasons, int32_t batteryLevel) override;
  void OnStayOfflineReminder() override;

  void OnNewEvent(const zemsdk::journal::Event& event) override;
  void OnEventsFetched(const std::vector<zemsdk::journal::Event>& events,
                       uint64_t position) override;
  void OnRowsCount(uint64_t count) override;
  void OnLastEvent(const zemsdk::journal::Event& event) override;

 private:
  using Reply = std::unique_ptr<IObjectArray>;

  Reply AddStatusObserver(const IObjectArray& args);
  Reply RemoveStatusObserver(const IObjectArray& args);
  Reply SetJournalObserver(const IObjectArray& args);
  Reply IsTaskPending(const IObjectArray& args);
  Reply StartScan(const IObjectArray& args);
  Reply StopScan(const IObjectArray& args);
  Reply GetStatus(const IObjectArray& args);
  Reply StartUpdate(const IObjectArray& args);
  Reply StopUpdate(const IObjectArray& args);
  Reply GetState(const IObjectArray& args);

  // Makes this object one of the SDK manager's journal observers and its
  // connection's, or ends that.
  void RegisterJournalObserver(bool on);

  std::shared_ptr<ISdkManager> manager_;
  std::shared_ptr<JournalRoute> route_;
  std::mutex journalMutex_;
  bool journalRegistered_ = false;
  RemoteObserver statusObserver_;
  RemoteObserver journalObserver_;
};

}  // namespace service
