// Folder layout, settings keys with their defaults, typed access, and the
// settings file across processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fakes/exec_wrapper.h"
#include "fakes/shell_command.h"
#include "fakes/settings_temp_dir.h"
#include "fakes/temp_dir.h"
#include "preferences/preferences_registry.h"
#include "service/core/paths.h"
#include "service/core/service_lock.h"
#include "service/core/settings.h"
#include "test_paths.h"

namespace paths_settings_test {
namespace {

using namespace service;
using namespace service::settings;

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

TEST(ServicePathsTest, CreatesMissingFoldersPrivatelyAndDerivesPaths) {
  fakes::TempDir dir;
  const std::string appData = dir.path() + "/app_data";
  const std::string settingsFolder = appData + "/settings";
  SetServicePaths(appData, settingsFolder);
  EXPECT_EQ(settingsFolder + "/vylst.dat", GetSettingsFilePath());
  EXPECT_EQ(settingsFolder, GetSettingsFolder());
  EXPECT_EQ(appData + "/uninstall_lock", GetUninstallLockPath());
  EXPECT_EQ(0711u, ModeOf(appData));
  EXPECT_EQ(0700u, ModeOf(settingsFolder));
  // Existing folders keep their mode.
  ASSERT_EQ(0, ::chmod(settingsFolder.c_str(), 0711));
  SetServicePaths(appData, settingsFolder);
  EXPECT_EQ(0711u, ModeOf(settingsFolder));
}

// The folders up to the application data folder are made when missing
// (those above it passable by all); an own folder of another mode gets its
// mode; the lock is held once, and a second taker learns the holder.
TEST(ServicePathsTest, FolderPathModesAndTheServiceLock) {
  fakes::TempDir dir;
  const std::string appData = dir.path() + "/srv/vyl/app_data";
  ASSERT_TRUE(MakeFolderPath(appData, kAppDataFolderMode));
  EXPECT_EQ(0755u, ModeOf(dir.path() + "/srv"));
  EXPECT_EQ(0755u, ModeOf(dir.path() + "/srv/vyl"));
  EXPECT_EQ(0711u, ModeOf(appData));
  ASSERT_EQ(0, ::chmod(appData.c_str(), 0750));
  EXPECT_TRUE(MakeFolderPath(appData, kAppDataFolderMode));  // what exists stays
  EXPECT_EQ(0750u, ModeOf(appData));
  EXPECT_TRUE(SetOwnFolderMode(appData, kAppDataFolderMode));
  EXPECT_EQ(0711u, ModeOf(appData));
  EXPECT_FALSE(SetOwnFolderMode(dir.path() + "/missing", kAppDataFolderMode));

  const std::string lock = appData + "/.lock";
  pid_t holder = -1;
  EXPECT_EQ(ServiceLockResult::kTaken, TakeServiceLock(lock, holder));
  EXPECT_EQ(0600u, ModeOf(lock));
  EXPECT_EQ(ServiceLockResult::kHeldByAnother, TakeServiceLock(lock, holder));
  EXPECT_EQ(::getpid(), holder);
  EXPECT_EQ(ServiceLockResult::kFailed, TakeServiceLock(dir.path() + "/none/.lock", holder));
}

TEST(ServicePathsTest, FixedLayout) {
  EXPECT_STREQ("/srv/shared/com.quorvanta/vyl/app_data/.quorvanta-vyl", kIpcSocketPath);
  EXPECT_EQ(53u, std::string(kIpcSocketPath).size());
  EXPECT_STREQ("/srv/shared/com.quorvanta/vyl/app_data/data", kDataFolder);
  EXPECT_STREQ("1.3.0.33", kProductVersion);
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetServicePaths(dir_.path(), dir_.path() + "/settings");
    store_ = OpenSettingsStore();
  }
  fakes::SettingsTempDir dir_;
  std::shared_ptr<hux::Preferences> store_;
};

// Every key reads its default on a fresh store.
TEST_F(SettingsTest, FreshStoreReadsDefaults) {
  Store& s = *store_;
  // The defaults as written down for each key, and the constants readers pass.
  const struct {
    const char* key;
    int32_t expected;
    int32_t readerDefault;
  } ints[] = {
      {kUpdateSource, 0, kDefaultUpdateSource},
      {kUpdateIndex, 0, kDefaultUpdateIndex},
      {kUpdateSchedule, 4, kDefaultSchedule},
      {kScanSchedule, 4, kDefaultSchedule},
      {kUpdateScheduleTime, 5 * 256, kDefaultScheduleTime},
      {kScanScheduleTime, 5 * 256, kDefaultScheduleTime},
      {kUpdateScheduleDayOfWeek, 1, kDefaultScheduleDayOfWeek},
      {kScanScheduleDayOfWeek, 1, kDefaultScheduleDayOfWeek},
      {kUpdateScheduleDayOfMonth, 0, kDefaultScheduleDayOfMonth},
      {kScanScheduleDayOfMonth, 0, kDefaultScheduleDayOfMonth},
      {kScanScheduleBatteryLevel, -1, kNoBatteryCondition},
      {kPasswordValidationFailedCount, 0, 0},
      {kEulaAcceptedVersion, 0, 0},
  };
  for (const auto& c : ints) EXPECT_EQ(c.expected, GetInt(s, c.key, c.readerDefault)) << c.key;
  for (const char* key :
       {kUpdateVorkelnCustomSource, kScanScheduleWhenCharging, kAnonymousIpc, kIsAdminRightsGranted,
        kFrwCompleted, kFirstScanCompleted, kFirstUpdateCompleted, kLastUpdateWasCorrupted}) {
    EXPECT_FALSE(GetBool(s, key, false)) << key;
  }
  for (const char* key : {kUpdateCustomSource, kUpdateCustomSourceRaw, kPassword}) {
    EXPECT_EQ("", GetString(s, key, "")) << key;
  }
  for (const char* key : {kBruteForceDatetimeStart, kLastScanDateTime, kLastDelayedScanDateTime,
                          kLastUpdateDateTime, kLastSuccessfulUpdate}) {
    EXPECT_EQ(0u, GetUInt64(s, key, 0)) << key;
  }
  EXPECT_EQ(0, GetInt64(s, kBruteForceMonotonicStart, 0));
  EXPECT_FALSE(s.Contains(kStartScanPaths));
  EXPECT_FALSE(IsEulaAccepted(store_));
}

// Each alternative round-trips; a key of another alternative reads as the default.
TEST_F(SettingsTest, TypedValuesRoundTripAndWrongAlternativeReadsDefault) {
  ChangeSet changes;
  SetInt(changes, kScanSchedule, Weekly);
  SetBool(changes, kFrwCompleted, true);
  SetString(changes, kPassword, "hash");
  SetInt64(changes, kLastScanDateTime, 0xFFFFFFFFFFFFFFF0ull);
  SetSignedInt64(changes, kBruteForceMonotonicStart, -5);
  SetStringList(changes, kStartScanPaths, {"/a", "/b"});
  SetString(changes, kUpdateSchedule, "Daily");  // wrong alternative
  SetInt(changes, kAnonymousIpc, 1);             // wrong alternative
  changes.Commit(store_);
  Store& s = *store_;
  EXPECT_EQ(Weekly, GetInt(s, kScanSchedule, Daily));
  EXPECT_TRUE(GetBool(s, kFrwCompleted, false));
  EXPECT_EQ("hash", GetString(s, kPassword, ""));
  EXPECT_EQ(0xFFFFFFFFFFFFFFF0ull, GetUInt64(s, kLastScanDateTime, 0));
  EXPECT_EQ(-5, GetInt64(s, kBruteForceMonotonicStart, 0));
  EXPECT_EQ((StringList{"/a", "/b"}), GetStringList(s, kStartScanPaths, {}));
  EXPECT_EQ(Daily, GetInt(s, kUpdateSchedule, Daily));
  EXPECT_EQ(4, GetInt(s, kUpdateSchedule, 4));
  EXPECT_FALSE(GetBool(s, kAnonymousIpc, false));
  // An unsigned value does not read as signed, nor the other way round.
  EXPECT_EQ(7, GetInt64(s, kLastScanDateTime, 7));
  EXPECT_EQ(7u, GetUInt64(s, kBruteForceMonotonicStart, 7));
}

TEST_F(SettingsTest, EulaAcceptedOnlyForVersionOne) {
  for (int version : {0, 2, -1}) {
    ChangeSet changes;
    SetInt(changes, kEulaAcceptedVersion, version);
    changes.Commit(store_);
    EXPECT_FALSE(IsEulaAccepted(store_)) << version;
  }
  ChangeSet text;
  SetString(text, kEulaAcceptedVersion, "1");
  text.Commit(store_);
  EXPECT_FALSE(IsEulaAccepted(store_));
  AcceptEula(store_);
  EXPECT_TRUE(IsEulaAccepted(store_));
}

std::string Child(const std::string& folder, const std::string& args) {
  const fakes::CommandResult r = fakes::RunShell(fakes::ExecWrapperPrefix() + VYL_SETTINGS_CHILD +
                                                 " '" + folder + "' " + args);
  return r.output + "|" + std::to_string(r.status);
}

// A change committed on the save thread is on disk after a normal stop, and a
// saved change survives SIGKILL; the file and its password file are private.
TEST(SettingsFileTest, SaveThreadLosesNothingAcrossProcesses) {
  fakes::TempDir dir;
  const std::string folder = dir.path() + "/settings";
  EXPECT_EQ("absent\n|0", Child(folder, "get scan_schedule"));
  EXPECT_EQ("|0", Child(folder, "set-async scan_schedule 5"));
  EXPECT_EQ("5\n|0", Child(folder, "get scan_schedule"));
  const std::string killed = Child(folder, "set-kill scan_schedule 11");
  EXPECT_NE("|0", killed);
  EXPECT_EQ("11\n|0", Child(folder, "get scan_schedule"));
  EXPECT_EQ(0600u, ModeOf(folder + "/vylst.dat"));
  EXPECT_EQ(0600u, ModeOf(folder + "/vylst.dat-crypto"));
}

}  // namespace
}  // namespace paths_settings_test
