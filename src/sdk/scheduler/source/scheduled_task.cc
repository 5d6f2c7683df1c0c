/*
 * Does the task's timing arithmetic over its trigger store. TimeUntilNextRun reads the last
 * wall-clock trigger and either applies the calendar rule or counts down the period with a 500 ms
 * slack. MarkTriggered records the boot-clock time and stores the wall-clock time. RestoreTrigger
 * rebuilds the boot-clock phase when a task is registered. AdjustToClockChange rewrites the stored
 * trigger from that phase after the wall clock is set. The file also provides the machine clocks.
 */
#include "zemsdk/scheduler/scheduled_task.h"

#include <time.h>

#include <cstdlib>
#include <utility>

namespace zemsdk {
namespace {

uint64_t NowMs(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) std::abort();
  // Truncates to whole milliseconds: 5 s plus 1999999 ns gives 5001.
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

class MachineClock : public IClock {
 public:
  uint64_t RealtimeMs() const override { return NowMs(CLOCK_REALTIME); }
  uint64_t BoottimeMs() const override { return NowMs(CLOCK_BOOTTIME); }
};

}  // namespace

const IClock& SystemClock() {
  // A single function-local static, initialized once even with concurrent first calls.
  static const MachineClock clock;
  return clock;
}

uint64_t RemainingOfPeriod(uint64_t period, uint64_t elapsed) {
  // Example with a period of 60000: elapsed 59600 leaves 400 < 500, which is due (0); elapsed
  // 70000 gives 0; elapsed 10000 gives 50000.
  if (elapsed > period || period - elapsed < kDueSlackMs) return 0;
  return period - elapsed;
}

ScheduledTask::ScheduledTask(std::string name_, std::shared_ptr<ITriggerStore> settings_,
                             std::function<void()> action_, uint64_t periodMs_,
                             bool restoreTrigger_, int32_t dayOfWeek_, int32_t dayOfMonth_,
                             int32_t timeOfDay_, int32_t batteryLevel_, bool whenCharging_)
    : name(std::move(name_)),
      settings(std::move(settings_)),
      action(std::move(action_)),
      periodMs(periodMs_),
      restoreTrigger(restoreTrigger_),
      dayOfWeek(dayOfWeek_),
      dayOfMonth(dayOfMonth_),
      timeOfDay(timeOfDay_),
      batteryLevel(batteryLevel_),
      whenCharging(whenCharging_),
      triggerKey("Scheduler_lastKnownRealtimeTrigger_" + name) {}

bool ScheduledTask::CanRunOnPower(int32_t level, bool charging) const {
  // A negative minimum means no battery condition. With a minimum of 30, level 29 fails and level
  // 30 passes.
  return (batteryLevel < 0 || level >= batteryLevel) && (charging || !whenCharging);
}

bool ScheduledTask::IsCalendarAnchored() const {
  return periodMs > kCalendarThresholdMs &&
         (HasTimeOfDay() || (periodMs == kWeeklyPeriodMs && dayOfWeek >= 0) ||
          (periodMs == kMonthlyPeriodMs && dayOfMonth >= 0));
}

uint64_t ScheduledTask::TimeUntilNextRun(uint64_t now) const {
  const std::optional<uint64_t> stored = settings->ReadTrigger(triggerKey);
  if (!stored) return NoNextRun;
  const uint64_t last = *stored;
  // A zero trigger, one later than now (the clock was set back) or the removed mark all give
  // NoNextRun.
  if (last == 0 || now < last) return NoNextRun;
  if (IsCalendarAnchored()) return ComputeNextRun(now, last);
  return RemainingOfPeriod(periodMs, now - last);
}

void ScheduledTask::MarkTriggered(const IClock& clock) {
  lastBootTrigger = clock.BoottimeMs();
  settings->WriteTrigger(triggerKey, clock.RealtimeMs());
}

void ScheduledTask::ClearTrigger() { settings->WriteTrigger(triggerKey, kRemovedTrigger); }

void ScheduledTask::RestoreTrigger(const IClock& clock) {
  const uint64_t t = TimeUntilNextRun(clock.RealtimeMs());
  // Without a known next run, or with restore off, the task is stamped now, so a full period
  // starts from registration.
  if (t == NoNextRun || !restoreTrigger) {
    MarkTriggered(clock);
    return;
  }
  // Example: period 3600000 with t = 600000 left gives 3000000, so lastBootTrigger is placed 50
  // minutes back on the boot clock.
  lastBootTrigger = clock.BoottimeMs() - RemainingOfPeriod(periodMs, t);
}

void ScheduledTask::AdjustToClockChange(const IClock& clock) {
  if (IsCalendarAnchored()) return;
  const uint64_t boot = clock.BoottimeMs();
  // The clocks are compared as signed values; a boot time before the last trigger leaves the store
  // untouched.
  if (static_cast<int64_t>(boot) < static_cast<int64_t>(lastBootTrigger)) return;
  // The phase on the boot clock, moved onto the new wall clock.
  const uint64_t value =
      RemainingOfPeriod(periodMs, boot - lastBootTrigger) + clock.RealtimeMs() - periodMs;
  // Example: with a period of 3600000 and 1000000 ms elapsed on the boot clock, the value stored
  // is the new wall time minus 1000000.
  settings->WriteTrigger(triggerKey, value);
}

void ScheduledTask::Run() const {
  // An empty action does nothing.
  if (!action) return;
  try {
    action();
  } catch (...) {  // an action's failure must not end the thread that delivered the event
  }
}

}  // namespace zemsdk
