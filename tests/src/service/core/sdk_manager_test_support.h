// Shared by the SDK manager's tests: a recording status observer, a journal
// reader, a scripted updater, and a fixture that builds the manager over the
// real SDK object and our test engine's bases in a temporary folder (the
// wake lock is the deriving fixture's).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bases_storage/bases_facade.h"
#include "fakes/fake_updater_facade.h"
#include "fakes/temp_dir.h"
#include "fixtures/sdk/engine/host/bases_folder.h"
#include "impl/sdk_test_support.h"
#include "preferences/preferences_registry.h"
#include "service/core/paths.h"
#include "service/core/sdk_manager_impl.h"
#include "service/core/settings.h"
#include "zemsdk/crash_protection/crash_protection.h"
#include "zemsdk/watchers/wake_lock.h"

namespace service {
namespace svctest {

constexpr std::chrono::seconds kWait{60};

// Records every notification as a line of text, in arrival order.
class RecordingObserver : public ISdkManager::IStatusObserver {
 public:
  void OnInitResult(const ISdkManager::InitResult* r) override {
    Add("init sdk=" + std::to_string(r->sdk.code) + " av=" + std::to_string(r->antivirus.code));
  }
  void OnScanStarted(AppTaskInfo::EventInitiator i) override {
    Add("scan started " + std::to_string(i));
  }
  void OnScanProgress(unsigned int percent) override {
    std::lock_guard<std::mutex> lock(mutex_);
    progress_.push_back(percent);
  }
  void OnScanFinished(const ISdkManager::ScanReport& report) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      report_ = report;
    }
    Add("scan finished " + std::to_string(report.initiator));
  }
  void OnThreatProcessed(const ISdkManager::ThreatInfo& t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    processed_.push_back(t);
  }
  void OnThreatDetected(const ISdkManager::ThreatInfo& t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    detected_.push_back(t);
  }
  void OnUpdateStarted(AppTaskInfo::EventInitiator i, int32_t source,
                       const std::string& address) override {
    Add("update started " + std::to_string(i) + " " + std::to_string(source) + " '" + address +
        "'");
  }
  void OnUpdateFinished(const ISdkManager::UpdateReport& report) override {
    Add("update finished " + std::to_string(report.initiator) + " " +
        std::to_string(report.result));
  }
  void OnUpdateProgress(int32_t percent) override { Add("update progress " + std::to_string(percent)); }
  void OnTaskDelayed(const std::string&, int32_t, int32_t) override {}
  void OnStayOfflineReminder() override {}

  // Waits until a line starting with `prefix` arrived `count` times.
  bool WaitFor(const std::string& prefix, int count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] {
      return std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
               return l.rfind(prefix, 0) == 0;
             }) >= count;
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::vector<unsigned> Progress() {
    std::lock_guard<std::mutex> lock(mutex_);
    return progress_;
  }
  ISdkManager::ScanReport Report() {
    std::lock_guard<std::mutex> lock(mutex_);
    return report_;
  }
  std::vector<ISdkManager::ThreatInfo> Processed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return processed_;
  }
  std::vector<ISdkManager::ThreatInfo> Detected() {
    std::lock_guard<std::mutex> lock(mutex_);
    return detected_;
  }

 private:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<unsigned> progress_;
  ISdkManager::ScanReport report_;
  std::vector<ISdkManager::ThreatInfo> processed_, detected_;
};

// Journal answers.
class JournalReader : public ISdkManager::IJournalEventsObserver {
 public:
  // Told after the event was written.
  void OnNewEvent(const zemsdk::journal::Event& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    written_.push_back(static_cast<uint32_t>(event.type));
    changed_.notify_all();
  }
  bool WaitWritten(uint32_t type) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] {
      return std::find(written_.begin(), written_.end(), type) != written_.end();
    });
  }
  void OnEventsFetched(const std::vector<zemsdk::journal::Event>& events, uint64_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_ = events;
    done_ = true;
    changed_.notify_all();
  }
  void OnRowsCount(uint64_t) override {}
  void OnLastEvent(const zemsdk::journal::Event&) override {}
  std::vector<zemsdk::journal::Event> Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kWait, [&] { return done_; });
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::vector<zemsdk::journal::Event> events_;
  std::vector<uint32_t> written_;
};

// An updater facade that reports a preset outcome, optionally after the
// test opens its gate; it records the parameters it ran with.
class ScriptedUpdater : public fakes::FakeUpdaterFacade {
 public:
  struct Script {
    std::mutex mutex;
    std::condition_variable changed;
    bool gateOpen = true;
    bool running = false;
    int32_t outcome = 0;
    // The updater's own code told before the outcome (none when INT32_MIN).
    int32_t updaterCode = INT32_MIN;
    // File system errors told before it, in order.
    std::vector<std::string> fileErrors;
    std::vector<zemsdk::UpdateParameters> runs;
  };
  ScriptedUpdater(std::shared_ptr<Script> script)
      : FakeUpdaterFacade(std::make_shared<Record>()), script_(std::move(script)) {}
  void Update(const zemsdk::UpdateParameters& parameters,
              zemsdk::IUpdateEventsListener* listener) override {
    int32_t outcome = 0;
    int32_t updaterCode = INT32_MIN;
    std::vector<std::string> fileErrors;
    {
      std::unique_lock<std::mutex> lock(script_->mutex);
      script_->runs.push_back(parameters);
      script_->running = true;
      script_->changed.notify_all();
      script_->changed.wait(lock, [&] { return script_->gateOpen; });
      script_->running = false;
      outcome = script_->outcome;
      updaterCode = script_->updaterCode;
      fileErrors = script_->fileErrors;
    }
    // The record as the SDK's listener passes it: the percentage is the
    // second field, the others are not for the GUI.
    zemsdk::UpdateProgress progress;
    progress.stage = 3;
    progress.value1 = 40;
    progress.value2 = 7;
    progress.value3 = 9;
    listener->OnProgress(progress);
    for (const std::string& text : fileErrors) listener->OnFileSystemError(text);
    if (updaterCode != INT32_MIN) listener->OnTaskResult(updaterCode, "");
    listener->OnUpdateFinished(outcome);
  }

 private:
  std::shared_ptr<Script> script_;
};

// A bases facade that refuses to load.
class RefusingBases : public IBasesFacade {
 public:
  int32_t LoadBases(const std::string&, const std::string&, const std::string&) override {
    return -7;
  }
  int32_t ReloadBases(const std::string&) override { return -55; }
  const std::string& GetBasesFolder() override { return folder_; }
  bases_storage::IBasesReader* GetBasesReader() override { return nullptr; }
  void SetUseCache(bool) override {}

 private:
  std::string folder_;
};

inline SdkManagerEnvironment WithDataFolder(const std::string& folder) {
  SdkManagerEnvironment environment;
  environment.dataFolder = folder;
  return environment;
}

class SdkManagerTestBase : public sdktest::SdkFolderTest {
 protected:
  void SetUp() override {
    SdkFolderTest::SetUp();
    SetServicePaths(dir_ / "app", dir_ / "settings");
    std::filesystem::create_directories(scanRoot_);
    std::filesystem::create_directories(environment_.dataFolder);
    sdkEnvironment_.updaterFacadeMaker = [script = script_](oxa::IServiceLocator*) {
      return std::make_unique<ScriptedUpdater>(script);
    };
    sdkEnvironment_.startMainLoop = false;
    environment_.configParentFolder = dir_ / "config-parent";
    environment_.configFolder = dir_ / "config-parent/vyl-config";
    environment_.networkAvailable = [this] { return online_.load(); };
    environment_.processorCount = [] { return 4; };
  }

  void TearDown() override {
    manager_.reset();
  }
  // The settings store's folder is the test's: the asynchronous commits made
  // into it (the scheduler's triggers, the manager's own) are written before
  // it goes, once a derived test has let go of everything that commits.
  // Otherwise the save thread may add a file while the folder is being
  // removed, and the folder stays behind.
  ~SdkManagerTestBase() override { hux::WaitForQueuedSaves(); }

  // Settings a completed wizard leaves, plus `more`.
  void Provision(bool firstScanDone, bool firstUpdateDone,
                 std::function<void(settings::ChangeSet&)> more = {}) {
    auto store = OpenSettingsStore();
    settings::ChangeSet changes;
    settings::SetBool(changes, settings::kFrwCompleted, true);
    settings::SetInt(changes, settings::kEulaAcceptedVersion, settings::kCurrentEulaVersion);
    settings::SetBool(changes, settings::kFirstScanCompleted, firstScanDone);
    settings::SetBool(changes, settings::kFirstUpdateCompleted, firstUpdateDone);
    settings::SetStringList(changes, settings::kStartScanPaths, {scanRoot_});
    if (more) more(changes);
    changes.Commit(store);
  }

  void Start(RecordingObserver* observer = nullptr) {
    zemsdk::SdkSettings sdkSettings;
    sdkSettings.SetProductVersion(kProductVersion)
        .SetDataPath(dir_ / "sdkdata")
        .SetBasesPaths(archive_, dir_ / "unpack");
    auto sdk = zemsdk::CreateSdk(sdkSettings, sdkEnvironment_);
    manager_ = std::make_unique<SdkManagerImpl>(std::move(sdk), nullptr, WakeLock(), environment_);
    manager_->AddStatusObserver(observer ? observer : &observer_);
  }

  // Starts and waits for the start-up report.
  void StartReady() {
    Start();
    ASSERT_TRUE(observer_.WaitFor("init"));
    ASSERT_EQ(manager_->GetState(), ISdkManager::SdkState::Idle);
  }

  virtual wake_lock::IWakeLock& WakeLock() = 0;

  bool Setting(const char* key) { return settings::GetBool(*OpenSettingsStore(), key, false); }

  const std::string scanRoot_ = dir_ / "scan";
  SdkManagerEnvironment environment_ = WithDataFolder(dir_ / "data");
  std::shared_ptr<ScriptedUpdater::Script> script_ = std::make_shared<ScriptedUpdater::Script>();
  RecordingObserver observer_;
  std::atomic<bool> online_{false};
  std::unique_ptr<SdkManagerImpl> manager_;
};

}  // namespace svctest
}  // namespace service
