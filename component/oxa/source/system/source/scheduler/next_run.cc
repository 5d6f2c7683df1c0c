/*
 * Computes a schedule's next run time in posix ticks. ComputeNextRun picks the schedule kind with
 * dynamic_cast. Periodic kinds step on a grid from an anchor, while weekly and monthly kinds step
 * through day masks with DayIterator. When conditions are on (nonzero duration), candidates must
 * also fall inside a daily window on allowed days, between scheduleFrom and scheduleTo. Catch-up
 * mode, flag bit 0, counts from the last run and pulls a due run to now; otherwise the search
 * starts from now. Local or UTC calendar math follows timeType.
 */
#include "oxa/scheduler/next_run.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "oxa/system/datetime/posix/datetime.h"

namespace oxa {
namespace scheduler {
namespace {

using datetime::kTicksPerSecond;
// Seconds in a calendar day. MakeTime and Midnight handle daylight-saving shifts.
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kUnsetLimit = -116444736000000000LL;  // posix value of the time stamp 0
// Bounds each day search to 367 days, one leap year plus a day. A mask combination absent in that
// span reports not found.
constexpr int kSearchDays = 367;

// timeType 0 means wall-clock local time; any other value means UTC.
bool Local(const ScheduleBase& s) { return s.timeType == 0; }
// A zero duration switches off every condition: the window, the day masks and the
// scheduleFrom/scheduleTo range.
bool ConditionsOn(const ScheduleBase& s) { return s.conditions.duration != 0; }

// month stays zero-based like tm_mon. The double modulo keeps milliseconds positive for times
// before the epoch: ticks of -5000000 give -500 ms, which becomes 500.
CalendarTime FromTm(const std::tm& tm, int64_t ticks) {
  CalendarTime c{};
  c.year = static_cast<uint16_t>(tm.tm_year + 1900);
  c.month = static_cast<uint16_t>(tm.tm_mon);
  c.day = static_cast<uint16_t>(tm.tm_mday);
  c.hour = static_cast<uint16_t>(tm.tm_hour);
  c.minute = static_cast<uint16_t>(tm.tm_min);
  c.second = static_cast<uint16_t>(tm.tm_sec);
  c.millisecond = static_cast<uint16_t>(((ticks / 10000) % 1000 + 1000) % 1000);
  c.dayOfYear = static_cast<uint16_t>(tm.tm_yday);
  c.dayOfWeek = static_cast<uint16_t>(tm.tm_wday);
  c.daylightSaving = tm.tm_isdst > 0 ? 1 : 0;
  return c;
}

CalendarTime Breakdown(bool local, int64_t t) { return local ? ToLocalCalendarTime(t) : ToUtcCalendarTime(t); }

// Monday through Saturday map to bits 1 to 32 and Sunday to 64, so the mask 127 holds every
// weekday.
uint32_t WeekDayBit(int dayOfWeek) { return dayOfWeek == 0 ? 64u : 1u << (dayOfWeek - 1); }
// Day 1 maps to bit 0 and day 31 to bit 30, so 0x7FFFFFFF holds every day of the month.
uint32_t MonthDayBit(int day) { return 1u << (day - 1); }

int64_t SecondsOfDay(const CalendarTime& c) { return c.hour * 3600 + c.minute * 60 + c.second; }

// Midnight comes from MakeTime, so in local time a daylight-saving change earlier that day does
// not shift it.
int64_t Midnight(bool local, int64_t t) {
  const CalendarTime c = Breakdown(local, t);
  return MakeTime(local, c.year, c.month, c.day, 0, 0, 0);
}

// A second of the day is split into hours, minutes and seconds: 45296 becomes 12:34:56 on the
// iterator's day.
int64_t AtSecondOfDay(bool local, const DayIterator& d, uint32_t second) {
  return MakeTime(local, d.year(), d.month(), d.day(), static_cast<int>(second / 3600),
                  static_cast<int>((second / 60) % 60), static_cast<int>(second % 60));
}

// posix ticks of a UTC time stamp kept in a schedule; unset stays unset.
int64_t StampToPosix(int64_t stamp) {
  return stamp <= 0 ? kUnsetPosixTime : datetime::posix::ToPosixTime(stamp);
}

// The anchor of a periodic schedule.
int64_t Anchor(const ScheduleBase& s, int64_t schedulerStart) {
  // The schedule's own start is used only when conditions are on and scheduleFrom is set;
  // otherwise the scheduler start is used.
  const int64_t from = StampToPosix(s.conditions.scheduleFrom);
  return ConditionsOn(s) && IsSetTime(from) ? from : schedulerStart;
}

// Day window of the day `d` clipped to [a, b); false when nothing is left.
bool ClippedWindow(const ScheduleBase& s, const DayIterator& d, int64_t a, int64_t b, int64_t* start) {
  // A window that ends exactly at a still counts, because the test is we < a. A window that opens
  // before a is moved up to start at a.
  int64_t ws = AtSecondOfDay(Local(s), d, s.conditions.from);
  const int64_t we = ws + static_cast<int64_t>(s.conditions.duration) * kTicksPerSecond;
  if ((IsSetTime(b) && ws >= b) || (IsSetTime(a) && we < a)) return false;
  if (IsSetTime(a) && ws < a) ws = a;
  *start = ws;
  return true;
}

// Steps `candidate` by `step` seconds until the conditions hold, below the
// limit.
[[nodiscard]] result_t StepUntilConditions(const ScheduleBase& s, int64_t candidate, int64_t limit,
                                           uint32_t stepSeconds, int64_t* next) {
  // Steps whole periods, so every result stays on the anchor's grid.
  const int64_t step = static_cast<int64_t>(stepSeconds) * kTicksPerSecond;
  while (candidate < limit) {
    if (ConditionsHold(candidate, s)) {
      *next = candidate;
      return kOk;
    }
    candidate += step;
  }
  return kErrNotFound;
}

// max(n, now) in catch-up mode, then max with the window start.
[[nodiscard]] result_t IntoWindow(const ScheduleBase& s, bool truncate, bool catchUp, int64_t now,
                                  int64_t* n) {
  if (catchUp) *n = std::max(*n, now);
  int64_t ws = 0;
  const result_t r = WindowStart(s, truncate, *n, &ws);
  if (Failed(r)) return r;
  *n = std::max(*n, ws);
  return kOk;
}

[[nodiscard]] result_t NextDayAt(const ScheduleBase& s, uint32_t weekDays, uint32_t monthDays,
                                 uint32_t timeOfDay, int64_t now, int64_t base, int64_t* next) {
  // Without a base the search starts at now, and it never starts before the midnight of
  // scheduleFrom.
  int64_t t = IsSetTime(base) ? base : now;
  const int64_t from = StampToPosix(s.conditions.scheduleFrom);
  if (ConditionsOn(s) && IsSetTime(from)) t = std::max(t, Midnight(Local(s), from));
  const CalendarTime c = Breakdown(Local(s), t);
  DayIterator d(c);
  // Today counts only if both masks allow it and the time of day is still strictly ahead.
  // Otherwise FindNext moves on to a later day.
  const bool today = (MonthDayBit(c.day) & monthDays) != 0 && (WeekDayBit(c.dayOfWeek) & weekDays) != 0 &&
                     SecondsOfDay(c) < timeOfDay;
  if (!today && Failed(d.FindNext(monthDays, weekDays))) return kErrNotFound;
  *next = AtSecondOfDay(Local(s), d, timeOfDay);
  return kOk;
}

[[nodiscard]] result_t Periodic(const ScheduleBase& s, int64_t anchor, uint32_t periodSeconds,
                                bool truncate, bool catchUp, int64_t now, int64_t base,
                                int64_t* next) {
  // Catch-up keeps the grid counted from base, then pulls the run to now and into the next window.
  if (catchUp) {
    int64_t n = NextOnGrid(anchor, periodSeconds, now, base);
    if (ConditionsOn(s)) {
      const result_t r = IntoWindow(s, truncate, true, now, &n);
      if (Failed(r)) return r;
    }
    *next = n;
    return kOk;
  }
  // Counted from now, so runs missed in the past are skipped rather than replayed.
  const int64_t candidate = NextOnGrid(anchor, periodSeconds, now, now);
  if (!ConditionsOn(s)) {
    *next = candidate;
    return kOk;
  }
  int64_t a = 0, b = 0;
  ConditionWindow(s, truncate, &a, &b);
  // The step search ends 367 days after now, or earlier at the end of the window.
  int64_t limit = now + kSearchDays * kSecondsPerDay * kTicksPerSecond;
  if (IsSetTime(b)) limit = std::min(limit, b);
  return StepUntilConditions(s, candidate, limit, periodSeconds, next);
}

[[nodiscard]] result_t DayMask(const ScheduleBase& s, uint32_t weekDays, uint32_t monthDays,
                               uint32_t timeOfDay, bool catchUp, int64_t now, int64_t base,
                               int64_t* next) {
  // Catch-up keeps the nominal day and time, then lets IntoWindow move them.
  if (catchUp) {
    int64_t n = 0;
    result_t r = NextDayAt(s, weekDays, monthDays, timeOfDay, now, base, &n);
    if (Failed(r)) return r;
    if (ConditionsOn(s)) {
      r = IntoWindow(s, true, true, now, &n);
      if (Failed(r)) return r;
    }
    *next = n;
    return kOk;
  }
  if (!ConditionsOn(s)) return NextDayAt(s, weekDays, monthDays, timeOfDay, now, kUnsetPosixTime, next);
  // Only days allowed by both the schedule and the conditions are visited in the loop below.
  const uint32_t bothWeek = weekDays & s.conditions.weekDays;
  const uint32_t bothMonth = monthDays & s.conditions.monthDays;
  int64_t candidate = 0;
  result_t r = NextDayAt(s, weekDays, monthDays, timeOfDay, now, kUnsetPosixTime, &candidate);
  if (Failed(r)) return r;
  int64_t a = 0, b = 0;
  ConditionWindow(s, true, &a, &b);
  // Bounded like Periodic, but counted from the first candidate rather than from now.
  int64_t limit = candidate + kSearchDays * kSecondsPerDay * kTicksPerSecond;
  if (IsSetTime(b)) limit = std::min(limit, b);
  while (candidate < limit) {
    if (ConditionsHold(candidate, s)) {
      *next = candidate;
      return kOk;
    }
    const CalendarTime c = Breakdown(Local(s), candidate);
    DayIterator d(c);
    // No further day that both masks allow ends the search.
    if (Failed(d.FindNext(bothMonth, bothWeek))) break;
    // Keeps the candidate's wall time, because the schedule's timeOfDay was already applied by
    // NextDayAt.
    candidate = MakeTime(Local(s), d.year(), d.month(), d.day(), c.hour, c.minute, c.second);
  }
  return kErrNotFound;
}

}  // namespace

// Unset values are the ones at or below kUnsetLimit.
bool IsSetTime(int64_t posixTicks) noexcept { return posixTicks > kUnsetLimit; }

CalendarTime ToLocalCalendarTime(int64_t posixTicks) {
  return FromTm(datetime::ToLocalTime(posixTicks), posixTicks);
}

CalendarTime ToUtcCalendarTime(int64_t posixTicks) {
  return FromTm(datetime::posix::TicksToCalendar(posixTicks), posixTicks);
}

// month is zero-based, so 1 means February. Local times go through LocalWallTimeToPosix so
// repeated and skipped hours resolve the same way every time.
int64_t MakeTime(bool local, int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return local ? LocalWallTimeToPosix(tm) : datetime::posix::CalendarToTicks(tm);
}

namespace {

// The local time zone's offset from UTC in seconds at a posix second.
int64_t UtcOffsetAt(int64_t seconds) {
  // The argument is in seconds, not ticks.
  return datetime::ToLocalTime(seconds * kTicksPerSecond).tm_gmtoff;
}

}  // namespace

// Not mktime: with the daylight-saving flag unknown it resolves a repeated
// hour by what it was asked before, so the answer would depend on the
// process's history. Clock changes are taken to be more than a day apart.
int64_t LocalWallTimeToPosix(const std::tm& wallTime) {
  // The wall-clock fields counted as if they were UTC.
  const int64_t wall = datetime::posix::CalendarToTicks(wallTime) / kTicksPerSecond;
  // The offsets a day before and a day after stand for the rules on each side of at most one clock
  // change.
  const int64_t before = UtcOffsetAt(wall - kSecondsPerDay);
  const int64_t after = UtcOffsetAt(wall + kSecondsPerDay);
  bool found = false;
  int64_t first = 0;
  // A candidate is valid if the local offset at that instant is the one assumed. When both are
  // valid (a repeated hour), the earlier instant wins.
  for (const int64_t offset : {before, after}) {
    const int64_t t = wall - offset;
    if (UtcOffsetAt(t) == offset && (!found || t < first)) {
      first = t;
      found = true;
    }
  }
  if (found) return first * kTicksPerSecond;
  if (after <= before) return (wall - after) * kTicksPerSecond;  // no gap found: the later rule
  // Skipped by a clock set forward: the first second of the new offset,
  // which lies between the two readings of the wall time.
  int64_t old = wall - after;  // still under the old offset
  // Example, an offset of 1 h moving to 2 h at 01:00 UTC: a wall time of 02:30 fails both
  // candidates, 00:30 and 01:30 UTC. The bisection between them returns 01:00 UTC, shown as 03:00.
  int64_t changed = wall - before;
  // Keeps the rule that old still has the earlier offset and changed does not, until the two are
  // one second apart.
  while (changed - old > 1) {
    const int64_t mid = old + (changed - old) / 2;
    (UtcOffsetAt(mid) == before ? old : changed) = mid;
  }
  return changed * kTicksPerSecond;
}

DayIterator::DayIterator(const CalendarTime& t)
    : year_(t.year),
      month_(t.month),
      daysInMonth_(DaysInMonth(t.year, t.month)),
      day_(t.day),
      weekDayBit_(WeekDayBit(t.dayOfWeek)) {}

// Month is zero-based and 1 is February. A month above 11 gives 0. Year 1900 has 28 days in
// February and year 2000 has 29.
int DayIterator::DaysInMonth(int year, int month) {
  if (month > 11) return 0;
  if (month == 3 || month == 5 || month == 8 || month == 10) return 30;
  if (month == 1) return (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) ? 29 : 28;
  return 31;
}

void DayIterator::Advance() {
  if (++day_ > daysInMonth_) {
    day_ = 1;
    if (++month_ > 11) {
      month_ = 0;
      ++year_;
    }
    daysInMonth_ = DaysInMonth(year_, month_);
  }
  // The weekday bit rotates from Monday (1) to Sunday (64), then back to 1.
  weekDayBit_ = weekDayBit_ <= 32 ? weekDayBit_ << 1 : 1;
}

// Always moves at least one day first, so the starting day never matches. Empty masks always
// report not found.
result_t DayIterator::FindNext(uint32_t monthDays, uint32_t weekDays) {
  Advance();
  for (int i = 0; i < kSearchDays; ++i) {
    if ((MonthDayBit(day_) & monthDays) != 0 && (weekDayBit_ & weekDays) != 0) return kOk;
    Advance();
  }
  return kErrNotFound;
}

// The window includes its last second, from + duration. A time during the window on a day the
// masks forbid does not count.
bool ConditionsHold(int64_t t, const ScheduleBase& s) {
  const CalendarTime c = Breakdown(Local(s), t);
  const int64_t seconds = SecondsOfDay(c);
  return (MonthDayBit(c.day) & s.conditions.monthDays) != 0 && (WeekDayBit(c.dayOfWeek) & s.conditions.weekDays) != 0 &&
         s.conditions.from <= seconds &&
         seconds <= static_cast<int64_t>(s.conditions.from) + s.conditions.duration;
}

// Both ends stay unset when conditions are off or their stamps are unset. With truncate, each end
// moves back to its midnight.
void ConditionWindow(const ScheduleBase& s, bool truncate, int64_t* start, int64_t* end) {
  *start = kUnsetPosixTime;
  *end = kUnsetPosixTime;
  if (!ConditionsOn(s)) return;
  *start = StampToPosix(s.conditions.scheduleFrom);
  *end = StampToPosix(s.conditions.scheduleTo);
  if (truncate) {
    if (IsSetTime(*start)) *start = Midnight(Local(s), *start);
    if (IsSetTime(*end)) *end = Midnight(Local(s), *end);
  }
}

// t is clamped into [a, b). ownDay keeps today if its window has not ended yet. When the clipped
// window of that day is empty, only the next allowed day is tried.
result_t WindowStart(const ScheduleBase& s, bool truncate, int64_t t, int64_t* out) {
  int64_t a = 0, b = 0;
  ConditionWindow(s, truncate, &a, &b);
  if (IsSetTime(b) && t >= b) return kErrNotFound;
  if (IsSetTime(a) && t < a) t = a;
  const CalendarTime c = Breakdown(Local(s), t);
  DayIterator d(c);
  const bool ownDay = (MonthDayBit(c.day) & s.conditions.monthDays) != 0 &&
                      (WeekDayBit(c.dayOfWeek) & s.conditions.weekDays) != 0 &&
                      SecondsOfDay(c) <= static_cast<int64_t>(s.conditions.from) + s.conditions.duration;
  if (!ownDay && Failed(d.FindNext(s.conditions.monthDays, s.conditions.weekDays))) return kErrNotFound;
  if (ClippedWindow(s, d, a, b, out)) return kOk;
  if (!ownDay || Failed(d.FindNext(s.conditions.monthDays, s.conditions.weekDays))) return kErrNotFound;
  return ClippedWindow(s, d, a, b, out) ? kOk : kErrNotFound;
}

// Example: anchor 0, a period of 60 s and a base at 150 s give r = 30 and a next run at 180 s. A
// base exactly on the grid moves a whole period, so the result is strictly after base.
int64_t NextOnGrid(int64_t anchor, uint32_t periodSeconds, int64_t now, int64_t base) {
  const int64_t period = periodSeconds;
  // Before the anchor, or with no base, the first run is one period after the anchor.
  if (now < anchor || !IsSetTime(base)) return anchor + period * kTicksPerSecond;
  const int64_t s = (base - anchor) / kTicksPerSecond;
  const int64_t r = s % period;
  return base + (period - r) * kTicksPerSecond;
}

result_t ComputeNextRun(const ScheduleBase& s, int64_t now, int64_t lastRun, int64_t schedulerStart,
                        int64_t* next) {
  if (next == nullptr) return kErrInvalidArgument;
  const int64_t to = s.conditions.scheduleTo;
  // scheduleTo is a time stamp, so now is converted into stamp form for this test.
  if (ConditionsOn(s) && to > 0 && datetime::FromPosixTime(now) >= to) return kErrNotFound;
  const bool catchUp = (s.flags & 1u) != 0;
  // Catch-up counts from the last run, or from scheduleFrom when there has been none.
  const int64_t base = !catchUp ? now : IsSetTime(lastRun) ? lastRun : StampToPosix(s.conditions.scheduleFrom);

  // The first kind that matches decides the result.
  if (const auto* k = dynamic_cast<const SecondsSchedule*>(&s)) {
    if (k->periodInSeconds == 0) return kErrInvalidArgument;
    return Periodic(s, Anchor(s, schedulerStart), k->periodInSeconds, false, catchUp, now, base, next);
  }
  if (const auto* k = dynamic_cast<const DailySchedule*>(&s)) {
    // Keeps the period in seconds within uint32_t, which allows at most 49710 days.
    if (k->periodInDays == 0 || k->periodInDays > 0xFFFFFFFFu / kSecondsPerDay) return kErrInvalidArgument;
    const int64_t dayAnchor = Midnight(Local(s), Anchor(s, schedulerStart)) +
                              static_cast<int64_t>(k->timeOfDay) * kTicksPerSecond;
    return Periodic(s, dayAnchor, static_cast<uint32_t>(k->periodInDays * kSecondsPerDay), true, catchUp, now, base,
                    next);
  }
  if (const auto* k = dynamic_cast<const WeeklySchedule*>(&s)) {
    // Disjoint weekday masks can never both hold, so this is reported at once.
    if (ConditionsOn(s) && !catchUp && (k->weekDays & s.conditions.weekDays) == 0) return kErrNotFound;
    return DayMask(s, k->weekDays, 0x7FFFFFFFu, k->timeOfDay, catchUp, now, base, next);
  }
  if (const auto* k = dynamic_cast<const MonthlySchedule*>(&s)) {
    if (ConditionsOn(s) && !catchUp && (k->monthDays & s.conditions.monthDays) == 0) return kErrNotFound;
    return DayMask(s, 127u, k->monthDays, k->timeOfDay, catchUp, now, base, next);
  }
  // Without catch-up, the time must lie in the future, inside the window and on an allowed day.
  // With catch-up, it runs once unless the last run already reached it.
  if (const auto* k = dynamic_cast<const ExactTimeSchedule*>(&s)) {
    const int64_t e = StampToPosix(k->exactTime);
    if (ConditionsOn(s) && !catchUp) {
      int64_t a = 0, b = 0;
      ConditionWindow(s, false, &a, &b);
      if (e < now || (IsSetTime(a) && e < a) || (IsSetTime(b) && e >= b) || !ConditionsHold(e, s)) {
        return kErrNotFound;
      }
      *next = e;
      return kOk;
    }
    if (IsSetTime(lastRun) && lastRun >= e) return kErrNotFound;
    int64_t n = e;
    if (ConditionsOn(s)) {
      const result_t r = IntoWindow(s, false, true, now, &n);
      if (Failed(r)) return r;
    }
    *next = n;
    return kOk;
  }
  if (const auto* k = dynamic_cast<const OnStartSchedule*>(&s)) {
    // Runs once, the delay after the scheduler started. Any later last run reports already done.
    const int64_t t = schedulerStart + static_cast<int64_t>(k->delayInSeconds) * kTicksPerSecond;
    if (IsSetTime(lastRun) && lastRun >= t) return kErrAlreadyDone;
    int64_t n = t;
    if (ConditionsOn(s)) {
      const result_t r = IntoWindow(s, false, catchUp, now, &n);
      if (Failed(r)) return r;
    }
    *next = n;
    return kOk;
  }
  return kOk;  // other kinds keep their previous nominal run
}

// postponeTime is in milliseconds, the same 10000 ticks per millisecond that FromTm divides by.
int64_t Postpone(const ScheduleBase& s, int64_t nominal, int32_t seed) {
  if (s.postponeTime == 0) return nominal;
  uint64_t delay = s.postponeTime;
  // Flag bit 1 draws the delay from 0 up to just under postponeTime. A draw of 16383 with
  // postponeTime 1000 gives a delay of 499.
  if ((s.flags & 2u) != 0) {
    const uint32_t mixed = static_cast<uint32_t>(std::rand()) ^ static_cast<uint32_t>(seed);
    delay = (static_cast<uint64_t>(mixed % 0x7FFFu) * s.postponeTime) / 0x7FFFu;
  }
  return nominal + static_cast<int64_t>(delay) * 10000;
}

}  // namespace scheduler
}  // namespace oxa
