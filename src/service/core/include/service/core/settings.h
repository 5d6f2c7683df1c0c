// The settings store's keys, the schedule encodings and the typed accessors
// through which the service reads and writes its settings.
//
// Readers never fail: a missing key, or a key holding another alternative of
// the stored variant, gives the caller's default (every reader of a key
// passes the default of its constant below). Writers fill a change set; the
// caller commits it once for all keys that belong together.
//
// Thread-safety: the store and every change set have their own lock; the
// accessors may be called from any thread. Readers block until the store has
// been loaded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "preferences/preferences.h"
#include "preferences/preferences_change_set.h"

namespace service {
namespace settings {

enum Schedule : int32_t {
  Never = 0,
  Hourly = 1,
  EveryThreeHours = 2,
  EveryTwelveHours = 3,
  Daily = 4,
  Weekly = 5,
  EveryFiveMinutes = 6,
  EveryTwoMinutes = 7,
  EveryMinute = 8,
  EveryTenMinutes = 9,
  EverySixHours = 10,
  EveryMonth = 11,
};

// Which set of schedule keys a command addresses.
enum ScheduleAction : int32_t { ScanAction = 0, UpdateAction = 1 };

// {name, value} pairs of every schedule, ended by a null name; the names are
// the provisioning file's text form.
struct ScheduleName {
  const char* name;
  Schedule value;
};
extern const ScheduleName kScheduleNames[];

// Keys, spelled as the stored files have them.
constexpr char kUpdateSource[] = "update_source";
constexpr char kUpdateCustomSource[] = "update_custom_source";
constexpr char kUpdateCustomSourceRaw[] = "update_custom_source_raw";
constexpr char kUpdateVorkelnCustomSource[] = "update_vorkeln_custom_source";
constexpr char kUpdateIndex[] = "update_index";
constexpr char kUpdateSchedule[] = "update_schedule";
constexpr char kScanSchedule[] = "scan_schedule";
constexpr char kUpdateScheduleTime[] = "update_schedule_time";
constexpr char kScanScheduleTime[] = "scan_schedule_time";
constexpr char kUpdateScheduleDayOfWeek[] = "update_schedule_day_of_week";
constexpr char kScanScheduleDayOfWeek[] = "scan_schedule_day_of_week";
constexpr char kUpdateScheduleDayOfMonth[] = "update_schedule_day_of_month";
constexpr char kScanScheduleDayOfMonth[] = "scan_schedule_day_of_month";
constexpr char kScanScheduleBatteryLevel[] = "scan_schedule_battery_level";
constexpr char kScanScheduleWhenCharging[] = "scan_schedule_when_charging";
constexpr char kAnonymousIpc[] = "anonymous_ipc";
constexpr char kStartScanPaths[] = "startScanPaths";
constexpr char kPassword[] = "password";
constexpr char kIsAdminRightsGranted[] = "isAdminRightsGranted";
constexpr char kBruteForceDatetimeStart[] = "brute_force_datetime_start";
constexpr char kBruteForceMonotonicStart[] = "brute_force_monotonic_start";
constexpr char kPasswordValidationFailedCount[] = "password_validation_failed_count";
constexpr char kEulaAcceptedVersion[] = "eulaAcceptedVersion";
constexpr char kFrwCompleted[] = "frwCompleted";
constexpr char kFirstScanCompleted[] = "firstScanCompleted";
constexpr char kFirstUpdateCompleted[] = "firstUpdateCompleted";
constexpr char kLastScanDateTime[] = "lastScanDateTime";
constexpr char kLastDelayedScanDateTime[] = "lastDelayedScanDateTimeKey";
constexpr char kLastUpdateDateTime[] = "lastUpdateDateTime";
constexpr char kLastUpdateWasCorrupted[] = "lastUpdateWasCorrupted";
constexpr char kLastSuccessfulUpdate[] = "last_successfull_update";
// Followed by a task name; one key per scheduled task.
constexpr char kSchedulerLastKnownRealtimeTriggerPrefix[] = "Scheduler_lastKnownRealtimeTrigger_";

// Defaults every reader of the key uses.
constexpr int32_t kDefaultUpdateSource = 0;
constexpr int32_t kDefaultUpdateIndex = 0;
constexpr Schedule kDefaultSchedule = Daily;
constexpr int32_t kDefaultScheduleTime = 5 * 256;  // 05:00 UTC
constexpr int32_t kDefaultScheduleDayOfWeek = 1;   // Monday
constexpr int32_t kDefaultScheduleDayOfMonth = 0;  // the 1st
constexpr int32_t kNoBatteryCondition = -1;
constexpr int32_t kCurrentEulaVersion = 1;

// Time of day: hour (UTC) x 256 + minute.
constexpr int32_t EncodeTimeOfDay(int32_t hour, int32_t minute) { return hour * 256 + minute; }

using Store = hux::Preferences;
using ChangeSet = hux::PreferencesChangeSet;
using StringList = std::vector<std::string>;

bool GetBool(Store& store, const std::string& key, bool defaultValue);
int32_t GetInt(Store& store, const std::string& key, int32_t defaultValue);
std::string GetString(Store& store, const std::string& key, const std::string& defaultValue);
uint64_t GetUInt64(Store& store, const std::string& key, uint64_t defaultValue);
int64_t GetInt64(Store& store, const std::string& key, int64_t defaultValue);
StringList GetStringList(Store& store, const std::string& key, const StringList& defaultValue);

void SetBool(ChangeSet& changes, const std::string& key, bool value);
void SetInt(ChangeSet& changes, const std::string& key, int32_t value);
// Alternative 5 (unsigned 64-bit).
void SetInt64(ChangeSet& changes, const std::string& key, uint64_t value);
// Alternative 6 (signed 64-bit).
void SetSignedInt64(ChangeSet& changes, const std::string& key, int64_t value);
void SetString(ChangeSet& changes, const std::string& key, const std::string& value);
void SetStringList(ChangeSet& changes, const std::string& key, const StringList& value);

}  // namespace settings

// The store of the settings file (GetSettingsFilePath), with its stored
// password. The same object for every caller in the process.
// REQUIRES: SetServicePaths has run.
std::shared_ptr<hux::Preferences> OpenSettingsStore();

// True only when "eulaAcceptedVersion" holds the int 1.
bool IsEulaAccepted(const std::shared_ptr<hux::Preferences>& store);
// Commits "eulaAcceptedVersion" = 1 asynchronously.
void AcceptEula(const std::shared_ptr<hux::Preferences>& store);

}  // namespace service
