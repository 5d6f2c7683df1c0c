// Where a task's last trigger survives restarts: one unsigned 64-bit value per
// key. The service plugs its settings store in; tests use an in-memory map.
//
// Thread safety: called from every scheduler thread, under the scheduler's
// mutex (the store's own lock comes second).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zemsdk {

class ITriggerStore {
 public:
  virtual ~ITriggerStore() = default;
  // The value under `key`; nothing when the key is missing or holds another
  // type.
  virtual std::optional<uint64_t> ReadTrigger(const std::string& key) const = 0;
  // Stores `value` under `key` (durably, possibly after returning).
  virtual void WriteTrigger(const std::string& key, uint64_t value) = 0;
};

}  // namespace zemsdk
