// The service's SDK manager: owns the SDK object, starts it in stages (SDK,
// journal, anti-virus component, first-run tasks), runs one task per kind
// (scan, update) on the SDK's thread pool under a named CPU wake lock, queues
// a start asked while the other kind runs, computes the service state and
// fans every notification out to the status observers.
//
// Ownership: the manager owns the SDK object, the file watcher and the
// scanner objects; the wake lock is borrowed and must outlive it.
// Thread-safety: every operation may be called from any thread; scanner and
// updater events arrive on their own threads, several at once. No two of the
// manager's locks are held together. Destruction stops a running task and
// waits for every task and start-up stage it queued.
#pragma once

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "preferences/preferences.h"
#include "scanner/scanner.h"
#include "service/core/journal_manager.h"
#include "service/core/paths.h"
#include "service/core/sdk_manager.h"
#include "zemsdk/interfaces/updater_facade.h"
#include "zemsdk/scheduler/scheduler.h"
#include "zemsdk/scheduler/scheduler_holder.h"
#include "zemsdk/sdk.h"
#include "zemsdk/watchers/wake_lock.h"
#include "zemsdk/watchers/watcher_files.h"

namespace service {

// Where the manager meets the machine; the defaults are the device's.
struct SdkManagerEnvironment {
  std::string dataFolder = kDataFolder;
  // Watched for the provisioning file's folder.
  std::string configParentFolder = "/usr/share/common/com.quorvanta";
  std::string configFolder = "/usr/share/common/com.quorvanta/vyl-config";
  std::string provisioningFileName = "vyl_config";
  // Null: get_nprocs_conf().
  std::function<int()> processorCount;
  // Null: the connection manager's answer.
  std::function<bool()> networkAvailable;
  // Wall-clock milliseconds since 1970; null: gettimeofday.
  std::function<int64_t()> clockMs;
  // The scheduler the tasks are kept in; null: the scheduler holder in the
  // SDK's service locator. It must outlive the manager.
  std::function<zemsdk::IScheduler*()> scheduler;
};

// Wake-lock names of the long tasks.
constexpr char kScanWakeLock[] = "vyl_sched_scan";
constexpr char kUpdateWakeLock[] = "vyl_sched_update";
constexpr char kJournalCleanerWakeLock[] = "vyl_sched_journal_cleaner";

// Names of the scheduled tasks.
constexpr char kScanTaskName[] = "Scan";
constexpr char kUpdateTaskName[] = "Update";
constexpr char kClearJournalTaskName[] = "ClearJournal";
constexpr char kStayOfflineTaskName[] = "ExtendedStayOfflineNotification";
constexpr int64_t kClearJournalPeriodMs = 86400000;
constexpr int64_t kStayOfflinePeriodMs = 1209600000;

// The UI lock file in the data folder.
constexpr char kUiLockFileName[] = ".vyluilock";

// The update report's result for the outcome an updater facade gave and the
// updater's own code of the run (INT32_MIN when it told none): a failure
// keeps its reason (signature, disk, server, older bases) instead of the
// task layer's coarse groups, whose "download problem" would otherwise read
// as the service's own "no network".
int32_t ReportedUpdateResult(int32_t outcome, int32_t updaterCode);

// The observer faces are public: the SDK, the scanners and the updater call
// them, and so may tests.
class SdkManagerImpl : public SdkManagerBase,
                       public zemsdk::ISdkStatusObserver,
                       public zemsdk::IAntivirusStatusObserver,
                       public scanner::IScannerObserver,
                       public scanner::IFilesCounterObserver,
                       public zemsdk::IUpdateEventsListener,
                       public watcher_files::Listener,
                       public hux::PreferencesListener,
                       public zemsdk::scheduler::INotification {
 public:
  // Opens the settings store (SetServicePaths must have run), applies the
  // provisioning file and, when the product may start, initialises the SDK.
  // Throws std::runtime_error when the file watcher refuses the manager.
  SdkManagerImpl(std::unique_ptr<zemsdk::ISdk> sdk,
                 std::unique_ptr<watcher_files::IWatcherFiles> fileWatcher,
                 wake_lock::IWakeLock& wakeLock,
                 SdkManagerEnvironment environment = SdkManagerEnvironment());
  ~SdkManagerImpl() override;

  // ISdkManager
  void Init() override;
  void SetJournalObserver(IJournalEventsObserver* observer) override;
  bool StartScan(AppTaskInfo::EventInitiator initiator, const std::vector<std::string>& roots,
                 scanner::IScannerObserver* observer) override;
  void StopScan() override;
  bool IsTaskPending(AppTaskInfo::TaskType type) override;
  ScanReport GetLastScanReport() override;
  oxa::IServiceLocator* GetServiceLocator() override;
  bool StartUpdate(AppTaskInfo::EventInitiator initiator,
                   zemsdk::IUpdateEventsListener* listener) override;
  void StopUpdate() override;
  SdkState GetState() override { return state_.load(); }
  int32_t VerifyFileSignature(const std::string& path) override;
  int32_t GetVerificationResult(int32_t flag, std::string& text) override;
  void RefreshScanSchedule(settings::Schedule schedule, int32_t dayOfWeek, int32_t dayOfMonth,
                           int32_t time, int32_t batteryLevel, bool whenCharging) override;
  void RefreshUpdateSchedule(settings::Schedule schedule, int32_t dayOfWeek, int32_t dayOfMonth,
                             int32_t time) override;
  void FetchJournalEvents(uint64_t start, uint64_t count) override;
  void RequestJournalRowsCount() override;
  void RequestLastJournalEvent(const std::vector<uint32_t>& types) override;
  void AddJournalObserver(IJournalEventsObserver* observer) override;
  void RemoveJournalObserver(IJournalEventsObserver* observer) override;
  void FetchJournalEventsFor(IJournalEventsObserver* to, uint64_t start, uint64_t count) override;
  void RequestJournalRowsCountFor(IJournalEventsObserver* to) override;
  void RequestLastJournalEventFor(IJournalEventsObserver* to,
                                  const std::vector<uint32_t>& types) override;
  void Reserved() override {}
  int32_t LockFile() override;
  bool IsAnonymousIpcAllowed() override;

  // Scanning threads for a first scan: one per configured processor, half of
  // them (but at least one) for a scan the schedule starts.
  static int ScanThreadCount(AppTaskInfo::EventInitiator initiator, int processors);

  // The period of a schedule value in milliseconds (-1 for Never); values
  // outside the table give 24 hours.
  static int64_t SchedulePeriodMs(int32_t schedule);

  // A schedule setting changed.
  void OnPreferenceChanged(const std::string& key) override;
  // The scheduler postponed a due task (kind 1); other kinds are ignored.
  void Notify(int32_t kind, int32_t reasons, const std::string& name, bool whenCharging,
              int32_t batteryLevel, uint64_t msUntilNextRun) override;

  const std::string& DataFolder() const { return environment_.dataFolder; }

  // The lock file's path (data folder + "/.vyluilock").
  const std::string& UiLockPath() const { return uiLockPath_; }

  // Start-up stages.
  void OnInitCompleted(zemsdk::ISdk* sdk, int status, std::string message) override;
  void OnInitCompleted(int status, std::string message) override;
  void OnFileEvent(const std::string& path, uint32_t mask) override;

  // Scanner events, from several scanner threads at once.
  void OnFilesCounted(int32_t files, int32_t directories) override;
  void OnScanCompleted() override;
  void OnScanEvent(const scanner::ScanEvent& event) override;
  // A deletion and its outcome go to the journal manager's record of
  // deletions, which names what goes before it goes and records it once.
  uint64_t OnDeleting(const scanner::ScanEvent& event, uint64_t device, uint64_t inode) override;
  void OnDeleted(uint64_t token, int32_t error) override;

  // Updater events.
  void OnUpdateFinished(int32_t outcome) override;
  void OnProgress(const zemsdk::UpdateProgress& progress) override;
  void OnSourceSelected(const std::string&, bool) override {}
  void OnNetworkError(const std::string&, int32_t) override {}
  void OnFileSystemError(const std::string& text) override;
  void OnComponentError(const std::string&) override {}
  void OnFileEvent(int32_t, const std::string&) override {}
  void OnComponentApplied(const std::string&, int32_t) override {}
  void OnJournalEvent(int32_t, const std::string&, const std::string&) override {}
  // The updater's own code of the run, heard just before its outcome.
  void OnTaskResult(int32_t code, const std::string&) override;

 private:
  void StartJournal();
  void RunFirstRunTasks();
  bool ApplyProvisioningOnFirstRun();
  // Watches the provisioning file's folder once it exists and the nearest
  // existing folder above it, so that the folder is seen when it comes
  // (the install does not make it). False when nothing could be watched.
  bool WatchProvisioningFolders();
  // `path`, on the way to the provisioning folder, went: its watch goes too.
  void ForgetProvisioningWatch(const std::string& path);

  // Schedules.
  void ConnectScheduler();
  void LoadScanSchedule();
  void LoadUpdateSchedule();
  void RefreshClearJournalSchedule();
  void RefreshExtendedStayOfflineNotificationSchedule();
  void RemoveScheduledTask(const std::string& name);
  void AddScheduledTask(const std::string& name, void (SdkManagerImpl::*action)(), int64_t periodMs,
                        int32_t dayOfWeek, int32_t dayOfMonth, int32_t time, int32_t batteryLevel,
                        bool whenCharging);
  zemsdk::IScheduler& RequireScheduler();
  void RunScheduledScan();
  void RunScheduledUpdate();
  void ShrinkJournal(AppTaskInfo::EventInitiator initiator);
  void RunClearJournal();
  void RemindStayOffline();
  // Runs `call` unless the manager is being destroyed; the destructor waits
  // for the calls that entered.
  bool Guarded(const std::function<void()>& call);

  // Task map and state.
  // A start (Running) or an end (Idle) of a task; a start while the other
  // kind runs leaves the task pending and answers false.
  bool CheckTaskKind(const AppTaskInfo& request);
  void StartPending(AppTaskInfo::TaskType type);
  // Marks an idle kind pending; false when it is not idle.
  bool QueuePending(AppTaskInfo::TaskType type, AppTaskInfo::EventInitiator initiator);
  void RecomputeState();
  AppTaskInfo::EventInitiator StoredInitiator(AppTaskInfo::TaskType type);

  // Scans.
  void ConfigureScan(const std::vector<std::string>& roots);
  void PostScan(scanner::IScannerObserver* observer);
  void ResetScanStatistics(AppTaskInfo::EventInitiator initiator);
  // Ends the scan task and tells its report; `walked`: the run took place.
  void FinishScan(bool walked);
  // Settles the removed links into the kept files (see removedLinks_).
  void SettleRemovedLinks();
  void AnnounceProgress(uint32_t processed);
  // A scan that went the whole way ends at 100%: entries that could not be
  // opened are in the count but never done, and the count may come late.
  void AnnounceScanEnd();
  ThreatInfo MakeThreatInfo(const scanner::ScanEvent& event);

  // Updates.
  void RunUpdateTask(AppTaskInfo::EventInitiator initiator, zemsdk::IUpdateEventsListener* listener,
                     std::shared_ptr<zemsdk::IUpdaterFacade> facade, bool shellSource,
                     const std::string& address);
  void FinishUpdate();
  // Keeps `result` as the pending report of the update that ends.
  void SetUpdateResult(int32_t result);

  // Queues `work` on the SDK's pool; the destructor waits for it.
  void Post(std::function<void()> work);
  // Runs `queue`, which hands work to another thread that ends it with
  // EndWork; the count is undone when `queue` throws.
  void QueueCounted(const std::function<void()>& queue);
  // Counts work the destructor must wait for.
  void BeginWork();
  void EndWork();
  bool NetworkAvailable();
  int64_t NowMs();

  SdkManagerEnvironment environment_;
  std::unique_ptr<zemsdk::ISdk> sdk_;
  std::unique_ptr<watcher_files::IWatcherFiles> fileWatcher_;
  wake_lock::IWakeLock& wakeLock_;
  std::shared_ptr<hux::Preferences> settings_;
  std::unique_ptr<JournalManager> journalManager_;
  std::string uiLockPath_;

  std::atomic<SdkState> state_{SdkState::Init};
  std::atomic<bool> stopping_{false};
  // The anti-virus component loaded its bases: scans may start.
  std::atomic<bool> antivirusReady_{false};

  std::mutex taskMutex_;
  std::map<AppTaskInfo::TaskType, AppTaskInfo> tasks_;

  std::mutex sdkMutex_;
  std::unique_ptr<zemsdk::IAntivirusFacade> antivirusFacade_;

  std::mutex provisioningMutex_;
  bool initStarted_ = false;

  std::mutex watchMutex_;
  std::string watchedAbove_;  // the folder watched above the provisioning folder
  bool configWatched_ = false;

  // Scan objects: made on the first scan, kept afterwards.
  std::mutex scanObjectsMutex_;
  std::unique_ptr<scanner::IScanner> scanner_;
  std::unique_ptr<scanner::IFilesCounter> filesCounter_;

  // Statistics of the current (or last) scan.
  std::atomic<int32_t> scanInitiator_{AppTaskInfo::OS};
  std::atomic<int64_t> scanStartTime_{0};
  std::atomic<int32_t> totalFiles_{0};
  std::atomic<int32_t> filesScanned_{0};
  std::atomic<int32_t> threatsFound_{0};
  std::atomic<bool> scanSuccess_{true};
  std::atomic<bool> scanStopped_{false};
  std::atomic<uint32_t> progress_{0};
  std::atomic<int64_t> lastProgressTime_{0};
  std::mutex deletedMutex_;
  std::vector<std::string> deletedFiles_;
  // Detected files left on the device, each once, under deletedMutex_.
  std::vector<std::string> keptFiles_;
  // Links removed in place of the files they point to (link path, target
  // path), under deletedMutex_. At the scan's end a link whose target stays
  // is a threat left on the device (the scan then did not succeed, as after
  // a failed deletion); one whose target is gone (a file of the scanned
  // folders, deleted and counted by its own detection) adds nothing.
  std::vector<std::pair<std::string, std::string>> removedLinks_;
  // The running scan's folders, as configured and resolved, under
  // deletedMutex_: a removed link's target outside all of them stays.
  std::vector<std::string> scanFolders_;

  // Updates.
  std::mutex updateMutex_;
  std::shared_ptr<zemsdk::IUpdaterFacade> updaterFacade_;
  // A stop asked for the update that was started last, also before its run began.
  std::atomic<bool> updateStopRequested_{false};
  UpdateReport pendingUpdateReport_;
  static constexpr int32_t kNoUpdaterCode = INT32_MIN;
  std::atomic<int32_t> updaterCode_{kNoUpdaterCode};  // of the running update

  // UI lock: one descriptor for the life of the manager; once taken, held
  // by this process until it ends.
  std::mutex lockFileMutex_;
  int lockFd_ = -1;
  bool lockHeld_ = false;

  // Scheduler callbacks (task actions, notices, setting changes) arrive on
  // other threads; they hold the gate shared while they run, the destructor
  // takes it exclusively and closes it. Task actions share it: the tasks
  // stay in the scheduler (their triggers must survive) after the manager.
  struct Gate {
    std::shared_mutex mutex;
    bool open = true;
  };
  const std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  zemsdk::IScheduler* scheduler_ = nullptr;
  oxa::intrusive_ptr<zemsdk::ISchedulerHolder> schedulerHolder_;
  std::shared_ptr<zemsdk::ITriggerStore> triggerStore_;

  std::mutex workMutex_;
  std::condition_variable workDone_;
  int work_ = 0;
};

}  // namespace service
