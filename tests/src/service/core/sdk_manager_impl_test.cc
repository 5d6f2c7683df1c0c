// The SDK manager over the real SDK object and our test engine's bases:
// staged start-up and its failures, the first-run order, one task per kind
// with the other kind queued, scans of EICAR files made at run time, the
// progress steps, updates offline and through a scripted updater, and the
// UI lock seen from another process.
#include "service/core/sdk_manager_impl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/journal/extended_info.h"
#include "fakes/counting_wake_lock.h"
#include "fakes/shell_command.h"
#include "fakes/test_tree.h"
#include "fixtures/sdk/engine/host/bases_folder.h"
#include "impl/sdk_test_support.h"
#include "log_records.h"
#include "sdk_manager_test_support.h"
#include "service/core/settings.h"
#include "service/core/vorkeln_sdk_manager.h"
#include "zemsdk/qsv/qsv_handler.h"
#include "zemsdk/qsv/register_qsv_services.h"
#include "zemsdk/utils/oxa_utils.h"

namespace service {
namespace sdk_manager_impl_test {
namespace {

using namespace svctest;

// Records the watches and the listener it is given.
class RecordingWatcher : public watcher_files::IWatcherFiles {
 public:
  bool AddWatch(const std::string& path, uint32_t mask) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("add " + path + " " + std::to_string(mask));
    return true;
  }
  void RemoveWatch(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("remove " + path);
  }
  bool AddListener(watcher_files::Listener* l) override {
    listener = l;
    return true;
  }
  void RemoveListener(watcher_files::Listener*) override { listener = nullptr; }
  std::mutex mutex;
  std::vector<std::string> calls;
  watcher_files::Listener* listener = nullptr;
};

class SdkManagerTest : public SdkManagerTestBase {
 protected:
  wake_lock::IWakeLock& WakeLock() override { return wakeLock_; }

  // The manager with a watcher that records the calls it gets.
  RecordingWatcher* StartWithRecordingWatcher() {
    auto watcher = std::make_unique<RecordingWatcher>();
    RecordingWatcher* watching = watcher.get();
    zemsdk::SdkSettings sdkSettings;
    sdkSettings.SetProductVersion(kProductVersion)
        .SetDataPath(dir_ / "sdkdata")
        .SetBasesPaths(archive_, dir_ / "unpack");
    manager_ = std::make_unique<SdkManagerImpl>(zemsdk::CreateSdk(sdkSettings, sdkEnvironment_),
                                                std::move(watcher), wakeLock_, environment_);
    manager_->AddStatusObserver(&observer_);
    return watching;
  }

  // A signed provisioning file in the provisioning folder: the agreement
  // accepted, no first-run tasks.
  testing::AssertionResult WriteProvisioningFile() {
    const fakes::CommandResult signing = fakes::RunShell(
        "python3 " VYL_SOURCE_DIR
        "/tests/fixtures/sdk_config/make_signed_config.py --key " VYL_SOURCE_DIR
        "/tests/fixtures/publisher_development_keys/config_signing_development_private_key.pem "
        "--json '{\"vyl_eula_accepted\": true, \"vyl_skip_first_scan\": true, "
        "\"vyl_skip_first_update\": true}' --out " +
        environment_.configFolder + "/vyl_config");
    if (signing.status == 0) return testing::AssertionSuccess();
    return testing::AssertionFailure() << signing.output;
  }

  fakes::CountingWakeLock wakeLock_;
};

TEST_F(SdkManagerTest, FirstRunUpdatesOfflineThenRunsTheQueuedScan) {
  Provision(false, false);
  Start();
  ASSERT_TRUE(observer_.WaitFor("scan finished"));
  EXPECT_EQ(observer_.Lines(), (std::vector<std::string>{"init sdk=0 av=0", "update started 2 0 ''",
                                                         "update finished 2 -5", "scan started 2",
                                                         "scan finished 2"}));
  // Offline: no download was tried and no wake lock taken for it.
  EXPECT_TRUE(script_->runs.empty());
  ASSERT_TRUE(wakeLock_.WaitForHolders(0));
  EXPECT_EQ(wakeLock_.Names(), (std::vector<std::string>{kScanWakeLock, kScanWakeLock}));
  EXPECT_TRUE(Setting(settings::kFirstUpdateCompleted));
  EXPECT_TRUE(Setting(settings::kFirstScanCompleted));
  EXPECT_FALSE(manager_->IsTaskPending(AppTaskInfo::Scan));
  EXPECT_EQ(manager_->GetState(), ISdkManager::SdkState::Idle);
}

TEST_F(SdkManagerTest, FailedStartsAreStatesAndTheManagerStaysUp) {
  struct Case {
    const char* what;
    bool damageArchive;
    bool refuseBases;
    bool dropEngine;
    std::string expected;
  };
  RefusingBases refusing;
  for (const Case& c : {Case{"damaged archive", true, false, false, "init sdk=-13 av=0"},
                        Case{"bases refused", false, true, false, "init sdk=0 av=-7"},
                        Case{"no engine module", false, false, true, "init sdk=0 av=768"}}) {
    SCOPED_TRACE(c.what);
    RecordingObserver observer;
    std::filesystem::remove_all(dir_ / "unpack");
    std::filesystem::remove_all(dir_ / "sdkdata");
    if (c.damageArchive) fixtures::WriteFile(archive_, "not an archive", 0600);
    if (c.dropEngine) {
      // Bases as the update would bring them, but without the engine's module.
      sdkEnvironment_.basesFacade = bases_.get();
      const std::string scratch = dir_ / "no-engine";
      scantest::MakeScanBases(scratch);
      for (const auto& entry : std::filesystem::directory_iterator(scratch))
        if (entry.path().extension() == ".mox") std::filesystem::remove(entry.path());
      static_cast<void>(fakes::ShellOutput("python3 " VYL_SOURCE_DIR
                                           "/tests/fixtures/sdk/make_bases_archive.py '" +
                                           scratch + "' '" + archive_ + "'"));
    }
    if (c.refuseBases) {
      std::filesystem::copy_file(*suiteDir_ / "bases.aac", archive_,
                                 std::filesystem::copy_options::overwrite_existing);
      sdkEnvironment_.basesFacade = &refusing;
    }
    Provision(false, false);
    Start(&observer);
    ASSERT_TRUE(observer.WaitFor("init"));
    const std::string init = observer.Lines().front();
    EXPECT_EQ(init.rfind(c.expected, 0), 0u) << init;
    EXPECT_EQ(manager_->GetState(), ISdkManager::SdkState::InitFailed);
    // A client that subscribes after the failure is told it too.
    RecordingObserver late;
    manager_->AddStatusObserver(&late);
    EXPECT_EQ(late.Lines(), std::vector<std::string>{init});
    manager_->RemoveStatusObserver(&late);
    // Still answering; a scan on a failed component fails at once, but it
    // ends as every scan does, with its report.
    EXPECT_TRUE(manager_->StartScan(AppTaskInfo::User, {scanRoot_}, nullptr));
    EXPECT_EQ(manager_->GetState(), ISdkManager::SdkState::InitFailed);
    EXPECT_EQ(observer.Lines(),
              (std::vector<std::string>{init, "scan started 1", "scan finished 1"}));
    EXPECT_FALSE(observer.Report().success);
    EXPECT_EQ(observer.Report().filesScanned, 0);
    EXPECT_FALSE(manager_->IsTaskPending(AppTaskInfo::Scan));
    EXPECT_FALSE(Setting(settings::kFirstScanCompleted));
    manager_.reset();
  }
}

TEST_F(SdkManagerTest, ScanDuringUpdateIsQueuedWithItsInitiatorAndUpdateDuringScanToo) {
  Provision(true, true);
  online_ = true;
  StartReady();
  {
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->gateOpen = false;
  }
  ASSERT_TRUE(manager_->StartUpdate(AppTaskInfo::User, nullptr));
  {
    std::unique_lock<std::mutex> lock(script_->mutex);
    ASSERT_TRUE(script_->changed.wait_for(lock, kWait, [&] { return script_->running; }));
  }
  EXPECT_EQ(manager_->GetState(), ISdkManager::SdkState::Updating);
  EXPECT_EQ(wakeLock_.Holders(), 1);  // kept alive while the update runs
  EXPECT_FALSE(manager_->StartUpdate(AppTaskInfo::Schedule, nullptr));
  EXPECT_FALSE(manager_->IsTaskPending(AppTaskInfo::Update));
  EXPECT_FALSE(manager_->StartScan(AppTaskInfo::OS, {scanRoot_}, nullptr));
  EXPECT_TRUE(manager_->IsTaskPending(AppTaskInfo::Scan));
  {
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->gateOpen = true;
    script_->changed.notify_all();
  }
  ASSERT_TRUE(observer_.WaitFor("scan finished"));
  EXPECT_TRUE(wakeLock_.WaitForHolders(0));
  const std::vector<std::string> expected = {"init sdk=0 av=0",    "update started 1 0 ''",
                                             "update progress 40", "update finished 1 0",
                                             "scan started 0",     "scan finished 0"};
  EXPECT_EQ(observer_.Lines(), expected);
  // The queued scan takes its lock before the update's is released, so the
  // device stays awake between the two.
  std::vector<std::string> names = wakeLock_.Names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{kScanWakeLock, kScanWakeLock, kUpdateWakeLock,
                                             kUpdateWakeLock}));
  EXPECT_EQ(manager_->GetState(), ISdkManager::SdkState::Idle);
}

// A stop that comes while the update waits for a pool thread ends it as
// cancelled without running the updater at all.
TEST_F(SdkManagerTest, StopBeforeTheQueuedUpdateBeginsCancelsIt) {
  Provision(true, true);
  online_ = true;
  StartReady();
  // Every thread of the SDK's pool (8) held, so the update stays queued. The
  // gate lives on the heap and opens on every way out of the test.
  constexpr int kPoolThreads = 8;
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int held = 0;
    bool open = false;
    void Open() {
      std::lock_guard<std::mutex> lock(mutex);
      open = true;
      changed.notify_all();
    }
  };
  const auto gate = std::make_shared<Gate>();
  const std::unique_ptr<Gate, std::function<void(Gate*)>> opener(gate.get(),
                                                                 [](Gate* g) { g->Open(); });
  for (int i = 0; i < kPoolThreads; ++i) {
    zemsdk::oxa_utils::RunInThreadPool(manager_->GetServiceLocator(), [gate] {
      std::unique_lock<std::mutex> lock(gate->mutex);
      ++gate->held;
      gate->changed.notify_all();
      gate->changed.wait(lock, [&] { return gate->open; });
    });
  }
  {
    std::unique_lock<std::mutex> lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, kWait, [&] { return gate->held == kPoolThreads; }));
  }
  ASSERT_TRUE(manager_->StartUpdate(AppTaskInfo::User, nullptr));
  manager_->StopUpdate();
  gate->Open();
  ASSERT_TRUE(observer_.WaitFor("update finished"));
  const std::vector<std::string> lines = observer_.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "update finished 1 " + std::to_string(zemsdk::kUpdateCancelled)),
            lines.end());
  std::lock_guard<std::mutex> lock(script_->mutex);
  EXPECT_TRUE(script_->runs.empty()) << "the updater ran although the update was stopped";
}

TEST_F(SdkManagerTest, ScanDeletesExactlyTheEicarFilesAndJournalsThem) {
  Provision(true, true);
  std::set<std::string> eicar;
  for (const char* name : {"a.com", "sub/b.txt", "sub/deeper/c"}) {
    const std::string path = scanRoot_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    fixtures::WriteFile(path, fixtures::EicarTestString(), 0600);
    eicar.insert(path);
  }
  fixtures::WriteFile(scanRoot_ + "/clean.txt", "nothing here", 0600);
  fixtures::WriteFile(scanRoot_ + "/sub/clean2", "EICAR but not the string", 0600);
  StartReady();
  JournalReader reader;
  manager_->SetJournalObserver(&reader);

  ASSERT_TRUE(manager_->StartScan(AppTaskInfo::User, {"/ignored"}, nullptr));
  ASSERT_TRUE(observer_.WaitFor("scan finished"));
  const ISdkManager::ScanReport report = observer_.Report();
  EXPECT_EQ(report.initiator, AppTaskInfo::User);
  EXPECT_EQ(report.threatsFound, 3);
  EXPECT_TRUE(report.success);
  EXPECT_EQ(std::set<std::string>(report.deletedFiles.begin(), report.deletedFiles.end()), eicar);
  EXPECT_GE(report.filesScanned, 2);
  for (const std::string& path : eicar) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  EXPECT_TRUE(std::filesystem::exists(scanRoot_ + "/clean.txt"));
  EXPECT_TRUE(std::filesystem::exists(scanRoot_ + "/sub/clean2"));
  EXPECT_EQ(observer_.Detected().size(), 3u);
  ASSERT_EQ(observer_.Processed().size(), 3u);
  for (const auto& threat : observer_.Processed()) {
    EXPECT_EQ(threat.scanEvent, scanner::ObjectDeleted);
    EXPECT_EQ(threat.initiator, AppTaskInfo::User);
  }
  // Progress rose to 100 and never past it.
  const std::vector<unsigned> progress = observer_.Progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(100u, progress.back());

  ASSERT_TRUE(reader.WaitWritten(kOnDemandScan));
  manager_->FetchJournalEvents(0, 100);
  const std::vector<zemsdk::journal::Event> events = reader.Wait();
  std::set<std::string> journalled;
  int scans = 0;
  for (const auto& event : events) {
    if (static_cast<uint32_t>(event.type) == kOnDemandScan) {
      ++scans;
      const auto info = app::journal::ParseScanReportExtendedInfo(event.extendedInfo);
      EXPECT_EQ(info.threatsFound, 3u);
      EXPECT_EQ(std::set<std::string>(info.deletedFiles.begin(), info.deletedFiles.end()), eicar);
    } else if (static_cast<uint32_t>(event.type) == kThreatDetected) {
      const auto info = app::journal::ParseDetectExtendedInfo(event.extendedInfo);
      EXPECT_EQ(info.zemScanEvent, static_cast<uint32_t>(scanner::ObjectDeleted));
      EXPECT_FALSE(info.detectVirusName.empty());
      EXPECT_TRUE(event.isSuccess);
      journalled.insert(info.fileName);
    }
  }
  EXPECT_EQ(scans, 1);
  EXPECT_EQ(journalled, eicar);
  manager_->SetJournalObserver(nullptr);
}

// A link to an infected file outside the scanned folders: the scan removes
// the link and keeps the file, so the threat is found and not deleted, in the
// report and in the journal.
TEST_F(SdkManagerTest, ALinkToAnInfectedFileOutsideIsFoundAndNotDeleted) {
  Provision(true, true);
  const std::string outside = dir_ / "outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(scanRoot_);
  const std::string target = outside + "/eicar.com", link = scanRoot_ + "/to-outside";
  fixtures::WriteFile(target, fixtures::EicarTestString(), 0600);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  StartReady();
  JournalReader reader;
  manager_->SetJournalObserver(&reader);

  ASSERT_TRUE(manager_->StartScan(AppTaskInfo::User, {"/ignored"}, nullptr));
  ASSERT_TRUE(observer_.WaitFor("scan finished"));
  const ISdkManager::ScanReport report = observer_.Report();
  EXPECT_EQ(report.threatsFound, 1);
  EXPECT_EQ(report.deletedFiles, std::vector<std::string>{});
  EXPECT_FALSE(report.success) << "a detected file was left in place";
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  ASSERT_EQ(observer_.Processed().size(), 1u);
  EXPECT_EQ(observer_.Processed()[0].scanResult, scanner::kLinkRemoved);
  EXPECT_EQ(observer_.Processed()[0].fileName, link);

  ASSERT_TRUE(reader.WaitWritten(kOnDemandScan));
  manager_->FetchJournalEvents(0, 100);
  int detections = 0;
  for (const auto& event : reader.Wait()) {
    if (static_cast<uint32_t>(event.type) == kOnDemandScan) {
      const auto info = app::journal::ParseScanReportExtendedInfo(event.extendedInfo);
      EXPECT_EQ(info.threatsFound, 1u);
      EXPECT_TRUE(info.deletedFiles.empty());
      EXPECT_FALSE(event.isSuccess);
    } else if (static_cast<uint32_t>(event.type) == kThreatDetected) {
      ++detections;
      const auto info = app::journal::ParseDetectExtendedInfo(event.extendedInfo);
      EXPECT_EQ(info.zemResult, static_cast<uint32_t>(scanner::kLinkRemoved));
      EXPECT_EQ(info.fileName, link);
    }
  }
  EXPECT_EQ(detections, 1);
  manager_->SetJournalObserver(nullptr);
}

// A removed link is never a deletion: the file it pointed to was deleted and
// counted by its own detection (whichever came first), or it stays and is
// kept, named by its path (by the link's when it could not be named), as is a
// file whose deletion failed.
TEST_F(SdkManagerTest, ARemovedLinkIsNoDeletionAndAKeptTargetIsNamed) {
  Start();  // not provisioned: the SDK does not start, events are fed here
  scanner::IScannerObserver& scanner = *manager_;
  const std::string kept = dir_ / "kept", gone = dir_ / "gone";
  fixtures::WriteFile(kept, "infected", 0600);
  fixtures::WriteFile(gone, "infected", 0600);
  struct Link {
    std::string path, target;
  };
  const std::vector<Link> links = {{"/scan/to-kept", kept},
                                   {"/scan/to-gone", gone},
                                   {"/scan/unnamed", ""},
                                   {"/scan/again-to-kept", kept}};
  for (const Link& l : links) {
    scanner::ScanEvent removed;
    removed.kind = scanner::ObjectDeleted;
    removed.result = scanner::kLinkRemoved;
    removed.filePath = l.path;
    removed.linkTarget = l.target;
    scanner.OnScanEvent(removed);
  }
  // The target's own detection deletes it after its link went.
  scanner::ScanEvent deleted;
  deleted.kind = scanner::ObjectDeleted;
  deleted.result = scanner::kDeleteSucceeded;
  deleted.filePath = gone;
  scanner.OnScanEvent(deleted);
  ASSERT_TRUE(std::filesystem::remove(gone));
  scanner::ScanEvent failed;
  failed.kind = scanner::ObjectDeleted;
  failed.result = scanner::kDeleteFailed;
  failed.filePath = "/scan/read-only";
  failed.errorCode = EROFS;
  scanner.OnScanEvent(failed);
  EXPECT_EQ(manager_->GetLastScanReport().deletedFiles, std::vector<std::string>{gone});

  scanner.OnScanCompleted();
  ASSERT_TRUE(observer_.WaitFor("scan finished"));
  EXPECT_EQ(observer_.Report().deletedFiles, std::vector<std::string>{gone});
  EXPECT_EQ(observer_.Report().keptFiles,
            (std::vector<std::string>{"/scan/read-only", kept, "/scan/unnamed"}));
  EXPECT_FALSE(observer_.Report().success);
  ASSERT_EQ(observer_.Processed().size(), 6u);
  EXPECT_EQ(observer_.Processed()[0].linkTarget, kept);
  EXPECT_EQ(observer_.Processed()[4].linkTarget, "");
}

// One count of deletions and one list of kept files in every layer the
// service fills: the scan's report, the journal's scan record and threat
// events, and the platform event log's records (the GUI's reading of the same
// records is tested with the main page). Real scans over files made here.
TEST_F(SdkManagerTest, EveryLayerCountsTheSameDeletionsAndNamesTheKeptFiles) {
  // The platform log's records, in a file (read by log_event on each call:
  // set before the manager's threads exist).
  const std::string eventLog = dir_ / "events.log";
  setenv("PLATFORM_EVENT_LOG_FILE", eventLog.c_str(), 1);
  struct UnsetLog {
    std::unique_ptr<SdkManagerImpl>& manager;
    ~UnsetLog() {
      manager.reset();
      unsetenv("PLATFORM_EVENT_LOG_FILE");
    }
  } unsetLog{manager_};
  size_t logLinesRead = 0;
  Provision(true, true);
  const std::string outside = dir_ / "outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(scanRoot_);
  StartReady();
  struct Case {
    const char* name;
    std::vector<std::string> files;  // infected, in the scanned folder
    std::vector<std::pair<std::string, std::string>>
        links;                              // link name, target (absolute, or a file above)
    std::vector<std::string> outsideFiles;  // infected, outside the scanned folder
    std::set<std::string> deleted;          // names in the scanned folder
    std::vector<std::string> kept;          // names outside
  };
  const std::vector<Case> cases = {
      {"file deleted", {"c0-a"}, {}, {}, {"c0-a"}, {}},
      {"link removed, target deleted", {"c1-a"}, {{"c1-l", "c1-a"}}, {}, {"c1-a"}, {}},
      {"link removed, target kept", {}, {{"c2-l", "c2-x"}}, {"c2-x"}, {}, {"c2-x"}},
      {"link and target in the scan, and a link to a kept file",
       {"c3-a", "c3-b"},
       {{"c3-la", "c3-a"}, {"c3-lx", "c3-x"}},
       {"c3-x"},
       {"c3-a", "c3-b"},
       {"c3-x"}},
      // The walk's order decides whether a link comes before its target
      // (removed, its target deleted later) or after (left dangling): several
      // pairs make the first likely on any file system.
      {"links and their targets in the scan",
       {"c4-a", "c4-b", "c4-c", "c4-d"},
       {{"c4-la", "c4-a"}, {"c4-lb", "c4-b"}, {"c4-lc", "c4-c"}, {"c4-ld", "c4-d"}},
       {},
       {"c4-a", "c4-b", "c4-c", "c4-d"},
       {}},
  };
  int scans = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& name : c.files)
      fixtures::WriteFile(scanRoot_ + "/" + name, fixtures::EicarTestString(), 0600);
    for (const auto& name : c.outsideFiles)
      fixtures::WriteFile(outside + "/" + name, fixtures::EicarTestString(), 0600);
    std::set<std::string> linkPaths;
    for (const auto& [link, target] : c.links) {
      const bool inside = std::find(c.files.begin(), c.files.end(), target) != c.files.end();
      const std::string to = (inside ? scanRoot_ : outside) + "/" + target;
      linkPaths.insert(scanRoot_ + "/" + link);
      ASSERT_EQ(symlink(to.c_str(), (scanRoot_ + "/" + link).c_str()), 0);
    }
    const size_t detectedBefore = observer_.Detected().size();
    JournalReader reader;
    manager_->SetJournalObserver(&reader);
    ASSERT_TRUE(manager_->StartScan(AppTaskInfo::User, {"/ignored"}, nullptr));
    ASSERT_TRUE(observer_.WaitFor("scan finished", ++scans));
    const ISdkManager::ScanReport report = observer_.Report();

    std::set<std::string> deleted, kept;
    for (const auto& name : c.deleted) deleted.insert(scanRoot_ + "/" + name);
    for (const auto& name : c.kept) kept.insert(outside + "/" + name);
    EXPECT_EQ(std::set<std::string>(report.deletedFiles.begin(), report.deletedFiles.end()),
              deleted);
    EXPECT_EQ(report.deletedFiles.size(), deleted.size()) << "each once";
    EXPECT_EQ(std::set<std::string>(report.keptFiles.begin(), report.keptFiles.end()), kept);
    EXPECT_EQ(report.success, kept.empty());
    const std::string scanRecord = log_records::ScanFinished(report, 0);
    EXPECT_NE(scanRecord.find("threats_deleted=" + std::to_string(deleted.size())),
              std::string::npos)
        << scanRecord;
    ASSERT_TRUE(reader.WaitWritten(kOnDemandScan));
    // The platform log's record of each detection says whether a link went
    // and names the link's target only when the scan kept it (one deleted
    // for its own detection is no kept file).
    std::vector<std::string> records;
    {
      std::ifstream in(eventLog);
      size_t n = 0;
      for (std::string line; std::getline(in, line); ++n) {
        if (n >= logLinesRead && line.rfind("8 61 ", 0) == 0) records.push_back(line);
      }
      logLinesRead = n;
    }
    // Each record's fields ("name=value", escaped newlines between them).
    std::map<std::string, std::map<std::string, std::string>> byPath;
    for (const std::string& record : records) {
      std::map<std::string, std::string> fields;
      std::string rest = record.substr(5);
      for (size_t end; !rest.empty(); rest.erase(0, end == std::string::npos ? end : end + 3)) {
        end = rest.find(",\\n");
        const std::string field = rest.substr(0, end);
        const size_t equals = field.find('=');
        fields[field.substr(0, equals)] = equals == std::string::npos ? "" : field.substr(equals + 1);
      }
      byPath[fields["threat_path"]] = fields;
    }
    const std::vector<ISdkManager::ThreatInfo> detected = observer_.Detected();
    EXPECT_EQ(records.size(), detected.size() - detectedBefore);
    for (size_t i = detectedBefore; i < detected.size(); ++i) {
      const ISdkManager::ThreatInfo& threat = detected[i];
      SCOPED_TRACE(threat.fileName);
      ASSERT_EQ(byPath.count(threat.fileName), 1u);
      const std::map<std::string, std::string>& fields = byPath[threat.fileName];
      const bool link = linkPaths.count(threat.fileName) != 0;
      EXPECT_EQ(fields.at("action"), link ? "remove_link" : "delete");
      if (link && kept.count(threat.linkTarget) != 0) {
        EXPECT_EQ(fields.count("kept_path") ? fields.at("kept_path") : "none", threat.linkTarget);
      } else {
        EXPECT_EQ(fields.count("kept_path"), 0u) << fields.at("kept_path");
      }
    }

    manager_->FetchJournalEvents(0, 1000);
    const std::vector<zemsdk::journal::Event> events = reader.Wait();
    app::journal::ScanReportEvent record;
    bool newest = true;  // the journal pages its newest event first
    std::set<std::string> journalledTargets;
    for (const auto& event : events) {
      if (static_cast<uint32_t>(event.type) == kOnDemandScan) {
        if (std::exchange(newest, false))
          record = app::journal::ParseScanReportExtendedInfo(event.extendedInfo);
      } else if (static_cast<uint32_t>(event.type) == kThreatDetected) {
        const auto info = app::journal::ParseDetectExtendedInfo(event.extendedInfo);
        if (linkPaths.count(info.fileName) != 0 &&
            info.zemResult == static_cast<uint32_t>(scanner::kLinkRemoved)) {
          journalledTargets.insert(info.linkTarget);
        }
      }
    }
    EXPECT_EQ(std::set<std::string>(record.deletedFiles.begin(), record.deletedFiles.end()),
              deleted);
    EXPECT_EQ(std::set<std::string>(record.keptFiles.begin(), record.keptFiles.end()), kept);
    for (const std::string& path : kept) {
      EXPECT_EQ(journalledTargets.count(path), 1u) << "the link's details name " << path;
    }
    manager_->SetJournalObserver(nullptr);
    for (const auto& entry : std::filesystem::directory_iterator(scanRoot_))
      std::filesystem::remove(entry.path());
  }
}

// Passes the scanner's events on to the manager and reads the platform log
// when the run ends, before the manager hears of the end.
class LogAtScanEnd : public scanner::IScannerObserver {
 public:
  LogAtScanEnd(scanner::IScannerObserver* target, std::string log)
      : target_(target), log_(std::move(log)) {}
  void OnScanEvent(const scanner::ScanEvent& event) override { target_->OnScanEvent(event); }
  void OnScanCompleted() override {
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    target_->OnScanCompleted();
  }
  std::vector<std::string> lines;

 private:
  scanner::IScannerObserver* target_;
  std::string log_;
};

// The scanned folder named through a linked parent, as a setting may name
// it: each removed link's record is in the platform log before the scan
// ends, and names the link's target only where the scan leaves it (outside
// that folder, however either is named: the kernel gives a link's target by
// its resolved path).
TEST_F(SdkManagerTest, ARemovedLinksRecordGoesAtItsDetectionNamingOnlyATargetOutsideTheScan) {
  const std::string eventLog = dir_ / "events.log";
  setenv("PLATFORM_EVENT_LOG_FILE", eventLog.c_str(), 1);
  struct UnsetLog {
    std::unique_ptr<SdkManagerImpl>& manager;
    ~UnsetLog() {
      manager.reset();
      unsetenv("PLATFORM_EVENT_LOG_FILE");
    }
  } unsetLog{manager_};
  const std::string via = dir_ / "via";
  ASSERT_EQ(symlink(dir_.path().c_str(), via.c_str()), 0);
  Provision(true, true, [&](settings::ChangeSet& changes) {
    settings::SetStringList(changes, settings::kStartScanPaths, {via + "/scan"});
  });
  const std::string outside = dir_ / "outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(scanRoot_ + "/deeper");
  fixtures::WriteFile(outside + "/x.com", fixtures::EicarTestString(), 0600);
  fixtures::WriteFile(dir_ / "scan-sibling.com", fixtures::EicarTestString(), 0600);
  // Deeper than the links: the walk lists it after them.
  fixtures::WriteFile(scanRoot_ + "/deeper/a.com", fixtures::EicarTestString(), 0600);
  const std::map<std::string, std::string> links = {
      {"to-outside", outside + "/x.com"},
      {"to-sibling", dir_ / "scan-sibling.com"},  // a name that only starts like the folder's
      {"to-inside", via + "/scan/deeper/a.com"},
      {"to-inside-resolved", scanRoot_ + "/deeper/a.com"},
  };
  for (const auto& [link, target] : links)
    ASSERT_EQ(symlink(target.c_str(), (scanRoot_ + "/" + link).c_str()), 0);
  StartReady();
  LogAtScanEnd probe(manager_.get(), eventLog);
  ASSERT_TRUE(manager_->StartScan(AppTaskInfo::User, {"/ignored"}, &probe));
  ASSERT_TRUE(observer_.WaitFor("scan finished"));

  std::map<std::string, std::string> records;  // threat_path: the record's other fields
  for (const std::string& line : probe.lines) {
    if (line.rfind("8 61 ", 0) != 0) continue;
    const size_t path = line.find("threat_path=");
    ASSERT_NE(path, std::string::npos) << line;
    const size_t end = line.find(",\\n", path);
    records[line.substr(path + 12, end == std::string::npos ? end : end - path - 12)] =
        end == std::string::npos ? "" : line.substr(end);
  }
  // The walk names what it finds under the folder as the setting names it.
  const std::string root = via + "/scan";
  const std::map<std::string, std::string> expected = {
      {root + "/to-outside", ",\\nkept_path=" + outside + "/x.com"},
      {root + "/to-sibling", ",\\nkept_path=" + dir_ / "scan-sibling.com"},
      {root + "/to-inside", ""},
      {root + "/to-inside-resolved", ""},
      {root + "/deeper/a.com", ""},
  };
  // Every detection's record was out before the end (a link whose target
  // the walk deleted first is left dangling and not detected).
  const std::vector<ISdkManager::ThreatInfo> detected = observer_.Detected();
  EXPECT_EQ(records.size(), detected.size());
  for (const ISdkManager::ThreatInfo& threat : detected) {
    SCOPED_TRACE(threat.fileName);
    ASSERT_EQ(records.count(threat.fileName), 1u);
    ASSERT_EQ(expected.count(threat.fileName), 1u);
    EXPECT_EQ(records[threat.fileName], expected.at(threat.fileName));
  }
  EXPECT_EQ(records.count(root + "/to-outside"), 1u);
  EXPECT_EQ(records.count(root + "/to-sibling"), 1u);
  EXPECT_EQ(records.count(root + "/deeper/a.com"), 1u);
}

// Passes the scanner's events on to the manager once the test opens it.
class GatedScanObserver : public scanner::IScannerObserver {
 public:
  explicit GatedScanObserver(scanner::IScannerObserver* target) : target_(target) {}
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  void OnScanEvent(const scanner::ScanEvent& event) override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      opened_.wait(lock, [&] { return open_; });
    }
    target_->OnScanEvent(event);
  }
  void OnScanCompleted() override { target_->OnScanCompleted(); }

 private:
  scanner::IScannerObserver* target_;
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// A scan stopped part way is reported and journalled as stopped, and the
// first full scan is still owed; a whole scan afterwards settles it.
TEST_F(SdkManagerTest, AStoppedScanIsNoFinishedOne) {
  // The first scan owed: the start-up runs it. Once it has ended no first-run
  // task is left to start a scan of its own beside the test's.
  Provision(false, true);
  fixtures::WriteFile(scanRoot_ + "/clean.txt", "nothing here", 0600);
  Start();
  ASSERT_TRUE(observer_.WaitFor("init"));
  ASSERT_TRUE(observer_.WaitFor("scan finished"));
  const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!Setting(settings::kFirstScanCompleted)) {
    ASSERT_LT(std::chrono::steady_clock::now(), settled);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const uint64_t lastWhole =
      settings::GetUInt64(*OpenSettingsStore(), settings::kLastScanDateTime, 0);
  fixtures::WriteFile(scanRoot_ + "/a.com", fixtures::EicarTestString(), 0600);
  {
    settings::ChangeSet owed;
    settings::SetBool(owed, settings::kFirstScanCompleted, false);
    owed.Commit(OpenSettingsStore());
  }
  JournalReader reader;
  manager_->SetJournalObserver(&reader);
  // Held at its first event, the scan surely runs when the stop comes.
  GatedScanObserver gate(manager_.get());
  ASSERT_TRUE(manager_->StartScan(AppTaskInfo::User, {scanRoot_}, &gate));
  manager_->StopScan();
  gate.Open();
  ASSERT_TRUE(observer_.WaitFor("scan finished", 2));
  ISdkManager::ScanReport report = observer_.Report();
  EXPECT_TRUE(report.stopped);
  EXPECT_FALSE(report.success);
  EXPECT_FALSE(Setting(settings::kFirstScanCompleted));
  EXPECT_EQ(lastWhole, settings::GetUInt64(*OpenSettingsStore(), settings::kLastScanDateTime, 0));
  ASSERT_TRUE(reader.WaitWritten(kOnDemandScan));
  manager_->FetchJournalEvents(0, 100);
  int scans = 0;
  for (const auto& event : reader.Wait()) {
    if (static_cast<uint32_t>(event.type) != kOnDemandScan) continue;
    ++scans;
    EXPECT_FALSE(event.isSuccess);
    EXPECT_EQ(app::journal::scan_event::failure_type::kStopped,
              app::journal::ParseScanReportExtendedInfo(event.extendedInfo).failureType);
  }
  EXPECT_EQ(scans, 1);

  // A stop while nothing runs marks nothing; the next scan runs whole.
  manager_->StopScan();
  ASSERT_TRUE(manager_->StartScan(AppTaskInfo::User, {scanRoot_}, nullptr));
  ASSERT_TRUE(observer_.WaitFor("scan finished", 3));
  report = observer_.Report();
  EXPECT_FALSE(report.stopped);
  EXPECT_TRUE(report.success);
  EXPECT_TRUE(Setting(settings::kFirstScanCompleted));
  EXPECT_LT(lastWhole, settings::GetUInt64(*OpenSettingsStore(), settings::kLastScanDateTime, 0));
  manager_->SetJournalObserver(nullptr);
}

TEST_F(SdkManagerTest, UpdateSourcesAndTheOfflineRule) {
  struct Case {
    const char* what;
    bool online;
    int32_t source;
    bool shellSource;
    std::string startedLine;
    bool runs;
    std::string url;
    std::string stored = "http://127.0.0.1/u";
    std::string finishedLine = "update finished 1 0";
  };
  const Case cases[] = {
      {"offline", false, 0, false, "update started 1 0 ''", false, "", "http://127.0.0.1/u",
       "update finished 1 -5"},
      {"offline, shell source", false, 0, true, "update started 1 0 ''", true, ""},
      {"source 0 ignores the address", true, 0, false, "update started 1 0 ''", true, ""},
      // The address journalled and the updater's are the settings page's
      // normalisation of the stored one; a shell's source (a folder may be
      // one) goes as it is.
      {"custom source", true, 1, false, "update started 1 1 'http://127.0.0.1/u/'", true,
       "http://127.0.0.1/u/"},
      {"custom source of the shell", true, 1, true, "update started 1 1 'http://127.0.0.1/u'", true,
       "http://127.0.0.1/u"},
      {"empty custom source: the default ones", true, 1, false, "update started 1 0 ''", true, "",
       ""},
      // The updater gets the password; the observers, which show and log
      // the address, never see it.
      {"custom source with a password", true, 1, false,
       "update started 1 1 'http://user:****@127.0.0.1/auth/'", true,
       "http://user:pw@127.0.0.1/auth/", "http://user:pw@127.0.0.1/auth"},
      // Stored by an older version; never sent to anything.
      {"custom source with a space in its host", true, 1, false,
       "update started 1 1 'http://exa mple.org/'", false, "", "http://exa mple.org/",
       "update finished 1 -9"},
      // Stored by an older version; its user information would not be sent
      // as it reads (an escaped line feed, a second "@", an escaped colon in
      // the user name): never sent to anything.
      {"custom source with an escaped line feed in its password", true, 1, false,
       "update started 1 1 'http://u:****@127.0.0.1/auth/'", false, "",
       "http://u:p%0a@127.0.0.1/auth/", "update finished 1 -9"},
      {"custom source with two @", true, 1, false, "update started 1 1 'http://a@b@127.0.0.1/at/'",
       false, "", "http://a@b@127.0.0.1/at/", "update finished 1 -9"},
      {"custom source with a colon in its user name", true, 1, false,
       "update started 1 1 'http://us%3Aer:****@127.0.0.1/auth/'", false, "",
       "http://us%3Aer:pw@127.0.0.1/auth/", "update finished 1 -9"},
      // Stored by an older version: a Latin-1 escape in the password would
      // go as U+FFFD, a path's bare "%" as "%25".
      {"custom source with a password escape that is no UTF-8", true, 1, false,
       "update started 1 1 'http://u:****@127.0.0.1/auth/'", false, "",
       "http://u:p%E4@127.0.0.1/auth/", "update finished 1 -9"},
      {"custom source with a bare % in its path", true, 1, false,
       "update started 1 1 'http://127.0.0.1/%zz/'", false, "", "http://127.0.0.1/%zz/",
       "update finished 1 -9"},
  };
  Provision(true, true);
  StartReady();
  int finished = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    online_ = c.online;
    auto store = OpenSettingsStore();
    settings::ChangeSet changes;
    settings::SetInt(changes, settings::kUpdateSource, c.source);
    settings::SetString(changes, settings::kUpdateCustomSource, c.stored);
    settings::SetBool(changes, settings::kUpdateVorkelnCustomSource, c.shellSource);
    changes.Commit(store);
    const size_t runsBefore = script_->runs.size();
    ASSERT_TRUE(manager_->StartUpdate(AppTaskInfo::User, nullptr));
    ASSERT_TRUE(observer_.WaitFor("update finished", ++finished));
    const std::vector<std::string> lines = observer_.Lines();
    EXPECT_EQ(lines[lines.size() - (c.runs ? 3 : 2)], c.startedLine);
    EXPECT_EQ(lines.back(), c.finishedLine);
    std::lock_guard<std::mutex> lock(script_->mutex);
    ASSERT_EQ(script_->runs.size(), runsBefore + (c.runs ? 1 : 0));
    if (c.runs) {
      EXPECT_EQ(script_->runs.back().customSource, c.url);
      EXPECT_EQ(script_->runs.back().customSourceFromShell, c.shellSource);
    }
  }
}

// A failed update reaches the observers (and so the clients) with its own
// reason, told by the updater's code; "no network" stays the service's own
// check before the update.
TEST_F(SdkManagerTest, FailedUpdatesKeepTheirReason) {
  struct Case {
    const char* what;
    int32_t updaterCode;  // INT32_MIN: none told
    int32_t outcome;      // the facade's
    int32_t reported;
  };
  const Case cases[] = {
      {"updated", 0, 0, ISdkManager::UpdateSucceeded},
      {"up to date", 10, 1, ISdkManager::UpdateSucceededNothingNew},
      {"signature", 17, -5, ISdkManager::UpdateInvalidSignature},
      {"disk during download", 4, -3, ISdkManager::UpdateDiskFull},
      {"disk during installation", 4, -6, ISdkManager::UpdateDiskFull},
      {"disk seen by the listener", 18, zemsdk::kUpdateOutOfSpace, ISdkManager::UpdateDiskFull},
      {"file missing on the server", 6, -10, ISdkManager::UpdateServerFailed},
      {"damaged index", 22, -5, ISdkManager::UpdateServerFailed},
      {"connection refused", 38, -5, ISdkManager::UpdateServerFailed},
      {"server timeout", 30, -5, ISdkManager::UpdateServerFailed},
      {"older release", 55, -3, ISdkManager::UpdateOlderBases},
      {"release dated ahead of the clock", 56, -3, ISdkManager::UpdateServerFailed},
      {"not every component", 11, zemsdk::kUpdateNotAllInstalled, zemsdk::kUpdateNotAllInstalled},
      {"cancelled", 19, zemsdk::kUpdateCancelled, zemsdk::kUpdateCancelled},
      {"damaged installation", 18, -6, ISdkManager::UpdateBasesCorrupted},
      {"installation neither finished nor undone", 53, -3, ISdkManager::UpdateBasesCorrupted},
      {"logic error", 27, -3, ISdkManager::UpdateFailed},
      {"download problem, no code", INT32_MIN, -5, ISdkManager::UpdateFailed},
  };
  Provision(true, true);
  StartReady();
  online_ = true;
  int finished = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> lock(script_->mutex);
      script_->updaterCode = c.updaterCode;
      script_->outcome = c.outcome;
    }
    ASSERT_TRUE(manager_->StartUpdate(AppTaskInfo::User, nullptr));
    ASSERT_TRUE(observer_.WaitFor("update finished", ++finished));
    EXPECT_EQ(observer_.Lines().back(), "update finished 1 " + std::to_string(c.reported));
  }
  // A run that tells no code of its own does not inherit the previous one's.
  {
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->updaterCode = 17;
    script_->outcome = -5;
  }
  ASSERT_TRUE(manager_->StartUpdate(AppTaskInfo::User, nullptr));
  ASSERT_TRUE(observer_.WaitFor("update finished", ++finished));
  {
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->updaterCode = INT32_MIN;
  }
  ASSERT_TRUE(manager_->StartUpdate(AppTaskInfo::User, nullptr));
  ASSERT_TRUE(observer_.WaitFor("update finished", ++finished));
  EXPECT_EQ(observer_.Lines().back(),
            "update finished 1 " + std::to_string(ISdkManager::UpdateFailed));
  // Offline: the service's own check, before any updater runs.
  online_ = false;
  ASSERT_TRUE(manager_->StartUpdate(AppTaskInfo::User, nullptr));
  ASSERT_TRUE(observer_.WaitFor("update finished", ++finished));
  EXPECT_EQ(observer_.Lines().back(),
            "update finished 1 " + std::to_string(ISdkManager::UpdateNoNetwork));
}

// What the updater could not use (a lost record of the installed index
// dates, with the date it judged by) goes to the service's own log, a line
// each as told; the update's report carries none of it.
TEST_F(SdkManagerTest, UpdaterFileErrorsGoToTheServiceLog) {
  Provision(true, true);
  StartReady();
  online_ = true;
  {
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->updaterCode = 55;
    script_->outcome = -3;
    script_->fileErrors = {"no record found; judged by A", "other"};
  }
  testing::internal::CaptureStderr();
  ASSERT_TRUE(manager_->StartUpdate(AppTaskInfo::User, nullptr));
  const bool finished = observer_.WaitFor("update finished", 1);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(finished);
  EXPECT_NE(log.find("vyl: update: no record found; judged by A\nvyl: update: other\n"),
            std::string::npos)
      << log;
}

// The shell facade is the scanner observer and update listener of the tasks
// it starts and passes each event on to the manager: the manager hears it
// once, not once from the facade and again by itself.
TEST_F(SdkManagerTest, ShellTaskEventsReachTheManagerOnce) {
  Provision(true, true);
  for (const char* name : {"a", "b"}) {
    fixtures::WriteFile(scanRoot_ + "/" + name, fixtures::EicarTestString(), 0600);
  }
  StartReady();
  online_ = true;
  VorkelnSdkManager facade(std::shared_ptr<ISdkManager>(manager_.get(), [](ISdkManager*) {}),
                           *manager_, *manager_, environment_.dataFolder);

  ASSERT_TRUE(manager_->StartScan(AppTaskInfo::User, {"/ignored"}, &facade));
  ASSERT_TRUE(observer_.WaitFor("scan finished"));
  EXPECT_EQ(observer_.Report().threatsFound, 2);
  EXPECT_EQ(observer_.Detected().size(), 2u);
  EXPECT_EQ(observer_.Processed().size(), 2u);

  ASSERT_TRUE(manager_->StartUpdate(AppTaskInfo::User, &facade));
  ASSERT_TRUE(observer_.WaitFor("update finished"));
  const std::vector<std::string> lines = observer_.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "update progress 40"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "scan finished 1"), 1);
}

// Scans, updates and stops asked from several threads at once, and the
// manager destroyed right after: every announced start gets its end.
TEST_F(SdkManagerTest, ConcurrentStartsAndStopsEachStartGetsItsEnd) {
  Provision(true, true);
  online_ = true;
  fixtures::WriteFile(scanRoot_ + "/a", fixtures::EicarTestString(), 0600);
  fixtures::WriteFile(scanRoot_ + "/b", "clean", 0600);
  StartReady();
  ASSERT_TRUE(manager_->StartUpdate(AppTaskInfo::User, nullptr));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 25; ++i) {
        switch ((t + i) % 5) {
          case 0:
            static_cast<void>(manager_->StartScan(AppTaskInfo::User, {scanRoot_}, nullptr));
            break;
          case 1:
            static_cast<void>(manager_->StartUpdate(AppTaskInfo::User, nullptr));
            break;
          case 2:
            manager_->StopScan();
            break;
          case 3:
            manager_->StopUpdate();
            break;
          default:
            static_cast<void>(manager_->GetLastScanReport());
            static_cast<void>(manager_->IsTaskPending(AppTaskInfo::Scan));
            static_cast<void>(manager_->GetState());
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // On a loaded machine every start above may have met an update still
  // running: one more scan, started or queued behind the update stopped
  // now, so a scan surely runs while the manager goes.
  manager_->StopUpdate();
  static_cast<void>(manager_->StartScan(AppTaskInfo::User, {scanRoot_}, nullptr));
  ASSERT_TRUE(observer_.WaitFor("scan started"));
  manager_.reset();  // waits for what is running; drops what is queued
  const std::vector<std::string> lines = observer_.Lines();
  auto count = [&](const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  EXPECT_GT(count("scan started"), 0);
  EXPECT_GT(count("update started"), 0);
  EXPECT_EQ(count("scan started"), count("scan finished"));
  EXPECT_EQ(count("update started"), count("update finished"));
  EXPECT_EQ(wakeLock_.Holders(), 0);
}

TEST(SdkManagerThreads, FollowTheProcessorsAndTheInitiator) {
  const struct {
    AppTaskInfo::EventInitiator initiator;
    int processors, threads;
  } cases[] = {{AppTaskInfo::Schedule, 8, 4}, {AppTaskInfo::User, 8, 8},
               {AppTaskInfo::Schedule, 1, 1}, {AppTaskInfo::Schedule, 3, 1},
               {AppTaskInfo::OS, 3, 3},       {AppTaskInfo::User, 0, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(SdkManagerImpl::ScanThreadCount(c.initiator, c.processors), c.threads)
        << c.initiator << " " << c.processors;
  }
}

TEST_F(SdkManagerTest, ProgressStepsForKnownAndUnknownTotals) {
  int64_t now = 1000000;
  environment_.clockMs = [&now] { return now; };
  Start();  // not provisioned: the SDK does not start, events are fed here
  scanner::IScannerObserver& scanner = *manager_;
  scanner::ScanEvent done;
  done.kind = scanner::ObjectDone;

  // Unknown total: one step per 5 s, up to 5.
  for (int step = 0; step < 12; ++step) {
    scanner.OnScanEvent(done);
    scanner.OnScanEvent(done);
    now += 2500;
  }
  EXPECT_EQ(observer_.Progress(), (std::vector<unsigned>{1, 2, 3, 4, 5}));

  // Known total of 200: k = 2 of the run gives 1 %; objects past the total
  // never announce more than 100.
  static_cast<scanner::IFilesCounterObserver&>(*manager_).OnFilesCounted(200, 0);
  scanner::ScanEvent failed = done;
  failed.errorCode = 12;
  scanner.OnScanEvent(failed);  // not counted
  const int counted = manager_->GetLastScanReport().filesScanned;
  std::vector<unsigned> before = observer_.Progress();
  for (int i = counted; i < 300; ++i) scanner.OnScanEvent(done);
  std::vector<unsigned> progress = observer_.Progress();
  progress.erase(progress.begin(), progress.begin() + static_cast<long>(before.size()));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), 12u);  // 24 processed of 200
  EXPECT_EQ(progress.back(), 100u);
  EXPECT_TRUE(std::adjacent_find(progress.begin(), progress.end(), [](unsigned a, unsigned b) {
                return b != a + 1;
              }) == progress.end());
  EXPECT_EQ(manager_->GetLastScanReport().filesScanned, 300);
}

TEST_F(SdkManagerTest, FirstAnnouncedProgressOfTwoHundredIsAfterThreeObjects) {
  Start();
  static_cast<scanner::IFilesCounterObserver&>(*manager_).OnFilesCounted(200, 0);
  scanner::ScanEvent done;
  done.kind = scanner::ObjectDone;
  scanner::IScannerObserver& scanner = *manager_;
  scanner.OnScanEvent(done);
  scanner.OnScanEvent(done);
  EXPECT_TRUE(observer_.Progress().empty());
  scanner.OnScanEvent(done);
  EXPECT_EQ(observer_.Progress(), (std::vector<unsigned>{1}));
}

TEST_F(SdkManagerTest, ProvisioningFileMovedInStartsTheSdkOnce) {
  const std::string config = environment_.configFolder;
  std::filesystem::create_directories(config);
  RecordingWatcher* watching = StartWithRecordingWatcher();
  ASSERT_EQ(watching->listener, manager_.get());
  EXPECT_EQ(watching->calls,
            (std::vector<std::string>{"add " + environment_.configParentFolder + " 4095",
                                      "add " + config + " 4095"}));
  // Without the file nothing starts.
  watching->listener->OnFileEvent(config + "/vyl_config", 0x80);
  EXPECT_EQ(manager_->GetState(), ISdkManager::SdkState::Init);

  ASSERT_TRUE(WriteProvisioningFile());
  watching->listener->OnFileEvent(config + "/other", 0x80);  // not the provisioning file
  watching->listener->OnFileEvent(config + "/vyl_config", 0x80);
  ASSERT_TRUE(observer_.WaitFor("init"));
  watching->listener->OnFileEvent(config + "/vyl_config", 0x80);
  watching->listener->OnFileEvent(config, 0x200);
  watching->listener->OnFileEvent(config, 0x100);
  EXPECT_TRUE(IsEulaAccepted(OpenSettingsStore()));
  EXPECT_TRUE(Setting(settings::kFirstScanCompleted));
  EXPECT_TRUE(Setting(settings::kFirstUpdateCompleted));
  const std::vector<std::string> calls = watching->calls;
  manager_.reset();  // waits for everything it queued; the watcher goes with it
  EXPECT_EQ(observer_.Lines(), (std::vector<std::string>{"init sdk=0 av=0"}));
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2], "remove " + config);
  EXPECT_EQ(calls[3], "add " + config + " 4095");
}

// The install does not make the provisioning folder: the nearest folder
// above it is watched, and the folder is taken up, with its file applied,
// when it comes; when it goes, the watch moves up again.
TEST_F(SdkManagerTest, ProvisioningFolderThatComesLaterIsWatchedAndApplied) {
  const std::string parent = environment_.configParentFolder;
  const std::string config = environment_.configFolder;
  RecordingWatcher* watching = StartWithRecordingWatcher();
  EXPECT_EQ(watching->calls, (std::vector<std::string>{"add " + dir_.path() + " 4095"}));
  watching->listener->OnFileEvent(dir_ / "elsewhere", 0x100);  // not on the way
  EXPECT_EQ(watching->calls.size(), 1u);

  std::filesystem::create_directories(config);
  ASSERT_TRUE(WriteProvisioningFile());
  watching->listener->OnFileEvent(parent, 0x100);  // came with its file already in it
  ASSERT_TRUE(observer_.WaitFor("init"));
  EXPECT_TRUE(IsEulaAccepted(OpenSettingsStore()));

  std::filesystem::remove_all(parent);
  watching->listener->OnFileEvent(parent, 0x400);
  const std::vector<std::string> calls = watching->calls;
  manager_.reset();
  EXPECT_EQ(calls, (std::vector<std::string>{"add " + dir_.path() + " 4095",
                                             "add " + parent + " 4095", "remove " + dir_.path(),
                                             "add " + config + " 4095", "remove " + config,
                                             "remove " + parent, "add " + dir_.path() + " 4095"}));
}

TEST_F(SdkManagerTest, UiLockHeldAgainstOtherProcessesWithOneDescriptor) {
  Start();
  ASSERT_EQ(manager_->LockFile(), 1);
  const size_t descriptors = fakes::OpenDescriptors();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(manager_->LockFile(), 1);
  EXPECT_EQ(fakes::OpenDescriptors(), descriptors);
  // Python's fcntl stands in for another process asking for the same lock.
  const std::string probe =
      "python3 -c 'import fcntl,sys\nf=open(sys.argv[1],\"r+\")\ntry:\n"
      "  fcntl.lockf(f, fcntl.LOCK_EX|fcntl.LOCK_NB); print(\"taken\")\n"
      "except OSError: print(\"refused\")' '" +
      manager_->UiLockPath() + "'";
  EXPECT_EQ(fakes::ShellOutput(probe), "refused\n");
  EXPECT_EQ(sdktest::ModeOf(manager_->UiLockPath()) & 0600u, 0600u);
  manager_.reset();
  EXPECT_EQ(fakes::ShellOutput(probe), "taken\n");
}

// Record locks belong to processes: while another process (a second
// service) holds the file, every request answers 0 and takes nothing; once
// that process is gone the next request takes the lock.
TEST_F(SdkManagerTest, UiLockOfAnotherProcessAnswersZeroUntilItGoes) {
  Start();
  int ready[2], done[2];
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(done));
  const std::string path = manager_->UiLockPath();
  const pid_t other = fork();
  if (other == 0) {
    close(ready[0]);
    close(done[1]);  // its end of the wait comes when the test's closes
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const char taken = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
    char byte;
    _exit(write(ready[1], &taken, 1) == 1 && read(done[0], &byte, 1) >= 0 ? 0 : 1);
  }
  ASSERT_GT(other, 0);
  close(ready[1]);
  close(done[0]);
  char taken = 0;
  ASSERT_EQ(1, read(ready[0], &taken, 1));
  ASSERT_EQ('y', taken);
  EXPECT_EQ(manager_->LockFile(), 0);
  EXPECT_EQ(manager_->LockFile(), 0);
  close(done[1]);
  int status = -1;
  ASSERT_EQ(other, waitpid(other, &status, 0));
  EXPECT_EQ(0, status);
  EXPECT_EQ(manager_->LockFile(), 1);
  EXPECT_EQ(manager_->LockFile(), 1);
  close(ready[0]);
}

// The shell's signature commands reach the SDK's signature handler: a folder
// without a roots file adds nothing, and the check of the bases folder
// answers what the handler answers (these bases carry no revocation data, so
// it refuses to check them).
TEST_F(SdkManagerTest, SignatureChecksGoToTheSdkSignatureHandler) {
  Start();  // not provisioned: the SDK does not start
  // Without the SDK's handler: an error code, not an exception.
  EXPECT_EQ(manager_->VerifyFileSignature(scanRoot_), oxa::kErrNotInitialized);
  std::string none;
  EXPECT_EQ(manager_->GetVerificationResult(1, none), oxa::kErrNotInitialized);
  manager_.reset();
  Provision(true, true);
  StartReady();
  zemsdk_helpers::RegisterQsvServices(manager_->GetServiceLocator(), dir_ / "unpack");
  EXPECT_EQ(manager_->VerifyFileSignature(scanRoot_), 0);
  std::string report = "kept\n";
  const int32_t code = manager_->GetVerificationResult(1, report);
  std::string expected = "kept\n";
  zemsdk::QsvHandlerImpl direct(manager_->GetServiceLocator());
  EXPECT_EQ(code, direct.CheckSignatures(true, expected));
  EXPECT_EQ(report, expected);
  EXPECT_NE(code, oxa::kErrNotInitialized);  // the handler was reached
}

// At shutdown the shell facade may hold the last share of the manager, and
// lose it on a thread of the SDK's own pool (a shell command still running):
// the manager, its SDK and that pool then go from there, whole.
TEST_F(SdkManagerTest, ShellFacadeWithTheLastShareEndsTheManagerOnAPoolThread) {
  Provision(true, true);
  StartReady();
  std::shared_ptr<SdkManagerImpl> shared(manager_.release());
  std::shared_ptr<VorkelnSdkManager> facade = VorkelnSdkManager::Create(shared);
  oxa::IServiceLocator* locator = shared->GetServiceLocator();
  shared.reset();
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  zemsdk::oxa_utils::RunInThreadPool(locator, [&, last = std::move(facade)]() mutable {
    last.reset();
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    changed.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex);
  EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return done; }));
}

TEST_F(SdkManagerTest, UnopenableLockFileThrowsTheSystemReason) {
  environment_.dataFolder = dir_ / "missing";
  Start();
  try {
    static_cast<void>(manager_->LockFile());
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to create/open lock file: No such file or directory[2]");
  }
}

}  // namespace
}  // namespace sdk_manager_impl_test
}  // namespace service
