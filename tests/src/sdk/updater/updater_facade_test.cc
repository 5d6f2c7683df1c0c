// The SDK's updater facade: the settings a request turns into, the identity
// string, and the run's plumbing through a stand-in locator factory: a task
// that cannot be made, cancels that come before the listener exists, and a
// stop (cancel and destroy) while a run is going on another thread.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "fakes/sdk_locator.h"
#include "fakes/temp_dir.h"
#include "oxa/exceptions.h"
#include "oxa/object/service_strategy.h"
#include "updater/tasks/rollback_files.h"
#include "zemsdk/config/project_config.h"
#include "zemsdk/interfaces/update_appliers.h"
#include "zemsdk/locator/service_locator.h"
#include "zemsdk/update_appliers/appliers_provider.h"
#include "zemsdk/updater/updater_facade_impl.h"
#include "zemsdk/updater/updater_service_locator.h"

namespace {

using zemsdk::UpdateRequest;

// Tests how the updater facade turns an SDK request into updater settings, how the identity string
// is built from the registered project config, and how a run is driven through a scripted locator
// factory. FrontLocator puts StandInFactory ahead of the SDK locator. The factory records each
// UpdateRequest in a shared FacadeScript, calls the script's hooks, and hands out a StandInLocator
// whose task creation returns the script's code. Tests use these hooks to cancel while the locator
// is being made, or to block inside task creation, so that a cancel and the facade's destruction
// can be timed against a run on another thread. Outcomes collects each finished code under a mutex
// so any thread can read it.
TEST(UpdaterFacadeSettings, RequestBecomesSettings) {
  // Only updateIndex 1 selects the u0607ga index with signature type 0. Each of the other values
  // shown (0, 2 and the negative -1) is expected to give the um1901g index with signature type 1.
  const struct {
    int32_t updateIndex;
    const char16_t* index;
    uint32_t signature;
  } indexes[] = {{1, u"index/u0607ga.xml", 0},
                 {0, u"index/um1901g.xml", 1},
                 {2, u"index/um1901g.xml", 1},
                 {-1, u"index/um1901g.xml", 1}};
  for (const auto& c : indexes) {
    UpdateRequest request;
    request.updateIndex = c.updateIndex;
    updater::UpdaterSettings settings;
    updater::UpdateSettings task;
    zemsdk::ConfigureSettings(request, settings, task);
    EXPECT_EQ(settings.primaryIndexPath, c.index) << c.updateIndex;
    EXPECT_EQ(settings.signatureType, c.signature) << c.updateIndex;
    EXPECT_EQ(settings.secondIndexPath, u"updcfg.xml");
    EXPECT_EQ(settings.updateKinds, 3u) << "the bases and their patches";
  }

  // An empty source keeps type 2 whatever the shell flag says. A non-empty URL gives type 6 when
  // it does not come from the shell and type 3 when it does.
  const struct {
    const char* source;
    bool shell;
    uint32_t type;  // 2: the default list is kept
  } sources[] = {{"", false, 2}, {"", true, 2}, {"http://h/u", false, 6}, {"http://h/u", true, 3}};
  for (const auto& c : sources) {
    UpdateRequest request;
    request.customSource = c.source;
    request.customSourceFromShell = c.shell;
    updater::UpdaterSettings settings;
    updater::UpdateSettings task;
    zemsdk::ConfigureSettings(request, settings, task);
    // There is exactly one source entry in every case, so a custom URL takes the single slot
    // instead of being added beside the default entry.
    ASSERT_EQ(settings.sources.size(), 1u);
    EXPECT_EQ(settings.sources[0].type, c.type) << c.source << c.shell;
    // A default-constructed UpdaterSettings supplies the URL expected when no custom source is
    // given.
    const updater::UpdaterSettings defaults;
    // *c.source is false only for the empty C string. In that case the URL must stay the default's
    // first one; otherwise it is the custom URL in UTF-16.
    EXPECT_EQ(settings.sources[0].url,
              *c.source ? oxa::types::u16string_t(u"http://h/u") : defaults.sources[0].url);
    EXPECT_EQ(settings.sources[0].diffUrl, oxa::types::u16string_t());
    EXPECT_FALSE(settings.sources[0].flags);
  }

  // A trailing slash on the root is dropped before "b" and "r" are appended. An empty root yields
  // the bare relative names.
  const struct {
    const char* root;
    const char16_t* bases;
    const char16_t* recovery;
  } roots[] = {{"/data/u", u"/data/u/b", u"/data/u/r"},
               {"/data/u/", u"/data/u/b", u"/data/u/r"},
               {"", u"b", u"r"}};
  for (const auto& c : roots) {
    UpdateRequest request;
    request.dataRoot = c.root;
    request.identity = "Arch=arm";
    updater::UpdaterSettings settings;
    updater::UpdateSettings task;
    zemsdk::ConfigureSettings(request, settings, task);
    EXPECT_EQ(settings.basesFolder, c.bases) << c.root;
    EXPECT_EQ(settings.extraFolder2, c.recovery) << c.root;
    // Only the lengths are checked here. For example, root "/data/u" gives the 9-character
    // "/data/u/b", so dataFolder must be 9 characters and extraFolder1 must be 10. An empty root
    // gives lengths 1 and 2.
    EXPECT_EQ(settings.dataFolder.size(), settings.basesFolder.size());
    EXPECT_EQ(settings.extraFolder1.size(), settings.basesFolder.size() + 1) << "bk";
    // The request's identity string is passed into the task settings unchanged as productSet.
    EXPECT_EQ(task.productSet, u"Arch=arm");
    // These task options are fixed: they are expected the same for every data root, whatever the
    // request holds.
    EXPECT_FALSE(task.lowPriority || task.matcherOption2 || task.coreOption || task.extraOption);
    EXPECT_TRUE(task.useStorageHash && task.matcherOption1);
  }
}

// Each test gets a fresh SDK locator from fakes::MakeSdkLocator. TearDown shuts it down and
// discards the result.
class SdkLocatorTest : public ::testing::Test {
 protected:
  void SetUp() override { sdk_ = fakes::MakeSdkLocator(); }
  void TearDown() override {
    static_cast<void>(zemsdk_helpers::ShutdownLocator(sdk_.get()));  // the test's end
  }
  // Registers a project config with a fixed application, OS and target, plus the given component
  // ids in order. dataRoot defaults to an empty string.
  void Register(std::vector<const char*> ids, const std::string& dataRoot = std::string()) {
    zemsdk::ProjectSettings project;
    project.dataRoot = dataRoot.c_str();
    project.applicationId = "VYLAUR";
    project.osName = "Vovuru";
    project.target = "4711";
    for (const char* id : ids) project.componentIds.push_back(id);
    ASSERT_EQ(zemsdk::RegisterProjectConfig(sdk_.get(), project), oxa::kOk);
  }
  oxa::intrusive_ptr<oxa::IServiceLocator> sdk_;
};

TEST_F(SdkLocatorTest, IdentityStringFromTheProjectConfiguration) {
  // Before any config is registered, MakeIdentityString throws instead of returning a partial
  // string.
  EXPECT_THROW(zemsdk::MakeIdentityString(sdk_.get()), oxa::CheckResultFailedException);
  Register({"WUBAUR", "QSVCRL", "Updater"});
  // Fields are joined by ':' and component ids by ';' in registration order. Arch and SysArch are
  // expected as arm and Lang as empty, none of which comes from the settings registered here.
  EXPECT_EQ(zemsdk::MakeIdentityString(sdk_.get()),
            "Arch=arm:SysArch=arm:Lang=:App=VYLAUR:OS=Vovuru:Target=4711:"
            "ComponentID=WUBAUR;QSVCRL;Updater");
}

// With no components, ComponentID is left empty and no separator follows it.
TEST_F(SdkLocatorTest, IdentityStringWithOneOrNoComponent) {
  Register({});
  EXPECT_EQ(zemsdk::MakeIdentityString(sdk_.get()),
            "Arch=arm:SysArch=arm:Lang=:App=VYLAUR:OS=Vovuru:Target=4711:ComponentID=");
}

// A single id is written without any ';'.
TEST_F(SdkLocatorTest, IdentityStringWithOneComponent) {
  Register({"WUBAUR"});
  EXPECT_EQ(zemsdk::MakeIdentityString(sdk_.get()),
            "Arch=arm:SysArch=arm:Lang=:App=VYLAUR:OS=Vovuru:Target=4711:ComponentID=WUBAUR");
}

// The run's locator as the tests need it: the SDK locator behind it, an
// appliers holder, and task creation that calls the test's hook and then
// fails with its code.
struct FacadeScript {
  // Called from CreateLocator after the request is recorded but before the StandInLocator is
  // constructed.
  std::function<void()> onLocator;
  // Called only from CreateUpdateTask, on the thread running the update, before the script's code
  // is returned. Tests block in it to keep a run open.
  std::function<void()> onTask;
  // Returned by both task methods. Because no test changes it, no task is ever produced.
  oxa::result_t taskResult = oxa::kErrNotSupported;
  // Every request CreateLocator receives, in order. A recovery run and an update run each add one.
  std::vector<UpdateRequest> requests;
};

class StandInLocator : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                       public oxa::object::Ifaces<zemsdk::IUpdaterServiceLocator> {
 public:
  using interfaces = oxa::InterfaceList<zemsdk::IUpdaterServiceLocator, oxa::IServiceLocator>;
  // Builds a real appliers holder on the parent locator and constructs it from the request, so
  // that queries for IAppliersProviderHolder reach a working object. Any failure becomes a test
  // failure, not an exception.
  StandInLocator(oxa::IServiceLocator* parent, const UpdateRequest& request, FacadeScript& script)
      : parent_(parent), script_(script) {
    EXPECT_EQ(zemsdk::CreateAppliersProviderHolder(parent, zemsdk::IAppliersProviderHolder::kIid,
                                                   appliers_.Ref()),
              oxa::kOk);
    auto construct =
        oxa::QueryInterfaceT<zemsdk::IAppliersProviderHolderConstruct>(appliers_.get());
    EXPECT_EQ(construct->Construct(request), oxa::kOk);
  }
  // Only the appliers holder is answered here. Every other id, together with its instance id, goes
  // to the parent.
  oxa::result_t GetInterface(oxa::iid_t iid, uint32_t id, void** out) noexcept override {
    if (iid == zemsdk::IAppliersProviderHolder::kIid) return appliers_->QueryInterface(iid, out);
    return parent_->GetInterface(iid, id, out);
  }
  oxa::result_t CreateUpdateTask(const updater::UpdaterSettings&, const updater::UpdateSettings&,
                                 oxa::IObject*, updater::IUpdateTask**) override {
    if (script_.onTask) script_.onTask();
    return script_.taskResult;
  }
  oxa::result_t CreateRecoveryTask(const updater::UpdaterSettings&,
                                   const updater::RecoverySettings&,
                                   updater::IUpdateTask**) override {
    return script_.taskResult;
  }
  void Shutdown() noexcept override { appliers_.reset(); }

 private:
  oxa::IServiceLocator* parent_;
  // This is a reference, so the FacadeScript must outlive each locator made from it; the fixture
  // member does.
  FacadeScript& script_;
  oxa::intrusive_ptr<zemsdk::IAppliersProviderHolder> appliers_;
};

class StandInFactory : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                       public oxa::object::Ifaces<zemsdk::IUpdaterLocatorFactory> {
 public:
  explicit StandInFactory(FacadeScript& script) : script_(script) {}
  oxa::result_t CreateLocator(oxa::IServiceLocator* parent, const UpdateRequest& request,
                              zemsdk::IUpdaterServiceLocator** out) override {
    // The request is recorded before the hook runs, so the test sees it even when the hook cancels
    // the run.
    script_.requests.push_back(request);
    if (script_.onLocator) script_.onLocator();
    *out = oxa::MakeObject<StandInLocator>(parent, request, script_).Detach();
    return oxa::kOk;
  }

 private:
  FacadeScript& script_;
};

// The SDK locator with the stand-in factory in front of it.
class FrontLocator : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                     public oxa::object::Ifaces<oxa::IServiceLocator> {
 public:
  // sdk_ is held as a raw pointer. The fixture keeps the SDK locator alive until after front_ is
  // reset.
  FrontLocator(oxa::IServiceLocator* sdk, FacadeScript& script)
      : sdk_(sdk), factory_(oxa::MakeObject<StandInFactory>(script)) {}
  // Only the factory id is intercepted, so the facade gets StandInFactory while every other
  // service still comes from the SDK locator.
  oxa::result_t GetInterface(oxa::iid_t iid, uint32_t id, void** out) noexcept override {
    if (iid == zemsdk::IUpdaterLocatorFactory::kIid) return factory_->QueryInterface(iid, out);
    return sdk_->GetInterface(iid, id, out);
  }

 private:
  oxa::IServiceLocator* sdk_;
  oxa::intrusive_ptr<oxa::Object<StandInFactory>> factory_;
};

// Records only OnUpdateFinished outcomes. The mutex is needed because a run may finish on a thread
// other than the one that reads the outcomes.
class Outcomes : public zemsdk::IUpdateEventsListener {
 public:
  void OnUpdateFinished(int32_t outcome) override {
    std::lock_guard<std::mutex> hold(mutex_);
    finished_.push_back(outcome);
  }
  void OnSourceSelected(const std::string&, bool) override {}
  void OnNetworkError(const std::string&, int32_t) override {}
  void OnFileSystemError(const std::string&) override {}
  void OnComponentError(const std::string&) override {}
  void OnProgress(const zemsdk::UpdateProgress&) override {}
  void OnFileEvent(int32_t, const std::string&) override {}
  void OnComponentApplied(const std::string&, int32_t) override {}
  void OnJournalEvent(int32_t, const std::string&, const std::string&) override {}
  void OnTaskResult(int32_t, const std::string&) override {}
  // Returns a copy taken under the lock, so a caller can read while another thread appends.
  std::vector<int32_t> finished() {
    std::lock_guard<std::mutex> hold(mutex_);
    return finished_;
  }

 private:
  std::mutex mutex_;
  std::vector<int32_t> finished_;
};

// The project is registered with root_ as its data root, so recovery records are looked for under
// the temporary directory. The facade is created over front_ so that it finds StandInFactory.
class FacadeRunTest : public SdkLocatorTest {
 protected:
  void SetUp() override {
    SdkLocatorTest::SetUp();
    Register({"WUBAUR"}, root_.path());
    front_ = oxa::MakeObject<FrontLocator>(sdk_.get(), script_);
    facade_ = zemsdk::CreateUpdaterFacade(front_.get());
  }
  // The facade goes first because its runs go through front_, and front_ goes before the SDK
  // locator's shutdown because it holds a raw pointer to that locator.
  void TearDown() override {
    facade_.reset();
    front_.reset();
    SdkLocatorTest::TearDown();
  }

  fakes::TempDir root_;
  FacadeScript script_;
  oxa::intrusive_ptr<oxa::Object<FrontLocator>> front_;
  std::unique_ptr<zemsdk::IUpdaterFacadeInternal> facade_;
  Outcomes outcomes_;
};

// A CancelUpdate with no run must not carry over. The update then fails because no task can be
// made, yet the listener still gets exactly one negative outcome, and that outcome is not the
// cancel code.
TEST_F(FacadeRunTest, TaskThatCannotBeMadeStillEndsForTheCaller) {
  facade_->CancelUpdate();  // no run: nothing to cancel, nothing kept
  zemsdk::UpdateParameters parameters;
  parameters.updateIndex = 1;
  parameters.customSource = "http://127.0.0.1:1/";
  facade_->Update(parameters, &outcomes_);
  ASSERT_EQ(outcomes_.finished().size(), 1u);
  EXPECT_LT(outcomes_.finished()[0], 0);
  EXPECT_NE(outcomes_.finished()[0], zemsdk::kUpdateCancelled);
  ASSERT_EQ(script_.requests.size(), 1u);
  const UpdateRequest& r = script_.requests[0];
  EXPECT_EQ(r.updateIndex, 1);
  EXPECT_EQ(r.customSource, "http://127.0.0.1:1/");
  // The first request made by this facade carries session id 1.
  EXPECT_EQ(r.sessionId, 1);
  EXPECT_EQ(r.runKind, UpdateRequest::kRunUpdate);
  // The identity in the request matches the string MakeIdentityString builds from the registered
  // config.
  EXPECT_EQ(r.identity, zemsdk::MakeIdentityString(sdk_.get()));
}

// The hook cancels while the factory is still making the locator, before any task exists. The run
// must remember that cancel and end with kUpdateCancelled instead of the task-creation error.
TEST_F(FacadeRunTest, CancelBeforeTheListenerExistsIsKept) {
  script_.onLocator = [this] { facade_->CancelUpdate(); };
  facade_->Update(zemsdk::UpdateParameters(), &outcomes_);
  EXPECT_EQ(outcomes_.finished(), std::vector<int32_t>{zemsdk::kUpdateCancelled});
}

// An installation left unfinished (its recovery record still there) is
// recovered before the next update; a recovery that cannot be made does not
// keep the update from running (it answers for the folder itself).
TEST_F(FacadeRunTest, UpdateRecoversAnUnfinishedInstallationFirst) {
  // The recovery folder is "r" under the data root, matching the extraFolder2 placement checked in
  // the first test. The file name is narrowed from UTF-16 by taking each code unit as a char.
  const std::string folder = root_.path() + "/r";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::u16string name(updater::kRecoveryFileName);
  std::ofstream(folder + "/" + std::string(name.begin(), name.end())) << "record";
  facade_->Update(zemsdk::UpdateParameters(), &outcomes_);
  // Two locators are made: first the recovery run on the same data root, then the update. Even
  // though recovery cannot make its task, the update still runs, and the listener gets one
  // finished outcome for the whole call.
  ASSERT_EQ(script_.requests.size(), 2u);
  EXPECT_EQ(script_.requests[0].runKind, UpdateRequest::kRunRecovery);
  EXPECT_EQ(script_.requests[0].dataRoot, root_.path());
  EXPECT_EQ(script_.requests[1].runKind, UpdateRequest::kRunUpdate);
  EXPECT_EQ(outcomes_.finished().size(), 1u);
}

// RunRecovery returns the task-creation code itself, here the script's kErrNotSupported.
TEST_F(FacadeRunTest, RecoveryThatCannotBeMadeReturnsItsCode) {
  UpdateRequest request;
  request.runKind = UpdateRequest::kRunRecovery;
  request.dataRoot = "/nonexistent";
  EXPECT_EQ(facade_->RunRecovery(request), oxa::kErrNotSupported);
}

// The run thread is held inside task creation. Meanwhile the stop thread cancels and then resets
// facade_. The facade's destructor must block until the run leaves Update, and the run must end as
// cancelled.
TEST_F(FacadeRunTest, StopDuringARunWaitsForIt) {
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false, cancelled = false, release = false;
  std::atomic<bool> destroyed{false};
  // Marks that the run is inside task creation and then waits for release under the shared mutex.
  script_.onTask = [&] {
    std::unique_lock<std::mutex> hold(mutex);
    inside = true;
    changed.notify_all();
    changed.wait(hold, [&] { return release; });
  };
  std::thread run([&] { facade_->Update(zemsdk::UpdateParameters(), &outcomes_); });
  {
    std::unique_lock<std::mutex> hold(mutex);
    // The 30-second bound makes a run that never reaches task creation fail the test instead of
    // hanging it.
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(30), [&] { return inside; }));
  }
  std::thread stop([&] {
    facade_->CancelUpdate();
    {
      std::lock_guard<std::mutex> hold(mutex);
      cancelled = true;
      changed.notify_all();
    }
    // reset runs the facade's destructor on this thread, and it must not return while the run is
    // still held.
    facade_.reset();
    destroyed = true;
  });
  {
    std::unique_lock<std::mutex> hold(mutex);
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(30), [&] { return cancelled; }));
    // This is read after the cancel has returned but while the run is still held in onTask.
    EXPECT_FALSE(destroyed) << "the facade went while its run was going";
    release = true;
    changed.notify_all();
  }
  run.join();
  stop.join();
  EXPECT_TRUE(destroyed);
  // The cancel that arrived during task creation wins over the task's kErrNotSupported.
  EXPECT_EQ(outcomes_.finished(), std::vector<int32_t>{zemsdk::kUpdateCancelled});
}

// Two runs overlap on one facade: the end of the first must not let the
// facade go while the second still runs.
TEST_F(FacadeRunTest, DestructionWaitsForEveryOverlappingRun) {
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  bool releaseFirst = false, releaseSecond = false;
  std::atomic<bool> destroyed{false};
  script_.onTask = [&] {
    std::unique_lock<std::mutex> hold(mutex);
    // me numbers the runs by arrival, so the first run to enter waits on releaseFirst and the
    // second on releaseSecond.
    const int me = ++inside;
    changed.notify_all();
    changed.wait(hold, [&] { return me == 1 ? releaseFirst : releaseSecond; });
  };
  // Waits up to 30 seconds until count runs are inside task creation.
  auto waitInside = [&](int count) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, std::chrono::seconds(30), [&] { return inside == count; });
  };
  std::thread first([&] { facade_->Update(zemsdk::UpdateParameters(), &outcomes_); });
  ASSERT_TRUE(waitInside(1));
  // The second run starts only once the first is inside, so the arrival numbers match the thread
  // names.
  std::thread second([&] { facade_->Update(zemsdk::UpdateParameters(), &outcomes_); });
  ASSERT_TRUE(waitInside(2));
  {
    std::lock_guard<std::mutex> hold(mutex);
    releaseFirst = true;
    changed.notify_all();
  }
  first.join();
  // destroyed is set before the mutex is taken for the notify, so the main thread's predicate sees
  // it when it wakes.
  std::thread destroy([&] {
    facade_.reset();
    destroyed = true;
    std::lock_guard<std::mutex> hold(mutex);
    changed.notify_all();
  });
  {
    // Nothing may happen here: the destructor has to keep waiting.
    std::unique_lock<std::mutex> hold(mutex);
    // wait_for returns false if destroyed stays false for 500 ms. Returning true would mean the
    // destructor finished while the second run was still blocked.
    EXPECT_FALSE(changed.wait_for(hold, std::chrono::milliseconds(500),
                                  [&] { return destroyed.load(); }))
        << "the facade went while its second run was going";
    releaseSecond = true;
    changed.notify_all();
  }
  second.join();
  destroy.join();
  EXPECT_TRUE(destroyed);
  // Each run reports its own finished outcome to the shared listener.
  EXPECT_EQ(outcomes_.finished().size(), 2u);
}

}  // namespace
