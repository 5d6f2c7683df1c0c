/*
 * Wraps an ISdkManager for the shell and GUI roots. Calls that need the SDK first wait for it to
 * start, a custom update source is written to the settings store before an update starts, and
 * empty files can be created only under the data folder. The constructor registers this object as
 * a status observer, and OnInitResult records under readyMutex_ whether the SDK is ready or
 * failed, which wakes WaitUntilReady. Each SDK event goes first through Relay to the optional
 * shell observer, then to the scan or update handlers given at construction. Relay counts calls in
 * flight per observer so that SetStatusObserver and ClearStatusObserver can wait for them to end.
 */
#include "service/core/vorkeln_sdk_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "oxa/rtl/error_handling.h"
#include "service/core/sdk_manager_impl.h"
#include "service/core/settings.h"
#include "zemsdk/utils/arch.h"

namespace service {

namespace {

// Closes a descriptor at scope end.
class Fd {
 public:
  // Takes ownership of `fd`; a negative value owns nothing and is never closed.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes the held descriptor before taking the new one, so a directory walk keeps only one
  // directory open at a time.
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Splits on '/' and drops empty parts and ".": "a//./b/" gives {"a", "b"}. ".." is kept so the
// caller can refuse it.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::stringstream stream(path);
  std::string part;
  while (std::getline(stream, part, '/'))
    if (!part.empty() && part != ".") parts.push_back(part);
  return parts;
}

}  // namespace

// The settings store is opened once here and later used by SetCustomUpdateSource. The
// self-registration is what delivers OnInitResult.
VorkelnSdkManager::VorkelnSdkManager(std::shared_ptr<ISdkManager> manager,
                                     scanner::IScannerObserver& scanHandlers,
                                     zemsdk::IUpdateEventsListener& updateHandlers,
                                     std::string dataFolder, std::chrono::milliseconds readyLimit)
    : manager_(std::move(manager)),
      scanHandlers_(scanHandlers),
      updateHandlers_(updateHandlers),
      dataFolder_(std::move(dataFolder)),
      readyLimit_(readyLimit),
      settings_(OpenSettingsStore()),
      architecture_(zemsdk::utils::GetUpdateArchName(zemsdk::utils::GetCurrentArchitecture())) {
  manager_->AddStatusObserver(this);
}

// Clearing the shell observer first waits until no relay is still calling it. After that, only the
// SDK's own references to this object remain to be released.
VorkelnSdkManager::~VorkelnSdkManager() {
  SetStatusObserver(nullptr);
  manager_->RemoveStatusObserver(this);
  // When this holds the last share, the manager goes here, while this object
  // is whole: the tasks it stops still relay their last events through it,
  // and what came from the SDK is given back before the SDK goes.
  {
    std::lock_guard<std::mutex> lock(readyMutex_);
    projectConfig_.reset();
  }
  settings_.reset();
  manager_.reset();
}

// The one SdkManagerImpl is the manager, the scan handlers and the update handlers. The reference
// and the data folder are read before the shared pointer is moved into the facade, and manager_
// keeps both references valid.
std::shared_ptr<VorkelnSdkManager> VorkelnSdkManager::Create(
    std::shared_ptr<SdkManagerImpl> manager) {
  SdkManagerImpl& handlers = *manager;
  std::string dataFolder = handlers.DataFolder();
  return std::make_shared<VorkelnSdkManager>(std::move(manager), handlers, handlers,
                                             std::move(dataFolder));
}

// Only the first result counts; later ones return early on ready_ || failed_. A nonzero SDK code
// or a missing IProjectConfig marks the start as failed, and the project config is stored only
// under the lock. Waiters are notified after the lock is released.
void VorkelnSdkManager::OnInitResult(const ISdkManager::InitResult* result) {
  if (result == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(readyMutex_);
    if (ready_ || failed_) return;
    if (result->sdk.code != 0) {
      failed_ = true;
    } else {
      oxa::intrusive_ptr<zemsdk::IProjectConfig> config;
      const oxa::result_t found = manager_->GetServiceLocator()->GetInterface(
          zemsdk::IProjectConfig::kIid, 0, config.Ref());
      if (found < 0 || config == nullptr) failed_ = true;
      projectConfig_ = std::move(config);
      ready_ = !failed_;
    }
  }
  readyChanged_.notify_all();
  // No further notification is needed either way.
  manager_->RemoveStatusObserver(this);
}

// Waits at most readyLimit_. A failed start and a timeout throw different messages. The returned
// reference stays valid while projectConfig_ holds the config, which is released in the
// destructor.
zemsdk::IProjectConfig& VorkelnSdkManager::WaitUntilReady() {
  std::unique_lock<std::mutex> lock(readyMutex_);
  readyChanged_.wait_for(lock, readyLimit_, [&] { return ready_ || failed_; });
  if (failed_) throw SdkNotReadyError("The SDK failed to start");
  if (!ready_) throw SdkNotReadyError("The SDK has not started in time");
  return *projectConfig_;
}

// The old observer is swapped out under observerMutex_. Passing the current observer again
// re-registers it with the manager without waiting.
void VorkelnSdkManager::SetStatusObserver(IVorkelnStatusObserver* observer) {
  std::unique_lock<std::mutex> lock(observerMutex_);
  IVorkelnStatusObserver* old = statusObserver_;
  if (old != nullptr) manager_->RemoveStatusObserver(old);
  if (observer != nullptr) manager_->AddStatusObserver(observer);
  statusObserver_ = observer;
  // A relay still calling the observer that was replaced ends first, so the
  // caller may destroy it on return.
  if (old != observer) WaitForRelays(lock, old);
}

// The caller must hold observerMutex_. wait releases it, which lets EndRelay run and erase the
// count this checks.
void VorkelnSdkManager::WaitForRelays(std::unique_lock<std::mutex>& lock,
                                      IVorkelnStatusObserver* observer) {
  if (observer == nullptr) return;
  relaysDone_.wait(lock, [&] { return relays_.count(observer) == 0; });
}

// The entry is erased at zero rather than left at zero because WaitForRelays tests for absence
// with count().
void VorkelnSdkManager::EndRelay(IVorkelnStatusObserver* observer) {
  std::lock_guard<std::mutex> lock(observerMutex_);
  if (--relays_[observer] == 0) {
    relays_.erase(observer);
    relaysDone_.notify_all();
  }
}

// Does nothing unless `observer` is still the current one, so a late clear cannot remove an
// observer set after it.
void VorkelnSdkManager::ClearStatusObserver(IVorkelnStatusObserver* observer) {
  std::unique_lock<std::mutex> lock(observerMutex_);
  if (observer == nullptr || statusObserver_ != observer) return;
  manager_->RemoveStatusObserver(observer);
  statusObserver_ = nullptr;
  WaitForRelays(lock, observer);
}

// Runs `call` on the shell observer, if any, outside the facade's lock.
template <class Call>
void VorkelnSdkManager::Relay(Call&& call) {
  // The count is raised under the lock before the observer is called outside it, so a concurrent
  // swap waits for this call. On an exception, the relay is ended before rethrowing, so the count
  // cannot stay raised.
  IVorkelnStatusObserver* observer;
  {
    std::lock_guard<std::mutex> lock(observerMutex_);
    observer = statusObserver_;
    if (observer == nullptr) return;
    ++relays_[observer];
  }
  try {
    call(*observer);
  } catch (...) {
    EndRelay(observer);
    throw;
  }
  EndRelay(observer);
}

void VorkelnSdkManager::StartScan(AppTaskInfo::EventInitiator initiator,
                                  const std::vector<std::string>& roots) {
  // Blocks until the SDK is ready or throws SdkNotReadyError. The start result is discarded.
  WaitUntilReady();
  static_cast<void>(manager_->StartScan(initiator, roots, this));
}

void VorkelnSdkManager::StopScan() { manager_->StopScan(); }

// An empty source selects kUpdateSource 0 and leaves any stored addresses untouched. Otherwise it
// selects 1 and stores `source` under both the raw and the plain key. The settings are committed
// before StartUpdate, so the update reads the new source.
void VorkelnSdkManager::SetCustomUpdateSource(const std::string& source) {
  WaitUntilReady();
  settings::ChangeSet changes;
  settings::SetBool(changes, settings::kUpdateVorkelnCustomSource, true);
  if (source.empty()) {
    settings::SetInt(changes, settings::kUpdateSource, 0);
  } else {
    settings::SetInt(changes, settings::kUpdateSource, 1);
    settings::SetString(changes, settings::kUpdateCustomSourceRaw, source);
    settings::SetString(changes, settings::kUpdateCustomSource, source);
  }
  changes.Commit(settings_);
  static_cast<void>(manager_->StartUpdate(AppTaskInfo::User, this));
}

void VorkelnSdkManager::StopUpdate() { manager_->StopUpdate(); }

int32_t VorkelnSdkManager::VerifyFileSignature(const std::string& path) {
  WaitUntilReady();
  return manager_->VerifyFileSignature(path);
}

int32_t VorkelnSdkManager::GetVerificationResult(bool value, std::string& text) {
  WaitUntilReady();
  return manager_->GetVerificationResult(value ? 1 : 0, text);
}

// For dataFolder_ "/d" and path "/d/x/y", the parts are {"x", "y"}: "x" is opened as a directory
// without following a link, and "y" is created with O_EXCL. "/d/" yields no parts and returns
// false, as does "/dx/y", which fails the prefix check.
bool VorkelnSdkManager::CreateEmptyFile(const std::string& path) {
  // Only a path below the data folder, with no step up: the shell reaches no
  // file outside the service's own folder.
  const std::string prefix = dataFolder_ + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  const std::vector<std::string> parts = SplitPath(path.substr(prefix.size()));
  if (parts.empty()) return false;
  for (const std::string& part : parts)
    if (part == "..") return false;
  // Walk component by component (no length limit), following no link.
  Fd dir(::open(dataFolder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return false;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next =
        ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return false;
    dir.Reset(next);
  }
  const int fd = ::openat(dir.get(), parts.back().c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  // A file that already exists counts as success, and nothing is written to it.
  if (fd < 0) return errno == EEXIST;
  ::close(fd);
  return true;
}

oxa::IServiceLocator* VorkelnSdkManager::GetServiceLocator() {
  return manager_->GetServiceLocator();
}

oxa::intrusive_ptr<zemsdk::IProjectConfig> VorkelnSdkManager::GetProjectConfig() {
  // Wraps the reference returned by WaitUntilReady, so it throws like the other accessors when the
  // SDK is not ready.
  return oxa::intrusive_ptr<zemsdk::IProjectConfig>(&WaitUntilReady());
}

std::string VorkelnSdkManager::GetProductVersion() {
  // c_str() copies the SDK string into a std::string the caller owns.
  return WaitUntilReady().GetProductVersion().c_str();
}
std::string VorkelnSdkManager::GetApplicationId() {
  return WaitUntilReady().GetApplicationId().c_str();
}
std::string VorkelnSdkManager::GetOsName() { return WaitUntilReady().GetOsName().c_str(); }
std::string VorkelnSdkManager::GetTarget() { return WaitUntilReady().GetTarget().c_str(); }

std::vector<std::string> VorkelnSdkManager::GetComponentIds() {
  std::vector<std::string> ids;
  for (const auto& id : WaitUntilReady().GetComponentIds()) ids.emplace_back(id.c_str());
  return ids;
}

// --- relays ----------------------------------------------------------------

void VorkelnSdkManager::OnScanCompleted() { scanHandlers_.OnScanCompleted(); }

// The shell observer gets a copy with size set to 0, while the scan handlers get the event
// unchanged and after the shell.
void VorkelnSdkManager::OnScanEvent(const scanner::ScanEvent& event) {
  Relay([&](IVorkelnStatusObserver& o) {
    scanner::ScanEvent copy = event;
    copy.size = 0;
    o.OnShellScanEvent(copy);
  });
  scanHandlers_.OnScanEvent(event);
}

uint64_t VorkelnSdkManager::OnDeleting(const scanner::ScanEvent& event, uint64_t device,
                                       uint64_t inode) {
  return scanHandlers_.OnDeleting(event, device, inode);
}

void VorkelnSdkManager::OnDeleted(uint64_t token, int32_t error) {
  scanHandlers_.OnDeleted(token, error);
}

void VorkelnSdkManager::OnUpdateFinished(int32_t outcome) {
  Relay([&](IVorkelnStatusObserver& o) { o.OnShellUpdateFinished(outcome); });
  updateHandlers_.OnUpdateFinished(outcome);
}

void VorkelnSdkManager::OnSourceSelected(const std::string& source, bool flag) {
  Relay([&](IVorkelnStatusObserver& o) { o.OnShellSourceSelected(source, flag); });
  updateHandlers_.OnSourceSelected(source, flag);
}

// Network, file-system and component errors reach only the update handlers, never the shell
// observer.
void VorkelnSdkManager::OnNetworkError(const std::string& text, int32_t code) {
  updateHandlers_.OnNetworkError(text, code);
}

void VorkelnSdkManager::OnFileSystemError(const std::string& text) {
  updateHandlers_.OnFileSystemError(text);
}

void VorkelnSdkManager::OnComponentError(const std::string& text) {
  updateHandlers_.OnComponentError(text);
}

void VorkelnSdkManager::OnProgress(const zemsdk::UpdateProgress& progress) {
  Relay([&](IVorkelnStatusObserver& o) { o.OnShellUpdateProgress(progress); });
  updateHandlers_.OnProgress(progress);
}

void VorkelnSdkManager::OnFileEvent(int32_t kind, const std::string& file) {
  Relay([&](IVorkelnStatusObserver& o) { o.OnShellFileEvent(kind, file); });
  updateHandlers_.OnFileEvent(kind, file);
}

void VorkelnSdkManager::OnComponentApplied(const std::string& component, int32_t result) {
  updateHandlers_.OnComponentApplied(component, result);
}

void VorkelnSdkManager::OnJournalEvent(int32_t code, const std::string& text,
                                       const std::string& text2) {
  Relay([&](IVorkelnStatusObserver& o) { o.OnShellJournalEvent(code, text, text2); });
  updateHandlers_.OnJournalEvent(code, text, text2);
}

// The shell observer receives only the code; the text goes to the update handlers alone.
void VorkelnSdkManager::OnTaskResult(int32_t code, const std::string& text) {
  Relay([&](IVorkelnStatusObserver& o) { o.OnShellTaskResult(code); });
  updateHandlers_.OnTaskResult(code, text);
}

}  // namespace service
