#include "preferences/preferences.h"

#include <string.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "preferences_files.h"
#include "preferences_log.h"
#include "protected_preferences_storage.h"

namespace hux {
namespace {

void Wipe(std::string& secret) {
  if (!secret.empty()) ::explicit_bzero(&secret[0], secret.size());
  secret.clear();
}

std::unique_ptr<IPreferencesStorage> MakeStorage(const std::string& path,
                                                 const std::string& password) {
  if (password.empty()) return std::make_unique<PlaintextPreferencesStorage>(path);
  return std::make_unique<ProtectedPreferencesStorage>(path, password);
}

}  // namespace

Preferences::Preferences(const std::string& main_path, const std::string& password,
                         bool password_kept)
    : password_kept_(password_kept), main_path_(main_path), backup_path_(main_path + ".backup") {
  StartLoading(password);
}

Preferences::~Preferences() {
  std::unique_lock<std::mutex> lock(value_mutex_);
  if (loading_started_) WaitUntilLoaded(lock);
  std::thread loader = std::move(loader_);
  lock.unlock();
  // Joined rather than detached, so that nothing of the loader (its
  // thread-local crypto state included) outlives the store.
  if (loader.joinable()) loader.join();
}

void Preferences::WaitUntilLoaded(std::unique_lock<std::mutex>& lock) {
  loaded_.wait(lock, [this] { return loaded_flag_; });
}

bool Preferences::Contains(const std::string& key) {
  std::unique_lock<std::mutex> lock(value_mutex_);
  WaitUntilLoaded(lock);
  return values_.count(key) != 0;
}

void Preferences::AddListener(PreferencesListener* listener, const std::string& key) {
  std::lock_guard<std::recursive_mutex> lock(listener_mutex_);
  listeners_[key].push_back(listener);
}

void Preferences::RemoveListener(PreferencesListener* listener) {
  std::lock_guard<std::recursive_mutex> lock(listener_mutex_);
  for (auto& entry : listeners_) {
    auto& list = entry.second;
    list.erase(std::remove(list.begin(), list.end(), listener), list.end());
  }
}

void Preferences::ClearListeners() {
  std::lock_guard<std::recursive_mutex> lock(listener_mutex_);
  listeners_.clear();
}

void Preferences::Reload(const std::string& password) {
  std::unique_lock<std::mutex> lock(value_mutex_);
  WaitUntilLoaded(lock);
  // The previous loader is past its locked work; it only has to return.
  if (loader_.joinable()) loader_.join();
  loading_started_ = false;
  loaded_flag_ = false;
  password_kept_ = true;
  try {
    StartLoading(password);
  } catch (...) {
    // No loader: keep the values rather than leave readers waiting forever.
    loading_started_ = true;
    loaded_flag_ = true;
    throw;
  }
  // The revision keeps growing: a request queued before the reload must not
  // look newer than the commits made after it.
  values_.clear();
}

void Preferences::StartLoading(const std::string& password) {
  if (loading_started_) return;
  loader_ = std::thread(&Preferences::Load, this, password);
  loading_started_ = true;
}

void Preferences::Load(std::string password) {
  // Nothing may leave this thread; the message is built inside the try.
  auto log_error = [this](const char* before_path, const char* after_path,
                          const char* detail) noexcept {
    try {
      LogPreferencesEvent(PreferencesLogLevel::kError,
                          before_path + main_path_ + after_path + detail);
    } catch (...) {
    }
  };
  // The save lock keeps a save's backup copy from racing the clean-up of
  // temporary files (same order as in SavePreferences: save, then value).
  std::lock_guard<std::mutex> save(save_mutex_);
  std::unique_lock<std::mutex> lock(value_mutex_);
  if (!loaded_flag_ && !password_kept_) {
    // The files cannot be decrypted with this password, and whatever it
    // encrypted could not be decrypted after a restart: read nothing, move
    // nothing aside, write nothing (no storage).
    storage_.reset();
    log_error("the password of ",
              " cannot be read back from its key file; starting empty, not saving", "");
    loaded_flag_ = true;
  }
  if (!loaded_flag_) {
    try {
      storage_.reset();
      storage_ = MakeStorage(main_path_, password);
      LoadPreferencesFiles(*storage_, main_path_, backup_path_, values_);
    } catch (const std::exception& e) {
      // Unreadable files are handled inside; what ends up here (no key, out
      // of memory) says nothing about them. Without a storage this store
      // never writes, so the files it did not read stay as they are.
      storage_.reset();
      log_error("cannot load ", ": ", e.what());
    } catch (...) {
      storage_.reset();
      log_error("cannot load ", "", "");
    }
    loaded_flag_ = true;
  }
  Wipe(password);
  loaded_.notify_all();
}

void Preferences::NotifyListeners(const std::unordered_set<std::string>& keys) {
  for (const std::string& key : keys) {
    std::vector<PreferencesListener*> copy;
    {
      std::lock_guard<std::recursive_mutex> lock(listener_mutex_);
      auto it = listeners_.find(key);
      if (it == listeners_.end()) continue;
      copy = it->second;
    }
    for (PreferencesListener* listener : copy) listener->OnPreferenceChanged(key);
  }
}

}  // namespace hux
