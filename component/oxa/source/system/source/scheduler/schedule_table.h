// The scheduler's table of schedules and its receiver registry.
//
// The table keeps one row per (receiver id, schedule id), computes next runs
// through the next-run functions, collects due rows and records deliveries.
// The registry maps receiver ids to receivers, sorted by the id's bytes.
//
// Thread-safety: each guards itself with its own recursive mutex. Lock
// order: the table's mutex may be held while the registry's is taken, never
// the reverse.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "oxa/intrusive_ptr.h"
#include "oxa/scheduler/scheduler.h"
#include "oxa/serialization/storage.h"

namespace oxa {
namespace scheduler {

// Row state bits.
constexpr uint8_t kRowFree = 0x01;
constexpr uint8_t kRowDelivering = 0x02;
constexpr uint8_t kRowNoNextRun = 0x04;
constexpr uint8_t kRowWaitingReceiver = 0x08;
constexpr uint8_t kRowChanged = 0x10;
constexpr uint8_t kRowNew = 0x20;

struct DueRecord {
  int32_t row;
  ReceiverId receiver;
  uint32_t scheduleId;
};

bool SameReceiver(const uint8_t* a, const ReceiverId& b) noexcept;

// The type id of a schedule's dynamic kind; 0 for an unknown kind.
uint32_t ScheduleKindTypeId(const ScheduleBase& schedule) noexcept;
bool IsScheduleKind(uint32_t typeId) noexcept;

class ReceiverRegistry {
 public:
  void Register(const ReceiverId& id, IScheduleReceiver* receiver);
  void Unregister(const ReceiverId& id);
  void List(std::vector<ReceiverId>* out) const;
  // Counted receiver, or null.
  intrusive_ptr<IScheduleReceiver> Find(const ReceiverId& id) const;
  // Takes no reference: callers may hold other locks.
  bool Has(const ReceiverId& id) const;
  // Drops every receiver outside the lock.
  void Clear();

 private:
  struct Entry {
    ReceiverId id;
    intrusive_ptr<IScheduleReceiver> receiver;
  };
  size_t LowerBound(const ReceiverId& id) const;

  mutable std::recursive_mutex mutex_;
  std::vector<Entry> entries_;
};

class ScheduleTable {
 public:
  ScheduleTable(IAllocator* allocator, const ReceiverRegistry* registry, int64_t createdAt);

  std::recursive_mutex& mutex() { return mutex_; }

  // All below take the table's mutex.
  // Copies `schedule` through `type` (its own kind's descriptor).
  void Set(const ReceiverId& id, uint32_t scheduleId, const ScheduleBase& schedule, const SerObjDescriptor* type,
           int64_t now);
  void Remove(const ReceiverId& id, uint32_t scheduleId);
  [[nodiscard]] result_t Get(const ReceiverId& id, uint32_t scheduleId, anyptr_t* out);
  void List(const ReceiverId& id, std::vector<ScheduleDescriptor>* out);
  // Rows waiting for `id` get their next run.
  void WakeWaiting(const ReceiverId& id, int64_t now);
  void CollectDue(int64_t now, std::vector<DueRecord>* out);
  void MarkDelivered(int32_t row, int64_t now);
  void MarkNotDelivered(int32_t row, int64_t now);
  // The row's conditions and time type (a plain copy), for the window check.
  ScheduleBase ConditionsOf(int32_t row);
  int64_t earliest();
  bool dirty();

  // Storage. Save writes when dirty; Load replaces nothing already present
  // and drops stored rows of unknown kinds or repeated ids.
  [[nodiscard]] result_t Save(IStorage* storage, IStorageSerializer* serializer);
  [[nodiscard]] result_t Load(IStorage* storage, IStorageSerializer* serializer, int64_t now);

 private:
  bool Active(const ScheduleEntry& row) const;
  ScheduleBase& ScheduleOf(ScheduleEntry& row) const;
  int32_t FindLive(const ReceiverId& id, uint32_t scheduleId) const;
  void ComputeNextRun(ScheduleEntry& row, int64_t now);
  void Finish(ScheduleEntry& row);
  // Whether the local-time offset moved (or the clock went back before the
  // creation time); remembers the new offset.
  bool ClockChanged(int64_t now);
  void RecomputeLocalRows(int64_t now);
  void Lower(int64_t t);

  std::recursive_mutex mutex_;
  intrusive_ptr<IAllocator> allocator_;
  const ReceiverRegistry* registry_;
  int64_t createdAt_;
  std::vector<ScheduleEntry> rows_;
  int64_t earliest_ = kUnsetPosixTime;
  int64_t localOffset_;
  bool dirty_ = false;
  uint32_t waiting_ = 0;
  int32_t seed_;
};

}  // namespace scheduler
}  // namespace oxa
