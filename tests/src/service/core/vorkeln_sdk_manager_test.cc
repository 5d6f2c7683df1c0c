// The shell facade over a recording SDK manager: it becomes ready only on a
// successful start-up, waits give up with an error, the custom source is
// stored before the update starts, raw events reach the shell observer and
// then the manager's handlers, and files are created only inside the data
// folder.
#include "service/core/vorkeln_sdk_manager.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "service/core/settings.h"
#include "shell_test_support.h"

namespace {

using namespace service;
using namespace shell_testing;

// A shell observer that records the relayed events.
class ShellRecorder : public IVorkelnStatusObserver {
 public:
  // Holds one line per relayed call; Take hands back the lines gathered since the previous Take,
  // so each check below sees only what the calls just before it produced.
  Lines lines;
  void OnInitResult(const ISdkManager::InitResult*) override { lines.Add("init"); }
  void OnScanStarted(AppTaskInfo::EventInitiator) override {}
  void OnScanProgress(unsigned int) override {}
  void OnScanFinished(const ISdkManager::ScanReport&) override { lines.Add("scan finished"); }
  void OnThreatProcessed(const ISdkManager::ThreatInfo&) override {}
  void OnThreatDetected(const ISdkManager::ThreatInfo&) override {}
  void OnUpdateStarted(AppTaskInfo::EventInitiator, int32_t, const std::string&) override {}
  void OnUpdateFinished(const ISdkManager::UpdateReport&) override {}
  void OnUpdateProgress(int32_t) override {}
  void OnTaskDelayed(const std::string&, int32_t, int32_t) override {}
  void OnStayOfflineReminder() override {}
  // Records the size as the shell receives it; the relay test expects 0 here even when the raw
  // event carried 68, while the manager's handlers see 68.
  void OnShellScanEvent(const scanner::ScanEvent& e) override {
    lines.Add("scan " + e.objectName + " size=" + std::to_string(e.size) + " " +
              e.detect.virusName);
  }
  void OnShellUpdateFinished(int32_t o) override { lines.Add("finished " + std::to_string(o)); }
  void OnShellUpdateProgress(const zemsdk::UpdateProgress& p) override {
    // Only value2 is recorded, so the progress check depends on that field alone.
    lines.Add("progress " + std::to_string(p.value2));
  }
  void OnShellSourceSelected(const std::string& s, bool f) override {
    lines.Add("source " + s + " " + std::to_string(f));
  }
  void OnShellFileEvent(int32_t k, const std::string& f) override {
    lines.Add("file " + std::to_string(k) + " " + f);
  }
  void OnShellJournalEvent(int32_t c, const std::string& t, const std::string& t2) override {
    lines.Add("journal " + std::to_string(c) + " " + t + " " + t2);
  }
  void OnShellTaskResult(int32_t c) override { lines.Add("task " + std::to_string(c)); }
};

using VorkelnSdkManagerTest = ShellFixture;

TEST_F(VorkelnSdkManagerTest, WaitsGiveUpWithAnErrorUnlessStartUpSucceeded) {
  // The 50 ms limit bounds how long calls that need the SDK wait before giving up, so this facade,
  // made before any start-up, throws quickly.
  auto facade = MakeFacade(std::chrono::milliseconds(50));
  // The facade registers itself as a status observer on the manager to learn the start-up result;
  // the count drops to 0 once a result arrives.
  EXPECT_EQ(1u, manager_->StatusObserverCount());  // waiting for the start-up result
  EXPECT_THROW(facade->GetProductVersion(), SdkNotReadyError);
  EXPECT_THROW(facade->StartScan(AppTaskInfo::User, {"/x"}), SdkNotReadyError);
  // Calls that need no SDK answer at once.
  facade->StopScan();
  // Architecture and language answer without waiting, so they succeed even though the SDK is not
  // ready.
  EXPECT_EQ("arm", facade->GetArchitecture());
  EXPECT_EQ("ru-ru", facade->GetLanguage());

  // A failed start-up fails the waits at once, even with a long limit.
  auto patient = MakeFacade(std::chrono::hours(1));
  // A nonzero code reports a failed start-up; with an hour-long limit, the verification below
  // would hang if the failure did not end the wait.
  StartUp(5);
  EXPECT_THROW(patient->VerifyFileSignature("/f"), SdkNotReadyError);
  EXPECT_EQ(0u, manager_->StatusObserverCount());
  // rfind with position 0 tests for a prefix, so this fails on any recorded call whose name begins
  // with Verify: the verification from the failed facade never reaches the manager.
  for (const auto& call : manager_->Calls()) EXPECT_NE(call.rfind("Verify", 0), 0u) << call;
}

TEST_F(VorkelnSdkManagerTest, ReadyAfterStartUpWithTheProjectConfiguration) {
  auto facade = MakeFacade();
  // StartUp with no argument reports success, the only case shown that makes the facades ready.
  StartUp();
  EXPECT_EQ(0u, manager_->StatusObserverCount());  // it needs no further notification
  EXPECT_EQ("1.3.0.33", facade->GetProductVersion());
  EXPECT_EQ("VYLAUR", facade->GetApplicationId());
  EXPECT_EQ("Vovuru", facade->GetOsName());
  EXPECT_EQ("7", facade->GetTarget());
  EXPECT_EQ((std::vector<std::string>{"WUBAUR", "QSVCRL", "Updater"}), facade->GetComponentIds());
  EXPECT_NE(nullptr, facade->GetProjectConfig());

  // A facade made after start-up is ready at once.
  auto later = MakeFacade(std::chrono::milliseconds(1));
  EXPECT_EQ("7", later->GetTarget());

  // Canned answers of the fake manager, which the facade must return unchanged.
  manager_->verifyResult = -7;
  manager_->verificationCode = 3;
  manager_->verificationText = "checked";
  EXPECT_EQ(-7, facade->VerifyFileSignature("/data/f"));
  std::string text;
  // The fake logs the bool argument as 1, and the text comes back through the reference parameter.
  EXPECT_EQ(3, facade->GetVerificationResult(true, text));
  EXPECT_EQ("checked", text);
  facade->StartScan(AppTaskInfo::User, {"/a", "/b"});
  const auto calls = manager_->Calls();
  // The call log shows User as 1 and the paths in brackets; the trailing word observer shows the
  // facade hands the manager an observer along with the scan.
  for (const char* expected :
       {"VerifyFileSignature /data/f", "GetVerificationResult 1", "StartScan 1 [/a /b] observer"})
    EXPECT_NE(std::find(calls.begin(), calls.end(), expected), calls.end()) << expected;
}

TEST_F(VorkelnSdkManagerTest, CustomSourceIsStoredBeforeTheUpdateStarts) {
  auto facade = MakeFacade();
  StartUp();
  auto store = OpenSettingsStore();
  // One call writes all four settings and starts an update, so the store already holds the new
  // source when it is read below.
  facade->SetCustomUpdateSource("http://127.0.0.1:8080/upd");
  EXPECT_TRUE(settings::GetBool(*store, settings::kUpdateVorkelnCustomSource, false));
  EXPECT_EQ(1, settings::GetInt(*store, settings::kUpdateSource, -1));
  // The custom source and its raw copy both hold the text exactly as passed.
  EXPECT_EQ("http://127.0.0.1:8080/upd", settings::GetString(*store, settings::kUpdateCustomSource, ""));
  EXPECT_EQ("http://127.0.0.1:8080/upd",
            settings::GetString(*store, settings::kUpdateCustomSourceRaw, ""));
  // An empty source switches kUpdateSource back to 0 but leaves the custom-source flag set.
  facade->SetCustomUpdateSource("");
  EXPECT_TRUE(settings::GetBool(*store, settings::kUpdateVorkelnCustomSource, false));
  EXPECT_EQ(0, settings::GetInt(*store, settings::kUpdateSource, -1));
  const auto calls = manager_->Calls();
  // Each SetCustomUpdateSource call, the empty one included, starts one update with the listener,
  // hence exactly two.
  EXPECT_EQ(2, std::count(calls.begin(), calls.end(), "StartUpdate 1 listener"));
}

TEST_F(VorkelnSdkManagerTest, RawEventsReachTheShellObserverThenTheManager) {
  auto facade = MakeFacade();
  StartUp();
  ShellRecorder shell;
  // Registering adds the facade's relay to the manager and, because start-up already succeeded,
  // sends the stored init result to the new observer at once.
  facade->SetStatusObserver(&shell);
  EXPECT_EQ(1u, manager_->StatusObserverCount());
  EXPECT_EQ(std::vector<std::string>{"init"}, shell.lines.Take());  // registered after start-up

  scanner::ScanEvent event;
  event.objectName = "eicar.com";
  event.size = 68;
  event.detect.virusName = "EICAR-Test-File";
  facade->OnScanEvent(event);
  facade->OnScanCompleted();
  // The progress value is set here but relayed only at OnProgress below, so its line lands after
  // the source line.
  zemsdk::UpdateProgress progress;
  progress.value2 = 40;
  facade->OnUpdateFinished(1);
  facade->OnSourceSelected("src", true);
  // Network, file-system and component errors, scan completion and component application reach
  // only the manager's handlers, which is why the shell gets seven lines against the handlers'
  // twelve.
  facade->OnNetworkError("down", 7);
  facade->OnFileSystemError("full");
  facade->OnComponentError("bad");
  facade->OnProgress(progress);
  facade->OnFileEvent(2, "f.bin");
  facade->OnComponentApplied("AV", 0);
  facade->OnJournalEvent(9, "a", "b");
  // The shell receives only the task code; the text "done" reaches the handlers alone.
  facade->OnTaskResult(4, "done");
  EXPECT_EQ((std::vector<std::string>{"scan eicar.com size=0 EICAR-Test-File", "finished 1",
                                      "source src 1", "progress 40", "file 2 f.bin",
                                      "journal 9 a b", "task 4"}),
            shell.lines.Take());
  EXPECT_EQ((std::vector<std::string>{"scan eicar.com size=68", "completed", "finished 1",
                                      "source src 1", "network down 7", "fs full", "component bad",
                                      "progress 40", "file 2 f.bin", "applied AV 0",
                                      "journal 9 a b", "task 4 done"}),
            handlers_.lines.Take());

  // The manager's notifications reach the shell observer directly.
  manager_->Notify([](ISdkManager::IStatusObserver* o) { o->OnScanFinished({}); });
  // Notify calls the manager's registered observers, so this line shows the shell observer itself
  // is among them, not only the facade's relay.
  EXPECT_EQ(std::vector<std::string>{"scan finished"}, shell.lines.Take());

  // A replaced observer leaves the manager's observers; none: nothing relayed.
  ShellRecorder other;
  // Replacing keeps one registration rather than adding a second, and the new observer is sent the
  // init result just as the first was.
  facade->SetStatusObserver(&other);
  EXPECT_EQ(1u, manager_->StatusObserverCount());
  facade->SetStatusObserver(nullptr);
  EXPECT_EQ(0u, manager_->StatusObserverCount());
  // With no observer set, the event still reaches the handlers but neither recorder.
  facade->OnUpdateFinished(0);
  EXPECT_TRUE(shell.lines.Take().empty());
  EXPECT_EQ(std::vector<std::string>{"init"}, other.lines.Take());
  EXPECT_EQ(std::vector<std::string>{"finished 0"}, handlers_.lines.Take());
}

TEST_F(VorkelnSdkManagerTest, FilesAreCreatedOnlyInsideTheDataFolder) {
  auto facade = MakeFacade();
  // dir_ is the fixture's data folder, the only place CreateEmptyFile may write.
  const std::string data = dir_.path();
  ASSERT_EQ(0, ::mkdir((data + "/sub").c_str(), 0755));
  fakes::TempDir outside;
  // A symlink inside the data folder pointing outside it; a path through it must be refused even
  // though the target exists.
  ASSERT_EQ(0, ::symlink(outside.path().c_str(), (data + "/link").c_str()));
  { std::ofstream(data + "/kept") << "content"; }
  // A path longer than PATH_MAX inside the data folder, made step by step.
  const std::string folder(200, 'd');
  // 22 levels of 200-character names and their slashes add 4422 characters, more than the 4095
  // checked below on their own.
  std::string deep = data;
  {
    // mkdir and open take the whole path, which fails once it passes PATH_MAX, so each level is
    // created and opened relative to the descriptor of the one above.
    int fd = ::open(data.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < 22; ++i) {
      ASSERT_EQ(0, ::mkdirat(fd, folder.c_str(), 0755));
      const int next = ::openat(fd, folder.c_str(), O_RDONLY | O_DIRECTORY);
      ::close(fd);
      // The parent is closed only after the child is opened, so at most two descriptors are held
      // at once.
      fd = next;
      ASSERT_GE(fd, 0);
      deep += "/" + folder;
    }
    ::close(fd);
  }
  ASSERT_GT(deep.size(), 4095u);
  struct Case {
    std::string path;
    bool accepted;
    std::string created;  // checked to exist afterwards ("" none)
  };
  // "./" is accepted and lands in sub, "kept" already exists and is accepted without being
  // rewritten, while ".." steps out of the folder, the symlink, a missing parent, the folder
  // itself and a relative path are all refused.
  const std::vector<Case> cases = {
      {data + "/new", true, data + "/new"},
      {data + "/sub/./new2", true, data + "/sub/new2"},
      {data + "/kept", true, ""},
      {deep + "/long", true, ""},
      {outside.path() + "/x", false, ""},
      {data + "/../escape", false, ""},
      {data + "/sub/../../escape", false, ""},
      {data + "/link/x", false, ""},
      {data + "/missing/x", false, ""},
      {data, false, ""},
      {"relative", false, ""},
  };
  for (const Case& c : cases) {
    // The returned bool must match the expected acceptance; cases with an empty created field are
    // not checked for existence here.
    EXPECT_EQ(c.accepted, facade->CreateEmptyFile(c.path)) << c.path;
    if (!c.created.empty()) {
      EXPECT_EQ(0, ::access(c.created.c_str(), F_OK)) << c.path;
    }
  }
  std::ifstream kept(data + "/kept");
  // Accepting an existing file leaves its content untouched, so creation does not truncate.
  EXPECT_EQ("content", std::string(std::istreambuf_iterator<char>(kept), {}));
  // No file appears under the outside folder from the refused cases.
  EXPECT_NE(0, ::access((outside.path() + "/x").c_str(), F_OK));
  EXPECT_NE(0, ::access((outside.path() + "/escape").c_str(), F_OK));
  // The long path was walked to its end.
  int fd = ::open(data.c_str(), O_RDONLY | O_DIRECTORY);
  // The deep directories are reopened the same relative way, since the full path is too long for a
  // single open.
  for (int i = 0; i < 22; ++i) {
    int next = ::openat(fd, folder.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
    ASSERT_GE(fd, 0);
  }
  // faccessat looks up "long" relative to the deepest descriptor, showing the accepted deep path
  // was really created.
  EXPECT_EQ(0, ::faccessat(fd, "long", F_OK, 0));
  ::close(fd);
}

// Relays run on scanner and updater threads while the shell replaces its
// observer; once replaced, an observer may be destroyed at once.
TEST_F(VorkelnSdkManagerTest, AReplacedObserverIsNeverCalledAgain) {
  auto facade = MakeFacade();
  StartUp();
  std::atomic<bool> stop{false};
  // Four threads relay update-finished events without pause, so relays are in flight while the
  // observer changes.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      while (!stop.load()) facade->OnUpdateFinished(0);
    });
  auto current = std::make_unique<ShellRecorder>();
  facade->SetStatusObserver(current.get());
  // Each of the 200 replacements destroys the previous recorder at once; a relay that still
  // reached it would touch freed memory, and the test has no other check than that this never
  // happens.
  for (int i = 0; i < 200; ++i) {
    auto next = std::make_unique<ShellRecorder>();
    facade->SetStatusObserver(next.get());
    current = std::move(next);  // the replaced one is destroyed here
  }
  // The observer is cleared before the last recorder is destroyed, and only then are the threads
  // stopped.
  facade->SetStatusObserver(nullptr);
  current.reset();
  stop = true;
  for (auto& thread : threads) thread.join();
  // The handlers received every relayed event; their lines are drained and not checked.
  static_cast<void>(handlers_.lines.Take());
}

}  // namespace
