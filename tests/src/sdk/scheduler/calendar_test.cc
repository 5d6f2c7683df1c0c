// The calendar rule of anchored tasks against dates worked out with Python's
// datetime and calendar modules (month ends, leap days, year ends).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "fakes/memory_trigger_store.h"
#include "zemsdk/scheduler/scheduled_task.h"

namespace zemsdk {
namespace {

// One row of the table: the task's settings, its stored last trigger and the wall-clock time of
// asking, all in milliseconds, plus the expected wait. A -1 in timeOfDay, dayOfWeek or dayOfMonth
// leaves that field unset. dayOfMonth counts from zero: the names pair 0 with the 1st and 30 with
// the 31st.
struct Case {
  const char* name;
  uint64_t now;
  uint64_t last;
  uint64_t period;
  int32_t timeOfDay;
  int32_t dayOfWeek;
  int32_t dayOfMonth;
  uint64_t expected;
};

// Anchored rows count from the slot, not from the last run. In "daily: ran this second's minute"
// the slot is 1710046800000 and the run came 1000 ms after it, so the next slot is a day on:
// 86400000 - 2000 = 86398000 ms. Interval rows subtract the time elapsed: "14 days without a time
// of day" has 9 days gone, leaving 432000000 ms. A slot that fell after the record and has passed
// gives 0, as in "yesterday's slot missed", whose record lies 60000 ms before that slot.
TEST(ScheduledTaskCalendar, TimeUntilNextRunMatchesTheCalendar) {
  // now, last trigger and expected ms: scripts of Python's datetime.
  const Case cases[] = {
      {"daily: yesterday's run, today's slot passed", 1710046830000, 1709960403000, 86400000u, 0x500, -1, -1, 0u},
      {"daily: ran this second's minute", 1710046802000, 1710046801000, 86400000u, 0x500, -1, -1, 86398000u},
      {"daily: before today's slot", 1710043200000, 1709961000000, 86400000u, 0x500, -1, -1, 3600000u},
      {"daily: yesterday's slot missed", 1710043200000, 1709960340000, 86400000u, 0x500, -1, -1, 0u},
      {"daily: slot in the present second", 1710046800400, 1710046800100, 86400000u, 0x500, -1, -1, 0u},
      {"daily 23:45 across a year end", 1735689000000, 1735688710000, 86400000u, 0x172d, -1, -1, 86100000u},
      {"6 h from 05:00", 1710036000000, 1710027000000, 21600000u, 0x500, -1, -1, 10800000u},
      {"12 h from 05:00, slot missed", 1710093600000, 1710050400000, 43200000u, 0x500, -1, -1, 0u},
      {"weekly Monday from a Sunday", 1710072000000, 1709528400000, 604800000u, 0x500, 1, -1, 61200000u},
      {"weekly Monday, missed", 1710331200000, 1709532000000, 604800000u, 0x500, 1, -1, 0u},
      {"weekly Saturday across a year end", 1735431000000, 1735428660000, 604800000u, 0x171e, 6, -1, 602400000u},
      {"monthly 31st in a leap February", 1707991200000, 1706677200000, 2419200000u, 0x500, -1, 30, 1191600000u},
      {"monthly 31st in February", 1676455200000, 1675141200000, 2419200000u, 0x500, -1, 30, 1105200000u},
      {"monthly 31st after Feb 29", 1709265600000, 1709182800000, 2419200000u, 0x500, -1, 30, 2595600000u},
      {"monthly 31st is April 30, passed", 1714456800000, 1711861200000, 2419200000u, 0x500, -1, 30, 0u},
      {"monthly 31st is April 30, ahead", 1714449600000, 1711861200000, 2419200000u, 0x500, -1, 30, 3600000u},
      {"monthly 30th in February", 1675209600000, 1675054800000, 2419200000u, 0x500, -1, 29, 2350800000u},
      {"monthly 30th in a leap February", 1709182740000, 1706590800000, 2419200000u, 0x500, -1, 29, 60000u},
      {"monthly 1st across a year end", 1735686000000, 1733029200000, 2419200000u, 0x500, -1, 0, 21600000u},
      {"monthly, February's slot missed", 1709596800000, 1706677200000, 2419200000u, 0x500, -1, 30, 0u},
      {"hourly interval", 1710066600000, 1710064800000, 3600000u, -1, -1, -1, 1800000u},
      {"hourly interval within the slack", 1710068399600, 1710064800000, 3600000u, -1, -1, -1, 0u},
      {"hourly interval long overdue", 1710237600000, 1710064800000, 3600000u, -1, -1, -1, 0u},
      {"3 h with a time of day stays an interval", 1710064800000, 1710061200000, 10800000u, 0x500, -1, -1, 7200000u},
      {"24 h without a time of day", 1710064800000, 1710021600000, 86400000u, -1, -1, -1, 43200000u},
      {"14 days without a time of day", 1710064800000, 1709287200000, 1209600000u, -1, -1, -1, 432000000u},
      {"record later than now", 1710064800000, 1710151200000, 3600000u, -1, -1, -1, NoNextRun},
  };
  // A fresh store for each row, so no record from one case leaks into the next.
  for (const Case& c : cases) {
    auto store = std::make_shared<fakes::MemoryTriggerStore>();
    // After the action come the period, the restore flag, then day of week, day of month and time
    // of day.
    ScheduledTask task("Scan", store, [] {}, c.period, true, c.dayOfWeek, c.dayOfMonth,
                       c.timeOfDay);
    // The record is written once the task exists, under its own key, so the query reads exactly
    // this row's last trigger.
    store->WriteTrigger(task.triggerKey, c.last);
    EXPECT_EQ(task.TimeUntilNextRun(c.now), c.expected) << c.name;
    // IsDue is true for a zero wait and for nothing else, NoNextRun included.
    EXPECT_EQ(task.IsDue(c.now), c.expected == 0) << c.name;
  }
}

TEST(ScheduledTaskCalendar, RecordsWithoutAKnownNextRun) {
  auto store = std::make_shared<fakes::MemoryTriggerStore>();
  ScheduledTask task("Update", store, [] {}, 3600000, true);
  const uint64_t now = 1710064800000;
  EXPECT_EQ(task.TimeUntilNextRun(now), NoNextRun);  // no record
  // Zero, the removed mark and a record 1 ms ahead of now all leave the next run unknown rather
  // than due.
  for (uint64_t record : {uint64_t{0}, kRemovedTrigger, now + 1}) {
    store->WriteTrigger(task.triggerKey, record);
    EXPECT_EQ(task.TimeUntilNextRun(now), NoNextRun) << record;
  }
  // The key is a fixed prefix plus the task name; the scheduler tests build the same string to
  // read records.
  EXPECT_EQ(task.triggerKey, "Scheduler_lastKnownRealtimeTrigger_Update");
}

TEST(ScheduledTaskCalendar, AnchoredWeekdayWithoutTimeOfDayRunsOnceThatDay) {
  auto store = std::make_shared<fakes::MemoryTriggerStore>();
  // Monday 2024-03-11, weekly on Mondays, no time of day: midnight is its slot.
  ScheduledTask task("Scan", store, [] {}, kWeeklyPeriodMs, true, 1, -1, -1);
  const uint64_t monday = 1710115200000;
  // A record from the Friday before: Monday's midnight slot has passed since then, so an hour into
  // Monday the task is due.
  store->WriteTrigger(task.triggerKey, monday - 3 * 86400000ull);
  EXPECT_EQ(task.TimeUntilNextRun(monday + 3600000), 0u);
  // After a run at 01:00 the next slot is the following Monday's midnight, so two hours in, the
  // wait is a week less 7200000 ms.
  store->WriteTrigger(task.triggerKey, monday + 3600000);
  EXPECT_EQ(task.TimeUntilNextRun(monday + 7200000), kWeeklyPeriodMs - 7200000);
}

TEST(ScheduledTaskCalendar, PowerConditionsAndAnchoring) {
  auto store = std::make_shared<fakes::MemoryTriggerStore>();
  // The trailing arguments are the minimum battery level and whether a charger is needed; a daily
  // period with a time of day is anchored.
  ScheduledTask scan("Scan", store, [] {}, 86400000, true, -1, -1, 0x500, 20, true);
  EXPECT_TRUE(scan.IsCalendarAnchored());
  // Both conditions must hold: 19 misses the level, and a full battery without the charger still
  // fails.
  EXPECT_TRUE(scan.CanRunOnPower(20, true));
  EXPECT_FALSE(scan.CanRunOnPower(19, true));
  EXPECT_FALSE(scan.CanRunOnPower(100, false));
  ScheduledTask any("ClearJournal", store, [] {}, 86400000, true);
  EXPECT_FALSE(any.IsCalendarAnchored());
  // With no conditions, any level runs, 0 included.
  EXPECT_TRUE(any.CanRunOnPower(0, false));
  // A three-hour period stays an interval even with a time of day, as in the table's matching row.
  ScheduledTask threeHours("Update", store, [] {}, 10800000, true, -1, -1, 0x500);
  EXPECT_FALSE(threeHours.IsCalendarAnchored());
}

}  // namespace
}  // namespace zemsdk
