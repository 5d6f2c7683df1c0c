// The live layer: settings' record folders, named component locks, the
// component storage's say on installed and removed components, and
// dropping recovery.dat.
#include "updater/tasks/live_callbacks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "fakes/framework_services.h"
#include "fakes/temp_dir.h"
#include "updater/tasks/downloading_callbacks.h"

namespace {

using updater::LiveTaskCallbacks;
using VARNO::NoCaseString;

// Records each storage event as a line of text in calls, in arrival order. Install and removal
// events return answer, so a test can make the storage refuse by changing answer.
class Storage : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                public oxa::object::Ifaces<updater::IUpdateEvents2> {
 public:
  using interfaces = oxa::InterfaceList<updater::IUpdateEvents2, updater::IUpdateEvents>;
  // Returns kOk without recording anything, so it never appears in calls.
  oxa::result_t OnUpdateStarted() noexcept override { return oxa::kOk; }
  oxa::result_t OnComponentInstalled(const updater::UpdateInfo& info) noexcept override {
    calls.push_back("installed " + Name(info) + " " + std::to_string(info.files.size()));
    return answer;
  }
  oxa::result_t OnComponentStepFinished(oxa::result_t result) noexcept override {
    // The step result is recorded as a number, so kOk shows as "finished 0".
    calls.push_back("finished " + std::to_string(result));
    return oxa::kOk;
  }
  oxa::result_t OnComponentRemoved(const updater::UpdateInfo& info) noexcept override {
    calls.push_back("removed " + Name(info));
    return answer;
  }
  // Narrows each UTF-16 unit to one char; this reads correctly only for ASCII names such as "AVS".
  static std::string Name(const updater::UpdateInfo& info) {
    return std::string(info.component.begin(), info.component.end());
  }
  std::vector<std::string> calls;
  // This value is shared by install and removal, so setting it mid-test makes every later
  // applyComponent call meet a refusal.
  oxa::result_t answer = oxa::kOk;
};

using RollbackBase = LiveTaskCallbacks<updater::ObservedUpdaterTaskCallbacks>;
using UpdateBase = LiveTaskCallbacks<updater::DownloadingUpdaterTaskCallbacks>;

class LiveCallbacksTest : public ::testing::Test {
 protected:
  // The data folder gets a trailing slash so that "%DataFolder%rb" expands to the temporary folder
  // plus "/rb". The test expects a slash at the end of both expanded folders, whether or not the
  // setting has one. Only "rc" and "d" are created here; "rb" never is.
  LiveCallbacksTest() {
    settings_.dataFolder =
        oxa::types::u16string_t(std::u16string(dir_.path().begin(), dir_.path().end()) + u"/");
    settings_.extraFolder1 = u"%DataFolder%rb";
    settings_.extraFolder2 = u"%DataFolder%rc/";
    mkdir((dir_.path() + "/rc").c_str(), 0700);
    mkdir((dir_.path() + "/d").c_str(), 0700);  // where named locks keep their files
  }
  // Each call builds fresh callbacks from the current settings_, with no observer (nullptr). The
  // template argument picks which base the live layer wraps, and the rollback base is the default.
  template <class T = RollbackBase>
  std::unique_ptr<T> Make() {
    return std::make_unique<T>(locator_.get(), settings_, updater::ExtendedTaskSettings(), nullptr,
                               0, 0);
  }
  // One modified base file of component "AVS", so the storage records a file count of 1 for it.
  VARNO::FileList Files() {
    VARNO::FileInfo a("a.bin", "bases/", VARNO::base, false);
    a.componentIds = {"AVS"};
    a.transaction.changeStatus = VARNO::modified;
    return {a};
  }

  fakes::TempDir dir_;
  fakes::FrameworkLocator locator_{dir_.path()};
  updater::UpdaterSettings settings_;
};

TEST_F(LiveCallbacksTest, FoldersComeFromTheSettings) {
  auto callbacks = Make<UpdateBase>();
  // Neither setting is read literally: the "%DataFolder%" prefix is replaced by the temporary
  // folder.
  EXPECT_EQ(callbacks->rollbackFolder(0).str(), dir_.path() + "/rb/");
  EXPECT_EQ(callbacks->recoveryFolder(0).str(), dir_.path() + "/rc/");
  settings_.extraFolder1.clear();
  // With the setting cleared, the test checks only that some folder is still given.
  EXPECT_FALSE(Make()->rollbackFolder(0).empty()) << "the core's own folder without a setting";
}

// Lock names match without regard to case, so "AVS" and "avs" share one lock. Unlocking a name
// that was never locked does nothing, and the count stays at 1 after reuse.
TEST_F(LiveCallbacksTest, ComponentLocksAreMadeOnceAndReused) {
  auto callbacks = Make();
  callbacks->unlockComponent("never");  // nothing to release
  callbacks->lockComponentForUpdate("AVS");
  callbacks->unlockComponent("AVS");
  callbacks->lockComponentForUpdate("avs");
  callbacks->unlockComponent("AVS");
  EXPECT_EQ(callbacks->live().lockCount(), 1u);
  callbacks->lockComponentForUpdate("../x");  // refused as a lock name: no lock, no failure
  EXPECT_EQ(callbacks->live().lockCount(), 1u);
}

TEST_F(LiveCallbacksTest, RecoveryRecordIsDroppedOnlyWhenThere) {
  // recoveryCheckpoint answers false and creates nothing while recovery.dat is absent. Once the
  // file exists, it answers true and deletes it.
  auto callbacks = Make();
  const std::string record = dir_.path() + "/rc/recovery.dat";
  EXPECT_FALSE(callbacks->recoveryCheckpoint(0));
  struct stat st;
  EXPECT_NE(stat(record.c_str(), &st), 0) << "nothing created";
  std::ofstream(record) << "x";
  EXPECT_TRUE(callbacks->recoveryCheckpoint(0));
  EXPECT_NE(stat(record.c_str(), &st), 0);
}

TEST_F(LiveCallbacksTest, StorageDecidesOnComponents) {
  // With no storage service registered, the component is accepted with 0 and nothing is called.
  EXPECT_EQ(Make()->applyComponent("AVS", Files(), false, false), 0) << "no storage: accepted";

  auto storage = oxa::MakeObject<Storage>();
  // The storage is registered under IUpdateEvents' interface id only. The live layer finds it
  // through the locator when the callbacks are made after this point.
  ASSERT_EQ(
      locator_.locator()->RegisterService(locator_.locator()->NextServiceId(),
                                          static_cast<updater::IUpdateEvents2*>(storage.get()),
                                          {updater::IUpdateEvents::kIid}),
      oxa::kOk);
  auto callbacks = Make();
  // The recorded calls show which flag does what. The last flag picks removal over install:
  // false,false gives "installed" and true,true gives "removed".
  EXPECT_EQ(callbacks->applyComponent("AVS", Files(), false, false), 0);
  EXPECT_EQ(callbacks->applyComponent("AVS", Files(), true, true), 0);
  storage->answer = oxa::kErrAccessDenied;
  // The refusal is returned unchanged. With the third flag true, no "finished" follows the refused
  // step; with it false, as in the next call, the step is closed with the refusal code.
  EXPECT_EQ(callbacks->applyComponent("AVS", Files(), true, false), oxa::kErrAccessDenied);
  EXPECT_EQ(callbacks->applyComponent("AVS", Files(), false, false), oxa::kErrAccessDenied);
  EXPECT_EQ(storage->calls,
            (std::vector<std::string>{"installed AVS 1", "finished 0", "removed AVS", "finished 0",
                                      "installed AVS 1", "installed AVS 1",
                                      "finished " + std::to_string(oxa::kErrAccessDenied)}))
      << "a failed step is closed only when the run keeps going";
}

}  // namespace
