// Trigger records of scheduled tasks in memory, for tests of the scheduler
// (the service keeps them in its settings store). Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "zemsdk/scheduler/trigger_store.h"

namespace fakes {

class MemoryTriggerStore : public zemsdk::ITriggerStore {
 public:
  std::optional<uint64_t> ReadTrigger(const std::string& key) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void WriteTrigger(const std::string& key, uint64_t value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[key] = value;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, uint64_t> values_;
};

}  // namespace fakes
