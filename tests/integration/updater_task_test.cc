// Update and recovery tasks (the whole callback chain over the updater core)
// in this process against nginx on loopback serving the generated signed
// tree: a fresh update and the repeat with nothing to do, rollback.dat, a
// tampered file, a stopped server, an unsupported signature type, a cancel
// during a throttled download, recovery with and without a record (also
// after a writer of the record was killed), rollback and the verification
// of what it restored, a sandbox update that first copies the installed set
// it enumerates, entries of another operating system that are never
// requested, and a source reached through the proxy the product names
// (squid).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/framework_services.h"
#include "fakes/servers_env.h"
#include "fakes/shell_command.h"
#include "fixtures/updater_run/leftover_files.h"
#include "fixtures/updater_run/task_settings.h"
#include "fixtures/updater_tasks/proxy_services.h"
#include "oxa/serialization/binary_serializer.h"
#include "oxa/serialization/module.h"
#include "test_paths.h"
#include "updater/tasks/component_checks.h"
#include "updater/tasks/observers.h"
#include "updater/tasks/record_descriptors.h"
#include "updater/tasks/result_code_map.h"
#include "updater/tasks/rollback_files.h"
#include "updater/tasks/task_callbacks.h"
#include "updater/tasks/update_tasks.h"

namespace {

namespace fs = std::filesystem;
using oxa::types::u16string_t;

struct Servers : fakes::ServerSet {
  int good = 0, slow = 0;
  std::string www, tree, accessLog;
};

void StartAll(Servers& s) {
  const std::string root = s.root();
  s.www = root + "/www";
  s.tree = root + "/tree";
  s.accessLog = root + "/access.log";
  fs::create_directories(s.www);
  (void)fakes::ShellOutput("python3 '" VYL_UPDATE_TREE_GENERATOR "' --e2e '" + s.tree + "'");
  s.good = fakes::FreePort();
  s.slow = fakes::FreePort();
  const auto listen = [](int port) { return "  listen 127.0.0.1:" + std::to_string(port) + ";\n"; };
  s.StartNginx({s.good, s.slow},
               " log_format files '$status $request_uri';\n"
               " server {\n" +
                   listen(s.good) + "  root " + s.www +
                   ";\n"
                   "  access_log " +
                   s.accessLog +
                   " files;\n }\n"
                   " server {\n" +
                   listen(s.slow) + "  root " + s.www + ";\n  limit_rate 2k;\n }\n");
  s.WaitUntilListening();
}

fakes::ServersEnvironment<Servers>* const g_environment =
    fakes::AddServersEnvironment<Servers>(StartAll);

Servers& TheServers() { return *g_environment->servers(); }

using fixtures::Wide;

// Cancels once asked to and a download has started.
class CancellingObserver
    : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
      public oxa::object::Ifaces<updater::IUpdateStateObserver, updater::ICancelObserver> {
 public:
  oxa::result_t OnSourceSelected(const updater::UpdaterSettings::Source&) noexcept override {
    return oxa::kOk;
  }
  oxa::result_t OnStateReserved() noexcept override { return oxa::kOk; }
  oxa::result_t OnDownloadStarted(const u16string_t&) noexcept override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      downloading = true;
    }
    started.notify_all();
    return oxa::kOk;
  }
  oxa::result_t OnFileDownloaded(const u16string_t&) noexcept override { return oxa::kOk; }
  oxa::result_t OnFileInstalled(const u16string_t&, bool) noexcept override { return oxa::kOk; }
  bool ShouldContinue() noexcept override { return !cancel.load(); }

  std::mutex mutex;
  std::condition_variable started;
  bool downloading = false;
  std::atomic<bool> cancel{false};
};

class UpdateTask : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = TheServers().root() + "/task_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    target_ = base_ + "/installed/";
    work_ = base_ + "/work/";
    fs::create_directories(target_);
    fs::create_directories(work_ + "recovery/");
    fs::create_directories(base_ + "/d");
    locator_ = std::make_unique<fakes::FrameworkLocator>(base_);
    ASSERT_EQ(locator_->locator()->RegisterModuleClass(oxa::serialization::kClsidBinarySerializer,
                                                       {oxa::IBinarySerializer::kIid}),
              oxa::kOk);
    ASSERT_EQ(updater::RegisterTaskRecordDescriptors(locator_->get()), oxa::kOk);
    settings_ = fixtures::LoopbackUpdateSettings(
        "http://127.0.0.1:" + std::to_string(TheServers().good) + "/", target_, work_);
  }

  void Serve(const std::string& version, const std::string& from = "") {
    (void)fakes::ShellOutput("rm -rf '" + TheServers().www + "/bases' && cp -r '" +
                             TheServers().tree + "/" + (from.empty() ? version : from) +
                             "/bases' '" + TheServers().www + "/'");
  }
  ::testing::AssertionResult SameAs(const std::string& version) {
    const auto diff =
        fakes::RunShell("diff -r -x rollback -x recovery -x indexdates.bak '" + target_ + "' '" +
                        TheServers().tree + "/expect_" + version + "'");
    if (diff.status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << diff.output;
  }
  // The framework code of one update run and the core's own code.
  enum Kind { kUpdate, kRecovery, kRollback };
  std::pair<oxa::result_t, int32_t> Run(oxa::IObject* observer = nullptr, Kind kind = kUpdate) {
    oxa::intrusive_ptr<updater::IUpdateTask> task;
    const oxa::result_t made =
        kind == kRecovery   ? updater::CreateRecoveryTask(locator_->get(), settings_,
                                                          updater::RecoverySettings(), task.Ref())
        : kind == kRollback ? updater::CreateRollbackTask(locator_->get(), settings_,
                                                          updater::RollbackSettings(), task.Ref())
                            : updater::CreateUpdateTask(locator_->get(), settings_, task_,
                                                        task.Ref());
    EXPECT_EQ(made, oxa::kOk);
    if (!task) return {made, -1};
    const oxa::result_t result = task->Update(observer);
    int32_t core = -1;
    auto provider = oxa::QueryInterfaceT<updater::ICoreResultCodeProvider>(task.get());
    if (oxa::Failed(provider->GetCoreResultCode(&core))) core = -1;
    return {result, core};
  }

  std::string base_, target_, work_;
  std::unique_ptr<fakes::FrameworkLocator> locator_;
  updater::UpdaterSettings settings_;
  updater::UpdateSettings task_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(UpdateTask, FreshUpdateWritesRollbackRecordThenHasNothingToDo) {
  Serve("v1");
  const auto first = Run();
  ASSERT_EQ(first.second, 0);
  EXPECT_EQ(first.first, oxa::kOk);
  EXPECT_TRUE(SameAs("v1")) << "installed files equal the served ones";
  struct stat st;
  EXPECT_EQ(stat((work_ + "rollback/rollback.dat").c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);

  std::ofstream(TheServers().accessLog, std::ios::trunc);
  const auto second = Run();
  EXPECT_EQ(second.second, 10);
  EXPECT_EQ(second.first, updater::MapCoreResult(10));
  EXPECT_TRUE(SameAs("v1"));
}

TEST_F(UpdateTask, TamperedFileLeavesTheTreeUnchanged) {
  Serve("v1");
  ASSERT_EQ(Run().second, 0);
  Serve("v2", "tampered");
  const auto r = Run();
  EXPECT_EQ(r.second, 17);
  EXPECT_EQ(r.first, updater::MapCoreResult(17));
  EXPECT_TRUE(SameAs("v1"));
}

TEST_F(UpdateTask, StoppedServerAndUnsupportedSignatureType) {
  Serve("v1");
  settings_.sources[0].url = Wide("http://127.0.0.1:" + std::to_string(fakes::FreePort()) + "/");
  const auto stopped = Run();
  EXPECT_EQ(stopped.second, 38);
  EXPECT_EQ(stopped.first, updater::MapCoreResult(38));

  settings_.signatureType = 3;
  oxa::intrusive_ptr<updater::IUpdateTask> task;
  ASSERT_EQ(
      updater::CreateUpdateTask(locator_->get(), settings_, updater::UpdateSettings(), task.Ref()),
      oxa::kOk);
  class Outcome : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                  public oxa::object::Ifaces<updater::IVorkelnResultObserver> {
   public:
    oxa::result_t OnResult(const int32_t* outcome) noexcept override {
      outcomes.push_back(*outcome);
      return oxa::kOk;
    }
    std::vector<int32_t> outcomes;
  };
  auto listener = oxa::MakeObject<Outcome>();
  EXPECT_EQ(task->Update(listener.get()), oxa::kErrNotSupported);
  EXPECT_EQ(listener->outcomes, std::vector<int32_t>{-3}) << "a run that cannot start still ends";
  int32_t core = 0;
  EXPECT_EQ(
      oxa::QueryInterfaceT<updater::ICoreResultCodeProvider>(task.get())->GetCoreResultCode(&core),
      oxa::kErrUnexpected)
      << "no run finished";
}

// Sources and the primary index path overlapped after creation are the ones
// the run uses.
TEST_F(UpdateTask, OverlappedSourcesAndIndexPathAreTheOnesUsed) {
  Serve("v1");
  const updater::UpdaterSettings good = settings_;
  settings_.sources[0].url = Wide("http://127.0.0.1:" + std::to_string(fakes::FreePort()) + "/");
  settings_.primaryIndexPath = u"index/missing.xml";
  oxa::intrusive_ptr<updater::IUpdateTask> task;
  ASSERT_EQ(updater::CreateUpdateTask(locator_->get(), settings_, task_, task.Ref()), oxa::kOk);
  auto overlapper = oxa::QueryInterfaceT<updater::ISettingsOverlapper2>(task.get());
  ASSERT_TRUE(overlapper);
  ASSERT_EQ(overlapper->OverlapField(good.sources), oxa::kOk);
  ASSERT_EQ(overlapper->OverlapField(good.primaryIndexPath), oxa::kOk);
  EXPECT_EQ(task->Update(nullptr), oxa::kOk);
  int32_t core = -1;
  EXPECT_EQ(
      oxa::QueryInterfaceT<updater::ICoreResultCodeProvider>(task.get())->GetCoreResultCode(&core),
      oxa::kOk);
  EXPECT_EQ(core, 0);
  EXPECT_TRUE(SameAs("v1"));
}

// squid on loopback for loopback clients; started once, by the first test
// that needs it.
int Squid() {
  static int port = 0;
  if (port != 0) return port;
  port = fakes::FreePort();
  TheServers().StartSquid(port,
                          "acl lo src 127.0.0.1/32\nhttp_access allow lo\nhttp_access deny all\n");
  TheServers().WaitUntilListening();
  return port;
}

// The source uses a proxy: the core resolves it for the source's URL
// through the product's proxy service, else through the legacy one (made
// from its class), and every file reaches the core through squid. An entry
// without a host names no proxy: the source is then asked directly.
TEST_F(UpdateTask, SourceThroughTheProxyTheProductResolvesForIt) {
  const int squid = Squid();
  const std::string squidLog = TheServers().root() + "/squid/access.log";
  const std::string source = "127.0.0.1:" + std::to_string(TheServers().good);
  Serve("v1");
  struct Case {
    const char* what;
    bool legacy;
    std::string proxyHost;
  };
  for (const Case& c :
       {Case{"proxy service", false, "127.0.0.1"}, Case{"legacy service", true, "127.0.0.1"},
        Case{"no proxy named", false, ""}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(target_);
    fs::create_directories(target_);
    std::ofstream(TheServers().accessLog, std::ios::trunc);
    std::ofstream(squidLog, std::ios::trunc);
    SetUp();                            // a fresh locator
    settings_.sources[0].flags = true;  // through a proxy
    auto services = oxa::MakeObject<fixtures::ProxyServices>();
    services->set({{c.proxyHost, static_cast<uint16_t>(squid), "", "", false, false}});
    auto factory = oxa::MakeObject<fixtures::LegacyProxyFactory>(services);
    if (c.legacy) {
      ASSERT_EQ(
          locator_->locator()->RegisterFactory(updater::ILegacyProxyService::kClsid, factory.get()),
          oxa::kOk);
    } else {
      ASSERT_EQ(
          locator_->locator()->RegisterService(locator_->locator()->NextServiceId(),
                                               static_cast<updater::IProxyService*>(services.get()),
                                               {updater::IProxyService::kIid}),
          oxa::kOk);
    }
    ASSERT_EQ(Run().second, 0);
    EXPECT_TRUE(SameAs("v1"));
    EXPECT_EQ(services->asked(), std::vector<std::string>{source});
    EXPECT_EQ(factory->made, c.legacy ? 1 : 0);
    // Every file nginx served was (or, without a proxy, was not) asked of squid.
    const std::string through = ReadAll(squidLog);
    std::ifstream served(TheServers().accessLog);
    int files = 0;
    for (std::string status, uri; served >> status >> uri; ++files) {
      EXPECT_EQ(through.find("http://" + source + uri) != std::string::npos, !c.proxyHost.empty())
          << uri;
    }
    EXPECT_GT(files, 0);
  }
}

TEST_F(UpdateTask, CancelDuringThrottledDownloadEndsWithinASecond) {
  Serve("v1");
  settings_.sources[0].url = Wide("http://127.0.0.1:" + std::to_string(TheServers().slow) + "/");
  auto observer = oxa::MakeObject<CancellingObserver>();
  std::chrono::steady_clock::time_point asked;
  std::thread canceller([&] {
    std::unique_lock<std::mutex> lock(observer->mutex);
    observer->started.wait_for(lock, std::chrono::seconds(60),
                               [&] { return observer->downloading; });
    asked = std::chrono::steady_clock::now();
    observer->cancel = true;
  });
  const auto r = Run(static_cast<updater::IUpdateStateObserver*>(observer.get()));
  const auto took = std::chrono::steady_clock::now() - asked;
  canceller.join();
  EXPECT_EQ(r.second, 19);
  EXPECT_EQ(r.first, updater::MapCoreResult(19));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
}

TEST_F(UpdateTask, RecoveryWithoutRecordRestoresNothing) {
  Serve("v1");
  ASSERT_EQ(Run().second, 0);
  const auto r = Run(nullptr, kRecovery);
  EXPECT_EQ(r.first, oxa::kOk);
  EXPECT_EQ(r.second, 0);
  EXPECT_TRUE(SameAs("v1"));
}

// The record and copies of an installation of v2 over v1 interrupted after
// replacing one file and adding another.
void HalfInstalled(const std::string& target, const std::string& copies,
                   oxa::IServiceLocator* locator) {
  fs::create_directories(copies + "bases");
  fs::copy_file(target + "change.dat", copies + "bases/change.dat");
  std::ofstream(target + "change.dat", std::ios::trunc) << "half written";
  std::ofstream(target + "extra.dat") << "new";
  VARNO::FileList files;
  for (auto [name, status] :
       {std::pair{"change.dat", VARNO::modified}, {"extra.dat", VARNO::added}}) {
    VARNO::FileInfo file(name, "bases/", VARNO::base, false);
    file.transaction.changeStatus = status;
    file.transaction.currentLocation = VARNO::NoCaseString(target.c_str());
    files.push_back(file);
  }
  const updater::RollbackInfo info =
      updater::MakeRollbackInfo(files, VARNO::NoCaseString(copies.c_str()), "", true);
  ASSERT_EQ(updater::WriteRecoveryFile(locator, Wide(copies), info), oxa::kOk);
}

TEST_F(UpdateTask, RecoveryRecordRestoresTheSavedCopies) {
  Serve("v1");
  ASSERT_EQ(Run().second, 0);
  const std::string copies = work_ + "recovery/";
  HalfInstalled(target_, copies, locator_->get());
  ASSERT_FALSE(SameAs("v1"));

  const auto r = Run(nullptr, kRecovery);
  EXPECT_EQ(r.second, 0);
  EXPECT_EQ(r.first, oxa::kOk);
  EXPECT_TRUE(SameAs("v1")) << "the copy is back and the added file gone";
  EXPECT_FALSE(fs::exists(copies + "recovery.dat")) << "a done recovery leaves no record";
}

// A kill inside a copy or inside a state file's replacement leaves its
// temporary file behind: the next run and a recovery remove those, and
// only regular files of the product's own temporary names.
TEST_F(UpdateTask, LeftoversOfInterruptedWritesGoWithTheNextRunAndARecovery) {
  Serve("v1");
  ASSERT_EQ(Run().second, 0);
  const std::string rollback = work_ + "rollback/";
  const fixtures::LeftoverFiles files(
      {target_ + "change.dat.tmp.AbC123", target_ + "uaspubkeys.dat.Q9w8E7",
       rollback + "rollback.dat.x1Y2z3", rollback + "bases/change.dat.tmp.q1w2e3",
       work_ + "recovery/recovery.dat.Zz0099"},
      base_ + "/outside.tmp.AbC123", rollback + "rollback.dat.LnK123", rollback + "dir.tmp.DiR123",
      {rollback + "rollback.dat.old", rollback + "change.dat.tmp.AbC12",
       rollback + "rollback.dat.x1Y2z3z"});

  files.Plant();
  ASSERT_EQ(Run().second, 10);
  files.ExpectOnlyLeftoversGone("an update");
  EXPECT_TRUE(SameAs("v1"));

  files.Plant();
  HalfInstalled(target_, work_ + "recovery/", locator_->get());
  const auto r = Run(nullptr, kRecovery);
  EXPECT_EQ(r.second, 0);
  files.ExpectOnlyLeftoversGone("a recovery");
  EXPECT_TRUE(SameAs("v1"));
}

TEST_F(UpdateTask, EntriesOfAnotherSystemAreNeverRequested) {
  Serve("device");
  task_.productSet = u"OS=Vovuru";
  std::ofstream(TheServers().accessLog, std::ios::trunc);
  const auto r = Run();
  ASSERT_EQ(r.second, 0);
  EXPECT_EQ(r.first, oxa::kOk);
  EXPECT_TRUE(SameAs("device")) << "the entry for this system is installed, the other not";
  const std::string log = ReadAll(TheServers().accessLog);
  EXPECT_NE(log.find("200 /bases/vovuru.dat"), std::string::npos) << log;
  EXPECT_EQ(log.find("winonly.dat"), std::string::npos) << log;
}

// A writer of recovery.dat killed at any point leaves either the previous
// record or the new one, and the next start restores from it.
TEST_F(UpdateTask, KilledRecordWriterNeverBreaksTheNextRecovery) {
  Serve("v1");
  ASSERT_EQ(Run().second, 0);
  const std::string copies = work_ + "recovery/";
  VARNO::FileInfo file("change.dat", "bases/", VARNO::base, false);
  file.transaction.changeStatus = VARNO::modified;
  file.transaction.currentLocation = VARNO::NoCaseString(target_.c_str());
  fs::create_directories(copies + "bases");
  fs::copy_file(target_ + "change.dat", copies + "bases/change.dat");
  const updater::RollbackInfo info =
      updater::MakeRollbackInfo({file}, VARNO::NoCaseString(copies.c_str()), "", true);

  for (int writes = 1; writes <= 4; ++writes) {
    // A done recovery takes its folder away: the copy as the next
    // installation would leave it.
    fs::create_directories(copies + "bases");
    fs::copy_file(target_ + "change.dat", copies + "bases/change.dat",
                  fs::copy_options::overwrite_existing);
    ASSERT_EQ(updater::WriteRecoveryFile(locator_->get(), Wide(copies), info), oxa::kOk);
    std::ofstream(target_ + "change.dat", std::ios::trunc) << "half written";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      for (;;) {
        if (oxa::Failed(updater::WriteRecoveryFile(locator_->get(), Wide(copies), info))) _exit(3);
        const char one = 1;
        if (write(ready[1], &one, 1) != 1) _exit(4);
      }
    }
    close(ready[1]);
    char got = 0;
    for (int i = 0; i < writes; ++i) ASSERT_EQ(read(ready[0], &got, 1), 1);
    kill(child, SIGKILL);  // most likely in the middle of the next write
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(ready[0]);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the writer never failed";

    updater::RollbackInfo left;
    ASSERT_EQ(updater::ReadRollbackInfoFile(locator_->get(), Wide(copies + "recovery.dat"), left),
              oxa::kOk)
        << "after " << writes << " writes";
    const auto r = Run(nullptr, kRecovery);
    EXPECT_EQ(r.second, 0);
    EXPECT_EQ(r.first, oxa::kOk);
    EXPECT_TRUE(SameAs("v1")) << "after " << writes << " writes";
  }
}

// Without enumerate variables a sandbox update is the update pass alone,
// into the folders its own variables name.
TEST_F(UpdateTask, SandboxWithoutItsVariablesRunsOnlyTheUpdatePass) {
  Serve("v1");
  updater::SandboxSettings sandbox;
  sandbox.updateSettings.environmentVars = {{u"BaseFolder", Wide(target_)},
                                            {u"DataFolder", Wide(target_)}};
  oxa::intrusive_ptr<updater::IUpdateTask> task;
  ASSERT_EQ(updater::CreateSandboxUpdateTask(locator_->get(), settings_, sandbox, task.Ref()),
            oxa::kOk);
  EXPECT_EQ(task->Update(nullptr), oxa::kOk);
  EXPECT_TRUE(SameAs("v1"));
  int32_t core = -1;
  ASSERT_EQ(
      oxa::QueryInterfaceT<updater::ICoreResultCodeProvider>(task.get())->GetCoreResultCode(&core),
      oxa::kOk);
  EXPECT_EQ(core, 0);
}

// With enumerate variables the installed set (indexes where the sandbox's
// index lies, files where the enumerate variables say) is enumerated and
// copied to the sandbox's own folder first: the update then fetches only
// what changed, and the sandbox ends equal to the served release and
// verifies (until one of its files is damaged).
TEST_F(UpdateTask, SandboxCopiesTheEnumeratedSetBeforeItsUpdate) {
  Serve("v1");
  ASSERT_EQ(Run().second, 0);
  Serve("v2");
  const std::string box = base_ + "/sandbox/";
  updater::SandboxSettings sandbox;
  sandbox.indexLocalPath = Wide(target_);
  sandbox.enumerateSettings.environmentVars = {{u"BaseFolder", Wide(target_)}};
  sandbox.updateSettings.environmentVars = {{u"BaseFolder", Wide(box)}};
  oxa::intrusive_ptr<updater::IUpdateTask> task;
  ASSERT_EQ(updater::CreateSandboxUpdateTask(locator_->get(), settings_, sandbox, task.Ref()),
            oxa::kOk);
  std::ofstream(TheServers().accessLog, std::ios::trunc);
  EXPECT_EQ(task->Update(nullptr), oxa::kOk);
  const std::string log = ReadAll(TheServers().accessLog);
  EXPECT_EQ(log.find("keep.dat"), std::string::npos) << "an unchanged file was copied\n" << log;
  EXPECT_NE(log.find("added.dat"), std::string::npos) << log;
  const auto diff =
      fakes::RunShell("diff -r -x index.xml -x indexdates.bak -x rollback -x recovery '" + box +
                      "' '" + TheServers().tree + "/expect_v2'");
  EXPECT_EQ(diff.status, 0) << diff.output;
  EXPECT_EQ(ReadAll(target_ + "keep.dat"), ReadAll(box + "keep.dat"));

  // The sandbox's set, verified through its own variables.
  updater::SandboxVerifierSettings verifier;
  verifier.verificationType = 2;
  verifier.indexLocalPath = Wide(target_);
  verifier.environmentVars = {{u"BaseFolder", Wide(box)}};
  oxa::intrusive_ptr<updater::IVerificationTask> verification;
  ASSERT_EQ(updater::CreateSandboxVerificationTask(locator_->get(), settings_, verifier,
                                                   verification.Ref()),
            oxa::kOk);
  EXPECT_EQ(verification->Verify(nullptr), 0);
  std::ofstream(box + "keep.dat", std::ios::app) << "damage";
  EXPECT_EQ(verification->Verify(nullptr), 1);
}

TEST_F(UpdateTask, RollbackPutsBackThePreviousRelease) {
  Serve("v1");
  ASSERT_EQ(Run().second, 0);
  Serve("v2");
  ASSERT_EQ(Run().second, 0);
  ASSERT_TRUE(SameAs("v2"));
  const auto r = Run(nullptr, kRollback);
  EXPECT_EQ(r.second, 0);
  EXPECT_EQ(r.first, oxa::kOk);
  EXPECT_TRUE(SameAs("v1")) << "replaced files are back and the added one is gone";
  EXPECT_EQ(Run(nullptr, kRollback).second, 21) << "a done rollback leaves no record";
}

// Refuses one component before installation.
class RefusingChecker : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                        public oxa::object::Ifaces<updater::IComponentChecker> {
 public:
  oxa::result_t CheckBeforeDownload(const updater::UpdateInfo&,
                                    updater::IExtendedComponentInfo*) noexcept override {
    return 0;
  }
  oxa::result_t CheckBeforeInstall(const updater::UpdateInfo& component,
                                   updater::IExtendedComponentInfo*) noexcept override {
    return component.component == refused ? 1 : 0;
  }
  u16string_t refused;
};

// A component refused before installation is left out and the update goes
// on: the other components are installed and the run says not all were.
TEST_F(UpdateTask, ComponentRefusedBeforeInstallationIsLeftOut) {
  Serve("v1");
  auto checker = oxa::MakeObject<RefusingChecker>();
  checker->refused = u"D";
  const auto r = Run(static_cast<updater::IComponentChecker*>(checker.get()));
  EXPECT_EQ(r.second, 11);
  EXPECT_EQ(r.first, updater::MapCoreResult(11));
  EXPECT_FALSE(fs::exists(target_ + "sub1.dat")) << "the refused component is not installed";
  for (const char* name : {"change.dat", "grow.dat", "other.dat", "keep.dat"}) {
    EXPECT_EQ(ReadAll(target_ + name), ReadAll(TheServers().tree + "/expect_v1/" + name)) << name;
  }
}

// The locator's component-check service: the folder of each installed
// component's files.
class FolderRecorder : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                       public oxa::object::Ifaces<updater::IComponentCheckService> {
 public:
  oxa::result_t OnTaskStarted() noexcept override { return oxa::kOk; }
  oxa::result_t OnComponentInstalled(const updater::UpdateInfo& component) noexcept override {
    for (const auto& file : component.files) {
      folders[std::string(file.filename.begin(), file.filename.end())] =
          std::string(file.path.begin(), file.path.end());
    }
    return oxa::kOk;
  }
  oxa::result_t OnUpdateFinished(bool) noexcept override { return oxa::kOk; }
  std::map<std::string, std::string> folders;
};

// Files outside a storage reach the installed components' listener with the
// folder they were installed to.
TEST_F(UpdateTask, InstalledComponentsCarryTheFolderOfTheirFiles) {
  Serve("v1");
  auto recorder = oxa::MakeObject<FolderRecorder>();
  ASSERT_EQ(locator_->locator()->RegisterService(
                locator_->locator()->NextServiceId(),
                static_cast<updater::IComponentCheckService*>(recorder.get()),
                {updater::IComponentCheckService::kIid}),
            oxa::kOk);
  ASSERT_EQ(Run().second, 0);
  ASSERT_FALSE(recorder->folders.empty());
  for (const char* name : {"change.dat", "sub1.dat", "sub.xml"}) {
    ASSERT_EQ(recorder->folders.count(name), 1u) << name;
    EXPECT_EQ(fs::path(recorder->folders[name]).lexically_normal(),
              fs::path(target_).lexically_normal())
        << name;
  }
}

// A retranslation task runs the retranslation pass alone: the served layout
// is mirrored, the product folder stays empty, and the core's code says so.
TEST_F(UpdateTask, RetranslationTaskMirrorsTheServedTreeOnly) {
  Serve("v1");
  const std::string mirror = base_ + "/mirror/";
  updater::RetranslationSettings retranslation;
  retranslation.retranslationPath = Wide(mirror);
  oxa::intrusive_ptr<updater::IUpdateTask> task;
  ASSERT_EQ(updater::CreateRetranslationTask(locator_->get(), settings_, retranslation, task.Ref()),
            oxa::kOk);
  const oxa::result_t result = task->Update(nullptr);
  int32_t core = -1;
  ASSERT_EQ(
      oxa::QueryInterfaceT<updater::ICoreResultCodeProvider>(task.get())->GetCoreResultCode(&core),
      oxa::kOk);
  EXPECT_EQ(core, 35);
  EXPECT_EQ(result, updater::MapCoreResult(35));
  const auto diff = fakes::RunShell("diff -r '" + mirror + "' '" + TheServers().tree +
                                    "/expect_mirror_v1'");
  EXPECT_EQ(diff.status, 0) << diff.output;
  EXPECT_TRUE(fs::is_empty(target_)) << "nothing is installed into the product folder";
}

// A product's verification observer: every face answers as told and keeps
// what it was given.
class VerificationObserver
    : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
      public oxa::object::Ifaces<updater::IVerificationUpdateDateObserver,
                                 updater::IVerificationFilesObserver,
                                 updater::IVerifiedFileObserver> {
 public:
  oxa::result_t OnUpdateDate(int64_t date) noexcept override {
    updateDate = date;
    return dateAnswer;
  }
  oxa::result_t OnVerifiedFiles(const std::vector<updater::FileInfo>& files) noexcept override {
    for (const auto& f : files) names.emplace_back(f.filename.begin(), f.filename.end());
    return filesAnswer;
  }
  oxa::result_t OnFileChecked(const updater::FileInfo& file, int32_t value) noexcept override {
    if (value != 0) failed.emplace_back(file.filename.begin(), file.filename.end());
    return fileAnswer;
  }

  oxa::result_t dateAnswer = 0, filesAnswer = 0, fileAnswer = 0;
  int64_t updateDate = 0;
  std::vector<std::string> names, failed;
};

// After a rollback the restored release verifies: every file is checked and
// reported; a damaged file fails the verification of every file (1) but
// not that of the indexes, and a product that refuses it gives its code.
TEST_F(UpdateTask, RollbackThenVerificationOfTheRestoredFiles) {
  Serve("v1");
  ASSERT_EQ(Run().second, 0);
  Serve("v2");
  ASSERT_EQ(Run().second, 0);
  ASSERT_EQ(Run(nullptr, kRollback).second, 0);
  ASSERT_TRUE(SameAs("v1"));

  const auto verify = [&](uint32_t type, oxa::IObject* observer) {
    updater::BasesVerifierSettings bases;
    bases.verificationType = type;
    oxa::intrusive_ptr<updater::IVerificationTask> task;
    EXPECT_EQ(updater::CreateBasesVerificationTask(locator_->get(), settings_, bases, task.Ref()),
              oxa::kOk);
    return task ? task->Verify(observer) : oxa::kErrUnexpected;
  };
  EXPECT_EQ(verify(2, nullptr), 0);
  auto observer = oxa::MakeObject<VerificationObserver>();
  auto* const face = static_cast<updater::IVerifiedFileObserver*>(observer.get());
  observer->dateAnswer = 1;
  EXPECT_EQ(verify(2, face), 1) << "an accepted date makes the answer 1";
  EXPECT_GT(observer->updateDate, 0);
  EXPECT_TRUE(observer->failed.empty());
  std::vector<std::string> names = observer->names;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"change.dat", "grow.dat", "index.xml", "inline.ini",
                                             "keep.dat", "other.dat", "shared.dat", "sub.xml",
                                             "sub1.dat"}));
  observer->dateAnswer = 0;
  observer->filesAnswer = 5;
  observer->names.clear();
  EXPECT_EQ(verify(1, face), 5) << "otherwise the files observer answers";

  {
    std::ofstream(target_ + "keep.dat", std::ios::app) << "damage";
  }
  EXPECT_EQ(verify(1, nullptr), 0) << "indexes only: the damaged file is not checked";
  observer->names.clear();
  EXPECT_EQ(verify(2, face), 1);
  EXPECT_EQ(observer->failed, std::vector<std::string>{"keep.dat"});
  EXPECT_TRUE(observer->names.empty()) << "a failed verification publishes nothing";
  observer->fileAnswer = static_cast<oxa::result_t>(0xA0420077u);
  EXPECT_EQ(verify(2, face), static_cast<oxa::result_t>(0xA0420077u));
  observer->fileAnswer = 1;
  observer->filesAnswer = 0;
  EXPECT_EQ(verify(2, face), 0) << "the product may accept the file";
}

}  // namespace
