// The service side of the diagnostic shell: a facade over the service's SDK
// manager that starts and stops scans and updates, sets a custom update
// source, checks file signatures and answers product information, and
// keeps one shell status observer. For the tasks the shell starts it is the
// scanner observer and update listener: it shows each raw event to the shell
// observer, then passes it on to the SDK manager's own handlers, so the
// manager's bookkeeping is the same whoever started the task.
//
// Operations that need the SDK wait until the manager's start-up succeeded;
// they throw SdkNotReadyError when start-up failed or after the wait limit.
// Thread-safety: every operation may be called from any thread; relays come
// from scanner and updater threads. The shell observer is called with no
// lock of the facade held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "oxa/intrusive_ptr.h"
#include "scanner/scan_events.h"
#include "service/core/sdk_manager.h"
#include "zemsdk/interfaces/update_events_listener.h"
#include "zemsdk/noncopyable.h"
#include "zemsdk/project_config.h"

namespace service {

class SdkManagerImpl;

// The SDK manager's start-up failed, or did not end within the wait limit.
class SdkNotReadyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class IVorkelnStatusObserver : public ISdkManager::IStatusObserver {
 public:
  // A copy of a scanner event of a shell scan (its size is not carried).
  virtual void OnShellScanEvent(const scanner::ScanEvent& event) = 0;
  virtual void OnShellUpdateFinished(int32_t outcome) = 0;
  virtual void OnShellUpdateProgress(const zemsdk::UpdateProgress& progress) = 0;
  virtual void OnShellSourceSelected(const std::string& source, bool flag) = 0;
  virtual void OnShellFileEvent(int32_t kind, const std::string& file) = 0;
  virtual void OnShellJournalEvent(int32_t code, const std::string& text,
                                   const std::string& text2) = 0;
  virtual void OnShellTaskResult(int32_t code) = 0;
};

class VorkelnSdkManager final : public ISdkManager::IStatusObserver,
                                public scanner::IScannerObserver,
                                public zemsdk::IUpdateEventsListener,
                                zemsdk::noncopyable {
 public:
  static constexpr std::chrono::seconds kDefaultReadyLimit{120};

  // `scanHandlers` and `updateHandlers` are the manager's own handlers of
  // raw events; `manager` keeps them alive. Files the shell creates stay
  // inside `dataFolder`. Registers with the manager for its start-up result.
  VorkelnSdkManager(std::shared_ptr<ISdkManager> manager, scanner::IScannerObserver& scanHandlers,
                    zemsdk::IUpdateEventsListener& updateHandlers, std::string dataFolder,
                    std::chrono::milliseconds readyLimit = kDefaultReadyLimit);
  ~VorkelnSdkManager() override;

  // The facade over the service's manager (its handlers and data folder).
  static std::shared_ptr<VorkelnSdkManager> Create(std::shared_ptr<SdkManagerImpl> manager);

  // The one shell observer (null: none); the previous one leaves the
  // manager's status observers.
  void SetStatusObserver(IVorkelnStatusObserver* observer);
  // Removes `observer` only when it is still the shell observer.
  void ClearStatusObserver(IVorkelnStatusObserver* observer);
  void StartScan(AppTaskInfo::EventInitiator initiator, const std::vector<std::string>& roots);
  void StopScan();
  // Stores the source (empty: the default source) and starts an update.
  void SetCustomUpdateSource(const std::string& source);
  void StopUpdate();
  int32_t VerifyFileSignature(const std::string& path);
  int32_t GetVerificationResult(bool value, std::string& text);
  // Creates an empty file when nothing is at `path`; only inside the data
  // folder, never through a symbolic link. False when refused or failed.
  bool CreateEmptyFile(const std::string& path);
  void IgnoreRequest() {}
  oxa::IServiceLocator* GetServiceLocator();
  oxa::intrusive_ptr<zemsdk::IProjectConfig> GetProjectConfig();
  std::string GetProductVersion();
  std::string GetApplicationId();
  std::string GetOsName();
  std::string GetTarget();
  std::vector<std::string> GetComponentIds();
  const std::string& GetArchitecture() const { return architecture_; }
  const std::string& GetLanguage() const { return language_; }

  // IStatusObserver: only the start-up result matters here.
  void OnInitResult(const ISdkManager::InitResult* result) override;
  void OnScanStarted(AppTaskInfo::EventInitiator) override {}
  void OnScanProgress(unsigned int) override {}
  void OnScanFinished(const ISdkManager::ScanReport&) override {}
  void OnThreatProcessed(const ISdkManager::ThreatInfo&) override {}
  void OnThreatDetected(const ISdkManager::ThreatInfo&) override {}
  void OnUpdateStarted(AppTaskInfo::EventInitiator, int32_t, const std::string&) override {}
  void OnUpdateFinished(const ISdkManager::UpdateReport&) override {}
  void OnUpdateProgress(int32_t) override {}
  void OnTaskDelayed(const std::string&, int32_t, int32_t) override {}
  void OnStayOfflineReminder() override {}

  // Relays of the shell's scans.
  void OnScanCompleted() override;
  void OnScanEvent(const scanner::ScanEvent& event) override;
  uint64_t OnDeleting(const scanner::ScanEvent& event, uint64_t device, uint64_t inode) override;
  void OnDeleted(uint64_t token, int32_t error) override;

  // Relays of the shell's updates.
  void OnUpdateFinished(int32_t outcome) override;
  void OnSourceSelected(const std::string& source, bool flag) override;
  void OnNetworkError(const std::string& text, int32_t code) override;
  void OnFileSystemError(const std::string& text) override;
  void OnComponentError(const std::string& text) override;
  void OnProgress(const zemsdk::UpdateProgress& progress) override;
  void OnFileEvent(int32_t kind, const std::string& file) override;
  void OnComponentApplied(const std::string& component, int32_t result) override;
  void OnJournalEvent(int32_t code, const std::string& text, const std::string& text2) override;
  void OnTaskResult(int32_t code, const std::string& text) override;

 private:
  // Blocks until start-up succeeded; throws SdkNotReadyError otherwise.
  zemsdk::IProjectConfig& WaitUntilReady();
  template <class Call>
  void Relay(Call&& call);
  // Ends a relay call on `observer`.
  void EndRelay(IVorkelnStatusObserver* observer);
  // REQUIRES: `lock` holds observerMutex_. Waits for the calls on `observer`.
  void WaitForRelays(std::unique_lock<std::mutex>& lock, IVorkelnStatusObserver* observer);

  std::shared_ptr<ISdkManager> manager_;
  scanner::IScannerObserver& scanHandlers_;
  zemsdk::IUpdateEventsListener& updateHandlers_;
  std::string dataFolder_;
  std::chrono::milliseconds readyLimit_;
  std::shared_ptr<hux::Preferences> settings_;
  const std::string architecture_;
  const std::string language_ = "ru-ru";

  std::mutex readyMutex_;
  std::condition_variable readyChanged_;
  bool ready_ = false;
  bool failed_ = false;
  oxa::intrusive_ptr<zemsdk::IProjectConfig> projectConfig_;

  std::mutex observerMutex_;
  IVorkelnStatusObserver* statusObserver_ = nullptr;
  // Relay calls running, per observer they call.
  std::map<IVorkelnStatusObserver*, int> relays_;
  std::condition_variable relaysDone_;
};

}  // namespace service
