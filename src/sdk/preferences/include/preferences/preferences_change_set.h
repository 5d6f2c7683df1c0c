// A batch of edits against one store, merged by Commit or CommitAsync. Used by
// one writer at a time (its own mutex only guards against misuse).
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "preferences/preference_value.h"
#include "preferences/preferences.h"

namespace hux {

struct CommitResult {
  std::string main_path;
  std::string backup_path;
  // A copy of the whole map when something changed; `changed` tells an empty
  // store apart from "nothing to write".
  PreferenceValueMap snapshot;
  bool changed = false;
  uint64_t revision = 0;
  std::unordered_set<std::string> changed_keys;
};

class PreferencesChangeSet {
 public:
  PreferencesChangeSet() = default;

  PreferencesChangeSet(const PreferencesChangeSet&) = delete;
  PreferencesChangeSet& operator=(const PreferencesChangeSet&) = delete;

  // Records an assignment; cancels a pending removal of the key.
  void Set(const std::string& key, const PreferenceValue& value);
  void Set(const std::string& key, int value) { Set(key, PreferenceValue(value)); }
  void Set(const std::string& key, bool value) { Set(key, PreferenceValue(value)); }
  void Set(const std::string& key, float value) { Set(key, PreferenceValue(value)); }
  void Set(const std::string& key, double value) { Set(key, PreferenceValue(value)); }
  void Set(const std::string& key, unsigned long long value) { Set(key, PreferenceValue(value)); }
  void Set(const std::string& key, long long value) { Set(key, PreferenceValue(value)); }
  void Set(const std::string& key, const std::vector<std::string>& value) {
    Set(key, PreferenceValue(value));
  }
  void Set(const std::string& key, const char* value) = delete;  // would become a bool
  void SetString(const std::string& key, const std::string& value);
  // Records a removal; cancels a pending assignment of the key.
  void Remove(const std::string& key);

  // Merges, notifies listeners, and writes the file before returning. Write
  // failures are not reported (they are logged and retried by the next save).
  // A listener's exception is rethrown after the save.
  void Commit(const std::shared_ptr<Preferences>& preferences);
  // Merges and notifies at once; the file is written on the save thread. A
  // listener's exception is rethrown after the save is queued.
  void CommitAsync(const std::shared_ptr<Preferences>& preferences);

  // The merge step of both commits; empties this change set.
  CommitResult Apply(Preferences& preferences);

 private:
  static std::exception_ptr Notify(Preferences& preferences, const CommitResult& result);

  std::mutex mutex_;
  PreferenceValueMap values_;
  std::unordered_set<std::string> removals_;
};

}  // namespace hux
