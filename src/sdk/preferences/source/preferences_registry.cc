#include "preferences/preferences_registry.h"

#include <unistd.h>

#include <exception>
#include <mutex>
#include <unordered_map>

#include "atomic_file.h"
#include "preferences_log.h"
#include "protected_preferences_storage.h"
#include "zemsdk/utils.h"

namespace hux {
namespace {

struct Registry {
  // OpenSSL registers its exit-time clean-up on first use; doing that before
  // the registry exists makes the stores (and their loads) go first.
  Registry() { InitPreferencesCrypto(); }

  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<Preferences>> stores;
};

Registry& TheRegistry() {
  // Constructed before any store or the save thread, hence destroyed after them.
  static Registry registry;
  return registry;
}

}  // namespace

std::shared_ptr<Preferences> GetPreferences(const std::string& path, const std::string& password) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto it = registry.stores.find(path);
  if (it != registry.stores.end()) return it->second;

  std::string effective = password;
  bool kept = true;
  if (effective.empty()) {
    // The password lies beside the file really written: a store opened
    // through a link must read the one its target was written with.
    const std::string side_file = ResolveSymlinks(path) + "-crypto";
    effective = zemsdk::utils::GetOrCreateStoredPassword(side_file);
    // A password that is not read back was not stored (a short, unreadable
    // or uncreatable key file): files written with it would be lost at the
    // next start, and files written before cannot be read with it.
    std::string again = zemsdk::utils::GetOrCreateStoredPassword(side_file);
    kept = again == effective;
    if (!again.empty()) ::explicit_bzero(&again[0], again.size());
  }
  std::shared_ptr<Preferences> store(new Preferences(path, effective, kept));
  if (!effective.empty()) ::explicit_bzero(&effective[0], effective.size());
  registry.stores.emplace(path, store);
  return store;
}

void SavePreferences(const SaveRequest& request) {
  std::shared_ptr<Preferences> store = GetPreferences(request.main_path);
  {
    std::unique_lock<std::mutex> lock(store->value_mutex_);
    store->WaitUntilLoaded(lock);
  }
  std::lock_guard<std::mutex> save(store->save_mutex_);
  if (!request.changed || store->saved_revision_ >= request.revision) return;
  {
    // Only a load, which holds the save lock too, installs the storage.
    std::lock_guard<std::mutex> values(store->value_mutex_);
    if (!store->storage_) {
      LogPreferencesEvent(PreferencesLogLevel::kError,
                          "no storage for " + request.main_path + ", not saved");
      return;
    }
  }

  // Keep the current file until its replacement is in place. An existing
  // backup is never overwritten: it may be the only readable copy.
  if (zemsdk::utils::FileExists(request.main_path) &&
      !zemsdk::utils::FileExists(request.backup_path)) {
    try {
      CopyFileAtomically(request.main_path, request.backup_path);
    } catch (const std::exception& e) {
      LogPreferencesEvent(PreferencesLogLevel::kError,
                          std::string("cannot back up before saving: ") + e.what());
      return;
    }
  }

  std::lock_guard<std::mutex> values(store->value_mutex_);
  try {
    store->storage_->Save(request.snapshot);
  } catch (const std::exception& e) {
    LogPreferencesEvent(PreferencesLogLevel::kError,
                        "cannot save " + request.main_path + ": " + e.what());
    return;
  } catch (...) {
    LogPreferencesEvent(PreferencesLogLevel::kError, "cannot save " + request.main_path);
    return;
  }
  store->saved_revision_ = request.revision;
  ::unlink(request.backup_path.c_str());
  SyncParentFolder(request.backup_path);
}

}  // namespace hux
