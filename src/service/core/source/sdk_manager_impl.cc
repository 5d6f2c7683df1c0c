#include "service/core/sdk_manager_impl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "locator_service.h"
#include "oxa/system/datetime/posix/datetime.h"
#include "service/core/app_config.h"
#include "service/core/settings.h"
#include "service/core/settings_trigger_store.h"
#include "service/core/update_source.h"
#include "stop_aware_update_listener.h"
#include "ui_lock_file.h"
#include "zemsdk/interfaces/update_events_listener.h"
#include "zemsdk/journal/journal.h"
#include "zemsdk/qsv/qsv_handler.h"
#include "zemsdk/utils/arch.h"
#include "zemsdk/utils/oxa_utils.h"
#include "zemsdk/watchers/network.h"

namespace service {
namespace {

AppTaskInfo::TaskType OtherKind(AppTaskInfo::TaskType type) {
  return type == AppTaskInfo::Scan ? AppTaskInfo::Update : AppTaskInfo::Scan;
}

constexpr uint32_t kWatchAll = 0xfff;
constexpr uint32_t kInCreate = 0x100;
constexpr uint32_t kInDelete = 0x200;
constexpr uint32_t kInMovedTo = 0x80;
constexpr uint32_t kInMovedFrom = 0x40;
constexpr uint32_t kInDeleteSelf = 0x400;
constexpr uint32_t kInMoveSelf = 0x800;

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string FolderAbove(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// `path` is `folder` or a folder above it.
bool OnTheWayTo(const std::string& path, const std::string& folder) {
  return path == folder ||
         (folder.size() > path.size() && folder.compare(0, path.size(), path) == 0 &&
          (path == "/" || folder[path.size()] == '/'));
}

constexpr int64_t kCreepStepMs = 5000;
constexpr uint32_t kCreepLimit = 5;

// The keys whose change reloads a schedule.
const char* const kUpdateScheduleKeys[] = {settings::kUpdateSchedule, settings::kUpdateScheduleTime,
                                           settings::kUpdateScheduleDayOfWeek,
                                           settings::kUpdateScheduleDayOfMonth};
const char* const kScanScheduleKeys[] = {settings::kScanSchedule,
                                         settings::kScanScheduleTime,
                                         settings::kScanScheduleDayOfWeek,
                                         settings::kScanScheduleDayOfMonth,
                                         settings::kScanScheduleBatteryLevel,
                                         settings::kScanScheduleWhenCharging};

template <size_t N>
bool IsOneOf(const std::string& key, const char* const (&keys)[N]) {
  for (const char* k : keys) {
    if (key == k) return true;
  }
  return false;
}

// 100-ns ticks since 1601-01-01 UTC.
int64_t NowTicks() { return oxa::datetime::FromPosixTime(oxa::datetime::Now()); }

// Every regular-expression metacharacter preceded by a backslash.
std::string EscapeRegex(const std::string& text) {
  static const std::string kSpecial = "\\^$.|?*+()[]{}";
  std::string out;
  for (char c : text) {
    if (kSpecial.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// The journal manager's view of the SDK object.
class JournalHost : public IJournalHost {
 public:
  explicit JournalHost(zemsdk::ISdk& sdk) : sdk_(sdk) {}
  oxa::intrusive_ptr<oxa::IServiceLocator> GetServiceLocator() override {
    return sdk_.GetServiceLocator();
  }
  oxa::result_t OpenJournal(const zemsdk::journal::JournalParams& params) override {
    return sdk_.InitJournal(params);
  }

 private:
  zemsdk::ISdk& sdk_;
};

void AddOnce(std::vector<std::string>& paths, const std::string& path) {
  if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
}

// Whether `path` is `folder` or lies beneath it (whole names only).
bool IsWithin(const std::string& path, std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder == "/") return !path.empty() && path[0] == '/';
  return path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

// Releases a named wake lock when it goes out of scope.
class WakeLockGuard {
 public:
  WakeLockGuard(wake_lock::IWakeLock& lock, const char* name) : lock_(lock), name_(name) {
    lock_.Acquire(name_);
  }
  ~WakeLockGuard() { lock_.Release(name_); }
  WakeLockGuard(const WakeLockGuard&) = delete;
  WakeLockGuard& operator=(const WakeLockGuard&) = delete;

 private:
  wake_lock::IWakeLock& lock_;
  std::string name_;
};

// Failures after which the stay-offline reminder runs: the device got no
// update although it tried (a full disk or damaged bases have their own
// handling).
bool RemindsOfStayingOffline(int32_t result) {
  using Sdk = ISdkManager;
  return result == Sdk::UpdateNoNetwork || result == Sdk::UpdateFailed ||
         result == Sdk::UpdateInvalidSignature || result == Sdk::UpdateServerFailed ||
         result == Sdk::UpdateOlderBases;
}

}  // namespace

SdkManagerImpl::SdkManagerImpl(std::unique_ptr<zemsdk::ISdk> sdk,
                               std::unique_ptr<watcher_files::IWatcherFiles> fileWatcher,
                               wake_lock::IWakeLock& wakeLock, SdkManagerEnvironment environment)
    : environment_(std::move(environment)),
      sdk_(std::move(sdk)),
      fileWatcher_(std::move(fileWatcher)),
      wakeLock_(wakeLock) {
  settings_ = OpenSettingsStore();
  ResetScanStatistics(AppTaskInfo::OS);
  tasks_[AppTaskInfo::Scan] = {AppTaskInfo::Scan, AppTaskInfo::Schedule, AppTaskInfo::Idle};
  tasks_[AppTaskInfo::Update] = {AppTaskInfo::Update, AppTaskInfo::Schedule, AppTaskInfo::Idle};
  journalManager_ = std::make_unique<JournalManager>();
  uiLockPath_ = environment_.dataFolder + "/" + kUiLockFileName;
  AddStatusObserver(journalManager_.get());
  ConnectScheduler();
  if (ApplyProvisioningOnFirstRun()) Init();
  if (fileWatcher_) {
    // Without these the product could never be provisioned: refuse to run.
    if (!fileWatcher_->AddListener(this) || !WatchProvisioningFolders()) {
      throw std::runtime_error("Failed to watch " + environment_.configParentFolder);
    }
  }
}

SdkManagerImpl::~SdkManagerImpl() {
  settings_->RemoveListener(this);
  if (scheduler_) static_cast<void>(scheduler_->RemoveNotification(this));
  {
    // Callbacks already inside finish first; later ones find the gate shut.
    std::unique_lock<std::shared_mutex> lock(gate_->mutex);
    gate_->open = false;
  }
  if (fileWatcher_) fileWatcher_->RemoveListener(this);
  stopping_.store(true);
  StopScan();
  StopUpdate();
  {
    std::unique_lock<std::mutex> lock(workMutex_);
    workDone_.wait(lock, [this] { return work_ == 0; });
  }
  RemoveStatusObserver(journalManager_.get());
  {
    std::lock_guard<std::mutex> lock(lockFileMutex_);
    if (lockFd_ >= 0) ::close(lockFd_);
  }
  // The scanner objects go before the facade that made them, and the facade
  // before the SDK.
  filesCounter_.reset();
  scanner_.reset();
  antivirusFacade_.reset();
  journalManager_.reset();
}

void SdkManagerImpl::BeginWork() {
  std::lock_guard<std::mutex> lock(workMutex_);
  ++work_;
}

void SdkManagerImpl::EndWork() {
  std::lock_guard<std::mutex> lock(workMutex_);
  if (--work_ == 0) workDone_.notify_all();
}

void SdkManagerImpl::QueueCounted(const std::function<void()>& queue) {
  BeginWork();
  try {
    queue();
  } catch (...) {
    EndWork();
    throw;
  }
}

void SdkManagerImpl::Post(std::function<void()> work) {
  QueueCounted([this, &work] {
    zemsdk::oxa_utils::RunInThreadPool(sdk_->GetServiceLocator().get(), [this, work] {
      try {
        work();
      } catch (...) {
        EndWork();
        throw;
      }
      EndWork();
    });
  });
}

// ---- Start-up ----

void SdkManagerImpl::Init() {
  QueueCounted([this] { sdk_->InitAsync(this); });
}

bool SdkManagerImpl::ApplyProvisioningOnFirstRun() {
  std::lock_guard<std::mutex> lock(provisioningMutex_);
  const std::string path = environment_.configFolder + "/" + environment_.provisioningFileName;
  bool start = false;
  if (settings::GetBool(*settings_, settings::kFrwCompleted, false)) {
    auto config = CreateAppConfig(path);
    if (config->IsLoaded()) {
      settings::ChangeSet changes;
      config->Apply(changes);
      changes.CommitAsync(settings_);
    }
    start = !initStarted_ && IsEulaAccepted(settings_);
  } else {
    auto config = CreateAppConfig(path);
    if (!config->IsLoaded()) return false;
    settings::ChangeSet changes;
    if (config->IsFirstScanRequired() == false) {
      settings::SetBool(changes, settings::kFirstScanCompleted, true);
    }
    if (config->IsFirstUpdateRequired() == false) {
      settings::SetBool(changes, settings::kFirstUpdateCompleted, true);
    }
    const bool eula = config->GetEulaAccepted().value_or(false);
    if (eula) AcceptEula(settings_);
    config->Apply(changes);
    changes.CommitAsync(settings_);
    start = !initStarted_ && eula;
  }
  if (start) initStarted_ = true;
  return start;
}

bool SdkManagerImpl::WatchProvisioningFolders() {
  std::lock_guard<std::mutex> lock(watchMutex_);
  const std::string& config = environment_.configFolder;
  std::string above;
  for (;;) {
    above = environment_.configParentFolder;
    while (above != "/" && !IsFolder(above)) above = FolderAbove(above);
    if (above == watchedAbove_) break;
    if (!fileWatcher_->AddWatch(above, kWatchAll)) return false;
    if (!watchedAbove_.empty()) fileWatcher_->RemoveWatch(watchedAbove_);
    watchedAbove_ = above;
    // A folder made in it before the watch was set sent no event: look again.
  }
  // Checked after the watch above is set: a folder made meanwhile is seen
  // here or by an event.
  if (!configWatched_ && above == environment_.configParentFolder && IsFolder(config)) {
    configWatched_ = fileWatcher_->AddWatch(config, kWatchAll);
    if (!configWatched_) return false;
  }
  return true;
}

void SdkManagerImpl::ForgetProvisioningWatch(const std::string& path) {
  std::lock_guard<std::mutex> lock(watchMutex_);
  if (configWatched_ && OnTheWayTo(path, environment_.configFolder)) {
    fileWatcher_->RemoveWatch(environment_.configFolder);
    configWatched_ = false;
  }
  if (!watchedAbove_.empty() && OnTheWayTo(path, watchedAbove_)) {
    fileWatcher_->RemoveWatch(watchedAbove_);
    watchedAbove_.clear();
  }
}

void SdkManagerImpl::OnFileEvent(const std::string& path, uint32_t mask) {
  const std::string file = environment_.configFolder + "/" + environment_.provisioningFileName;
  if (OnTheWayTo(path, environment_.configFolder)) {
    if (mask & (kInDelete | kInMovedFrom | kInDeleteSelf | kInMoveSelf)) {
      ForgetProvisioningWatch(path);
      static_cast<void>(WatchProvisioningFolders());  // watch what is left above
      return;
    }
    if (!(mask & (kInCreate | kInMovedTo))) return;
    // The folder or one above it came: its provisioning file may be in it.
    static_cast<void>(WatchProvisioningFolders());
  } else if (!(path == file && (mask & kInMovedTo))) {
    return;
  }
  if (ApplyProvisioningOnFirstRun() && !IsInitialised()) Init();
}

void SdkManagerImpl::OnInitCompleted(zemsdk::ISdk*, int status, std::string message) {
  try {
    if (status == zemsdk::kSdkRecoveredAfterBasesCrash) {
      settings::ChangeSet changes;
      settings::SetBool(changes, settings::kFirstUpdateCompleted, true);
      changes.CommitAsync(settings_);
    }
    if (status != zemsdk::kSdkInitialised && status != zemsdk::kSdkRecoveredAfterBasesCrash &&
        status != zemsdk::kSdkCrashedInUnknownActivity) {
      EditInitResult([&](InitResult& result) { result.sdk = {status, message, std::string()}; });
      RecomputeState();
      // Also for clients that subscribe later, as after any other start-up.
      PublishInitResult();
      EndWork();
      return;
    }
    zemsdk::IAntivirusFacade* facade = nullptr;
    {
      std::lock_guard<std::mutex> lock(sdkMutex_);
      antivirusFacade_ = sdk_->CreateAntivirusFacade();
      facade = antivirusFacade_.get();
    }
    StartJournal();
    if (status == zemsdk::kSdkCrashedInUnknownActivity) journalManager_->RecordUnsuccessfulLaunch();
    QueueCounted([this, facade] { facade->InitAsync(this); });
  } catch (const std::exception& e) {
    // The anti-virus component could not even be asked to start.
    BeginWork();  // ended by the component's report below
    OnInitCompleted(zemsdk::kSdkInitFailed, e.what());
  }
  EndWork();
}

void SdkManagerImpl::StartJournal() {
  const uint64_t lastUpdate = settings::GetUInt64(*settings_, settings::kLastSuccessfulUpdate, 0);
  JournalHost host(*sdk_);
  try {
    const oxa::result_t result = journalManager_->Start(host, lastUpdate, environment_.dataFolder);
    if (result < 0) {
      EditInitResult([&](InitResult& r) { r.journal = {result, std::string(), std::string()}; });
    }
  } catch (const std::exception& e) {
    EditInitResult([&](InitResult& r) { r.journal = {0, std::string(), e.what()}; });
  }
}

void SdkManagerImpl::OnInitCompleted(int status, std::string message) {
  // A failed component is reported and the service keeps answering: damaged
  // bases must not turn into a crash loop.
  if (status != 0) {
    EditInitResult([&](InitResult& r) { r.antivirus = {status, message, std::string()}; });
  }
  if (status == 0) antivirusReady_.store(true);
  RecomputeState();
  PublishInitResult();
  if (status == 0 && !stopping_.load()) {
    if (scheduler_) {
      try {
        LoadScanSchedule();
        LoadUpdateSchedule();
        RefreshClearJournalSchedule();
      } catch (const std::exception&) {
        // A wake-up that cannot be armed is armed again with the next task
        // the scheduler gets; the first-run tasks still go ahead.
      }
    }
    RunFirstRunTasks();
  }
  EndWork();
}

void SdkManagerImpl::RunFirstRunTasks() {
  const bool scanDone = settings::GetBool(*settings_, settings::kFirstScanCompleted, false);
  const bool updateDone = settings::GetBool(*settings_, settings::kFirstUpdateCompleted, false);
  if (scanDone && updateDone) return;
  bool scanQueued = false;
  if (!updateDone && GetState() != SdkState::Updating && !IsTaskPending(AppTaskInfo::Update)) {
    // The first scan is queued before the update starts, so that it follows
    // the update's end even when the update ends at once (offline).
    if (!scanDone) scanQueued = QueuePending(AppTaskInfo::Scan, AppTaskInfo::Schedule);
    try {
      static_cast<void>(StartUpdate(AppTaskInfo::Schedule, nullptr));
    } catch (const std::exception&) {
      if (scanQueued) StartPending(AppTaskInfo::Scan);
      return;
    }
  }
  if (!scanDone && !scanQueued && GetState() != SdkState::Scanning &&
      !IsTaskPending(AppTaskInfo::Scan)) {
    static_cast<void>(StartScan(AppTaskInfo::Schedule, {"/"}, nullptr));
  }
}

bool SdkManagerImpl::QueuePending(AppTaskInfo::TaskType type,
                                  AppTaskInfo::EventInitiator initiator) {
  std::lock_guard<std::mutex> lock(taskMutex_);
  AppTaskInfo& task = tasks_[type];
  if (task.status != AppTaskInfo::Idle) return false;
  task.initiator = initiator;
  task.status = AppTaskInfo::Pending;
  return true;
}

// ---- Task map and state ----

bool SdkManagerImpl::CheckTaskKind(const AppTaskInfo& request) {
  std::lock_guard<std::mutex> lock(taskMutex_);
  AppTaskInfo& own = tasks_[request.type];
  AppTaskInfo& other = tasks_[OtherKind(request.type)];
  if (request.status == AppTaskInfo::Running) {
    if (own.status == AppTaskInfo::Running) return false;
    own.initiator = request.initiator;
    if (other.status == AppTaskInfo::Running) {
      own.status = AppTaskInfo::Pending;
      return false;
    }
    own.status = AppTaskInfo::Running;
    return true;
  }
  if (request.status == AppTaskInfo::Idle) own.status = AppTaskInfo::Idle;
  return true;
}

// Runs after the ended task's observers were told, so that they hear of the
// end before the start of the queued task.
void SdkManagerImpl::StartPending(AppTaskInfo::TaskType type) {
  AppTaskInfo::EventInitiator initiator = AppTaskInfo::Schedule;
  {
    std::lock_guard<std::mutex> lock(taskMutex_);
    AppTaskInfo& task = tasks_[type];
    if (task.status != AppTaskInfo::Pending) return;
    if (stopping_.load()) {
      task.status = AppTaskInfo::Idle;
      return;
    }
    initiator = task.initiator;
  }
  try {
    if (type == AppTaskInfo::Scan) {
      static_cast<void>(StartScan(initiator, {"/"}, nullptr));
    } else if (type == AppTaskInfo::Update) {
      static_cast<void>(StartUpdate(initiator, nullptr));
    } else {
      throw std::runtime_error("Unknown task type: " + std::to_string(static_cast<int>(type)));
    }
  } catch (const std::exception&) {
    // Called from a task's end on a worker thread: the queued task is
    // dropped rather than left pending for ever.
    {
      std::lock_guard<std::mutex> lock(taskMutex_);
      if (tasks_[type].status == AppTaskInfo::Pending) tasks_[type].status = AppTaskInfo::Idle;
    }
    RecomputeState();
  }
}

void SdkManagerImpl::RecomputeState() {
  std::lock_guard<std::mutex> lock(taskMutex_);
  if (tasks_[AppTaskInfo::Scan].status == AppTaskInfo::Running) {
    state_.store(SdkState::Scanning);
  } else if (tasks_[AppTaskInfo::Update].status == AppTaskInfo::Running) {
    state_.store(SdkState::Updating);
  } else {
    const InitResult result = GetInitResult();
    const bool failed = result.sdk.code != 0 || result.antivirus.code != 0;
    state_.store(failed ? SdkState::InitFailed : SdkState::Idle);
  }
}

AppTaskInfo::EventInitiator SdkManagerImpl::StoredInitiator(AppTaskInfo::TaskType type) {
  std::lock_guard<std::mutex> lock(taskMutex_);
  return tasks_[type].initiator;
}

bool SdkManagerImpl::IsTaskPending(AppTaskInfo::TaskType type) {
  std::lock_guard<std::mutex> lock(taskMutex_);
  return tasks_[type].status == AppTaskInfo::Pending;
}

// ---- Scans ----

bool SdkManagerImpl::StartScan(AppTaskInfo::EventInitiator initiator,
                               const std::vector<std::string>& roots,
                               scanner::IScannerObserver* observer) {
  if (stopping_.load()) return false;
  if (!antivirusReady_.load()) {
    // Before start-up has reported, nothing can be said yet. After a failed
    // one the scan could only fail: it is announced and ends at once, so
    // that whoever asked hears its end and its result.
    if (!IsInitialised()) return false;
    if (!CheckTaskKind({AppTaskInfo::Scan, initiator, AppTaskInfo::Running})) return false;
    RecomputeState();
    NotifyStatusObservers([&](IStatusObserver* o) { o->OnScanStarted(initiator); });
    ResetScanStatistics(initiator);
    scanSuccess_.store(false);
    FinishScan(false);
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(scanObjectsMutex_);
    if (!scanner_) {
      const int processors =
          environment_.processorCount ? environment_.processorCount() : get_nprocs_conf();
      std::lock_guard<std::mutex> sdkLock(sdkMutex_);
      scanner_ = antivirusFacade_->CreateScanner(ScanThreadCount(initiator, processors));
      filesCounter_ = antivirusFacade_->CreateFilesCounter();
    }
  }
  if (!CheckTaskKind({AppTaskInfo::Scan, initiator, AppTaskInfo::Running})) return false;
  RecomputeState();
  NotifyStatusObservers([&](IStatusObserver* o) { o->OnScanStarted(initiator); });
  ConfigureScan(roots);
  ResetScanStatistics(initiator);
  try {
    filesCounter_->Start(this);
  } catch (const std::exception&) {
    // The previous count still runs: this scan's progress creeps instead.
  }
  try {
    PostScan(observer);
  } catch (...) {
    static_cast<void>(CheckTaskKind({AppTaskInfo::Scan, initiator, AppTaskInfo::Idle}));
    RecomputeState();
    throw;
  }
  return true;
}

void SdkManagerImpl::PostScan(scanner::IScannerObserver* observer) {
  Post([this, observer] {
    if (stopping_.load()) {
      // Shutting down before the run began: end the task without walking.
      OnScanCompleted();
      return;
    }
    WakeLockGuard guard(wakeLock_, kScanWakeLock);
    scanner::IScannerObserver* own = this;
    try {
      scanner_->StartAndWait(scanner::kScanEveryFile, observer ? observer : own);
    } catch (const std::exception&) {
      // The run did not start, so no completion comes: end the task here.
      scanSuccess_.store(false);
      OnScanCompleted();
    }
  });
}

int SdkManagerImpl::ScanThreadCount(AppTaskInfo::EventInitiator initiator, int processors) {
  if (processors < 1) return 1;
  if (initiator == AppTaskInfo::Schedule && processors > 1) return processors / 2;
  return processors;
}

void SdkManagerImpl::ConfigureScan(const std::vector<std::string>& roots) {
  scanner::IFilesCounterSettings* counting = filesCounter_->GetSettings();
  scanner::IScannerSettings* scanning = scanner_->GetSettings();
  counting->ClearPaths();
  scanning->ClearPaths();
  std::vector<std::string> paths =
      settings::GetStringList(*settings_, settings::kStartScanPaths, {});
  if (paths.empty()) paths = roots;
  // Each folder as given and as the kernel names it: a link's target comes
  // in the kernel's form, a folder given through a linked parent does not.
  std::vector<std::string> folders;
  for (const std::string& path : paths) {
    counting->AddPath(path);
    scanning->AddPath(path);
    folders.push_back(path);
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr) folders.emplace_back(resolved);
  }
  {
    std::lock_guard<std::mutex> lock(deletedMutex_);
    scanFolders_ = std::move(folders);
  }
  const std::string exclusion = EscapeRegex(uiLockPath_);
  scanning->AddExclusion(exclusion);
  counting->AddExclusion(exclusion);
}

void SdkManagerImpl::ResetScanStatistics(AppTaskInfo::EventInitiator initiator) {
  progress_.store(0);
  lastProgressTime_.store(0);
  scanInitiator_.store(initiator);
  scanStartTime_.store(NowTicks());
  totalFiles_.store(0);
  filesScanned_.store(0);
  threatsFound_.store(0);
  scanSuccess_.store(true);
  scanStopped_.store(false);
  std::lock_guard<std::mutex> lock(deletedMutex_);
  deletedFiles_.clear();
  keptFiles_.clear();
  removedLinks_.clear();
}

void SdkManagerImpl::StopScan() {
  std::lock_guard<std::mutex> lock(scanObjectsMutex_);
  if (!scanner_) return;
  {
    // A scan that runs ends short of its files: it must not read as done.
    std::lock_guard<std::mutex> taskLock(taskMutex_);
    if (tasks_[AppTaskInfo::Scan].status == AppTaskInfo::Running) scanStopped_.store(true);
  }
  scanner_->Stop();
  filesCounter_->Stop();
}

ISdkManager::ScanReport SdkManagerImpl::GetLastScanReport() {
  ScanReport report;
  report.initiator = scanInitiator_.load();
  report.startTime = scanStartTime_.load();
  report.totalFiles = totalFiles_.load();
  report.filesScanned = filesScanned_.load();
  report.threatsFound = threatsFound_.load();
  report.stopped = scanStopped_.load();
  report.success = scanSuccess_.load() && !report.stopped;
  std::lock_guard<std::mutex> lock(deletedMutex_);
  report.deletedFiles = deletedFiles_;
  report.keptFiles = keptFiles_;
  return report;
}

void SdkManagerImpl::OnFilesCounted(int32_t files, int32_t) { totalFiles_.store(files); }

ISdkManager::ThreatInfo SdkManagerImpl::MakeThreatInfo(const scanner::ScanEvent& event) {
  ThreatInfo threat;
  threat.scanEvent = event.kind;
  threat.fileName = event.filePath;
  threat.scanResult = event.result;
  threat.objectName = event.objectName;
  threat.isArchive = event.isArchive;
  threat.fileSize = static_cast<int64_t>(event.size);
  threat.detect = {event.detect.virusName, event.detect.categories, event.detect.recordId,
                   event.detect.verdictType, event.detect.verdictDanger};
  threat.errorCode = event.errorCode;
  threat.initiator = StoredInitiator(AppTaskInfo::Scan);
  threat.linkTarget = event.linkTarget;
  threat.deletion = event.deletion;
  if (!event.linkTarget.empty()) {
    std::lock_guard<std::mutex> lock(deletedMutex_);
    threat.linkTargetStays =
        std::none_of(scanFolders_.begin(), scanFolders_.end(),
                     [&](const std::string& folder) { return IsWithin(event.linkTarget, folder); });
  }
  return threat;
}

void SdkManagerImpl::OnScanEvent(const scanner::ScanEvent& event) {
  // Kind 10 is a second treatment outcome the scanner may report.
  constexpr int32_t kTreatmentOutcome = 10;
  switch (static_cast<int32_t>(event.kind)) {
    case scanner::Detected: {
      journalManager_->OnScanCounts(static_cast<uint32_t>(filesScanned_.load()),
                                    static_cast<uint32_t>(++threatsFound_));
      const ThreatInfo threat = MakeThreatInfo(event);
      NotifyStatusObservers([&](IStatusObserver* o) { o->OnThreatDetected(threat); });
      break;
    }
    case scanner::ObjectDone:
      if (event.errorCode == 0) AnnounceProgress(static_cast<uint32_t>(filesScanned_++));
      break;
    case scanner::ObjectDeleted:
    case kTreatmentOutcome: {
      if (event.result == scanner::kDeleteSucceeded) {
        std::lock_guard<std::mutex> lock(deletedMutex_);
        deletedFiles_.push_back(event.filePath);
      } else if (event.kind == scanner::ObjectDeleted && event.result == scanner::kLinkRemoved) {
        std::lock_guard<std::mutex> lock(deletedMutex_);
        removedLinks_.emplace_back(event.filePath, event.linkTarget);
      } else if (event.result == scanner::kDeleteFailed) {
        scanSuccess_.store(false);
        std::lock_guard<std::mutex> lock(deletedMutex_);
        AddOnce(keptFiles_, event.filePath);
      }
      const ThreatInfo threat = MakeThreatInfo(event);
      NotifyStatusObservers([&](IStatusObserver* o) { o->OnThreatProcessed(threat); });
      break;
    }
    default:
      break;
  }
}

uint64_t SdkManagerImpl::OnDeleting(const scanner::ScanEvent& event, uint64_t device,
                                    uint64_t inode) {
  return journalManager_->OnDeleting(MakeThreatInfo(event), device, inode);
}

void SdkManagerImpl::OnDeleted(uint64_t token, int32_t error) {
  journalManager_->OnDeleted(token, error);
}

void SdkManagerImpl::AnnounceScanEnd() {
  uint32_t current = progress_.load();
  while (current < 100) {
    if (progress_.compare_exchange_weak(current, 100)) {
      NotifyStatusObservers([](IStatusObserver* o) { o->OnScanProgress(100); });
      return;
    }
  }
}

void SdkManagerImpl::AnnounceProgress(uint32_t processed) {
  const uint32_t total = static_cast<uint32_t>(totalFiles_.load());
  uint32_t current = progress_.load();
  uint32_t next = 0;
  if (total != 0) {
    next = static_cast<uint32_t>(static_cast<uint64_t>(processed) * 100 / total);
  } else {
    // Before the count is known the progress creeps, one step per 5 s.
    const int64_t now = NowMs();
    int64_t last = lastProgressTime_.load();
    if (current >= kCreepLimit || now - last < kCreepStepMs) return;
    if (!lastProgressTime_.compare_exchange_strong(last, now)) return;
    next = current + 1;
  }
  // The walk finds files the count missed: never above 100.
  if (next > 100) next = 100;
  if (next <= current) return;
  if (progress_.compare_exchange_strong(current, next)) {
    // Each step also goes to the run marker, so that a scan the service's
    // end cuts short is journalled with what it had done.
    journalManager_->OnScanCounts(processed + 1, static_cast<uint32_t>(threatsFound_.load()));
    NotifyStatusObservers([&](IStatusObserver* o) { o->OnScanProgress(next); });
  }
}

void SdkManagerImpl::OnScanCompleted() { FinishScan(true); }

void SdkManagerImpl::SettleRemovedLinks() {
  std::lock_guard<std::mutex> lock(deletedMutex_);
  for (const auto& [link, target] : removedLinks_) {
    // A target known to be gone was deleted and counted by its own
    // detection. A kept one is a detected file left in place, as after a
    // failed deletion; one that could not be named is told by its link.
    struct stat st;
    if (!target.empty() && lstat(target.c_str(), &st) != 0 && errno == ENOENT) continue;
    scanSuccess_.store(false);
    AddOnce(keptFiles_, target.empty() ? link : target);
  }
  removedLinks_.clear();
}

void SdkManagerImpl::FinishScan(bool walked) {
  // Before the task map frees: a new scan's start resets the statistics.
  SettleRemovedLinks();
  static_cast<void>(
      CheckTaskKind({AppTaskInfo::Scan, StoredInitiator(AppTaskInfo::Scan), AppTaskInfo::Idle}));
  RecomputeState();
  const ScanReport report = GetLastScanReport();
  // A stopped scan checked only part of the device, and one that never walked
  // checked nothing: the first full scan is still owed and the last scan's
  // date stays that of the last whole one; a whole scan ends at 100 %.
  if (walked && !report.stopped) {
    settings::ChangeSet changes;
    if (!settings::GetBool(*settings_, settings::kFirstScanCompleted, false)) {
      settings::SetBool(changes, settings::kFirstScanCompleted, true);
    }
    settings::SetInt64(changes, settings::kLastScanDateTime, static_cast<uint64_t>(NowMs()));
    changes.CommitAsync(settings_);
    AnnounceScanEnd();
  }
  NotifyStatusObservers([&](IStatusObserver* o) { o->OnScanFinished(report); });
  StartPending(AppTaskInfo::Update);
}

// ---- Updates ----

bool SdkManagerImpl::StartUpdate(AppTaskInfo::EventInitiator initiator,
                                 zemsdk::IUpdateEventsListener* listener) {
  if (!CheckTaskKind({AppTaskInfo::Update, initiator, AppTaskInfo::Running})) return false;
  int32_t source =
      settings::GetInt(*settings_, settings::kUpdateSource, settings::kDefaultUpdateSource);
  std::string address = source == 0
                            ? std::string()
                            : settings::GetString(*settings_, settings::kUpdateCustomSource, "");
  const bool shellSource =
      settings::GetBool(*settings_, settings::kUpdateVorkelnCustomSource, false);
  bool addressRefused = false;
  if (source != 0 && !shellSource) {
    // The settings page's address, exactly as the page showed it saved. An
    // empty one means the default sources; one stored by an older version
    // that the normalisation refuses is never sent anywhere.
    const NormalisedUpdateSource normalised = NormaliseUpdateSource(address);
    if (normalised.problem == UpdateSourceProblem::kEmpty) source = 0;
    addressRefused = normalised.problem != UpdateSourceProblem::kNone &&
                     normalised.problem != UpdateSourceProblem::kEmpty;
    if (!addressRefused) address = normalised.address;
  }
  RecomputeState();
  NotifyStatusObservers(
      // Observers show and log the address: never with its password.
      [&](IStatusObserver* o) {
        o->OnUpdateStarted(initiator, source, MaskUpdateSourcePassword(address));
      });
  std::shared_ptr<zemsdk::IUpdaterFacade> facade;
  try {
    if (!addressRefused) facade = sdk_->CreateUpdaterFacade();
  } catch (const std::exception&) {
    // Told below, as an update without updater.
  }
  if (!facade) {
    // No updater, or no address to give it: the update ends at once as
    // failed, and the task map frees.
    Post([this, addressRefused] {
      SetUpdateResult(addressRefused ? ISdkManager::UpdateServerFailed : ISdkManager::UpdateFailed);
      FinishUpdate();
    });
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(updateMutex_);
    updaterFacade_ = facade;
    updateStopRequested_ = false;
  }
  try {
    Post([this, initiator, listener, facade, shellSource, address] {
      RunUpdateTask(initiator, listener, facade, shellSource, address);
    });
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(updateMutex_);
      updaterFacade_.reset();
    }
    static_cast<void>(CheckTaskKind({AppTaskInfo::Update, initiator, AppTaskInfo::Idle}));
    RecomputeState();
    throw;
  }
  return true;
}

void SdkManagerImpl::RunUpdateTask(AppTaskInfo::EventInitiator initiator,
                                   zemsdk::IUpdateEventsListener* listener,
                                   std::shared_ptr<zemsdk::IUpdaterFacade> facade, bool shellSource,
                                   const std::string& address) {
  {
    // An updater that ends without its report leaves a failure, not the
    // previous update's outcome.
    std::lock_guard<std::mutex> lock(updateMutex_);
    pendingUpdateReport_ = UpdateReport{initiator, ISdkManager::UpdateFailed, 0};
  }
  updaterCode_.store(kNoUpdaterCode);
  zemsdk::IUpdateEventsListener* own = this;
  zemsdk::IUpdateEventsListener& target = listener ? *listener : *own;
  if (updateStopRequested_.load()) {
    // Stopped while queued: the run never begins.
    target.OnUpdateFinished(zemsdk::kUpdateCancelled);
    FinishUpdate();
    return;
  }
  if (!shellSource && !NetworkAvailable()) {
    SetUpdateResult(ISdkManager::UpdateNoNetwork);
    FinishUpdate();
    return;
  }
  WakeLockGuard guard(wakeLock_, kUpdateWakeLock);
  zemsdk::UpdateParameters parameters;
  // The address the start journalled, not the setting read again: a save
  // between the two must not make them differ.
  parameters.customSource = address;
  parameters.customSourceFromShell = shellSource;
  parameters.updateIndex =
      settings::GetInt(*settings_, settings::kUpdateIndex, settings::kDefaultUpdateIndex);
  StopAwareUpdateListener events(target, *facade, updateStopRequested_);
  try {
    facade->Update(parameters, &events);
  } catch (const std::exception&) {
    SetUpdateResult(ISdkManager::UpdateFailed);
  }
  facade.reset();
  FinishUpdate();
}

void SdkManagerImpl::StopUpdate() {
  std::lock_guard<std::mutex> lock(updateMutex_);
  if (!updaterFacade_) return;
  updateStopRequested_ = true;
  updaterFacade_->CancelUpdate();
  updaterFacade_.reset();
}

int32_t ReportedUpdateResult(int32_t outcome, int32_t updaterCode) {
  using Sdk = ISdkManager;
  if (outcome >= 0 || outcome == zemsdk::kUpdateCancelled ||
      outcome == zemsdk::kUpdateNotAllInstalled)
    return outcome;
  if (outcome == zemsdk::kUpdateOutOfSpace) return Sdk::UpdateDiskFull;
  switch (updaterCode) {
    case 4:  // insufficient disk space
      return Sdk::UpdateDiskFull;
    case 17:  // invalid file signature
      return Sdk::UpdateInvalidSignature;
    case 55:  // index older than the installed one
      return Sdk::UpdateOlderBases;
    case 53:  // an installation neither finished nor undone: the loaded bases
              // stay, the folder waits for its recovery
      return Sdk::UpdateBasesCorrupted;
    case 6:   // file missing on the source
    case 9:   // no source with valid files
    case 22:  // index damaged
    case 56:  // index dated ahead of the device's clock
      return Sdk::UpdateServerFailed;
    default:
      break;
  }
  // The updater's network and server codes: 28 to 34, 38, 40 to 51, 54.
  const bool network = (updaterCode >= 28 && updaterCode <= 34) || updaterCode == 38 ||
                       (updaterCode >= 40 && updaterCode <= 51) || updaterCode == 54;
  if (network) return Sdk::UpdateServerFailed;
  // The task layer's "download problem" without a code to tell more: never
  // the service's own "no network".
  return outcome == Sdk::UpdateNoNetwork ? Sdk::UpdateFailed : outcome;
}

void SdkManagerImpl::OnTaskResult(int32_t code, const std::string&) { updaterCode_.store(code); }

void SdkManagerImpl::OnFileSystemError(const std::string& text) {
  // The service's own log (its standard error): what the updater could not
  // use, for example a lost record of the installed index dates with the
  // date it judged by, or an installed date that gave way to the clock. One
  // call writes the whole line.
  std::fprintf(stderr, "vyl: update: %s\n", text.c_str());
}

void SdkManagerImpl::OnUpdateFinished(int32_t outcome) {
  SetUpdateResult(ReportedUpdateResult(outcome, updaterCode_.load()));
}

void SdkManagerImpl::SetUpdateResult(int32_t result) {
  UpdateReport report;
  report.initiator = StoredInitiator(AppTaskInfo::Update);
  report.result = result;
  try {
    report.basesDate = sdk_->CreateUpdaterFacade()->GetPrimaryIndexDate();
  } catch (const std::exception&) {
    report.basesDate = 0;
  }
  std::lock_guard<std::mutex> lock(updateMutex_);
  pendingUpdateReport_ = report;
}

void SdkManagerImpl::OnProgress(const zemsdk::UpdateProgress& progress) {
  NotifyStatusObservers([&](IStatusObserver* o) { o->OnUpdateProgress(progress.value1); });
}

void SdkManagerImpl::FinishUpdate() {
  UpdateReport report;
  {
    std::lock_guard<std::mutex> lock(updateMutex_);
    updaterFacade_.reset();
    report = pendingUpdateReport_;
  }
  static_cast<void>(CheckTaskKind({AppTaskInfo::Update,
                                   static_cast<AppTaskInfo::EventInitiator>(report.initiator),
                                   AppTaskInfo::Idle}));
  RecomputeState();
  settings::ChangeSet changes;
  if (!settings::GetBool(*settings_, settings::kFirstUpdateCompleted, false)) {
    settings::SetBool(changes, settings::kFirstUpdateCompleted, true);
  }
  if (report.result == UpdateSucceeded || report.result == UpdateSucceededNothingNew) {
    settings::SetInt64(changes, settings::kLastUpdateDateTime, static_cast<uint64_t>(NowMs()));
    settings::SetBool(changes, settings::kLastUpdateWasCorrupted, false);
    settings::SetInt64(changes, settings::kLastSuccessfulUpdate, static_cast<uint64_t>(NowTicks()));
  } else if (report.result == UpdateBasesCorrupted) {
    settings::SetBool(changes, settings::kLastUpdateWasCorrupted, true);
  }
  changes.CommitAsync(settings_);
  NotifyStatusObservers([&](IStatusObserver* o) { o->OnUpdateFinished(report); });
  if (scheduler_) {
    try {
      if (RemindsOfStayingOffline(report.result)) {
        RefreshExtendedStayOfflineNotificationSchedule();
      } else if (report.result == UpdateSucceeded || report.result == UpdateSucceededNothingNew) {
        RemoveScheduledTask(kStayOfflineTaskName);
      }
    } catch (const std::exception&) {
      // The reminder is a convenience: its failure must not keep the
      // queued scan from starting.
    }
  }
  StartPending(AppTaskInfo::Scan);
}

// ---- Small operations ----

void SdkManagerImpl::SetJournalObserver(IJournalEventsObserver* observer) {
  journalManager_->SetJournalObserver(observer);
}

oxa::IServiceLocator* SdkManagerImpl::GetServiceLocator() {
  return sdk_->GetServiceLocator().get();
}

// The SDK's signature handler: the path names a folder whose signed roots
// file adds trusted roots; the result runs the check of the bases folder and
// appends its report. Before the SDK has one, both answer "not initialized".
int32_t SdkManagerImpl::VerifyFileSignature(const std::string& path) {
  const std::shared_ptr<zemsdk::IQsvHandler> handler = sdk_->GetQsvHandler();
  if (!handler) return oxa::kErrNotInitialized;
  return handler->LoadAdditionalRoots(path);
}

int32_t SdkManagerImpl::GetVerificationResult(int32_t flag, std::string& text) {
  const std::shared_ptr<zemsdk::IQsvHandler> handler = sdk_->GetQsvHandler();
  if (!handler) return oxa::kErrNotInitialized;
  return handler->CheckSignatures(flag != 0, text);
}

void SdkManagerImpl::FetchJournalEvents(uint64_t start, uint64_t count) {
  journalManager_->FetchJournalEvents(start, count);
}

void SdkManagerImpl::RequestJournalRowsCount() { journalManager_->RequestJournalRowsCount(); }

void SdkManagerImpl::RequestLastJournalEvent(const std::vector<uint32_t>& types) {
  journalManager_->RequestLastJournalEvent(types);
}

void SdkManagerImpl::AddJournalObserver(IJournalEventsObserver* observer) {
  journalManager_->AddJournalObserver(observer);
}

void SdkManagerImpl::RemoveJournalObserver(IJournalEventsObserver* observer) {
  journalManager_->RemoveJournalObserver(observer);
}

void SdkManagerImpl::FetchJournalEventsFor(IJournalEventsObserver* to, uint64_t start,
                                           uint64_t count) {
  if (to != nullptr) journalManager_->FetchJournalEvents(start, count, to);
}

void SdkManagerImpl::RequestJournalRowsCountFor(IJournalEventsObserver* to) {
  if (to != nullptr) journalManager_->RequestJournalRowsCount(to);
}

void SdkManagerImpl::RequestLastJournalEventFor(IJournalEventsObserver* to,
                                                const std::vector<uint32_t>& types) {
  if (to != nullptr) journalManager_->RequestLastJournalEvent(types, to);
}

bool SdkManagerImpl::IsAnonymousIpcAllowed() {
  return settings::GetBool(*settings_, settings::kAnonymousIpc, false);
}

// Record locks belong to processes: once taken, every request served here
// answers 1; while another process (a second service) holds the file, 0,
// and a later request tries again.
int32_t SdkManagerImpl::LockFile() {
  std::lock_guard<std::mutex> lock(lockFileMutex_);
  if (lockHeld_) return 1;
  if (lockFd_ < 0) lockFd_ = OpenUiLockFile(uiLockPath_);
  lockHeld_ = TakeUiLock(lockFd_, uiLockPath_);
  return lockHeld_ ? 1 : 0;
}

// ---- Schedules ----

int64_t SdkManagerImpl::SchedulePeriodMs(int32_t schedule) {
  static const int64_t kPeriods[] = {-1,        3600000,      10800000,    43200000, 86400000,
                                     604800000, 300000,       120000,      60000,    600000,
                                     21600000,  2419200000LL, 1209600000LL};
  const uint32_t index = static_cast<uint32_t>(schedule);
  return index < sizeof(kPeriods) / sizeof(kPeriods[0]) ? kPeriods[index] : 86400000;
}

void SdkManagerImpl::ConnectScheduler() {
  if (environment_.scheduler) {
    scheduler_ = environment_.scheduler();
  } else {
    try {
      schedulerHolder_ = GetService<zemsdk::ISchedulerHolder>(sdk_->GetServiceLocator().get());
      scheduler_ = schedulerHolder_->GetScheduler(0);
    } catch (const oxa::GetInterfaceException&) {
      // No scheduler in this process: nothing runs on schedule.
    }
  }
  if (!scheduler_) return;
  triggerStore_ = std::make_shared<SettingsTriggerStore>(settings_);
  scheduler_->AddNotification(this);
  for (const char* key : kScanScheduleKeys) settings_->AddListener(this, key);
  for (const char* key : kUpdateScheduleKeys) settings_->AddListener(this, key);
}

zemsdk::IScheduler& SdkManagerImpl::RequireScheduler() {
  if (!scheduler_) throw std::runtime_error("The scheduler is not available");
  return *scheduler_;
}

bool SdkManagerImpl::Guarded(const std::function<void()>& call) {
  std::shared_lock<std::shared_mutex> lock(gate_->mutex);
  if (!gate_->open) return false;
  call();
  return true;
}

void SdkManagerImpl::AddScheduledTask(const std::string& name, void (SdkManagerImpl::*action)(),
                                      int64_t periodMs, int32_t dayOfWeek, int32_t dayOfMonth,
                                      int32_t time, int32_t batteryLevel, bool whenCharging) {
  zemsdk::IScheduler& scheduler = RequireScheduler();
  zemsdk::ScheduledTask task(
      name, triggerStore_,
      [this, action, gate = gate_] {
        std::shared_lock<std::shared_mutex> lock(gate->mutex);
        if (gate->open) (this->*action)();
      },
      static_cast<uint64_t>(periodMs), true, dayOfWeek, dayOfMonth, time, batteryLevel,
      whenCharging);
  if (!scheduler.AddTask(task, true)) {
    throw std::runtime_error("Failed to arm the scheduled task " + name);
  }
}

void SdkManagerImpl::RemoveScheduledTask(const std::string& name) {
  static_cast<void>(RequireScheduler().RemoveTask(name));
}

void SdkManagerImpl::RefreshScanSchedule(settings::Schedule schedule, int32_t dayOfWeek,
                                         int32_t dayOfMonth, int32_t time, int32_t batteryLevel,
                                         bool whenCharging) {
  if (schedule == settings::Never) {
    RemoveScheduledTask(kScanTaskName);
    return;
  }
  AddScheduledTask(kScanTaskName, &SdkManagerImpl::RunScheduledScan, SchedulePeriodMs(schedule),
                   dayOfWeek, dayOfMonth, time, batteryLevel, whenCharging);
}

void SdkManagerImpl::RefreshUpdateSchedule(settings::Schedule schedule, int32_t dayOfWeek,
                                           int32_t dayOfMonth, int32_t time) {
  if (schedule == settings::Never) {
    RemoveScheduledTask(kUpdateTaskName);
    return;
  }
  AddScheduledTask(kUpdateTaskName, &SdkManagerImpl::RunScheduledUpdate, SchedulePeriodMs(schedule),
                   dayOfWeek, dayOfMonth, time, settings::kNoBatteryCondition, false);
}

void SdkManagerImpl::RefreshClearJournalSchedule() {
  AddScheduledTask(kClearJournalTaskName, &SdkManagerImpl::RunClearJournal, kClearJournalPeriodMs,
                   -1, -1, -1, -1, false);
}

void SdkManagerImpl::RefreshExtendedStayOfflineNotificationSchedule() {
  AddScheduledTask(kStayOfflineTaskName, &SdkManagerImpl::RemindStayOffline, kStayOfflinePeriodMs,
                   -1, -1, -1, -1, false);
}

void SdkManagerImpl::LoadScanSchedule() {
  ISdkManager& self = *this;
  self.RefreshScanSchedule(
      static_cast<settings::Schedule>(
          settings::GetInt(*settings_, settings::kScanSchedule, settings::kDefaultSchedule)),
      settings::GetInt(*settings_, settings::kScanScheduleDayOfWeek,
                       settings::kDefaultScheduleDayOfWeek),
      settings::GetInt(*settings_, settings::kScanScheduleDayOfMonth,
                       settings::kDefaultScheduleDayOfMonth),
      settings::GetInt(*settings_, settings::kScanScheduleTime, settings::kDefaultScheduleTime),
      settings::GetInt(*settings_, settings::kScanScheduleBatteryLevel,
                       settings::kNoBatteryCondition),
      settings::GetBool(*settings_, settings::kScanScheduleWhenCharging, false));
}

void SdkManagerImpl::LoadUpdateSchedule() {
  ISdkManager& self = *this;
  self.RefreshUpdateSchedule(
      static_cast<settings::Schedule>(
          settings::GetInt(*settings_, settings::kUpdateSchedule, settings::kDefaultSchedule)),
      settings::GetInt(*settings_, settings::kUpdateScheduleDayOfWeek,
                       settings::kDefaultScheduleDayOfWeek),
      settings::GetInt(*settings_, settings::kUpdateScheduleDayOfMonth,
                       settings::kDefaultScheduleDayOfMonth),
      settings::GetInt(*settings_, settings::kUpdateScheduleTime, settings::kDefaultScheduleTime));
}

void SdkManagerImpl::OnPreferenceChanged(const std::string& key) {
  Guarded([&] {
    try {
      if (IsOneOf(key, kUpdateScheduleKeys)) {
        LoadUpdateSchedule();
      } else if (IsOneOf(key, kScanScheduleKeys)) {
        LoadScanSchedule();
      }
    } catch (const std::exception&) {
      // The committing thread is the settings writer's; the task stays
      // registered and its wake-up is armed again with the next change.
    }
  });
}

void SdkManagerImpl::Notify(int32_t kind, int32_t reasons, const std::string& name, bool,
                            int32_t batteryLevel, uint64_t) {
  if (kind != zemsdk::scheduler::kTaskPostponed) return;
  Guarded([&] {
    settings::ChangeSet changes;
    settings::SetInt64(changes, settings::kLastDelayedScanDateTime, static_cast<uint64_t>(NowMs()));
    changes.CommitAsync(settings_);
    NotifyStatusObservers(
        [&](IStatusObserver* o) { o->OnTaskDelayed(name, reasons, batteryLevel); });
  });
}

void SdkManagerImpl::RunScheduledScan() {
  if (IsTaskPending(AppTaskInfo::Scan)) return;
  static_cast<void>(StartScan(AppTaskInfo::Schedule, {"/"}, nullptr));
}

void SdkManagerImpl::RunScheduledUpdate() {
  if (IsTaskPending(AppTaskInfo::Update)) return;
  static_cast<void>(StartUpdate(AppTaskInfo::Schedule, nullptr));
}

void SdkManagerImpl::RunClearJournal() { ShrinkJournal(AppTaskInfo::Schedule); }

void SdkManagerImpl::ShrinkJournal(AppTaskInfo::EventInitiator) {
  Post([this] {
    WakeLockGuard guard(wakeLock_, kJournalCleanerWakeLock);
    oxa::intrusive_ptr<oxa::IServiceLocator> locator = sdk_->GetServiceLocator();
    auto shrinker = GetService<zemsdk::journal::IJournalShrinker>(locator.get());
    static_cast<void>(shrinker->Shrink(nullptr));
  });
}

void SdkManagerImpl::RemindStayOffline() {
  NotifyStatusObservers([](IStatusObserver* o) { o->OnStayOfflineReminder(); });
}

int64_t SdkManagerImpl::NowMs() {
  return environment_.clockMs ? environment_.clockMs() : zemsdk::utils::GetTimeMilliseconds();
}

bool SdkManagerImpl::NetworkAvailable() {
  return environment_.networkAvailable ? environment_.networkAvailable()
                                       : zemsdk::IsNetworkAvailable();
}

}  // namespace service
