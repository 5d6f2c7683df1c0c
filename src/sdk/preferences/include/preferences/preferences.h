// A preferences store: a file-backed map from text keys to PreferenceValue,
// shared by every thread of the process. One object per file path, handed
// out by GetPreferences (preferences_registry.h). The file is read on a
// loader thread right after construction; reads, commits and saves wait for
// that load. Writers go through PreferencesChangeSet.
//
// Thread-safety: every public member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "preferences/preference_value.h"
#include "preferences/preferences_storage.h"

namespace hux {

struct SaveRequest;

// Told about committed changes, on the committing thread, with no store lock
// held. The store does not own listeners: remove one (RemoveListener) before
// destroying it, or let it outlive the store.
class PreferencesListener {
 public:
  virtual void OnPreferenceChanged(const std::string& key) = 0;
  virtual ~PreferencesListener() = default;
};

class Preferences {
 public:
  // Waits for a running load and its thread.
  ~Preferences();

  Preferences(const Preferences&) = delete;
  Preferences& operator=(const Preferences&) = delete;

  // REQUIRES: `lock` holds this store's value lock (from Get's protocol).
  void WaitUntilLoaded(std::unique_lock<std::mutex>& lock);

  // The value of `key` once loaded. Throws std::out_of_range for a missing
  // key and boost::bad_get when the value is of another alternative.
  template <class T>
  T Get(const std::string& key) {
    std::unique_lock<std::mutex> lock(value_mutex_);
    WaitUntilLoaded(lock);
    return boost::get<T>(values_.at(key));
  }

  // Whether `key` is in the store, once loaded.
  bool Contains(const std::string& key);

  // Calls `listener` for every committed change of `key`; registering twice
  // calls it twice.
  void AddListener(PreferencesListener* listener, const std::string& key);
  // Removes every registration of `listener`.
  void RemoveListener(PreferencesListener* listener);
  void ClearListeners();

  // Drops the values and reads the file again with `password` (which the
  // caller keeps for the next start).
  void Reload(const std::string& password);

  const std::string& main_path() const { return main_path_; }
  const std::string& backup_path() const { return backup_path_; }

  // The value lock; the change set and SavePreferences use it.
  std::mutex& value_mutex() { return value_mutex_; }

 private:
  friend class PreferencesChangeSet;
  friend void SavePreferences(const SaveRequest& request);
  friend std::shared_ptr<Preferences> GetPreferences(const std::string& path,
                                                     const std::string& password);

  // Starts loading `main_path` (or its ".backup") at once. Only
  // GetPreferences constructs stores, so that saves find them by path. An
  // empty password means a plaintext file; any other an encrypted one.
  // Without `password_kept` (the password could not be stored for the next
  // start) the store starts empty and never touches its files.
  Preferences(const std::string& main_path, const std::string& password,
              bool password_kept = true);

  // REQUIRES: value lock held, or called from the constructor.
  void StartLoading(const std::string& password);
  void Load(std::string password);
  void NotifyListeners(const std::unordered_set<std::string>& keys);

  std::mutex value_mutex_;
  std::condition_variable loaded_;
  bool loading_started_ = false;
  bool loaded_flag_ = false;
  uint64_t revision_ = 0;
  PreferenceValueMap values_;
  bool password_kept_;  // guarded by value_mutex_

  // Held for a whole save and for a whole load; taken before value_mutex_.
  std::mutex save_mutex_;
  uint64_t saved_revision_ = 0;  // guarded by save_mutex_

  const std::string main_path_;
  const std::string backup_path_;
  std::unique_ptr<IPreferencesStorage> storage_;  // guarded by value_mutex_

  std::recursive_mutex listener_mutex_;
  std::unordered_map<std::string, std::vector<PreferencesListener*>> listeners_;

  std::thread loader_;  // guarded by value_mutex_
};

}  // namespace hux
