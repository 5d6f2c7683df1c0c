// The provisioning file: a signed JSON document an administrator installs to
// pre-configure the service (schedules, update server, start-up scan paths,
// password hash, anonymous IPC access, agreement and first-run switches).
//
// An AppConfigImpl reads the file once at construction and holds each
// validated value; Apply copies them into a settings change set. A file that
// is missing, badly signed, malformed, or holds one wrongly typed or invalid
// value leaves the object not loaded, and Apply then writes nothing: the
// settings only ever receive a whole, verified file.
//
// Thread-safety: immutable after construction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/core/settings.h"
#include "zemsdk/noncopyable.h"

namespace service {

constexpr char kProvisioningFolder[] = "/usr/share/common/com.quorvanta/vyl-config";
constexpr char kProvisioningFilePath[] = "/usr/share/common/com.quorvanta/vyl-config/vyl_config";

class IAppConfig {
 public:
  virtual ~IAppConfig() = default;
  virtual bool IsLoaded() const = 0;
  virtual const std::optional<std::string>& GetPasswordHash() const = 0;
  virtual const std::optional<bool>& IsFirstScanRequired() const = 0;
  virtual const std::optional<bool>& IsFirstUpdateRequired() const = 0;
  virtual const std::optional<std::string>& GetUpdateUrl() const = 0;
  virtual const std::optional<settings::Schedule>& GetUpdatePeriod() const = 0;
  virtual const std::optional<settings::Schedule>& GetScanPeriod() const = 0;
  virtual const std::optional<int32_t>& GetUpdateTime() const = 0;
  virtual const std::optional<int32_t>& GetScanTime() const = 0;
  virtual const std::optional<int32_t>& GetUpdateDayOfWeek() const = 0;
  virtual const std::optional<int32_t>& GetScanDayOfWeek() const = 0;
  virtual const std::optional<int32_t>& GetUpdateDayOfMonth() const = 0;
  virtual const std::optional<int32_t>& GetScanDayOfMonth() const = 0;
  virtual const std::optional<int32_t>& GetScanBatteryLevel() const = 0;
  virtual const std::optional<bool>& GetScanWhenCharging() const = 0;
  virtual const std::optional<bool>& GetEulaAccepted() const = 0;
  virtual const std::vector<std::string>& GetStartScanPaths() const = 0;
  virtual const std::optional<bool>& GetAnonymousIpcAccess() const = 0;
  // Writes the held values into `changes` (the caller commits); writes
  // nothing unless IsLoaded.
  virtual void Apply(hux::PreferencesChangeSet& changes) const = 0;
};

// Reads the file at `path` (kProvisioningFilePath when empty). Never throws
// for a bad file.
std::unique_ptr<IAppConfig> CreateAppConfig(const std::string& path = std::string());

// Validators of single values; each throws std::runtime_error with the text
// the administrator's tools look for.
// A schedule name ("Daily", ...); an empty text is absent.
std::optional<settings::Schedule> ParseConfigSchedule(const std::string& value);
// "H:MM" local time of now, as UTC hour x 256 + minute; an empty text is absent.
std::optional<int32_t> ParseConfigTime(const std::string& value);
// "Sunday" .. "Saturday" as 0..6.
int32_t ParseConfigDayOfWeek(const std::string& value);
// 1..31 as 0..30.
int32_t ValidateConfigDayOfMonth(int32_t day);
// 0..100; -1 is absent.
std::optional<int32_t> ValidateConfigBatteryLevel(int32_t level);

}  // namespace service
