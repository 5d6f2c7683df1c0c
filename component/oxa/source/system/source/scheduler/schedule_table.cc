/*
 * Keeps the scheduler's schedules as rows in a vector, and keeps a registry of receivers sorted by
 * id. Removal only sets kRowFree, so a row keeps its index while a DueRecord may still point at
 * it. Set reuses a free slot only when no delivery or unsaved change still refers to it.
 * CollectDue marks due rows as delivering and rebuilds earliest_ from the rest. Each due row must
 * then go through MarkDelivered or MarkNotDelivered, and both compute its next run through
 * ComputeNextRun. Save rewrites the whole schedules node from the live rows, and Load appends
 * stored rows and computes their runs.
 */
#include "schedule_table.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "metainfo/system_descriptors.h"
#include "oxa/scheduler/next_run.h"
#include "oxa/serialization/storage.h"
#include "oxa/system/datetime/posix/datetime.h"

namespace oxa {
namespace scheduler {
namespace {

constexpr char kSchedulesNode[] = "schedules";
constexpr char kDescriptorNode[] = "descriptor";

// Bits of ScheduleBase::flags: catch-up stops a missed run from counting against executionCount,
// disabled makes a row start disabled, and delete-when-done frees a finished row instead of
// disabling it.
constexpr uint32_t kFlagCatchUp = 1u;
constexpr uint32_t kFlagDisabled = 4u;
constexpr uint32_t kFlagDeleteWhenDone = 8u;

// The type ids IsScheduleKind accepts; Load drops stored rows whose kind is not in this list.
constexpr uint32_t kKinds[] = {ScheduleBase::kTypeId,    SecondsSchedule::kTypeId, DailySchedule::kTypeId,
                               WeeklySchedule::kTypeId,  MonthlySchedule::kTypeId, ExactTimeSchedule::kTypeId,
                               OnStartSchedule::kTypeId};

// Local time minus UTC at the instant now, found by turning both calendar views into ticks.
// ClockChanged compares it with the stored offset.
int64_t LocalOffset(int64_t now) {
  const int64_t local = datetime::posix::CalendarToTicks(datetime::ToLocalTime(now));
  const int64_t utc = datetime::posix::CalendarToTicks(datetime::posix::TicksToCalendar(now));
  return local - utc;
}

// An unset time becomes -1, the form used when listing or storing "no time".
int64_t ToUtcStamp(int64_t posixTicks) { return IsSetTime(posixTicks) ? datetime::FromPosixTime(posixTicks) : -1; }

}  // namespace

// Compares all 16 id bytes.
bool SameReceiver(const uint8_t* a, const ReceiverId& b) noexcept { return std::memcmp(a, b.bytes, 16) == 0; }

// The derived kinds are tested first, so only an object whose exact type is ScheduleBase gets the
// base id; any other type yields 0.
uint32_t ScheduleKindTypeId(const ScheduleBase& s) noexcept {
  if (dynamic_cast<const SecondsSchedule*>(&s) != nullptr) return SecondsSchedule::kTypeId;
  if (dynamic_cast<const DailySchedule*>(&s) != nullptr) return DailySchedule::kTypeId;
  if (dynamic_cast<const WeeklySchedule*>(&s) != nullptr) return WeeklySchedule::kTypeId;
  if (dynamic_cast<const MonthlySchedule*>(&s) != nullptr) return MonthlySchedule::kTypeId;
  if (dynamic_cast<const ExactTimeSchedule*>(&s) != nullptr) return ExactTimeSchedule::kTypeId;
  if (dynamic_cast<const OnStartSchedule*>(&s) != nullptr) return OnStartSchedule::kTypeId;
  return typeid(s) == typeid(ScheduleBase) ? ScheduleBase::kTypeId : 0;
}

bool IsScheduleKind(uint32_t typeId) noexcept {
  return std::find(std::begin(kKinds), std::end(kKinds), typeId) != std::end(kKinds);
}

// --- receiver registry --------------------------------------------------------

size_t ReceiverRegistry::LowerBound(const ReceiverId& id) const {
  // Binary search over entries_, which stay sorted in memcmp order. It returns the first index
  // whose id is not below id, which is both the match position and the insertion point. With first
  // bytes 01, 05 and 09, searching 05 gives 1 and searching 06 gives 2.
  size_t lo = 0, hi = entries_.size();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (std::memcmp(entries_[mid].id.bytes, id.bytes, 16) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void ReceiverRegistry::Register(const ReceiverId& id, IScheduleReceiver* receiver) {
  // When an id is replaced, the previous receiver moves into old, so its last reference drops
  // after the lock is released. A new id is inserted at its sorted place.
  intrusive_ptr<IScheduleReceiver> old;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const size_t at = LowerBound(id);
    if (at < entries_.size() && SameReceiver(entries_[at].id.bytes, id)) {
      old = std::move(entries_[at].receiver);
      entries_[at].receiver = intrusive_ptr<IScheduleReceiver>(receiver);
    } else {
      entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at),
                      Entry{id, intrusive_ptr<IScheduleReceiver>(receiver)});
    }
  }
  // `old` goes here, with no lock held: its release may reach anything.
}

void ReceiverRegistry::Unregister(const ReceiverId& id) {
  // The erased receiver stays in old until the scope ends, outside the lock, as in Register.
  intrusive_ptr<IScheduleReceiver> old;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const size_t at = LowerBound(id);
    if (at < entries_.size() && SameReceiver(entries_[at].id.bytes, id)) {
      old = std::move(entries_[at].receiver);
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
}

void ReceiverRegistry::List(std::vector<ReceiverId>* out) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (const Entry& e : entries_) out->push_back(e.id);
}

// Returns a counted copy taken under the lock, so the receiver outlives a concurrent Unregister
// while the caller holds it.
intrusive_ptr<IScheduleReceiver> ReceiverRegistry::Find(const ReceiverId& id) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const size_t at = LowerBound(id);
  if (at < entries_.size() && SameReceiver(entries_[at].id.bytes, id)) return entries_[at].receiver;
  return nullptr;
}

bool ReceiverRegistry::Has(const ReceiverId& id) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const size_t at = LowerBound(id);
  return at < entries_.size() && SameReceiver(entries_[at].id.bytes, id);
}

void ReceiverRegistry::Clear() {
  // Swapping under the lock means every entry is destroyed when the function ends, after the lock
  // is gone.
  std::vector<Entry> old;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    old.swap(entries_);
  }
}

// --- schedule table -----------------------------------------------------------

ScheduleTable::ScheduleTable(IAllocator* allocator, const ReceiverRegistry* registry, int64_t createdAt)
    : allocator_(allocator),
      registry_(registry),
      createdAt_(createdAt),
      localOffset_(LocalOffset(createdAt)),
      seed_(static_cast<int32_t>(createdAt ^ (createdAt >> 32))) {}

// A row can fall due or lower earliest_ only when it is enabled and is not free, not in delivery
// and not parked without a next run.
bool ScheduleTable::Active(const ScheduleEntry& row) const {
  return !row.isDisabled && (row.state & (kRowFree | kRowDelivering | kRowNoNextRun)) == 0;
}

// Precondition: the row holds a schedule. The held object is taken as a ScheduleBase without a
// check.
ScheduleBase& ScheduleTable::ScheduleOf(ScheduleEntry& row) const {
  return *static_cast<ScheduleBase*>(row.schedule.schedule.get());
}

// Linear scan for the live row of an (id, schedule id) pair. Free rows are skipped, so a removed
// pair can be set again. Returns -1 when there is no such row.
int32_t ScheduleTable::FindLive(const ReceiverId& id, uint32_t scheduleId) const {
  for (size_t i = 0; i < rows_.size(); ++i) {
    const ScheduleEntry& row = rows_[i];
    if ((row.state & kRowFree) == 0 && row.schedule.scheduleId == scheduleId &&
        SameReceiver(row.schedule.scheduleReceiverId, id)) {
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

// Keeps earliest_ at the minimum of the set times passed in; an unset time never lowers it.
void ScheduleTable::Lower(int64_t t) {
  if (!IsSetTime(t)) return;
  if (!IsSetTime(earliest_) || t < earliest_) earliest_ = t;
}

// Called when a schedule has no more runs. Rows flagged delete-when-done become free, and others
// stay but are disabled. Both cases mark the row changed and the table dirty for Save.
void ScheduleTable::Finish(ScheduleEntry& row) {
  if ((ScheduleOf(row).flags & kFlagDeleteWhenDone) != 0) {
    row.state |= kRowFree;
  } else {
    row.isDisabled = true;
  }
  row.state |= kRowChanged;
  dirty_ = true;
}

// kErrNotFound means the schedule has no further run, so the row is finished. kErrAlreadyDone only
// parks the row with kRowNoNextRun. Otherwise the actual run is the nominal run moved by Postpone
// with seed_, and earliest_ is lowered to it.
void ScheduleTable::ComputeNextRun(ScheduleEntry& row, int64_t now) {
  if ((row.state & kRowFree) != 0 || row.schedule.schedule.empty()) return;
  const ScheduleBase& s = ScheduleOf(row);
  const result_t r = scheduler::ComputeNextRun(s, now, row.lastRun, createdAt_, &row.nextNominalRun);
  if (r == kErrNotFound) {
    row.nextActualRun = kUnsetPosixTime;
    Finish(row);
    return;
  }
  if (r == kErrAlreadyDone) {
    row.state |= kRowNoNextRun;
    return;
  }
  row.nextActualRun = IsSetTime(row.nextNominalRun) ? Postpone(s, row.nextNominalRun, seed_) : kUnsetPosixTime;
  Lower(row.nextActualRun);
}

// Also returns true when now lies before createdAt_, so a clock set back triggers the same
// recomputation as an offset change.
bool ScheduleTable::ClockChanged(int64_t now) {
  const int64_t offset = LocalOffset(now);
  if (offset != localOffset_) {
    localOffset_ = offset;
    return true;
  }
  return now < createdAt_;
}

// After a clock change, active rows with timeType 0 get a fresh next run. Other active rows keep
// their run and only feed earliest_.
void ScheduleTable::RecomputeLocalRows(int64_t now) {
  for (ScheduleEntry& row : rows_) {
    if (!Active(row)) continue;
    if (ScheduleOf(row).timeType == 0) {
      ComputeNextRun(row, now);
    } else {
      Lower(row.nextActualRun);
    }
  }
}

// Updates the live row for (id, scheduleId) or fills a slot. The new schedule's window defaults
// are filled in before it is stored, and the row's next run is computed at once.
void ScheduleTable::Set(const ReceiverId& id, uint32_t scheduleId, const ScheduleBase& schedule,
                        const SerObjDescriptor* type, int64_t now) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const bool changed = ClockChanged(now);
  // The row keeps its own copy, in the scheduler's memory.
  anyptr_t copy(type->helper->New(&schedule, allocator_.get()), type, allocator_.get());
  // A failed copy surfaces as std::bad_alloc, which the caller's Guarded wrapper turns into a
  // result code.
  if (copy.empty()) throw std::bad_alloc();
  ScheduleBase& s = *static_cast<ScheduleBase*>(copy.get());
  const int64_t nowStamp = datetime::FromPosixTime(now);

  int32_t at = FindLive(id, scheduleId);
  if (at < 0) {
    // Searches from the end for a free slot. The slot must have no delivery in flight, since a
    // DueRecord may still name it, and no Changed bit.
    for (size_t i = rows_.size(); i-- > 0;) {
      if ((rows_[i].state & kRowFree) != 0 && (rows_[i].state & (kRowDelivering | kRowChanged)) == 0) {
        at = static_cast<int32_t>(i);
        break;
      }
    }
    if (at < 0) {
      rows_.emplace_back();
      at = static_cast<int32_t>(rows_.size() - 1);
    }
    ScheduleEntry& row = rows_[static_cast<size_t>(at)];
    // Resetting the row drops its waiting bit, so waiting_ is lowered first. This keeps waiting_
    // equal to the number of rows carrying kRowWaitingReceiver.
    if ((row.state & kRowWaitingReceiver) != 0) --waiting_;
    row = ScheduleEntry();
    std::memcpy(row.schedule.scheduleReceiverId, id.bytes, 16);
    row.schedule.scheduleId = scheduleId;
    row.schedule.nextRun = -1;
    // A new schedule with no start gets scheduleFrom = now. If its duration is also 0, it gets
    // duration 86399.
    if (s.conditions.scheduleFrom == 0) {
      if (s.conditions.duration == 0) s.conditions.duration = 86399;
      s.conditions.scheduleFrom = nowStamp;
    }
  } else {
    const ScheduleBase& old = ScheduleOf(rows_[static_cast<size_t>(at)]);
    // A replacement with no start keeps the earlier of the old start and now, and inherits the old
    // duration when its own is 0. For example, old start 500 and now 900 give 500.
    if (s.conditions.scheduleFrom == 0) {
      s.conditions.scheduleFrom = std::min(old.conditions.scheduleFrom, nowStamp);
      if (s.conditions.duration == 0) s.conditions.duration = old.conditions.duration;
    }
  }
  ScheduleEntry& row = rows_[static_cast<size_t>(at)];
  row.schedule.schedule = std::move(copy);
  // A replaced schedule starts afresh: it no longer waits, and gets its run
  // computed below, whatever its predecessor's state.
  if ((row.state & kRowWaitingReceiver) != 0) --waiting_;
  // Only kRowDelivering survives, so an in-flight delivery still ends in MarkDelivered or
  // MarkNotDelivered. Changed and New mark the row for Save.
  row.state = static_cast<uint8_t>((row.state & kRowDelivering) | kRowChanged | kRowNew);
  row.isDisabled = (s.flags & kFlagDisabled) != 0;
  row.nextActualRun = kUnsetPosixTime;
  // OnStart schedules get no computed run here, so CollectDue never returns them.
  if (ScheduleKindTypeId(s) == OnStartSchedule::kTypeId) {
    row.state |= kRowNoNextRun;
  } else {
    ComputeNextRun(row, now);
  }
  dirty_ = true;
  // Runs after the row is stored, so a clock change recomputes this row along with the rest.
  if (changed) RecomputeLocalRows(now);
}

void ScheduleTable::Remove(const ReceiverId& id, uint32_t scheduleId) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const int32_t at = FindLive(id, scheduleId);
  if (at < 0) return;
  // Only the state changes. The slot keeps its index, so a DueRecord still pointing at it stays
  // valid, and MarkDelivered sees kRowFree and stops.
  rows_[static_cast<size_t>(at)].state |= kRowFree | kRowChanged;
  dirty_ = true;
}

result_t ScheduleTable::Get(const ReceiverId& id, uint32_t scheduleId, anyptr_t* out) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const int32_t at = FindLive(id, scheduleId);
  if (at < 0) return kErrNotFound;
  const anyptr_t& held = rows_[static_cast<size_t>(at)].schedule.schedule;
  // Makes a fresh copy in the table's allocator. out may be null, which makes this a presence
  // check that still copies.
  anyptr_t copy(held.descriptor()->helper->New(held.get(), allocator_.get()), held.descriptor(), allocator_.get());
  if (copy.empty()) return kErrOutOfMemory;
  if (out != nullptr) *out = std::move(copy);
  return kOk;
}

void ScheduleTable::List(const ReceiverId& id, std::vector<ScheduleDescriptor>* out) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (const ScheduleEntry& row : rows_) {
    if ((row.state & kRowFree) != 0 || !SameReceiver(row.schedule.scheduleReceiverId, id)) continue;
    ScheduleDescriptor d = row.schedule;
    // Parked or disabled rows report -1; other rows report their actual run as a UTC stamp, or -1
    // if it is unset.
    const bool none = (row.state & kRowNoNextRun) != 0 || row.isDisabled;
    d.nextRun = none ? -1 : ToUtcStamp(row.nextActualRun);
    out->push_back(std::move(d));
  }
}

void ScheduleTable::WakeWaiting(const ReceiverId& id, int64_t now) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (ScheduleEntry& row : rows_) {
    // Stops once no row is waiting.
    if (waiting_ == 0) break;
    if ((row.state & kRowWaitingReceiver) == 0 || (row.state & kRowFree) != 0) continue;
    if (!SameReceiver(row.schedule.scheduleReceiverId, id)) continue;
    // Both bits are cleared together because MarkNotDelivered sets them together.
    row.state &= static_cast<uint8_t>(~(kRowWaitingReceiver | kRowNoNextRun));
    ComputeNextRun(row, now);
    --waiting_;
  }
}

// Rebuilds earliest_ from scratch: rows not yet due lower it, and due rows do not. For example,
// with now 1000 and rows at 900 and 1500, the first row is returned and marked delivering, and
// earliest_ becomes 1500.
void ScheduleTable::CollectDue(int64_t now, std::vector<DueRecord>* out) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const bool changed = ClockChanged(now);
  earliest_ = kUnsetPosixTime;
  for (size_t i = 0; i < rows_.size(); ++i) {
    ScheduleEntry& row = rows_[i];
    // A row without a computed run (a kind with no computation) never falls due.
    if (!Active(row) || !IsSetTime(row.nextActualRun)) continue;
    if (now < row.nextActualRun) {
      // After a clock change only timeType 0 rows are recomputed, matching RecomputeLocalRows.
      if (changed && ScheduleOf(row).timeType == 0) {
        ComputeNextRun(row, now);
      } else {
        Lower(row.nextActualRun);
      }
      continue;
    }
    // kRowDelivering keeps the row out of Active until it is marked, so a second CollectDue does
    // not hand it out again.
    row.state |= kRowDelivering;
    DueRecord due{static_cast<int32_t>(i), {}, row.schedule.scheduleId};
    std::memcpy(due.receiver.bytes, row.schedule.scheduleReceiverId, 16);
    out->push_back(due);
  }
}

void ScheduleTable::MarkDelivered(int32_t index, int64_t now) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (index < 0 || static_cast<size_t>(index) >= rows_.size()) return;
  ScheduleEntry& row = rows_[static_cast<size_t>(index)];
  // Clears kRowDelivering and sets kRowChanged. lastRun feeds the next run computation and Save.
  row.state = static_cast<uint8_t>((row.state & ~(kRowDelivering | kRowChanged)) | kRowChanged);
  row.lastRun = now;
  dirty_ = true;
  if ((row.state & kRowFree) != 0) return;
  ScheduleBase& s = ScheduleOf(row);
  // executionCount 0 means unlimited. A count of 1 drops to 0 here and finishes the row.
  if (s.executionCount != 0 && --s.executionCount == 0) {
    Finish(row);
    return;
  }
  ComputeNextRun(row, now);
}

void ScheduleTable::MarkNotDelivered(int32_t index, int64_t now) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (index < 0 || static_cast<size_t>(index) >= rows_.size()) return;
  ScheduleEntry& row = rows_[static_cast<size_t>(index)];
  row.state &= static_cast<uint8_t>(~kRowDelivering);
  if ((row.state & kRowFree) != 0) return;
  ScheduleBase& s = ScheduleOf(row);
  // Without catch-up, a missed run still uses up one execution; for example, a count of 2 becomes
  // 1. With catch-up the count is left alone.
  if ((s.flags & kFlagCatchUp) == 0 && s.executionCount != 0) {
    row.state |= kRowChanged;
    dirty_ = true;
    if (--s.executionCount == 0) {
      Finish(row);
      return;
    }
  }
  ReceiverId id;
  std::memcpy(id.bytes, row.schedule.scheduleReceiverId, 16);
  // Has takes the registry's lock while the table's lock is held, which is the lock order the
  // header allows.
  if (registry_->Has(id)) {
    // A missed run is not retried: the next one is computed from now.
    ComputeNextRun(row, now);
  } else {
    // The row stays parked until WakeWaiting for this receiver clears both bits and computes its
    // run.
    row.state |= kRowNoNextRun | kRowWaitingReceiver;
    ++waiting_;
  }
}

ScheduleBase ScheduleTable::ConditionsOf(int32_t index) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // rows_.at throws std::out_of_range for a bad index. The result is a ScheduleBase copy sliced
  // from the derived schedule.
  return ScheduleOf(rows_.at(static_cast<size_t>(index)));
}

int64_t ScheduleTable::earliest() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return earliest_;
}

bool ScheduleTable::dirty() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return dirty_;
}

result_t ScheduleTable::Save(IStorage* storage, IStorageSerializer* serializer) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // When dirty, the schedules node is deleted and rewritten with one descriptor child per live
  // row. A failing row leaves dirty_ set and stops the remaining rows, so the next Save rewrites
  // everything. Commit runs in every case.
  if (dirty_) {
    static_cast<void>(storage->DeleteNode(kSchedulesNode));
    intrusive_ptr<IStorage> schedules;
    result_t r = storage->CreateNode(kSchedulesNode, schedules.Ref());
    bool all = Succeeded(r) && schedules;
    const SerObjDescriptor* entryType = FindSystemDescriptor(ScheduleEntry::kTypeId);
    for (ScheduleEntry& row : rows_) {
      if (!all) break;
      if ((row.state & kRowFree) != 0) continue;
      intrusive_ptr<IStorage> node;
      r = schedules->CreateNode(kDescriptorNode, node.Ref());
      if (Succeeded(r)) {
        // lastRun is stored as a UTC stamp, or -1 when it is unset.
        row.lastDeliveryTimeForStorage = ToUtcStamp(row.lastRun);
        SerObjectRef ref{&row, entryType, nullptr};
        r = serializer->SerializeObject(&ref, node.get());
      }
      if (Failed(r)) {
        all = false;
        continue;
      }
      // Only rows actually written lose their Changed and New bits.
      row.state &= static_cast<uint8_t>(~(kRowChanged | kRowNew));
    }
    if (all) dirty_ = false;
  }
  return storage->Commit();
}

// Stored rows are appended after any rows already present. A missing schedules node is created, so
// a fresh storage loads as empty. A child that fails to open or deserialize aborts the load, and
// the rows read so far are kept.
result_t ScheduleTable::Load(IStorage* storage, IStorageSerializer* serializer, int64_t now) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  intrusive_ptr<IStorage> schedules;
  result_t r = storage->OpenNode(kSchedulesNode, schedules.Ref());
  if (Failed(r) || !schedules) {
    r = storage->CreateNode(kSchedulesNode, schedules.Ref());
    if (Failed(r)) return r;
  }
  uint32_t count = 0;
  r = schedules->GetNodeCount(&count);
  if (Failed(r)) return r;
  const SerObjDescriptor* entryType = FindSystemDescriptor(ScheduleEntry::kTypeId);
  for (uint32_t i = 0; i < count; ++i) {
    intrusive_ptr<IStorage> node;
    r = schedules->OpenNodeByIndex(i, node.Ref());
    if (Failed(r)) return r;
    rows_.emplace_back();
    ScheduleEntry& row = rows_.back();
    // The row starts free so that FindLive below, which skips free rows, does not find the row
    // itself when checking for duplicates.
    row.state = kRowFree;
    SerObjectRef ref{&row, entryType, nullptr};
    r = serializer->DeserializeObject(&ref, node.get());
    if (Failed(r)) {
      rows_.pop_back();
      return r;
    }
    const anyptr_t& held = row.schedule.schedule;
    ReceiverId id;
    std::memcpy(id.bytes, row.schedule.scheduleReceiverId, 16);
    const bool known = !held.empty() && held.descriptor() != nullptr && IsScheduleKind(held.descriptor()->type_id);
    // Rows of unknown kinds are dropped, as are later rows that repeat an already loaded (id,
    // schedule id).
    if (!known || FindLive(id, row.schedule.scheduleId) >= 0) {
      rows_.pop_back();
      continue;
    }
    // Stored values of -1 and above convert back to posix time; anything lower is taken as unset.
    row.lastRun = row.lastDeliveryTimeForStorage >= -1 ? datetime::posix::ToPosixTime(row.lastDeliveryTimeForStorage)
                                                        : kUnsetPosixTime;
    if ((ScheduleOf(row).flags & kFlagDisabled) != 0) row.isDisabled = true;
    row.state = 0;
    row.schedule.nextRun = -1;
  }
  earliest_ = kUnsetPosixTime;
  // earliest_ was reset just above, so computing every row's run against now, including rows
  // present before the load, rebuilds it.
  for (ScheduleEntry& row : rows_) ComputeNextRun(row, now);
  return kOk;
}

}  // namespace scheduler
}  // namespace oxa
