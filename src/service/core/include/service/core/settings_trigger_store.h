// The scheduler's trigger records kept in the service's settings store, so a
// task's period continues across restarts.
//
// Thread safety: any thread; writes are merged into the store at once and
// written to the file later by the store's save thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "preferences/preferences.h"
#include "zemsdk/scheduler/trigger_store.h"

namespace service {

class SettingsTriggerStore : public zemsdk::ITriggerStore {
 public:
  explicit SettingsTriggerStore(std::shared_ptr<hux::Preferences> store);
  std::optional<uint64_t> ReadTrigger(const std::string& key) const override;
  void WriteTrigger(const std::string& key, uint64_t value) override;

 private:
  std::shared_ptr<hux::Preferences> store_;
};

}  // namespace service
