// The GUI's proxy of the service's SDK manager: requests go to the remote SDK
// manager object; the GUI's observers stay here and the service notifies
// them through one served object per observer kind (the dispatchers below).
//
// Operations may be called from the GUI thread and from notification tasks on
// the locator's thread pool. Bind and SetFramework run on the connecting
// thread; the remote object and the framework are swapped under a lock and
// every request works on its own share, so a rebind never pulls an object
// from under a running call. AddStatusObserver and RemoveStatusObserver are
// meant to be called from one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "oxa/intrusive_ptr.h"
#include "service/core/sdk_manager.h"
#include "service/ipc/method_table.h"
#include "zemsdk/ipc/dispatcher.h"
#include "zemsdk/ipc/framework.h"

namespace vyl_vovuru {

class ClientSdkManagerImpl final : public service::SdkManagerBase,
                                   public std::enable_shared_from_this<ClientSdkManagerImpl> {
 public:
  // REQUIRES: owned by a std::shared_ptr (the dispatchers hold weak ones).
  ClientSdkManagerImpl(oxa::IServiceLocator* locator,
                       std::shared_ptr<zemsdk::ipc::IIpcClientFramework> framework);
  ~ClientSdkManagerImpl() override;

  void SetFramework(std::shared_ptr<zemsdk::ipc::IIpcClientFramework> framework);
  // Takes the remote SDK manager object from method 0 of `root`. False (and
  // nothing replaced) without a reply or without an object in it.
  bool Bind(zemsdk::ipc::IObject& root);
  // After a rebind: registers the status dispatcher and the journal observer
  // again when they were in force. The client calls it once the new
  // connection's app-state object is in place too, so that a GUI answering
  // the replayed start-up result with commands reaches the new service.
  void RestoreRegistrations();
  void RegisterStatusDispatcher();

  void SetJournalObserver(IJournalEventsObserver* observer) override;
  void AddStatusObserver(IStatusObserver* observer) override;
  void RemoveStatusObserver(IStatusObserver* observer) override;
  // Posted; the outcome arrives as notifications, so the result is false.
  bool StartScan(service::AppTaskInfo::EventInitiator initiator,
                 const std::vector<std::string>& roots,
                 scanner::IScannerObserver* observer) override;
  void StopScan() override;
  // False without a reply.
  bool IsTaskPending(service::AppTaskInfo::TaskType type) override;
  // Without a reply: a default report marked unsuccessful.
  ScanReport GetLastScanReport() override;
  oxa::IServiceLocator* GetServiceLocator() override;
  bool StartUpdate(service::AppTaskInfo::EventInitiator initiator,
                   zemsdk::IUpdateEventsListener* listener) override;
  void StopUpdate() override;
  // Init (not ready) without a reply.
  SdkState GetState() override;
  int32_t VerifyFileSignature(const std::string& path) override;
  int32_t GetVerificationResult(int32_t flag, std::string& text) override;

  // Service-side operations: nothing to do in the GUI.
  void RefreshScanSchedule(service::settings::Schedule, int32_t, int32_t, int32_t, int32_t,
                           bool) override {}
  void RefreshUpdateSchedule(service::settings::Schedule, int32_t, int32_t, int32_t) override {}
  void FetchJournalEvents(uint64_t, uint64_t) override {}
  void RequestJournalRowsCount() override {}
  void RequestLastJournalEvent(const std::vector<uint32_t>&) override {}
  void Reserved() override {}
  int32_t LockFile() override { return 0; }
  bool IsAnonymousIpcAllowed() override { return false; }

  // Used by the dispatchers. Calls the journal observer, if any; a call runs
  // while SetJournalObserver on another thread waits for it to end, so the
  // observer replaced there may be destroyed on return.
  template <class Call>
  void NotifyJournal(Call&& call) const {
    IJournalEventsObserver* observer;
    {
      std::lock_guard<std::mutex> lock(journalMutex_);
      observer = journal_;
      if (observer == nullptr) return;
      journalCalls_.Begin(this);
    }
    try {
      call(observer);
    } catch (...) {
      EndJournalCall();
      throw;
    }
    EndJournalCall();
  }
  void StoreInitResult(const InitResult& result);
  template <class Call>
  void NotifyObservers(Call&& call) const {
    NotifyStatusObservers(std::forward<Call>(call));
  }

 private:
  std::shared_ptr<zemsdk::ipc::IObject> Remote() const;
  std::shared_ptr<zemsdk::ipc::IIpcClientFramework> Framework() const;
  // Sends method `index` with `args` (the index is prepended); null without a reply.
  std::unique_ptr<zemsdk::ipc::IObjectArray> CallMethod(
      int32_t index, std::unique_ptr<zemsdk::ipc::IObjectArray> args = nullptr);
  void PostMethod(int32_t index, std::unique_ptr<zemsdk::ipc::IObjectArray> args = nullptr);

  oxa::intrusive_ptr<oxa::IServiceLocator> locator_;
  mutable std::mutex bindMutex_;  // guards framework_ and remote_
  std::shared_ptr<zemsdk::ipc::IIpcClientFramework> framework_;
  std::shared_ptr<zemsdk::ipc::IObject> remote_;
  std::atomic<bool> registered_{false};
  std::atomic<bool> restorePending_{false};
  IJournalEventsObserver* JournalObserver() const;
  void EndJournalCall() const;

  mutable std::mutex journalMutex_;  // guards journal_ and journalCalls_
  IJournalEventsObserver* journal_ = nullptr;
  // Threads calling the journal observer now.
  mutable service::RunningCalls journalCalls_;
};

// The served object that the service posts status notifications to; fans
// them out to the owner's status observers. Progress values that do not
// rise above the last one passed in the current scan are dropped, and
// observers get progress in rising order even when tasks race.
class SdkObserverDispatcher final : public service::MethodTableDispatcher {
 public:
  static constexpr int32_t kEntryCount = 9;
  SdkObserverDispatcher(oxa::IServiceLocator* locator, std::weak_ptr<ClientSdkManagerImpl> owner);

 private:
  using Args = zemsdk::ipc::IObjectArray;
  using Result = std::unique_ptr<Args>;  // none: the service posts these
  Result OnInitResult(const Args& args);
  Result OnScanStarted(const Args& args);
  Result OnScanFinished(const Args& args);
  Result OnThreatProcessed(const Args& args);
  Result OnScanProgress(const Args& args);
  Result OnUpdateStarted(const Args& args);
  Result OnUpdateFinished(const Args& args);
  Result OnUpdateProgress(const Args& args);
  Result OnTaskDelayed(const Args& args);
  // Fans out to the owner's status observers while the owner lives.
  template <class Call>
  void Notify(Call&& call);

  // Notifications may still run on the pool after the proxy went.
  std::weak_ptr<ClientSdkManagerImpl> owner_;
  std::mutex progressMutex_;      // notifications run on several pool threads
  uint32_t lastProgress_ = 0;     // the highest passed in this scan
  bool progressHanding_ = false;  // a task is handing progress to the observers
  bool progressWaiting_ = false;  // lastProgress_ is still to be handed on
};

// The served object that the service posts journal answers to; passes them
// to the owner's journal observer, when there is one.
class JournalObserverDispatcher final : public service::MethodTableDispatcher {
 public:
  static constexpr int32_t kEntryCount = 4;
  JournalObserverDispatcher(oxa::IServiceLocator* locator,
                            std::weak_ptr<ClientSdkManagerImpl> owner);

 private:
  using Args = zemsdk::ipc::IObjectArray;
  using Result = std::unique_ptr<Args>;  // none: the service posts these
  Result OnJournalEvent(const Args& args);
  Result OnJournalEventsFetched(const Args& args);
  Result OnJournalRowsCount(const Args& args);
  Result OnJournalLastEvent(const Args& args);
  // Calls the owner's journal observer while the owner lives.
  template <class Call>
  void Notify(Call&& call);

  // Notifications may still run on the pool after the proxy went.
  std::weak_ptr<ClientSdkManagerImpl> owner_;
};

}  // namespace vyl_vovuru
