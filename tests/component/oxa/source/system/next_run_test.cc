#include "oxa/scheduler/next_run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fakes/exec_wrapper.h"
#include "fakes/scoped_time_zone.h"
#include "fakes/shell_command.h"
#include "oxa/system/datetime/posix/datetime.h"
#include "test_paths.h"

namespace oxa {
namespace scheduler {
namespace {

using datetime::kTicksPerSecond;
constexpr int64_t kDay = 86400 * kTicksPerSecond;
constexpr int64_t kHour = 3600 * kTicksPerSecond;

// posix ticks of a UTC date (month 1-12 here for readability).
int64_t Utc(int y, int mon, int d, int h = 0, int mi = 0, int s = 0) { return MakeTime(false, y, mon - 1, d, h, mi, s); }
int64_t Berlin(int y, int mon, int d, int h = 0, int mi = 0, int s = 0) {
  return MakeTime(true, y, mon - 1, d, h, mi, s);
}
int64_t Stamp(int64_t posix) { return datetime::FromPosixTime(posix); }

template <class T>
T Utc() {
  T s{};
  s.timeType = 1;
  return s;
}

int64_t Next(const ScheduleBase& s, int64_t now, int64_t last = kUnsetPosixTime, int64_t start = 0,
             result_t expected = kOk) {
  int64_t n = -7;
  EXPECT_EQ(ComputeNextRun(s, now, last, start, &n), expected);
  return n;
}

TEST(NextRun, GridStepKeepsTheFractionAndSkipsTheAnchor) {
  const int64_t anchor = Utc(2026, 5, 4, 10);
  EXPECT_EQ(NextOnGrid(anchor, 86400, anchor + 53 * kTicksPerSecond / 10, anchor + 53 * kTicksPerSecond / 10),
            anchor + kDay + 3 * kTicksPerSecond / 10);
  EXPECT_EQ(NextOnGrid(anchor, 60, anchor - kHour, anchor - kHour), anchor + 60 * kTicksPerSecond);
  EXPECT_EQ(NextOnGrid(anchor, 60, anchor, kUnsetPosixTime), anchor + 60 * kTicksPerSecond);
  EXPECT_EQ(NextOnGrid(anchor, 60, anchor, anchor), anchor + 60 * kTicksPerSecond);  // the anchor is no run
}

TEST(NextRun, PeriodicKinds) {
  auto daily = Utc<DailySchedule>();
  daily.periodInDays = 1;
  daily.timeOfDay = 36000;
  // Created at 08:00 or at 12:00: the first run is tomorrow at 10:00.
  EXPECT_EQ(Next(daily, Utc(2026, 5, 4, 8), kUnsetPosixTime, Utc(2026, 5, 4, 8)), Utc(2026, 5, 5, 10));
  EXPECT_EQ(Next(daily, Utc(2026, 5, 4, 12), kUnsetPosixTime, Utc(2026, 5, 4, 12)), Utc(2026, 5, 5, 10));

  auto seconds = Utc<SecondsSchedule>();
  seconds.periodInSeconds = 90;
  const int64_t start = Utc(2026, 5, 4, 8);
  EXPECT_EQ(Next(seconds, start + 100 * kTicksPerSecond, kUnsetPosixTime, start), start + 180 * kTicksPerSecond);
  // Catch-up from the last run: the grid point after it, even if past.
  seconds.flags = 1;
  EXPECT_EQ(Next(seconds, start + 1000 * kTicksPerSecond, start + 95 * kTicksPerSecond, start),
            start + 180 * kTicksPerSecond);
  seconds.periodInSeconds = 0;
  Next(seconds, start, kUnsetPosixTime, start, kErrInvalidArgument);
}

TEST(NextRun, WeeklyAndMonthly) {
  auto weekly = Utc<WeeklySchedule>();
  weekly.weekDays = 1;  // Monday
  weekly.timeOfDay = 36000;
  const int64_t monday = Utc(2026, 5, 4);  // a Monday
  EXPECT_EQ(Next(weekly, monday + 10 * kHour - kTicksPerSecond), monday + 10 * kHour);
  EXPECT_EQ(Next(weekly, monday + 10 * kHour), monday + 7 * kDay + 10 * kHour);

  auto monthly = Utc<MonthlySchedule>();
  monthly.monthDays = 1u << 30;  // day 31
  monthly.timeOfDay = 0;
  EXPECT_EQ(Next(monthly, Utc(2026, 4, 2)), Utc(2026, 5, 31));  // April has 30 days
  monthly.monthDays = 1u << 28;                                 // day 29
  EXPECT_EQ(Next(monthly, Utc(2026, 1, 30)), Utc(2026, 3, 29));  // no February 29 in 2026
}

TEST(NextRun, Conditions) {
  auto s = Utc<SecondsSchedule>();
  s.periodInSeconds = 3600;
  s.conditions.from = 0;
  s.conditions.duration = 86399;
  for (int64_t t = Utc(2026, 5, 4); t < Utc(2026, 5, 5); t += 7 * 60 * kTicksPerSecond + 13) {
    ASSERT_TRUE(ConditionsHold(t, s));
  }
  // A window 09:00-10:00 on weekdays only: hourly runs land inside it.
  s.conditions.from = 9 * 3600;
  s.conditions.duration = 3600;
  s.conditions.weekDays = 0x1F;
  const int64_t saturday = Utc(2026, 5, 9);
  EXPECT_EQ(Next(s, saturday + 8 * kHour, kUnsetPosixTime, saturday), Utc(2026, 5, 11, 9));
  int64_t ws = 0;
  ASSERT_EQ(WindowStart(s, false, saturday, &ws), kOk);
  EXPECT_EQ(ws, Utc(2026, 5, 11, 9));
  ASSERT_EQ(WindowStart(s, false, Utc(2026, 5, 11, 9, 30), &ws), kOk);
  EXPECT_EQ(ws, Utc(2026, 5, 11, 9));  // inside its own day's window: that window's start

  // The end date: from it on nothing runs; truncation puts its whole day outside.
  auto daily = Utc<DailySchedule>();
  daily.periodInDays = 1;
  daily.timeOfDay = 12 * 3600;
  daily.conditions.duration = 86399;
  daily.conditions.scheduleTo = Stamp(Utc(2026, 5, 6, 18));
  EXPECT_EQ(Next(daily, Utc(2026, 5, 4, 13), kUnsetPosixTime, Utc(2026, 5, 4)), Utc(2026, 5, 5, 12));
  Next(daily, Utc(2026, 5, 5, 13), kUnsetPosixTime, Utc(2026, 5, 4), kErrNotFound);  // 6 May is truncated away
  Next(daily, Utc(2026, 5, 6, 18), kUnsetPosixTime, Utc(2026, 5, 4), kErrNotFound);
  auto weekly = Utc<WeeklySchedule>();
  weekly.weekDays = 4;  // Wednesday
  weekly.timeOfDay = 3600;
  weekly.conditions = daily.conditions;
  Next(weekly, Utc(2026, 5, 4), kUnsetPosixTime, 0, kErrNotFound);  // Wednesday 6 May is outside
  weekly.conditions.weekDays = 1;
  Next(weekly, Utc(2026, 5, 1), kUnsetPosixTime, 0, kErrNotFound);  // masks without a common day

  // Duration 0 switches every condition off, also the dates.
  daily.conditions.duration = 0;
  EXPECT_EQ(Next(daily, Utc(2026, 5, 7, 13), kUnsetPosixTime, Utc(2026, 5, 4)), Utc(2026, 5, 8, 12));
}

TEST(NextRun, ExactTimeAndOnStart) {
  auto exact = Utc<ExactTimeSchedule>();
  exact.exactTime = Stamp(Utc(2026, 5, 4, 12));
  EXPECT_EQ(Next(exact, Utc(2026, 5, 5)), Utc(2026, 5, 4, 12));  // missed but not run: due at once
  Next(exact, Utc(2026, 5, 5), Utc(2026, 5, 4, 12), 0, kErrNotFound);
  exact.conditions.duration = 86399;
  Next(exact, Utc(2026, 5, 5), kUnsetPosixTime, 0, kErrNotFound);  // with conditions a past time is missed
  EXPECT_EQ(Next(exact, Utc(2026, 5, 4)), Utc(2026, 5, 4, 12));

  auto onStart = Utc<OnStartSchedule>();
  onStart.delayInSeconds = 30;
  const int64_t start = Utc(2026, 5, 4, 7);
  EXPECT_EQ(Next(onStart, start, kUnsetPosixTime, start), start + 30 * kTicksPerSecond);
  Next(onStart, start + kHour, start + 30 * kTicksPerSecond, start, kErrAlreadyDone);
}

TEST(NextRun, LocalTimeAcrossDaylightSavingInBerlin) {
  fakes::ScopedTimeZone zone("Europe/Berlin");
  // Weekly runs keep their local time of day across the change of 29 March 2026.
  WeeklySchedule weekly{};
  weekly.weekDays = 0x7F;
  weekly.timeOfDay = 10 * 3600;
  EXPECT_EQ(Next(weekly, Berlin(2026, 3, 28, 11)), Berlin(2026, 3, 29, 10));
  EXPECT_EQ(Berlin(2026, 3, 29, 10) - Berlin(2026, 3, 28, 10), 23 * kHour);
  EXPECT_EQ(Next(weekly, Berlin(2026, 10, 24, 11)), Berlin(2026, 10, 25, 10));
  EXPECT_EQ(Berlin(2026, 10, 25, 10) - Berlin(2026, 10, 24, 10), 25 * kHour);
  // A daily grid counts whole days of 86400 s from its anchor.
  DailySchedule daily{};
  daily.periodInDays = 1;
  daily.timeOfDay = 10 * 3600;
  const int64_t created = Berlin(2026, 3, 27, 12);
  EXPECT_EQ(Next(daily, Berlin(2026, 3, 28, 11), kUnsetPosixTime, created), Berlin(2026, 3, 29, 11));
  // A time of day that does not exist (02:30) runs when the skip ends.
  EXPECT_EQ(Berlin(2026, 3, 29, 2, 30), Berlin(2026, 3, 29, 3));
  weekly.timeOfDay = 2 * 3600 + 1800;
  EXPECT_EQ(Next(weekly, Berlin(2026, 3, 29, 1)), Berlin(2026, 3, 29, 3));
  // One that occurs twice (02:30 on 25 October) runs once, at the first.
  EXPECT_EQ(Next(weekly, Berlin(2026, 10, 25, 1)), Utc(2026, 10, 25, 0, 30));
  EXPECT_EQ(Next(weekly, Utc(2026, 10, 25, 0, 31)), Berlin(2026, 10, 26, 2, 30));
  // The conditions' window uses local time of day.
  SecondsSchedule hourly{};
  hourly.periodInSeconds = 3600;
  hourly.conditions.from = 9 * 3600;
  hourly.conditions.duration = 1800;
  EXPECT_TRUE(ConditionsHold(Berlin(2026, 3, 29, 9, 15), hourly));
  EXPECT_FALSE(ConditionsHold(Berlin(2026, 3, 29, 8, 15), hourly));
}

// Local times around the clock changes of three zones (one with a change
// of 30 minutes): a repeated time is its first occurrence, a skipped one the
// first instant after the skip, whatever the process asked before, here and
// in new processes.
TEST(NextRun, LocalTimesAtClockChangesAreTheSameInEveryProcess) {
  struct Case {
    const char* zone;
    int wall[6];  // local: year, month 1-12, day, hour, minute, second
    int utc[6];
  };
  const Case cases[] = {
      {"Europe/Berlin", {2026, 10, 25, 2, 30, 0}, {2026, 10, 25, 0, 30, 0}},  // twice
      {"Europe/Berlin", {2026, 3, 29, 2, 30, 0}, {2026, 3, 29, 1, 0, 0}},     // skipped
      {"Europe/Berlin", {2026, 10, 25, 3, 0, 0}, {2026, 10, 25, 2, 0, 0}},
      {"America/New_York", {2026, 11, 1, 1, 30, 0}, {2026, 11, 1, 5, 30, 0}},
      {"America/New_York", {2026, 11, 1, 1, 0, 0}, {2026, 11, 1, 5, 0, 0}},
      {"America/New_York", {2026, 3, 8, 2, 59, 59}, {2026, 3, 8, 7, 0, 0}},
      {"America/New_York", {2026, 3, 8, 1, 59, 59}, {2026, 3, 8, 6, 59, 59}},
      {"Australia/Lord_Howe", {2026, 4, 5, 1, 45, 0}, {2026, 4, 4, 14, 45, 0}},
      {"Australia/Lord_Howe", {2026, 10, 4, 2, 15, 0}, {2026, 10, 3, 15, 30, 0}},
  };
  for (const Case& c : cases) {
    const int* w = c.wall;
    const int64_t expected = Utc(c.utc[0], c.utc[1], c.utc[2], c.utc[3], c.utc[4], c.utc[5]);
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(w[1]) + "-" + std::to_string(w[2]) +
                 " " + std::to_string(w[3]) + ":" + std::to_string(w[4]));
    {
      fakes::ScopedTimeZone zone(c.zone);
      for (int prime : {0, 6}) {
        static_cast<void>(Berlin(w[0], w[1] + prime, 15, 12));
        EXPECT_EQ(Berlin(w[0], w[1], w[2], w[3], w[4], w[5]), expected) << prime;
      }
    }
    for (int prime : {0, 6}) {
      std::string command =
          std::string("TZ=") + c.zone + " " + fakes::ExecWrapperPrefix() + SCHEDULER_CHILD +
          " local " + std::to_string(prime);
      for (int k = 0; k < 6; ++k) command += " " + std::to_string(w[k]);
      const fakes::CommandResult r = fakes::RunShell(command, false);
      ASSERT_EQ(0, r.status) << r.output;
      EXPECT_EQ(std::to_string(expected) + "\n", r.output) << prime;
    }
  }
}

TEST(NextRun, Postponement) {
  DailySchedule s{};
  EXPECT_EQ(Postpone(s, 1000, 5), 1000);
  s.postponeTime = 60000;
  EXPECT_EQ(Postpone(s, 1000, 5), 1000 + 60000LL * 10000);
  s.flags = 2;
  std::srand(7);
  int64_t low = INT64_MAX, high = 0;
  for (int i = 0; i < 5000; ++i) {
    const int64_t delay = Postpone(s, 0, 12345);
    ASSERT_GE(delay, 0);
    ASSERT_LE(delay, 59998LL * 10000);
    low = std::min(low, delay);
    high = std::max(high, delay);
  }
  EXPECT_LT(low, 1000LL * 10000);
  EXPECT_GT(high, 59000LL * 10000);
}

TEST(NextRun, DayIteratorWalksMonthsAndWeekDays) {
  EXPECT_EQ(DayIterator::DaysInMonth(2024, 1), 29);
  EXPECT_EQ(DayIterator::DaysInMonth(1900, 1), 28);
  EXPECT_EQ(DayIterator::DaysInMonth(2000, 1), 29);
  EXPECT_EQ(DayIterator::DaysInMonth(2026, 3), 30);
  EXPECT_EQ(DayIterator::DaysInMonth(2026, 12), 0);
  DayIterator d(ToUtcCalendarTime(Utc(2026, 12, 31)));  // a Thursday
  EXPECT_EQ(d.weekDayBit(), 8u);
  d.Advance();
  EXPECT_EQ(d.year(), 2027);
  EXPECT_EQ(d.month(), 0);
  EXPECT_EQ(d.day(), 1);
  EXPECT_EQ(d.weekDayBit(), 16u);
  DayIterator sunday(ToUtcCalendarTime(Utc(2026, 5, 10)));
  EXPECT_EQ(sunday.weekDayBit(), 64u);
  sunday.Advance();
  EXPECT_EQ(sunday.weekDayBit(), 1u);
  EXPECT_EQ(sunday.FindNext(0, 0x7F), kErrNotFound);
}

}  // namespace
}  // namespace scheduler
}  // namespace oxa
