// The framework scheduler: persistent schedules for registered receivers.
//
// A receiver registers under a 16-byte id and adds schedules under its own
// schedule ids; whenever one falls due the scheduler calls the receiver's
// OnSchedule with the schedule id. Schedules are kept in the storage node
// the locator offers under kScheduleStorageIid ("schedules" with one
// "descriptor" child per schedule), written at most once a minute, and
// loaded again when the scheduler is created. Runs are triggered by a
// one-shot timer (oxa::ITimer from the locator) once Start was called; the
// concurrent mode delivers on a private pool.
//
// The object (class id 0xA762E747) is a facade over the implementation:
// calls after Shutdown answer kErrInvalidState. Every operation may be called from
// any thread; receivers are called with no scheduler lock held other than
// that of the processing pass, and may call back into the scheduler.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "oxa/object.h"
#include "oxa/scheduler/schedule_records.h"
#include "oxa/threads/runnable.h"

namespace oxa {
namespace scheduler {

// The storage node of the schedule table (an oxa::IStorage under this id).
constexpr iid_t kScheduleStorageIid = 0x0EECD30Au;

// Receivers are named by 16 opaque bytes.
struct ReceiverId {
  uint8_t bytes[16] = {};
};

class IScheduleReceiver : public IObject {
 public:
  // Not fixed by any peer: receivers are handed over directly, never queried.
  static constexpr iid_t kIid = 0x3C1E9B52u;
  // The result is ignored.
  [[nodiscard]] virtual result_t OnSchedule(uint32_t scheduleId) = 0;

 protected:
  ~IScheduleReceiver() = default;
};

class IScheduler : public IObject {
 public:
  static constexpr iid_t kIid = 0x1DAA4E9Au;
  // Stores or replaces the receiver of `id`; its waiting schedules get
  // their next run.
  [[nodiscard]] virtual result_t RegisterReceiver(const ReceiverId& id, IScheduleReceiver* receiver) = 0;
  [[nodiscard]] virtual result_t UnregisterReceiver(const ReceiverId& id) = 0;
  // Appends every registered id in id order.
  [[nodiscard]] virtual result_t GetReceivers(std::vector<ReceiverId>* out) = 0;
  // kErrNotFound when `id` is not registered; `out` may be null.
  [[nodiscard]] virtual result_t GetReceiver(const ReceiverId& id, IScheduleReceiver** out) = 0;
  // Adds or replaces the schedule (copied; `schedule` is one of the seven
  // described kinds). kErrInvalidArgument for a null or unknown kind.
  [[nodiscard]] virtual result_t SetSchedule(const ReceiverId& id, uint32_t scheduleId,
                                             const ScheduleBase* schedule) = 0;
  // 0, also when there is no such schedule.
  [[nodiscard]] virtual result_t RemoveSchedule(const ReceiverId& id, uint32_t scheduleId) = 0;
  // A copy made with the scheduler's allocator; kErrNotFound when absent.
  [[nodiscard]] virtual result_t GetSchedule(const ReceiverId& id, uint32_t scheduleId, anyptr_t* out) = 0;
  // Appends a copy of each of the receiver's schedules with its next run.
  [[nodiscard]] virtual result_t GetSchedules(const ReceiverId& id, std::vector<ScheduleDescriptor>* out) = 0;
  [[nodiscard]] virtual result_t Start() = 0;
  [[nodiscard]] virtual result_t Stop() = 0;
  // Delivers what is due now, in the calling thread.
  [[nodiscard]] virtual result_t ProcessDue() = 0;

 protected:
  ~IScheduler() = default;
};

class ISchedulerConstruct : public IObject {
 public:
  static constexpr iid_t kIid = 0xD70A98E2u;
  [[nodiscard]] virtual result_t Construct(const SchedulerSettings* settings) = 0;

 protected:
  ~ISchedulerConstruct() = default;
};

class ISchedulerSettings : public IObject {
 public:
  static constexpr iid_t kIid = 0x128A5ADAu;
  [[nodiscard]] virtual result_t SetSettings(const SchedulerSettings* settings) = 0;
  [[nodiscard]] virtual result_t GetSettings(SchedulerSettings* out) = 0;

 protected:
  ~ISchedulerSettings() = default;
};

class IScheduleConditionsChecker : public IObject {
 public:
  static constexpr iid_t kIid = 0xCDF64FDFu;
  // UTC time stamps. 0 with *out = t when t lies in the window; 1 with *out
  // = the window's start when that is still ahead; kErrNotMatched when none.
  [[nodiscard]] virtual result_t Check(const int64_t* t, const ScheduleConditions* conditions, int64_t* out) = 0;

 protected:
  ~IScheduleConditionsChecker() = default;
};

// posix ticks of "now"; the system clock unless a test supplies one.
using Clock = std::function<int64_t()>;

// Creates the scheduler for `locator` (storage, serializer, allocator,
// tracer; the timer when first armed) and loads the stored schedules.
// `clock` may be empty (system clock). The locator's code when a service is
// missing; a failed load's code.
[[nodiscard]] result_t CreateScheduler(IServiceLocator* locator, Clock clock, iid_t iid, void** out) noexcept;

// The timer delay for a wake at `nextWake` seen at `now` (posix ticks).
uint32_t TimerDelayMs(int64_t nextWake, int64_t now) noexcept;

// Creation policy of class id 0xA762E747 for the generic class factory.
struct SchedulerCreator {
  template <class>
  [[nodiscard]] static result_t CreateInstance(IServiceLocator* locator, iid_t iid, void** out) noexcept {
    return CreateScheduler(locator, Clock(), iid, out);
  }
};

}  // namespace scheduler
}  // namespace oxa
