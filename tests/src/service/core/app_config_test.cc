// The provisioning file against files signed by openssl with the development
// key: what a valid file writes into the settings, which values make a file
// invalid, and that an invalid or badly signed file changes nothing.
#include "service/core/app_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "fakes/scoped_time_zone.h"
#include "fakes/shell_command.h"
#include "fakes/temp_dir.h"
#include "preferences/preferences_registry.h"
#include "service/core/paths.h"
#include "test_paths.h"

namespace app_config_test {
namespace {

using namespace service;
using namespace service::settings;

const std::string kGenerator = VYL_SOURCE_DIR "/tests/fixtures/sdk_config/make_signed_config.py";
const std::string kKey = VYL_SOURCE_DIR
    "/tests/fixtures/publisher_development_keys/config_signing_development_private_key.pem";

std::string Quote(const std::string& text) { return "'" + text + "'"; }

class AppConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetServicePaths(dir_.path(), dir_.path() + "/settings");
    store_ = OpenSettingsStore();
  }

  // Signs `json` into a file of the folder; `extra` adds generator options.
  std::string Sign(const std::string& json, const std::string& extra = "") {
    const std::string out = dir_.path() + "/vyl_config" + std::to_string(files_++);
    const fakes::CommandResult r =
        fakes::RunShell("python3 " + kGenerator + " --key " + kKey + " --json " + Quote(json) +
                        " --out " + out + " " + extra);
    EXPECT_EQ(0, r.status) << r.output;
    return out;
  }

  // Applies the file at `path` to the store as start-up does.
  std::unique_ptr<IAppConfig> Apply(const std::string& path) {
    auto config = CreateAppConfig(path);
    ChangeSet changes;
    config->Apply(changes);
    changes.Commit(store_);
    return config;
  }

  fakes::TempDir dir_;
  std::shared_ptr<hux::Preferences> store_;
  int files_ = 0;
};

const char kFullFile[] = R"({
  "vyl_skip_first_scan": true, "vyl_skip_first_update": false,
  "vyl_password_hash": "abc123",
  "vyl_update_url": "http://updates.example/base",
  "vyl_scheduled_update": {"period": "Weekly", "datetime": "23:59", "day_of_week": "Sunday",
                           "day_of_month": 31},
  "vyl_scheduled_scan": {"period": "EveryMonth", "datetime": "00:30", "day_of_week": "Saturday",
                         "day_of_month": 1, "battery": 40, "when_charging": true},
  "vyl_eula_accepted": true, "vyl_anon_ipc_access": true,
  "vyl_start_scan_paths": ["/home", "/media/sd card"]
})";

// The UTC "HH:MM" that `date` gives for local `time` in `zone`.
int32_t DateUtc(const char* zone, const char* time) {
  const fakes::CommandResult r = fakes::RunShell(std::string("date -u -d @$(TZ=") + zone +
                                                 " date -d 'today " + time + "' +%s) +'%H %M'");
  int hour = -1;
  int minute = -1;
  EXPECT_EQ(2, std::sscanf(r.output.c_str(), "%d %d", &hour, &minute)) << r.output;
  return hour * 256 + minute;
}

TEST_F(AppConfigTest, ValidFileWritesEveryKeyWithTimesInUtc) {
  for (const char* zone : {"Etc/GMT-3", "Etc/GMT+5"}) {
    fakes::ScopedTimeZone tz(zone);
    const auto config = Apply(Sign(kFullFile));
    ASSERT_TRUE(config->IsLoaded()) << zone;
    Store& s = *store_;
    EXPECT_EQ(DateUtc(zone, "23:59"), GetInt(s, kUpdateScheduleTime, -7)) << zone;
    EXPECT_EQ(DateUtc(zone, "00:30"), GetInt(s, kScanScheduleTime, -7)) << zone;
    EXPECT_EQ("abc123", GetString(s, kPassword, ""));
    EXPECT_EQ(1, GetInt(s, kUpdateSource, 0));
    EXPECT_EQ("http://updates.example/base", GetString(s, kUpdateCustomSource, ""));
    EXPECT_EQ("http://updates.example/base", GetString(s, kUpdateCustomSourceRaw, ""));
    EXPECT_EQ(Weekly, GetInt(s, kUpdateSchedule, -7));
    EXPECT_EQ(EveryMonth, GetInt(s, kScanSchedule, -7));
    EXPECT_EQ(0, GetInt(s, kUpdateScheduleDayOfWeek, -7));
    EXPECT_EQ(6, GetInt(s, kScanScheduleDayOfWeek, -7));
    EXPECT_EQ(30, GetInt(s, kUpdateScheduleDayOfMonth, -7));
    EXPECT_EQ(0, GetInt(s, kScanScheduleDayOfMonth, -7));
    EXPECT_EQ(40, GetInt(s, kScanScheduleBatteryLevel, -7));
    EXPECT_TRUE(GetBool(s, kScanScheduleWhenCharging, false));
    EXPECT_TRUE(GetBool(s, kAnonymousIpc, false));
    EXPECT_EQ((StringList{"/home", "/media/sd card"}), GetStringList(s, kStartScanPaths, {}));
    // First-run values are held, not written.
    EXPECT_EQ(std::optional<bool>(false), config->IsFirstScanRequired());
    EXPECT_EQ(std::optional<bool>(true), config->IsFirstUpdateRequired());
    EXPECT_EQ(std::optional<bool>(true), config->GetEulaAccepted());
    EXPECT_FALSE(s.Contains(kFirstScanCompleted));
    EXPECT_FALSE(s.Contains(kEulaAcceptedVersion));
  }
}

TEST(AppConfigTimeTest, FixedZonesAndWholeHourOffsets) {
  struct Case {
    const char* zone;
    const char* time;
    int32_t expected;
  } cases[] = {
      {"Etc/GMT-3", "23:59", 20 * 256 + 59},
      {"Etc/GMT-3", "00:30", 21 * 256 + 30},
      {"Etc/GMT+5", "23:59", 4 * 256 + 59},
      {"Etc/GMT+5", "00:30", 5 * 256 + 30},
      {"UTC", "7:05", 7 * 256 + 5},
      {"Asia/Kolkata", "12:00", 7 * 256 + 0},  // +5:30 loses its minutes
  };
  for (const Case& c : cases) {
    fakes::ScopedTimeZone tz(c.zone);
    EXPECT_EQ(c.expected, ParseConfigTime(c.time)) << c.zone << " " << c.time;
  }
  EXPECT_EQ(std::nullopt, ParseConfigTime(""));
}

// One bad value makes the whole file invalid: nothing is written, not even
// the keys a valid file always writes.
TEST_F(AppConfigTest, BadValueAppliesNothing) {
  const char* const cases[] = {
      R"({"vyl_scheduled_scan": {"datetime": "24:00"}})",
      R"({"vyl_scheduled_scan": {"datetime": "7:60"}})",
      R"({"vyl_scheduled_update": {"datetime": "7"}})",
      R"({"vyl_scheduled_update": {"day_of_week": "Funday"}})",
      R"({"vyl_scheduled_update": {"day_of_week": "sunday"}})",
      R"({"vyl_scheduled_scan": {"day_of_month": 0}})",
      R"({"vyl_scheduled_scan": {"day_of_month": 32}})",
      R"({"vyl_scheduled_scan": {"battery": 101}})",
      R"({"vyl_scheduled_scan": {"battery": -2}})",
      R"({"vyl_scheduled_scan": {"period": "daily"}})",
      R"({"vyl_eula_accepted": "yes"})",              // a string where a bool belongs
      R"({"vyl_scheduled_scan": {"battery": "x"}})",  // a string where an int belongs
  };
  for (const char* bad : cases) {
    // The good key comes first: what was read before the bad one is not applied either.
    const std::string json = std::string(bad).insert(1, R"("vyl_password_hash": "h", )");
    const auto config = Apply(Sign(json));
    EXPECT_FALSE(config->IsLoaded()) << bad;
    EXPECT_FALSE(store_->Contains(kPassword)) << bad;
    EXPECT_FALSE(store_->Contains(kAnonymousIpc)) << bad;
    EXPECT_FALSE(store_->Contains(kStartScanPaths)) << bad;
  }
}

TEST_F(AppConfigTest, BadSignatureOrMissingFileAppliesNothing) {
  const std::string json = R"({"vyl_password_hash": "h", "vyl_anon_ipc_access": true})";
  for (const std::string& path :
       {Sign(json, "--tamper 5"), Sign(json, "--signature AAAA"), dir_.path() + "/absent"}) {
    const auto config = Apply(path);
    EXPECT_FALSE(config->IsLoaded()) << path;
    EXPECT_FALSE(store_->Contains(kPassword)) << path;
    EXPECT_FALSE(store_->Contains(kAnonymousIpc)) << path;
  }
  EXPECT_TRUE(Apply(Sign(json))->IsLoaded());
  EXPECT_EQ("h", GetString(*store_, kPassword, ""));
}

// Values that count as absent leave their settings alone; the two keys a
// valid file always writes are reset when it lacks them.
TEST_F(AppConfigTest, AbsentValuesKeepSettingsAndAlwaysWrittenKeysReset) {
  ChangeSet before;
  SetInt(before, kScanScheduleBatteryLevel, 30);
  SetInt(before, kScanSchedule, Hourly);
  SetString(before, kPassword, "old");
  SetBool(before, kAnonymousIpc, true);
  SetStringList(before, kStartScanPaths, {"/old"});
  before.Commit(store_);
  const auto config = Apply(Sign(R"({"vyl_scheduled_scan": {"battery": -1, "period": ""},
      "vyl_password_hash": "", "vyl_update_url": "", "vyl_start_scan_paths": "/not/a/list"})"));
  ASSERT_TRUE(config->IsLoaded());
  Store& s = *store_;
  EXPECT_EQ(30, GetInt(s, kScanScheduleBatteryLevel, -1));
  EXPECT_EQ(Hourly, GetInt(s, kScanSchedule, Daily));
  EXPECT_EQ("old", GetString(s, kPassword, ""));
  EXPECT_EQ(0, GetInt(s, kUpdateSource, 7));
  EXPECT_EQ("", GetString(s, kUpdateCustomSource, "x"));
  EXPECT_EQ("", GetString(s, kUpdateCustomSourceRaw, "x"));
  EXPECT_FALSE(GetBool(s, kAnonymousIpc, true));
  EXPECT_EQ(StringList{}, GetStringList(s, kStartScanPaths, {"x"}));
}

// The texts of the validators' refusals.
TEST(AppConfigValuesTest, ValidatorMessages) {
  const struct {
    std::function<void()> validate;
    const char* message;
  } cases[] = {
      {[] { ParseConfigTime("24:00"); }, "DateTime \"24:00\" validation failed"},
      {[] { ParseConfigTime("7:60"); }, "DateTime \"7:60\" validation failed"},
      {[] { ParseConfigTime("7"); }, "DateTime \"7\" validation failed"},
      {[] { ParseConfigDayOfWeek("sunday"); },
       "config day of week value (sunday) validation failed"},
      {[] { ValidateConfigDayOfMonth(0); }, "config day of month value (0) validation failed"},
      {[] { ValidateConfigDayOfMonth(32); }, "config day of month value (32) validation failed"},
      {[] { ValidateConfigBatteryLevel(101); },
       "onfig battery level value (101) validation failed"},
      {[] { ValidateConfigBatteryLevel(-2); }, "onfig battery level value (-2) validation failed"},
      {[] { ParseConfigSchedule("daily"); }, "unknown value"},
  };
  for (const auto& c : cases) {
    try {
      c.validate();
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(c.message, e.what());
    }
  }
}

TEST(AppConfigValuesTest, NamesAndRanges) {
  for (const ScheduleName* entry = kScheduleNames; entry->name != nullptr; ++entry) {
    EXPECT_EQ(entry->value, ParseConfigSchedule(entry->name));
  }
  EXPECT_EQ(12, std::distance(kScheduleNames,
                              std::find_if(kScheduleNames, kScheduleNames + 20,
                                           [](const ScheduleName& n) { return !n.name; })));
  EXPECT_EQ(std::nullopt, ParseConfigSchedule(""));
  EXPECT_THROW(ParseConfigSchedule(std::string("\0Daily", 6)), std::runtime_error);
  EXPECT_EQ(3, ParseConfigDayOfWeek("Wednesday"));
  EXPECT_THROW(ParseConfigDayOfWeek(""), std::runtime_error);
  EXPECT_EQ(std::nullopt, ValidateConfigBatteryLevel(-1));
  EXPECT_EQ(0, ValidateConfigBatteryLevel(0));
  EXPECT_EQ(100, ValidateConfigBatteryLevel(100));
  EXPECT_EQ(0, ValidateConfigDayOfMonth(1));
  EXPECT_EQ(30, ValidateConfigDayOfMonth(31));
}

}  // namespace
}  // namespace app_config_test
