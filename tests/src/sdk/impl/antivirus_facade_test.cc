// The anti-virus facade over our test engine's bases: loading on the pool,
// its one report, and the scanners it hands out.
#include "zemsdk/antivirus_facade.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "bases_storage/bases_facade.h"
#include "fakes/sdk_locator.h"
#include "fakes/temp_dir.h"
#include "fixtures/sdk/engine/host/bases_folder.h"
#include "oxa/intrusive_ptr.h"
#include "sdk_test_support.h"
#include "zemsdk/bases_archive/bases_archive.h"
#include "zemsdk/crash_protection/crash_protection.h"
#include "zemsdk/locator/locator_factory.h"
#include "zemsdk/locator/service_locator.h"

namespace {

// A bases facade that records its arguments and then does what it is told.
class ScriptedBasesFacade : public IBasesFacade {
 public:
  // kAnswer makes LoadBases return the given answer; kThrowStd throws a std::runtime_error, whose
  // text the anti-virus facade can pass on; kThrowOther throws a plain int, which is no
  // std::exception at all.
  enum Behaviour { kAnswer, kThrowStd, kThrowOther };
  explicit ScriptedBasesFacade(Behaviour behaviour, int32_t answer = 0)
      : behaviour_(behaviour), answer_(answer) {}
  int32_t LoadBases(const std::string& basesFolder, const std::string& dbFileName,
                    const std::string& tempRoot) override {
    // All three arguments are stored before the behaviour is applied, so a test can check what the
    // anti-virus facade passed even when the load throws.
    folder_ = basesFolder;
    db_ = dbFileName;
    temp_ = tempRoot;
    if (behaviour_ == kThrowStd) throw std::runtime_error("engine refused");
    if (behaviour_ == kThrowOther) throw 7;
    return answer_;
  }
  // Only LoadBases is scripted; the other overrides return fixed values, and GetBasesFolder
  // returns the folder stored by the last LoadBases.
  int32_t ReloadBases(const std::string&) override { return -55; }
  const std::string& GetBasesFolder() override { return folder_; }
  bases_storage::IBasesReader* GetBasesReader() override { return nullptr; }
  void SetUseCache(bool) override {}
  std::string folder_, db_, temp_;

 private:
  Behaviour behaviour_;
  int32_t answer_;
};

// Each test gets a temporary folder, an SDK service locator, crash protection, a real bases facade
// and a scanner factory. Member order matters: bases_ and protection_ are built before scanners_,
// whose construction takes them, and scanners_ is destroyed first.
class AntivirusFacadeTest : public ::testing::Test {
 protected:
  // Shutting the locator down lets the pool finish its queued tasks (a later test relies on this),
  // before members such as dir_ and the bases facade are destroyed; the returned status is
  // discarded.
  void TearDown() override { static_cast<void>(zemsdk_helpers::ShutdownLocator(locator_.get())); }
  std::unique_ptr<zemsdk::IAntivirusFacade> Make(IBasesFacade* facade,
                                                 const std::string& component) {
    // The fixture folder is passed as the temp root and the bases facade may be null; the scanner
    // factory and locator are the fixture's own, shared by every facade a test makes.
    return zemsdk::MakeAntivirusFacade(component, dir_.path(), facade, scanners_.get(),
                                       locator_.get());
  }

  fakes::TempDir dir_;
  oxa::intrusive_ptr<oxa::IServiceLocator> locator_ = fakes::MakeSdkLocator();
  zemsdk::crash_protection::CrashProtection protection_{false};
  std::unique_ptr<IBasesFacade> bases_ = bases_storage::CreateBasesFacade();
  std::unique_ptr<scanner::IFactory> scanners_ =
      scanner::CreateFactory([this] { return bases_->GetBasesReader(); }, &protection_);
};

TEST_F(AntivirusFacadeTest, LoadsTheTestEngineOnceAndItsScannersDeleteTheMarker) {
  // MakeScanBases builds test bases below dir_/b and returns the component folder that the facade
  // is then asked to load.
  const std::string component = scantest::MakeScanBases(dir_ / "b");
  const std::string marker = dir_ / "scan/eicar.com";
  const std::string clean = dir_ / "scan/clean.txt";
  std::filesystem::create_directories(dir_ / "scan");
  fixtures::WriteFile(marker, fixtures::EicarTestString(), 0600);
  fixtures::WriteFile(clean, "nothing here", 0600);

  auto facade = Make(bases_.get(), component);
  sdktest::AvObserver observer;
  facade->InitAsync(&observer);
  ASSERT_TRUE(observer.Wait());
  EXPECT_EQ(observer.status(), 0);
  EXPECT_EQ(observer.message(), "");
  // The real bases facade records the folder it loaded, which must be the component handed to
  // Make.
  EXPECT_EQ(bases_->GetBasesFolder(), component);

  auto counter = facade->CreateFilesCounter();
  ASSERT_NE(counter, nullptr);
  auto scan = facade->CreateScanner(2);
  scan->GetSettings()->AddPath(dir_ / "scan");
  // The mutex guards both fields against OnScanEvent calls that may come from the scanner's
  // threads.
  struct Seen : scanner::IScannerObserver {
    void OnScanCompleted() override {}
    void OnScanEvent(const scanner::ScanEvent& e) override {
      std::lock_guard<std::mutex> hold(mutex);
      if (e.kind == scanner::Detected) detected.push_back(e.filePath + " " + e.detect.virusName);
      // Only successful deletions count; a failed delete event leaves the count at zero and fails
      // the test.
      if (e.kind == scanner::ObjectDeleted && e.result == scanner::kDeleteSucceeded) ++deleted;
    }
    std::mutex mutex;
    std::vector<std::string> detected;
    int deleted = 0;
  } seen;
  scan->StartAndWait(scanner::kScanEveryFile, &seen);
  // Exactly one detection, the marker under the engine's test-threat name; the clean file raises
  // none and is left in place.
  EXPECT_EQ(seen.detected, std::vector<std::string>{marker + " " + scantest::kEicarThreat});
  EXPECT_EQ(seen.deleted, 1);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(std::filesystem::exists(clean));

  // A second load of the same facade is the bases facade's no-op.
  sdktest::AvObserver again;
  // The second load reports through its own observer; the first observer's count staying at one
  // shows the earlier report is not repeated.
  facade->InitAsync(&again);
  ASSERT_TRUE(again.Wait());
  EXPECT_EQ(again.status(), 0);
  EXPECT_EQ(observer.calls(), 1);
  EXPECT_EQ(again.calls(), 1);
}

// Bases that no update has dated yet take the date the engine reports for
// them (the test bases: 2020-01-01 00:00:00 UTC); a date an update recorded
// stays.
TEST_F(AntivirusFacadeTest, TheLoadedBasesDateIsNotedWhenNoUpdateRecordedOne) {
  // The Unix seconds are scaled by 10000000 into tenth-microsecond ticks and shifted by a fixed
  // offset, the form in which the archive stores dates.
  constexpr int64_t kEngineDate = 116444736000000000 + 1577836800LL * 10000000;
  // Thirty days later in the same ticks: 86400 seconds a day times 10000000 ticks a second times
  // 30.
  constexpr int64_t kUpdateDate = kEngineDate + 86400LL * 10000000 * 30;
  const std::string component = scantest::MakeScanBases(dir_ / "b");
  const struct {
    int64_t before;
    int64_t after;
  } cases[] = {{0, kEngineDate}, {kUpdateDate, kUpdateDate}};
  for (const auto& c : cases) {
    // The date is read and written through fresh CreateBasesArchive() objects, so it outlives any
    // one of them; it is reset to 0 after the loop so later tests start undated.
    zemsdk::CreateBasesArchive()->SetPrimaryIndexDate(c.before);
    // A fresh bases facade per case makes each case really load; reusing bases_ would make the
    // second load the no-op seen in the first test.
    std::unique_ptr<IBasesFacade> bases = bases_storage::CreateBasesFacade();
    auto facade = Make(bases.get(), component);
    sdktest::AvObserver observer;
    facade->InitAsync(&observer);
    ASSERT_TRUE(observer.Wait());
    EXPECT_EQ(observer.status(), 0);
    EXPECT_EQ(zemsdk::CreateBasesArchive()->GetPrimaryIndexDate(), c.after) << c.before;
  }
  zemsdk::CreateBasesArchive()->SetPrimaryIndexDate(0);
}

// The service drops its counter on shutdown with a count still running: the
// counter's end waits for the count, whose observer has been told by then.
TEST_F(AntivirusFacadeTest, ADestroyedCounterHasReportedItsCount) {
  // 40 folders of 25 files, 1000 in all, so the count is still likely to be running when the
  // counter is destroyed.
  for (int d = 0; d < 40; ++d) {
    const std::string folder = dir_ / ("tree/d" + std::to_string(d));
    std::filesystem::create_directories(folder);
    for (int f = 0; f < 25; ++f) fixtures::WriteFile(folder + "/f" + std::to_string(f), "x", 0600);
  }
  auto facade = Make(bases_.get(), dir_ / "component");
  struct Counted : scanner::IFilesCounterObserver, sdktest::Completion {
    void OnFilesCounted(int32_t files, int32_t) override { Record(files, ""); }
  } counted;
  auto counter = facade->CreateFilesCounter();
  counter->GetSettings()->AddPath(dir_ / "tree");
  counter->Start(&counted);
  // Destroying the counter right after Start must wait for the count and its report, so calls() is
  // already 1 on the next line.
  counter.reset();
  EXPECT_EQ(counted.calls(), 1);
}

// A count that cannot make its thread fails to start; the counter then goes
// at once instead of waiting for a run that never began. Run in a child
// limited to one process of an unprivileged user, so no thread can be made.
TEST_F(AntivirusFacadeTest, ACounterWhoseStartFailedGoesAtOnce) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer makes no thread in a child of a threaded process";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "ThreadSanitizer makes no thread in a child of a threaded process";
#endif
#endif
  auto facade = Make(bases_.get(), dir_ / "component");
  // The child inherits the facade; the parent only reads its exit status.
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    alarm(20);  // a destructor waiting for ever dies here
    // RLIMIT_NPROC counts the user's processes and threads, and the child already takes the one
    // allowed, so no thread can be made.
    const rlimit one{1, 1};
    if (setrlimit(RLIMIT_NPROC, &one) != 0) _exit(3);
    // Root ignores RLIMIT_NPROC, so a root child becomes uid and gid 65534; the group goes first,
    // as after setuid it could not be changed.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    struct Counted : scanner::IFilesCounterObserver {
      // Any report of a count that never began ends the child with 5.
      void OnFilesCounted(int32_t, int32_t) override { _exit(5); }
    } counted;
    auto counter = facade->CreateFilesCounter();
    counter->GetSettings()->AddPath(dir_.path());
    bool refused = false;
    // Any exception from Start counts as the refusal expected.
    try {
      counter->Start(&counted);
    } catch (...) {
      refused = true;
    }
    // Destroying the counter must return at once; if it waited for the run that never began, the
    // alarm would kill the child and the parent would see a signal.
    counter.reset();
    // _exit leaves the child without running atexit handlers or flushing stdio, so the copied
    // fixture is not torn down twice.
    _exit(refused ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A signal, such as the alarm's SIGALRM, fails here with its number instead of an exit code.
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no limit, 4: the count started, 5: it was reported";
}

TEST_F(AntivirusFacadeTest, EachOutcomeReachesTheObserverOnce) {
  const struct {
    const char* name;
    ScriptedBasesFacade::Behaviour behaviour;
    int32_t answer;
    bool noFacade;
    int status;
    std::string message;
  } cases[] = {
      {"answer passed on", ScriptedBasesFacade::kAnswer, 768, false, 768, ""},
      {"no bases facade", ScriptedBasesFacade::kAnswer, 0, true, -1, ""},
      {"std exception", ScriptedBasesFacade::kThrowStd, 0, false, -13, "engine refused"},
  };
  for (const auto& c : cases) {
    ScriptedBasesFacade scripted(c.behaviour, c.answer);
    auto facade = Make(c.noFacade ? nullptr : &scripted, dir_ / "component");
    sdktest::AvObserver observer;
    facade->InitAsync(&observer);
    ASSERT_TRUE(observer.Wait()) << c.name;
    EXPECT_EQ(observer.status(), c.status) << c.name;
    EXPECT_EQ(observer.message(), c.message) << c.name;
    EXPECT_EQ(observer.calls(), 1) << c.name;
    if (!c.noFacade) {
      // The facade passes the component as bases folder, a fixed database file name and the
      // fixture folder as temp root.
      EXPECT_EQ(scripted.folder_, dir_ / "component");
      EXPECT_EQ(scripted.db_, "zembase.mft");
      EXPECT_EQ(scripted.temp_, dir_.path());
    }
  }
}

// An exception that is no std::exception gives -2 with an empty message, and the report comes at
// least one second after InitAsync.
TEST_F(AntivirusFacadeTest, AFailureThatIsNoStdExceptionIsReportedAfterOneSecond) {
  ScriptedBasesFacade scripted(ScriptedBasesFacade::kThrowOther);
  auto facade = Make(&scripted, dir_ / "component");
  sdktest::AvObserver observer;
  const auto start = std::chrono::steady_clock::now();
  facade->InitAsync(&observer);
  ASSERT_TRUE(observer.Wait());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(observer.status(), -2);
  EXPECT_EQ(observer.message(), "");
}

TEST_F(AntivirusFacadeTest, AnObserverThatThrowsIsCalledOnlyOnce) {
  ScriptedBasesFacade scripted(ScriptedBasesFacade::kAnswer);
  // The observer records the report first, then throws, so Wait still returns.
  struct Throwing : sdktest::AvObserver {
    void OnInitCompleted(int status, std::string message) override {
      AvObserver::OnInitCompleted(status, std::move(message));
      throw std::runtime_error("observer broke");
    }
  } observer;
  auto facade = Make(&scripted, dir_ / "component");
  facade->InitAsync(&observer);
  ASSERT_TRUE(observer.Wait());
  // The pool has finished the task once the locator is shut down.
  static_cast<void>(zemsdk_helpers::ShutdownLocator(locator_.get()));
  // One call shows the exception thrown from the observer did not make the task report again.
  EXPECT_EQ(observer.calls(), 1);
  EXPECT_EQ(observer.status(), 0);
}

}  // namespace
