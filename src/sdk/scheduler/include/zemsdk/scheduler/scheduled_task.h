// One named periodic task of the device-aware scheduler: its period, an
// optional calendar anchor (time of day in UTC, day of week, day of month) and
// power conditions. Its last trigger lives in a trigger store under
// "Scheduler_lastKnownRealtimeTrigger_<name>" as wall-clock milliseconds, so
// periods survive restarts.
//
// A value type: copied into the scheduler's containers; copies share the store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "zemsdk/scheduler/clock.h"
#include "zemsdk/scheduler/trigger_store.h"

namespace zemsdk {

// No known next run.
constexpr uint64_t NoNextRun = UINT64_MAX;
// Only periods above this are anchored to the calendar (6 hours and more).
constexpr uint64_t kCalendarThresholdMs = 21599999;
constexpr uint64_t kWeeklyPeriodMs = 604800000;
constexpr uint64_t kMonthlyPeriodMs = 2419200000;
// Less than this left of a period counts as due.
constexpr uint64_t kDueSlackMs = 500;
// A removed task's record.
constexpr uint64_t kRemovedTrigger = UINT64_MAX;

// Time left of `period` after `elapsed`; 0 when within the slack of the end.
uint64_t RemainingOfPeriod(uint64_t period, uint64_t elapsed);

struct ScheduledTask {
  ScheduledTask(std::string name, std::shared_ptr<ITriggerStore> settings,
                std::function<void()> action, uint64_t periodMs, bool restoreTrigger,
                int32_t dayOfWeek = -1, int32_t dayOfMonth = -1, int32_t timeOfDay = -1,
                int32_t batteryLevel = -1, bool whenCharging = false);

  std::string name;
  std::shared_ptr<ITriggerStore> settings;
  std::function<void()> action;
  uint64_t periodMs;
  uint64_t lastBootTrigger = 0;
  bool restoreTrigger;
  int32_t dayOfWeek;   // 0 Sunday .. 6 Saturday; negative: none
  int32_t dayOfMonth;  // 0 = the 1st; negative: none
  int32_t timeOfDay;   // hour << 8 | minute in UTC; -1: none
  int32_t batteryLevel;
  bool whenCharging;
  std::string triggerKey;

  bool HasTimeOfDay() const { return static_cast<uint32_t>(timeOfDay) <= 0xFFFF; }
  bool CanRunOnPower(int32_t level, bool charging) const;
  bool IsCalendarAnchored() const;
  // Milliseconds until the next run at wall-clock `now`, or NoNextRun.
  uint64_t TimeUntilNextRun(uint64_t now) const;
  bool IsDue(uint64_t now) const { return TimeUntilNextRun(now) == 0; }
  // The calendar rule given now and the last trigger (both wall-clock ms).
  uint64_t ComputeNextRun(uint64_t now, uint64_t last) const;

  void MarkTriggered(const IClock& clock);
  void ClearTrigger();
  void RestoreTrigger(const IClock& clock);
  void AdjustToClockChange(const IClock& clock);
  // Calls the action; nothing it throws gets out.
  void Run() const;
};

}  // namespace zemsdk
