// The scheduler's described records: schedule conditions, the schedule
// kinds (a polymorphic ScheduleBase and its six kinds), the descriptor of a
// receiver's schedule and the stored table row. Values only; the next-run
// computation and the scheduler service live elsewhere.
// Not synchronised.
#pragma once

#include <cstdint>

#include "oxa/util/rtl_impl/anyptr_helpers.h"

namespace oxa {
namespace scheduler {

// The time stamp that stands for "unset" in posix ticks (time stamp -1).
constexpr int64_t kUnsetPosixTime = -116444736000000001LL;

struct SchedulerSettings {
  static constexpr uint32_t kTypeId = 0xFA494D3Au;
  bool asyncConcurrentSchedulesProcessing;
};

// When a schedule may run. Time stamps are 100-ns ticks since 1601 (UTC);
// 0 is unset.
struct ScheduleConditions {
  static constexpr uint32_t kTypeId = 0xE3E842C7u;
  uint32_t from = 0;                 // daily window start, seconds after midnight
  uint32_t duration = 0;             // window length in seconds; 0: no conditions
  uint8_t weekDays = 0x7F;           // bit 0 Monday ... bit 6 Sunday
  uint32_t monthDays = 0x7FFFFFFF;   // bit d-1 for day d
  int64_t scheduleFrom = 0;
  int64_t scheduleTo = 0;
};

class ScheduleBase {
 public:
  static constexpr uint32_t kTypeId = 0xA27CC0F9u;
  ScheduleBase() = default;
  ScheduleBase(const ScheduleBase&) = default;
  ScheduleBase& operator=(const ScheduleBase&) = default;
  virtual ~ScheduleBase() = default;

  uint32_t flags = 0;  // bit 0 catch-up, 1 random postponement, 2 disabled, 3 delete when finished
  uint32_t executionCount = 0;  // runs left; 0 unlimited
  uint32_t postponeTime = 0;    // ms
  ScheduleConditions conditions;
  uint32_t timeType = 0;  // 0 local time, other UTC
};

// The kinds' own fields have no defaults: their creator sets them.
class SecondsSchedule : public ScheduleBase {
 public:
  static constexpr uint32_t kTypeId = 0x874A7FAAu;
  uint32_t periodInSeconds;
};

class DailySchedule : public ScheduleBase {
 public:
  static constexpr uint32_t kTypeId = 0x8AFDEF28u;
  uint32_t periodInDays;
  uint32_t timeOfDay;
};

class WeeklySchedule : public ScheduleBase {
 public:
  static constexpr uint32_t kTypeId = 0xD6426858u;
  uint8_t weekDays;
  uint32_t timeOfDay;
};

class MonthlySchedule : public ScheduleBase {
 public:
  static constexpr uint32_t kTypeId = 0xA8860BAEu;
  uint32_t monthDays;
  uint32_t timeOfDay;
};

class ExactTimeSchedule : public ScheduleBase {
 public:
  static constexpr uint32_t kTypeId = 0x5AAF69C8u;
  int64_t exactTime;
};

class OnStartSchedule : public ScheduleBase {
 public:
  static constexpr uint32_t kTypeId = 0x6E3FBE91u;
  uint32_t delayInSeconds;
};

// A receiver's schedule. The holder owns the schedule object.
struct ScheduleDescriptor {
  static constexpr uint32_t kTypeId = 0x141C3D6Cu;
  uint8_t scheduleReceiverId[16] = {};
  uint32_t scheduleId;
  anyptr_t schedule;
  int64_t nextRun;  // UTC time stamp, -1 none; not stored
};

// A stored row of the scheduler's table.
struct ScheduleEntry {
  static constexpr uint32_t kTypeId = 0xD5974E38u;
  ScheduleDescriptor schedule;
  int64_t nextNominalRun = kUnsetPosixTime;  // posix ticks; not stored
  int64_t nextActualRun = kUnsetPosixTime;   // not stored
  int64_t lastRun = kUnsetPosixTime;         // not stored
  int64_t lastDeliveryTimeForStorage = 0;    // UTC time stamp
  uint8_t state = 0;                         // not stored
  bool isDisabled = false;
};

}  // namespace scheduler
}  // namespace oxa
