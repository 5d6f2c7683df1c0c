// The calendar rule of anchored tasks, on UTC dates of the Gregorian calendar.
#include <boost/date_time/gregorian/gregorian.hpp>

#include "zemsdk/scheduler/scheduled_task.h"

namespace zemsdk {
namespace {

namespace greg = boost::gregorian;

constexpr int64_t kDaySeconds = 86400;
const greg::date kEpoch(1970, 1, 1);

greg::date DateOf(int64_t seconds) { return kEpoch + greg::days(seconds / kDaySeconds); }

int64_t SecondsOf(const greg::date& day) { return (day - kEpoch).days() * kDaySeconds; }

// The monthly slot of the month of `day`: the task's day, clamped to the
// month's last day, at `time` seconds into it.
int64_t MonthSlot(const greg::date& day, int32_t dayOfMonth, int64_t time) {
  const int last = day.end_of_month().day();
  const int wanted = dayOfMonth + 1 < last ? dayOfMonth + 1 : last;
  return SecondsOf(greg::date(day.year(), day.month(), wanted)) + time;
}

}  // namespace

uint64_t ScheduledTask::ComputeNextRun(uint64_t now, uint64_t last) const {
  if (periodMs <= kCalendarThresholdMs) return RemainingOfPeriod(periodMs, now - last);
  const int64_t nowS = static_cast<int64_t>(now / 1000);
  const int64_t lastS = static_cast<int64_t>(last / 1000);
  const greg::date today = DateOf(nowS);
  // An anchored weekly or monthly task without a time of day takes midnight,
  // so its day holds one slot rather than one at every moment.
  const int64_t time = HasTimeOfDay() ? (timeOfDay >> 8) * 3600 + (timeOfDay & 0xFF) * 60 : 0;
  int64_t anchor = SecondsOf(today) + time;

  if (periodMs == kMonthlyPeriodMs && dayOfMonth >= 0) {
    const int64_t current = MonthSlot(today, dayOfMonth, time);
    int64_t next = current;
    int64_t previous = current;
    if (current < nowS) {
      next = MonthSlot(today.end_of_month() + greg::days(1), dayOfMonth, time);
    } else if (current > nowS) {
      previous = MonthSlot(greg::date(today.year(), today.month(), 1) - greg::days(1), dayOfMonth, time);
    }
    if (lastS < previous) return 0;
    return static_cast<uint64_t>(next - nowS) * 1000u;
  }

  if (periodMs == kWeeklyPeriodMs && dayOfWeek >= 0) {
    anchor += (dayOfWeek - static_cast<int64_t>(today.day_of_week().as_number())) * kDaySeconds;
  }
  const uint64_t period = periodMs;
  uint64_t nextIn = 0;
  uint64_t previousMs = 0;  // the most recent slot, in ms
  const uint64_t nowCut = static_cast<uint64_t>(nowS) * 1000u;
  if (anchor < nowS) {
    const uint64_t d = static_cast<uint64_t>(nowS - anchor) * 1000u % period;
    nextIn = period - d;
    previousMs = nowCut - d;
  } else if (anchor > nowS) {
    const uint64_t d = static_cast<uint64_t>(anchor - nowS) * 1000u % period;
    nextIn = d;
    previousMs = nowCut - (period - d);
  } else {
    nextIn = 0;
    previousMs = nowCut - period;
  }
  if (static_cast<uint64_t>(lastS) * 1000u < previousMs) return 0;
  return nextIn;
}

}  // namespace zemsdk
