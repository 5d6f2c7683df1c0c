/*
 * Typed getters and setters over a preferences store. Every read goes through one template that
 * returns the caller's default when the key is absent or holds another type, so reads never throw
 * those two errors. Writes are only staged in a ChangeSet, and the caller commits them. The file
 * also holds a null-terminated table of schedule names and the store's opening. EULA acceptance is
 * kept as an integer version that must match the current one.
 */
#include "service/core/settings.h"

#include <stdexcept>

#include "preferences/preferences_registry.h"
#include "service/core/paths.h"

namespace service {
namespace settings {

// The last entry, with a null name, marks the end of the table.
const ScheduleName kScheduleNames[] = {
    {"Never", Never},
    {"Hourly", Hourly},
    {"EveryThreeHours", EveryThreeHours},
    {"EveryTwelveHours", EveryTwelveHours},
    {"Daily", Daily},
    {"Weekly", Weekly},
    {"EveryFiveMinutes", EveryFiveMinutes},
    {"EveryTwoMinutes", EveryTwoMinutes},
    {"EveryMinute", EveryMinute},
    {"EveryTenMinutes", EveryTenMinutes},
    {"EverySixHours", EverySixHours},
    {"EveryMonth", EveryMonth},
    {nullptr, Never},
};

namespace {

// The store's Get waits for the load; an absent key or another alternative
// reads as the default.
template <class T>
T Read(Store& store, const std::string& key, const T& defaultValue) {
  try {
    return store.Get<T>(key);
  } catch (const std::out_of_range&) {
    return defaultValue;
  } catch (const boost::bad_get&) {
    return defaultValue;
  }
}

}  // namespace

bool GetBool(Store& store, const std::string& key, bool defaultValue) {
  return Read<bool>(store, key, defaultValue);
}

int32_t GetInt(Store& store, const std::string& key, int32_t defaultValue) {
  // The value is read as int, so a key stored under another integer type reads as the default.
  return Read<int>(store, key, defaultValue);
}

std::string GetString(Store& store, const std::string& key, const std::string& defaultValue) {
  return Read<std::string>(store, key, defaultValue);
}

uint64_t GetUInt64(Store& store, const std::string& key, uint64_t defaultValue) {
  // This reads the unsigned long long that SetInt64 writes; a value written by SetSignedInt64 is a
  // long long and reads here as the default.
  return Read<unsigned long long>(store, key, defaultValue);
}

int64_t GetInt64(Store& store, const std::string& key, int64_t defaultValue) {
  return Read<long long>(store, key, defaultValue);
}

StringList GetStringList(Store& store, const std::string& key, const StringList& defaultValue) {
  return Read<StringList>(store, key, defaultValue);
}

void SetBool(ChangeSet& changes, const std::string& key, bool value) { changes.Set(key, value); }

void SetInt(ChangeSet& changes, const std::string& key, int32_t value) {
  changes.Set(key, static_cast<int>(value));
}

// Despite its name, this takes an unsigned value; GetUInt64 reads it back, and GetInt64 does not.
void SetInt64(ChangeSet& changes, const std::string& key, uint64_t value) {
  changes.Set(key, static_cast<unsigned long long>(value));
}

void SetSignedInt64(ChangeSet& changes, const std::string& key, int64_t value) {
  changes.Set(key, static_cast<long long>(value));
}

void SetString(ChangeSet& changes, const std::string& key, const std::string& value) {
  changes.SetString(key, value);
}

void SetStringList(ChangeSet& changes, const std::string& key, const StringList& value) {
  changes.Set(key, value);
}

}  // namespace settings

std::shared_ptr<hux::Preferences> OpenSettingsStore() {
  return hux::GetPreferences(GetSettingsFilePath(), std::string());
}

// An unset key reads as 0, so any stored version other than the current one, older or newer,
// counts as not accepted.
bool IsEulaAccepted(const std::shared_ptr<hux::Preferences>& store) {
  return settings::GetInt(*store, settings::kEulaAcceptedVersion, 0) ==
         settings::kCurrentEulaVersion;
}

void AcceptEula(const std::shared_ptr<hux::Preferences>& store) {
  settings::ChangeSet changes;
  settings::SetInt(changes, settings::kEulaAcceptedVersion, settings::kCurrentEulaVersion);
  // The commit is asynchronous, so this can return before the new version is stored.
  changes.CommitAsync(store);
}

}  // namespace service
