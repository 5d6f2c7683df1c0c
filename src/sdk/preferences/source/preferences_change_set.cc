/*
 * Collects pending sets and removals under the change set's own mutex and merges them into a
 * Preferences store. Apply waits for loading, then moves the values into the store under its value
 * lock, records the changed keys and, on a change, bumps the revision and copies a snapshot.
 * Notify calls the listeners after that lock is released. Commit then saves at once, while
 * CommitAsync queues a save with the manager only when something changed. In both, a listener's
 * exception is rethrown only after the save is done or queued.
 */
#include "preferences/preferences_change_set.h"

#include <exception>

#include "preferences_manager.h"
#include "preferences/preferences_registry.h"

namespace hux {
namespace {

// Moves the paths and snapshot out of the result; the changed key set is not carried over.
SaveRequest ToSaveRequest(CommitResult&& result) {
  SaveRequest request;
  request.main_path = std::move(result.main_path);
  request.backup_path = std::move(result.backup_path);
  request.snapshot = std::move(result.snapshot);
  request.changed = result.changed;
  request.revision = result.revision;
  return request;
}

}  // namespace

void PreferencesChangeSet::Set(const std::string& key, const PreferenceValue& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  removals_.erase(key);
  values_[key] = value;
}

void PreferencesChangeSet::SetString(const std::string& key, const std::string& value) {
  Set(key, PreferenceValue(value));
}

// Set and Remove cancel each other for a key, so the later call wins.
void PreferencesChangeSet::Remove(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_.erase(key);
  removals_.insert(key);
}

CommitResult PreferencesChangeSet::Apply(Preferences& preferences) {
  // The change set's mutex is taken before the store's value mutex. While waiting for the load,
  // only the value mutex is released.
  std::lock_guard<std::mutex> own(mutex_);
  std::unique_lock<std::mutex> lock(preferences.value_mutex_);
  preferences.WaitUntilLoaded(lock);

  CommitResult result;
  PreferenceValueMap& store = preferences.values_;
  for (auto& entry : values_) {
    auto it = store.find(entry.first);
    if (it == store.end()) {
      store.emplace(entry.first, std::move(entry.second));
    } else if (it->second == entry.second) {
      // Same alternative and equal value (a NaN never is).
      continue;
    } else {
      it->second = std::move(entry.second);
    }
    result.changed_keys.insert(entry.first);
  }
  values_.clear();
  for (const std::string& key : removals_) {
    // Removing a key that is absent is not a change.
    if (store.erase(key) != 0) result.changed_keys.insert(key);
  }
  removals_.clear();

  // Only a real change bumps the revision and copies the store. Otherwise the result has changed
  // false, an empty snapshot, and the current revision.
  if (!result.changed_keys.empty()) {
    ++preferences.revision_;
    result.snapshot = store;
    result.changed = true;
  }
  result.main_path = preferences.main_path_;
  result.backup_path = preferences.backup_path_;
  result.revision = preferences.revision_;
  return result;
}

// The merged values are in the store whatever a listener does, so they are
// saved even when one throws; its exception then reaches the committer.
std::exception_ptr PreferencesChangeSet::Notify(Preferences& preferences,
                                                const CommitResult& result) {
  try {
    preferences.NotifyListeners(result.changed_keys);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

void PreferencesChangeSet::Commit(const std::shared_ptr<Preferences>& preferences) {
  CommitResult result = Apply(*preferences);
  const std::exception_ptr failure = Notify(*preferences, result);
  SavePreferences(ToSaveRequest(std::move(result)));
  if (failure) std::rethrow_exception(failure);
}

void PreferencesChangeSet::CommitAsync(const std::shared_ptr<Preferences>& preferences) {
  PreferencesManager& manager = PreferencesManager::Instance();
  CommitResult result = Apply(*preferences);
  const std::exception_ptr failure = Notify(*preferences, result);
  if (result.changed) manager.Enqueue(ToSaveRequest(std::move(result)));
  if (failure) std::rethrow_exception(failure);
}

}  // namespace hux
