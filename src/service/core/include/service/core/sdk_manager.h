// The service's control contract: the SDK manager interface that the service
// implements and the GUI's proxy forwards, its two observer interfaces, the
// records that travel through them, and SdkManagerBase, which keeps the
// status observers for both sides.
//
// Observers are called on the thread that raised the event, with no lock of
// SdkManagerBase held, so an observer may add or remove observers from
// inside a notification. A notification pass goes to the observers that were
// registered when it began and are still registered when their turn comes;
// once RemoveStatusObserver returns, no call reaches the removed observer, so
// its owner may destroy it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "oxa/object.h"
#include "service/core/settings.h"
#include "zemsdk/journal/event.h"
#include "zemsdk/noncopyable.h"

namespace scanner {
class IScannerObserver;
}  // namespace scanner

namespace zemsdk {
class IUpdateEventsListener;
}  // namespace zemsdk

namespace service {

struct AppTaskInfo {
  enum TaskType : int32_t { Scan = 0, Update = 1 };
  enum EventInitiator : int32_t { OS = 0, User = 1, Schedule = 2 };
  enum TaskStatus : int32_t { Idle = 0, Pending = 1, Running = 2 };

  TaskType type = Scan;
  EventInitiator initiator = Schedule;
  TaskStatus status = Idle;
};

class ISdkManager {
 public:
  enum class SdkState : int32_t { Init = 1, InitFailed = 2, Idle = 3, Scanning = 4, Updating = 5 };

  // 0 and 1 count as success; every negative value is a failure. A failed
  // update carries its reason where the updater tells it; "no network" is
  // only the service's own check before the update.
  enum UpdateResult : int32_t {
    UpdateSucceeded = 0,
    UpdateSucceededNothingNew = 1,
    UpdateFailed = -3,
    UpdateNoNetwork = -5,
    UpdateBasesCorrupted = -6,
    UpdateInvalidSignature = -7,  // what the source sent is not the publisher's
    UpdateDiskFull = -8,
    UpdateServerFailed = -9,  // the source could not be reached or did not serve the update
    UpdateOlderBases = -12,   // the source offered bases older than the installed ones
  };

  struct ComponentStatus {
    int32_t code = 0;
    std::string message;
    std::string details;
  };

  struct InitResult {
    bool valid = true;
    ComponentStatus sdk;
    ComponentStatus antivirus;
    ComponentStatus journal;
  };

  struct ScanReport {
    int32_t initiator = AppTaskInfo::Schedule;
    int64_t startTime = 0;  // 100-ns ticks since 1601-01-01 UTC
    int32_t totalFiles = 0;
    int32_t filesScanned = 0;
    int32_t threatsFound = 0;
    // Files the scan deleted. A removed link is never here: the threat was
    // the file it points to, deleted by its own detection or kept.
    std::vector<std::string> deletedFiles;
    bool success = true;
    // Stopped before it ended (success is then false). Known in the service's
    // process only: the socket's record carries no such field.
    bool stopped = false;
    // Detected files left on the device, each once: a deletion that failed,
    // or the file a removed link pointed to when it is still there at the
    // scan's end (the link itself when its target could not be named).
    std::vector<std::string> keptFiles = {};
    // Paths a report too large for one message went without (PackScanReport):
    // known on the GUI's side only.
    int32_t deletedFilesLeftOut = 0;
    int32_t keptFilesLeftOut = 0;
  };

  struct UpdateReport {
    int32_t initiator = AppTaskInfo::Schedule;
    int32_t result = 0;
    int64_t basesDate = 0;
  };

  struct DetectInfo {
    std::string virusName;
    std::string categories;
    int32_t recId = 0;
    int32_t verdictType = 0;
    int32_t verdictDanger = 0;
  };

  struct ThreatInfo {
    int32_t scanEvent = 0;  // 1 detection; 7 and 10 treatment outcomes
    std::string fileName;
    int32_t scanResult = 0;
    std::string objectName;
    bool isArchive = false;
    int64_t fileSize = 0;
    DetectInfo detect;
    // With scanResult 0, the file was deleted; scanResult 1 (a link removed)
    // leaves the file the link points to in place.
    int32_t errorCode = 0;
    int32_t initiator = AppTaskInfo::Schedule;
    // A link removed in place of the file: the path of that file, which
    // stays; empty otherwise and when it could not be told. In the service's
    // process only: the socket's record carries no such field.
    std::string linkTarget = {};
    // That file lies outside every folder the scan walks, so the scan leaves
    // it in place whatever it finds later. In the service's process only.
    bool linkTargetStays = false;
    // A file (or link) gone: the key of the journal manager's record of
    // that deletion, which gave its row and platform record; 0 otherwise.
    // In the service's process only.
    uint64_t deletion = 0;
  };

  // Reason flags of OnTaskDelayed.
  static constexpr int32_t kDelayNotCharging = 1;
  static constexpr int32_t kDelayLowBattery = 2;

  class IStatusObserver {
   public:
    virtual void OnInitResult(const InitResult* result) = 0;
    virtual void OnScanStarted(AppTaskInfo::EventInitiator initiator) = 0;
    virtual void OnScanProgress(unsigned int percent) = 0;
    virtual void OnScanFinished(const ScanReport& report) = 0;
    virtual void OnThreatProcessed(const ThreatInfo& threat) = 0;
    virtual void OnThreatDetected(const ThreatInfo& threat) = 0;
    virtual void OnUpdateStarted(AppTaskInfo::EventInitiator initiator, int32_t updateSource,
                                 const std::string& sourceAddress) = 0;
    virtual void OnUpdateFinished(const UpdateReport& report) = 0;
    virtual void OnUpdateProgress(int32_t percent) = 0;
    virtual void OnTaskDelayed(const std::string& taskName, int32_t reasons,
                               int32_t batteryLevel) = 0;
    virtual void OnStayOfflineReminder() = 0;
    virtual ~IStatusObserver() = default;
  };

  // Answers of the journal requests, on the journal's worker thread. Every
  // page and count request is answered once the journal is open: a read
  // that failed is answered by OnEventsFetched with no events at position
  // kReadFailed, or by OnRowsCount(kReadFailed), which no journal reaches.
  class IJournalEventsObserver {
   public:
    static constexpr uint64_t kReadFailed = ~uint64_t{0};
    virtual void OnNewEvent(const zemsdk::journal::Event& event) = 0;
    virtual void OnEventsFetched(const std::vector<zemsdk::journal::Event>& events,
                                 uint64_t position) = 0;
    virtual void OnRowsCount(uint64_t count) = 0;
    virtual void OnLastEvent(const zemsdk::journal::Event& event) = 0;

   protected:
    ~IJournalEventsObserver() = default;
  };

  virtual void Init() = 0;
  virtual void SetJournalObserver(IJournalEventsObserver* observer) = 0;
  virtual void AddStatusObserver(IStatusObserver* observer) = 0;
  virtual void RemoveStatusObserver(IStatusObserver* observer) = 0;
  // A caller's scanner observer (or update listener) takes the place of the
  // manager's own and must pass every event on to it (as the shell facade
  // does): the manager learns a task's events and end only through it.
  virtual bool StartScan(AppTaskInfo::EventInitiator initiator,
                         const std::vector<std::string>& roots,
                         scanner::IScannerObserver* observer) = 0;
  virtual void StopScan() = 0;
  virtual bool IsTaskPending(AppTaskInfo::TaskType type) = 0;
  virtual ScanReport GetLastScanReport() = 0;
  // Borrowed: the SDK object keeps the locator alive.
  virtual oxa::IServiceLocator* GetServiceLocator() = 0;
  virtual bool StartUpdate(AppTaskInfo::EventInitiator initiator,
                           zemsdk::IUpdateEventsListener* listener) = 0;
  virtual void StopUpdate() = 0;
  virtual SdkState GetState() = 0;
  virtual int32_t VerifyFileSignature(const std::string& path) = 0;
  virtual int32_t GetVerificationResult(int32_t flag, std::string& text) = 0;
  virtual ~ISdkManager() = default;
  virtual void RefreshScanSchedule(settings::Schedule schedule, int32_t dayOfWeek,
                                   int32_t dayOfMonth, int32_t time, int32_t batteryLevel,
                                   bool whenCharging) = 0;
  virtual void RefreshUpdateSchedule(settings::Schedule schedule, int32_t dayOfWeek,
                                     int32_t dayOfMonth, int32_t time) = 0;
  virtual void FetchJournalEvents(uint64_t start, uint64_t count) = 0;
  virtual void RequestJournalRowsCount() = 0;
  virtual void RequestLastJournalEvent(const std::vector<uint32_t>& types) = 0;
  // Kept for the method table's numbering; does nothing on either side.
  virtual void Reserved() = 0;
  virtual int32_t LockFile() = 0;
  virtual bool IsAnonymousIpcAllowed() = 0;

  // Journal observers of several clients at once: each gets every new event
  // until it is removed; RemoveJournalObserver returns once no other thread
  // calls it. Without a manager that keeps several, the single observer.
  virtual void AddJournalObserver(IJournalEventsObserver* observer) {
    SetJournalObserver(observer);
  }
  virtual void RemoveJournalObserver(IJournalEventsObserver* observer) {
    static_cast<void>(observer);
    SetJournalObserver(nullptr);
  }
  // The journal requests of one client: the answer goes to `to` (not null)
  // alone, while it is an observer.
  virtual void FetchJournalEventsFor(IJournalEventsObserver* to, uint64_t start, uint64_t count) {
    static_cast<void>(to);
    FetchJournalEvents(start, count);
  }
  virtual void RequestJournalRowsCountFor(IJournalEventsObserver* to) {
    static_cast<void>(to);
    RequestJournalRowsCount();
  }
  virtual void RequestLastJournalEventFor(IJournalEventsObserver* to,
                                          const std::vector<uint32_t>& types) {
    static_cast<void>(to);
    RequestLastJournalEvent(types);
  }
};

// The observer calls running now, by target and calling thread, so that a
// removal can wait for the calls other threads make on what it removes.
// Every member is called with the owner's mutex held.
class RunningCalls {
 public:
  void Begin(const void* target) { calls_.emplace(target, std::this_thread::get_id()); }
  // Ends this thread's call on `target` and wakes the waiters.
  void End(const void* target);
  // Waits, `lock` released meanwhile, until no other thread is calling
  // `target`; this thread's own calls (a removal from inside a notification)
  // are not waited for.
  void WaitForOthers(std::unique_lock<std::mutex>& lock, const void* target);

 private:
  std::multimap<const void*, std::thread::id> calls_;
  std::condition_variable ended_;
};

// Calls `call`(target) for each of `targets` that `begin`(target) still
// admits, then `end`(target), also when the call throws.
template <class Targets, class Begin, class End, class Call>
void CallAdmitted(const Targets& targets, Begin&& begin, End&& end, Call& call) {
  for (auto* target : targets) {
    if (!begin(target)) continue;
    try {
      call(target);
    } catch (...) {
      end(target);
      throw;
    }
    end(target);
  }
}

// Keeps the status observers (copy on write) and the start-up result.
class SdkManagerBase : public ISdkManager, zemsdk::noncopyable {
 public:
  SdkManagerBase();

  // Throws std::runtime_error("not supported"); the service overrides it.
  void Init() override;
  // An observer added after start-up first gets OnInitResult.
  void AddStatusObserver(IStatusObserver* observer) override;
  // Returns once no other thread is calling `observer`; a call on this
  // thread (removal from inside a notification) is not waited for.
  void RemoveStatusObserver(IStatusObserver* observer) override;

 protected:
  using ObserverSet = std::set<IStatusObserver*>;

  // The observers of this moment; the pass that holds it is not changed by
  // later additions or removals.
  std::shared_ptr<const ObserverSet> SnapshotObservers() const;

  // Calls `call(observer)` for every observer of one snapshot that is still
  // registered when its turn comes, in address order.
  template <class Call>
  void NotifyStatusObservers(Call&& call) const {
    NotifyEach(*SnapshotObservers(), call);
  }

  // Marks start-up finished; OnInitResult goes to later observers at once.
  void SetInitialised() {
    std::lock_guard<std::mutex> lock(observerMutex_);
    initialised_.store(true);
  }
  // Marks start-up finished and tells the stored result to every observer
  // once: to those added so far here, to later ones when they are added.
  void PublishInitResult();
  bool IsInitialised() const { return initialised_.load(); }

  // The start-up result, read and written under its own lock.
  InitResult GetInitResult() const;
  template <class Edit>
  void EditInitResult(Edit&& edit) {
    std::lock_guard<std::mutex> lock(initResultMutex_);
    edit(initResult_);
  }

 private:
  std::atomic<bool> initialised_{false};
  mutable std::mutex initResultMutex_;
  InitResult initResult_;

  template <class Call>
  void NotifyEach(const ObserverSet& observers, Call& call) const {
    CallAdmitted(
        observers, [this](IStatusObserver* o) { return BeginCall(o); },
        [this](IStatusObserver* o) { EndCall(o); }, call);
  }
  // Marks a call to `observer` as running on this thread; false when the
  // observer has left since the snapshot was taken.
  bool BeginCall(IStatusObserver* observer) const;
  void EndCall(IStatusObserver* observer) const;

  mutable std::mutex observerMutex_;
  std::shared_ptr<const ObserverSet> observers_;
  mutable RunningCalls calls_;
};

}  // namespace service
