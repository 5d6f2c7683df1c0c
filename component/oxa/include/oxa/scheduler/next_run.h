// The next run of a schedule, from the current time and its last run.
//
// Times are posix ticks (100 ns since 1970); the dates inside schedules
// (scheduleFrom, scheduleTo, exactTime) are UTC time stamps, 0 or -1 unset.
// An unset posix time is kUnsetPosixTime; every value at or below the posix
// value of the time stamp 0 counts as unset. Times of day and dates are local
// time when a schedule's timeType is 0, UTC otherwise.
//
// Pure functions of their arguments and the C library's time zone; any thread.
// Calendar conversions that fail throw oxa::datetime::TimeSystemError.
#pragma once

#include <cstdint>
#include <ctime>

#include "oxa/result_codes.h"
#include "oxa/scheduler/schedule_records.h"

namespace oxa {
namespace scheduler {

bool IsSetTime(int64_t posixTicks) noexcept;

// Broken-down time; month 0-11, day of week 0 Sunday ... 6 Saturday.
struct CalendarTime {
  uint16_t year;
  uint16_t month;
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t millisecond;
  uint16_t dayOfYear;
  uint16_t dayOfWeek;
  uint16_t daylightSaving;
};

CalendarTime ToLocalCalendarTime(int64_t posixTicks);
CalendarTime ToUtcCalendarTime(int64_t posixTicks);

// posix ticks of a calendar date (month 0-11), local time or UTC.
int64_t MakeTime(bool local, int year, int month, int day, int hour, int minute, int second);

// posix ticks of a local wall-clock time (fields may run over, as mktime
// allows), the same in every process: a time that occurs twice is its first
// occurrence, a time that a clock change skips is the first instant after
// the skip.
int64_t LocalWallTimeToPosix(const std::tm& wallTime);

// Walks the calendar one day at a time. Week-day bits: bit 0 Monday ...
// bit 6 Sunday; month-day bits: bit d-1 for day d.
class DayIterator {
 public:
  explicit DayIterator(const CalendarTime& t);

  void Advance();
  // Advances at least once, then up to 367 days to a day in both masks;
  // 0, or kErrNotFound when none.
  [[nodiscard]] result_t FindNext(uint32_t monthDays, uint32_t weekDays);

  int year() const { return year_; }
  int month() const { return month_; }
  int day() const { return day_; }
  uint32_t weekDayBit() const { return weekDayBit_; }

  static int DaysInMonth(int year, int month);

 private:
  int year_;
  int month_;
  int daysInMonth_;
  int day_;
  uint32_t weekDayBit_;
};

// Whether t's day and time of day satisfy the schedule's conditions (the
// permitted period's dates are not checked).
bool ConditionsHold(int64_t t, const ScheduleBase& schedule);

// The permitted period [*start, *end) in posix ticks, each end unset unless
// the conditions are on and the date is set; with `truncate` both ends move
// back to midnight of their own day.
void ConditionWindow(const ScheduleBase& schedule, bool truncate, int64_t* start, int64_t* end);

// Where the next permitted daily window at or after t begins (possibly before
// t when t lies inside its own day's window); kErrNotFound when there is none.
[[nodiscard]] result_t WindowStart(const ScheduleBase& schedule, bool truncate, int64_t t, int64_t* out);

// The next nominal run of `schedule` (its dynamic kind decides). `lastRun`
// may be unset; `schedulerStart` is when the scheduler was created.
// 0; kErrNotFound when there is no further run; kErrAlreadyDone when an on-start
// schedule has run already; kErrInvalidArgument for a period of 0. Kinds this does
// not know keep *next unchanged and answer 0.
[[nodiscard]] result_t ComputeNextRun(const ScheduleBase& schedule, int64_t now, int64_t lastRun,
                                      int64_t schedulerStart, int64_t* next);

// The actual run: the nominal one plus the fixed or random postponement.
int64_t Postpone(const ScheduleBase& schedule, int64_t nominal, int32_t seed);

// Grid step: the first point anchor + k*period after `base` (see the source).
int64_t NextOnGrid(int64_t anchor, uint32_t periodSeconds, int64_t now, int64_t base);

}  // namespace scheduler
}  // namespace oxa
