/*
 * Keeps trigger values as unsigned 64-bit settings. A read gives nullopt when the key is missing
 * or holds another type. A write stages the value through SetInt64 and commits it asynchronously.
 */
#include "service/core/settings_trigger_store.h"

#include <exception>
#include <utility>

#include "service/core/settings.h"

namespace service {

SettingsTriggerStore::SettingsTriggerStore(std::shared_ptr<hux::Preferences> store)
    : store_(std::move(store)) {}

std::optional<uint64_t> SettingsTriggerStore::ReadTrigger(const std::string& key) const {
  try {
    return static_cast<uint64_t>(store_->Get<unsigned long long>(key));
  } catch (const std::exception&) {
    // Missing, or of another type.
    return std::nullopt;
  }
}

void SettingsTriggerStore::WriteTrigger(const std::string& key, uint64_t value) {
  settings::ChangeSet changes;
  settings::SetInt64(changes, key, value);
  changes.CommitAsync(store_);
}

}  // namespace service
