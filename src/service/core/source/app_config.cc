/*
 * Loads an optional provisioning file into a set of optional settings, then copies the settings
 * that are present into a preferences change set. CreateAppConfig builds AppConfigImpl, whose
 * constructor runs Read over the parsed file; the free Parse and Validate helpers turn text or
 * numbers into stored values and throw on anything out of range. A throw ends Read at that key, so
 * fields read before it keep their values while loaded_ stays false. Apply does nothing unless
 * loaded_ is true, so a half-read file changes no preference, though the getters still return
 * whatever was read.
 */
#include "service/core/app_config.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "zemsdk/config/config.h"
#include "zemsdk/utils/files.h"

namespace service {
namespace {

// Whole hours between local time and UTC now, truncated toward zero.
int32_t LocalOffsetHours() {
  // The whole-hour result comes from truncating integer division: a zone five and a half hours
  // ahead gives 19800 s / 3600 = 5. A failure here throws, so ParseConfigTime fails and the
  // constructor's catch leaves the config unloaded.
  const time_t now = ::time(nullptr);
  std::tm local{};
  std::tm utc{};
  if (::localtime_r(&now, &local) == nullptr || ::gmtime_r(&now, &utc) == nullptr) {
    throw std::runtime_error("failed to break down the current time");
  }
  // Both broken-down times read as UTC, so their difference is the offset.
  const int64_t difference =
      static_cast<int64_t>(::timegm(&local)) - static_cast<int64_t>(::timegm(&utc));
  return static_cast<int32_t>(difference / 3600);
}

class AppConfigImpl : public IAppConfig, zemsdk::noncopyable {
 public:
  // A missing file is not an error: loaded_ stays false and every field stays empty.
  explicit AppConfigImpl(const std::string& path) {
    if (!zemsdk::utils::FileExists(path)) return;
    try {
      // Any std::exception from parsing the file or from a value helper lands in the catch below,
      // and then loaded_ is never set.
      Read(*zemsdk::CreateConfig(path));
      loaded_ = true;
    } catch (const std::exception&) {
      // Only the loaded flag tells: the administrator's file is checked by its tools.
    }
  }

  bool IsLoaded() const override { return loaded_; }
  const std::optional<std::string>& GetPasswordHash() const override { return passwordHash_; }
  const std::optional<bool>& IsFirstScanRequired() const override { return firstScanRequired_; }
  const std::optional<bool>& IsFirstUpdateRequired() const override { return firstUpdateRequired_; }
  const std::optional<std::string>& GetUpdateUrl() const override { return updateUrl_; }
  const std::optional<settings::Schedule>& GetUpdatePeriod() const override {
    return updatePeriod_;
  }
  const std::optional<settings::Schedule>& GetScanPeriod() const override { return scanPeriod_; }
  const std::optional<int32_t>& GetUpdateTime() const override { return updateTime_; }
  const std::optional<int32_t>& GetScanTime() const override { return scanTime_; }
  const std::optional<int32_t>& GetUpdateDayOfWeek() const override { return updateDayOfWeek_; }
  const std::optional<int32_t>& GetScanDayOfWeek() const override { return scanDayOfWeek_; }
  const std::optional<int32_t>& GetUpdateDayOfMonth() const override { return updateDayOfMonth_; }
  const std::optional<int32_t>& GetScanDayOfMonth() const override { return scanDayOfMonth_; }
  const std::optional<int32_t>& GetScanBatteryLevel() const override { return scanBatteryLevel_; }
  const std::optional<bool>& GetScanWhenCharging() const override { return scanWhenCharging_; }
  const std::optional<bool>& GetEulaAccepted() const override { return eulaAccepted_; }
  const std::vector<std::string>& GetStartScanPaths() const override { return startScanPaths_; }
  const std::optional<bool>& GetAnonymousIpcAccess() const override { return anonymousIpc_; }

  // Only fields that hold a value are written, except the anonymous IPC flag and the start scan
  // paths, which are always written.
  void Apply(hux::PreferencesChangeSet& changes) const override {
    if (!loaded_) return;
    using namespace settings;
    if (passwordHash_) SetString(changes, kPassword, *passwordHash_);
    if (updateUrl_) {
      // An empty address selects source 0 and a non-empty one selects source 1. The same text goes
      // to both the raw key and the custom-source key.
      SetInt(changes, kUpdateSource, updateUrl_->empty() ? 0 : 1);
      SetString(changes, kUpdateCustomSourceRaw, *updateUrl_);
      SetString(changes, kUpdateCustomSource, *updateUrl_);
    }
    if (updatePeriod_) SetInt(changes, kUpdateSchedule, *updatePeriod_);
    if (scanPeriod_) SetInt(changes, kScanSchedule, *scanPeriod_);
    // The pointers let one loop handle every optional integer alike; entries left empty by Read
    // are skipped.
    const std::pair<const char*, const std::optional<int32_t>*> ints[] = {
        {kUpdateScheduleTime, &updateTime_},
        {kScanScheduleTime, &scanTime_},
        {kUpdateScheduleDayOfWeek, &updateDayOfWeek_},
        {kScanScheduleDayOfWeek, &scanDayOfWeek_},
        {kUpdateScheduleDayOfMonth, &updateDayOfMonth_},
        {kScanScheduleDayOfMonth, &scanDayOfMonth_},
        {kScanScheduleBatteryLevel, &scanBatteryLevel_},
    };
    for (const auto& [key, value] : ints) {
      if (*value) SetInt(changes, key, **value);
    }
    if (scanWhenCharging_) SetBool(changes, kScanScheduleWhenCharging, *scanWhenCharging_);
    // A file without this key still sets anonymous IPC, to false. Likewise an absent path list
    // writes an empty list.
    SetBool(changes, kAnonymousIpc, anonymousIpc_.value_or(false));
    SetStringList(changes, kStartScanPaths, startScanPaths_);
  }

 private:
  // In the file's key order; the first bad value ends the read.
  void Read(const zemsdk::IConfig& config) {
    // The file states a skip, but the fields hold the opposite: skip true means the first scan is
    // not required.
    if (auto skip = config.GetBool("vyl_skip_first_scan")) firstScanRequired_ = !*skip;
    if (auto skip = config.GetBool("vyl_skip_first_update")) firstUpdateRequired_ = !*skip;
    // An empty hash counts as no hash, so Apply then leaves the stored password alone.
    if (auto hash = config.GetString("vyl_password_hash"); hash && !hash->empty())
      passwordHash_ = hash;
    // Unlike the hash, an empty URL is kept; Apply turns it into the default source.
    updateUrl_ = config.GetString("vyl_update_url");
    if (auto v = config.GetString("vyl_scheduled_update##period"))
      updatePeriod_ = ParseConfigSchedule(*v);
    if (auto v = config.GetString("vyl_scheduled_scan##period"))
      scanPeriod_ = ParseConfigSchedule(*v);
    if (auto v = config.GetString("vyl_scheduled_update##datetime"))
      updateTime_ = ParseConfigTime(*v);
    if (auto v = config.GetString("vyl_scheduled_scan##datetime")) scanTime_ = ParseConfigTime(*v);
    if (auto v = config.GetString("vyl_scheduled_update##day_of_week")) {
      updateDayOfWeek_ = ParseConfigDayOfWeek(*v);
    }
    if (auto v = config.GetString("vyl_scheduled_scan##day_of_week")) {
      scanDayOfWeek_ = ParseConfigDayOfWeek(*v);
    }
    // Stored zero-based: day 15 in the file becomes 14.
    if (auto v = config.GetInt("vyl_scheduled_update##day_of_month")) {
      updateDayOfMonth_ = ValidateConfigDayOfMonth(*v);
    }
    if (auto v = config.GetInt("vyl_scheduled_scan##day_of_month")) {
      scanDayOfMonth_ = ValidateConfigDayOfMonth(*v);
    }
    // A value of -1 stores an empty optional, so Apply leaves the battery preference unchanged.
    if (auto v = config.GetInt("vyl_scheduled_scan##battery"))
      scanBatteryLevel_ = ValidateConfigBatteryLevel(*v);
    scanWhenCharging_ = config.GetBool("vyl_scheduled_scan##when_charging");
    eulaAccepted_ = config.GetBool("vyl_eula_accepted");
    anonymousIpc_ = config.GetBool("vyl_anon_ipc_access");
    // A value of any type other than a string list is ignored without error.
    if (auto paths = config.Get("vyl_start_scan_paths")) {
      if (const auto* list = std::any_cast<zemsdk::ConfigStringList>(&*paths))
        startScanPaths_ = *list;
    }
  }

  bool loaded_ = false;
  std::optional<bool> firstScanRequired_;
  std::optional<bool> firstUpdateRequired_;
  std::optional<std::string> passwordHash_;
  std::optional<std::string> updateUrl_;
  std::optional<settings::Schedule> updatePeriod_;
  std::optional<settings::Schedule> scanPeriod_;
  std::optional<int32_t> updateTime_;
  std::optional<int32_t> scanTime_;
  std::optional<int32_t> updateDayOfWeek_;
  std::optional<int32_t> scanDayOfWeek_;
  std::optional<int32_t> updateDayOfMonth_;
  std::optional<int32_t> scanDayOfMonth_;
  std::optional<int32_t> scanBatteryLevel_;
  std::optional<bool> scanWhenCharging_;
  std::optional<bool> eulaAccepted_;
  std::optional<bool> anonymousIpc_;
  std::vector<std::string> startScanPaths_;
};

}  // namespace

std::unique_ptr<IAppConfig> CreateAppConfig(const std::string& path) {
  // An empty path falls back to the built-in provisioning file location.
  return std::make_unique<AppConfigImpl>(path.empty() ? std::string(kProvisioningFilePath) : path);
}

// Empty text means unset. Otherwise the name must match a table entry exactly (case-sensitive),
// and the scan stops at the entry whose name is null.
std::optional<settings::Schedule> ParseConfigSchedule(const std::string& value) {
  if (value.empty()) return std::nullopt;
  for (const settings::ScheduleName* entry = settings::kScheduleNames; entry->name != nullptr;
       ++entry) {
    if (std::strcmp(value.c_str(), entry->name) == 0) return entry->value;
  }
  throw std::runtime_error("unknown value");
}

std::optional<int32_t> ParseConfigTime(const std::string& value) {
  if (value.empty()) return std::nullopt;
  int hour = -1;
  int minute = -1;
  // A field that does not scan stays -1 and fails the range check below.
  static_cast<void>(std::sscanf(value.c_str(), "%2d:%2d", &hour, &minute));
  // The unsigned cast turns -1 into a huge value, so a single comparison rejects both unscanned
  // and negative fields. For example, "24:00" fails.
  if (static_cast<unsigned>(minute) > 59 || static_cast<unsigned>(hour) > 23) {
    throw std::runtime_error("DateTime \"" + value + "\" validation failed");
  }
  const int32_t offset = LocalOffsetHours();
  int32_t utcHour = hour;
  // The local hour is shifted to UTC and wrapped into 0..23, and the minutes are unchanged. At
  // offset +3, 01:xx becomes -2 + 24 = 22; at offset -5, 21:xx becomes 26 % 24 = 2.
  if (offset != 0) {
    utcHour = hour - offset;
    utcHour = utcHour < 0 ? utcHour + 24 : utcHour % 24;
  }
  return settings::EncodeTimeOfDay(utcHour, minute);
}

// The match is exact and case-sensitive, and the result counts from Sunday = 0 up to Saturday = 6.
int32_t ParseConfigDayOfWeek(const std::string& value) {
  static const char* const kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
  for (int32_t day = 0; day < 7; ++day) {
    if (std::strcmp(value.c_str(), kDays[day]) == 0) return day;
  }
  throw std::runtime_error("config day of week value (" + value + ") validation failed");
}

int32_t ValidateConfigDayOfMonth(int32_t day) {
  if (day < 1 || day > 31) {
    throw std::runtime_error("config day of month value (" + std::to_string(day) +
                             ") validation failed");
  }
  return day - 1;
}

// -1 means unset. The unsigned cast rejects every other negative, along with anything above 100.
std::optional<int32_t> ValidateConfigBatteryLevel(int32_t level) {
  if (level == -1) return std::nullopt;
  if (static_cast<uint32_t>(level) > 100) {
    throw std::runtime_error("onfig battery level value (" + std::to_string(level) +
                             ") validation failed");
  }
  return level;
}

}  // namespace service
