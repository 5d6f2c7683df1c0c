/*
 * Checks the POSIX date and time conversions. Ticks are tenths of microseconds: 0 posix ticks is
 * 1970-01-01, and 116444736000000000 ticks earlier is 1601-01-01, the zero of the utc ticks that
 * ToPosixTime and FromPosixTime convert between. Calendar conversion is tested at its limits, with
 * fields out of range, and for every day up to 9999 against a python reference in both directions.
 * Local time is tested in two zones. ErrorOf unwraps the TimeSystemError that each refusal throws.
 */
#include "oxa/system/datetime/posix/datetime.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/scoped_time_zone.h"
#include "text_reference.h"

namespace oxa {
namespace datetime {
namespace {

// tm counts years from 1900 and months from 0; every other field stays 0.
std::tm Tm(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

// Shows every field the conversions set, with year and month in ordinary numbering, so a mismatch
// prints the whole result.
std::string Show(const std::tm& t) {
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d wday %d yday %d dst %d", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_wday, t.tm_yday, t.tm_isdst);
  return text;
}

// The description of the TimeSystemError that `f` throws.
template <class F>
std::u16string ErrorOf(F f) {
  // Any other exception passes through; when nothing is thrown, the sentinel text is returned so
  // callers can compare against it.
  try {
    f();
  } catch (const TimeSystemError& e) {
    EXPECT_EQ(e.code(), kErrInvalidArgument);
    EXPECT_STREQ(e.what(), "TimeSystemError");
    EXPECT_STREQ(e.file(), "system/datetime/posix/datetime");
    types::u16string_t text;
    e.GetDescription(text);
    return std::u16string(text.data(), text.size());
  }
  return u"no TimeSystemError";
}

TEST(DateTime, Epochs) {
  EXPECT_EQ(posix::ToPosixTime(116444736000000000), 0);
  EXPECT_EQ(FromPosixTime(0), 116444736000000000);
  EXPECT_EQ(Show(posix::TicksToCalendar(0)), "1970-01-01 00:00:00 wday 4 yday 0 dst 0");
  // Fractions are cut towards zero: -1 tick is still 1970-01-01 00:00:00, and -10000001 ticks is
  // the same second as -10000000.
  EXPECT_EQ(Show(posix::TicksToCalendar(-10000000)), "1969-12-31 23:59:59 wday 3 yday 364 dst 0");
  EXPECT_EQ(Show(posix::TicksToCalendar(-1)), "1970-01-01 00:00:00 wday 4 yday 0 dst 0");
  EXPECT_EQ(Show(posix::TicksToCalendar(-10000001)), "1969-12-31 23:59:59 wday 3 yday 364 dst 0");
  EXPECT_EQ(Show(posix::TicksToCalendar(9518256000000000)), "2000-02-29 12:00:00 wday 2 yday 59 dst 0");
  EXPECT_EQ(posix::CalendarToTicks(Tm(2000, 2, 29, 12, 0, 0)), 9518256000000000);
  EXPECT_EQ(posix::CalendarToTicks(Tm(1601, 1, 1, 0, 0, 0)), -116444736000000000);
  EXPECT_EQ(Show(posix::TicksToCalendar(-116444736000000000)), "1601-01-01 00:00:00 wday 1 yday 0 dst 0");
  // Of the utc ticks below 0, only -1 still converts; -2 is refused in the next test, whose
  // message prints it as an unsigned 64-bit number.
  EXPECT_EQ(posix::ToPosixTime(-1), -116444736000000001);
  EXPECT_EQ(posix::ToPosixTime(0), -116444736000000000);
}

TEST(DateTime, RefusesWhatItCannotRepresent) {
  EXPECT_EQ(ErrorOf([] { posix::ToPosixTime(-2); }),
            u"Invalid utc timestamp for posix platform 18446744073709551614: 0x80000046 (Invalid argument)");
  // 1600-12-31 23:59:59; one tick before 1601 is still 1601 (fractions are cut towards zero).
  EXPECT_EQ(ErrorOf([] { posix::TicksToCalendar(-116444736000000000 - 10000000); }),
            u"Cannot represent time in broken down format 18330299337699551616: 0x80000046 (Invalid argument)");
  // One tick before 1601 is cut towards zero onto 1601-01-01 00:00:00 and converts, while a whole
  // second before is refused.
  EXPECT_EQ(posix::TicksToCalendar(-116444736000000000 - 1).tm_year, 1601 - 1900);
  EXPECT_EQ(ErrorOf([] { posix::TicksToCalendar(INT64_MIN); }),
            u"Cannot represent time in broken down format 9223372036854775808: 0x80000046 (Invalid argument)");
  EXPECT_EQ(ErrorOf([] { posix::CalendarToTicks(Tm(1600, 12, 31, 23, 59, 59)); }),
            u"Cannot convert time to calendar representation 1600-12-31 23:59:59.000: 0x80000046 (Invalid argument)");
  EXPECT_EQ(ErrorOf([] { posix::CalendarToTicks(Tm(1601, 0, 5, 1, 2, 3)); }),  // month -1 of 1601
            u"Cannot convert time to calendar representation 1601-00-05 01:02:03.000: 0x80000046 (Invalid argument)");
  // Beyond the 64-bit range of ticks.
  std::tm huge = Tm(2000, 1, 1, 0, 0, 0);
  huge.tm_year = INT_MAX;
  EXPECT_NE(ErrorOf([&] { posix::CalendarToTicks(huge); }), u"no TimeSystemError");
  EXPECT_NE(ErrorOf([] { posix::TicksToCalendar(INT64_MIN + 1); }), u"no TimeSystemError");
  // The largest ticks still convert.
  EXPECT_EQ(posix::TicksToCalendar(INT64_MAX).tm_year + 1900, 31197);
}

TEST(DateTime, FieldsOutsideTheirRangeCarryOver) {
  // Month 14 of 2000 is February 2001, day 0 of March is 29 February, and hour 24 less one second
  // is 23:59:59 on the same day.
  EXPECT_EQ(posix::CalendarToTicks(Tm(2000, 14, 1, 0, 0, 0)), posix::CalendarToTicks(Tm(2001, 2, 1, 0, 0, 0)));
  EXPECT_EQ(posix::CalendarToTicks(Tm(2000, 3, 0, 0, 0, 0)), posix::CalendarToTicks(Tm(2000, 2, 29, 0, 0, 0)));
  EXPECT_EQ(posix::CalendarToTicks(Tm(2000, 1, 1, 24, 0, -1)), posix::CalendarToTicks(Tm(2000, 1, 1, 23, 59, 59)));
  std::tm t = Tm(2000, 1, 1, 0, 0, 0);
  t.tm_wday = 6;  // ignored
  t.tm_yday = 200;
  t.tm_isdst = 1;
  // Weekday, day of year and the daylight flag are not read, so the result is that of plain
  // 2000-01-01 00:00:00.
  EXPECT_EQ(posix::CalendarToTicks(t), 9466848000000000);
}

// Every day from 1601-01-01 to 9999-12-31 against python's calendar, both
// directions, at a time of day and fraction of a second that vary by day.
TEST(DateTime, EveryDayAgreesWithPython) {
  std::vector<std::string> months;
  // Each reference line holds year, month, the number of its first day counted from 1970-01-01,
  // its length, and the weekday and day of year of that first day; 8399 years of 12 months.
  ASSERT_TRUE(testing::RunTextReference("months", &months));
  ASSERT_EQ(months.size(), (9999u - 1601 + 1) * 12);
  // 1601-01-01 is day -134774, since 134774 days of 86400 seconds make the 11644473600 seconds
  // between the two zeros.
  int64_t expected_next = -134774;
  int checked = 0;
  for (const std::string& line : months) {
    std::istringstream in(line);
    int64_t year, month, first_day, length, first_wday, first_yday;
    in >> year >> month >> first_day >> length >> first_wday >> first_yday;
    ASSERT_EQ(first_day, expected_next) << line;  // the months tile the range
    expected_next = first_day + length;
    for (int64_t d = 0; d < length; ++d) {
      const int64_t days = first_day + d;
      // C++ % keeps the sign of the left side, so adding 86400 and taking % again maps any day
      // into 0..86399; for day -1, -7919 becomes 78481.
      const int64_t second_of_day = (days * 7919 % 86400 + 86400) % 86400;
      const int64_t whole = days * 86400 + second_of_day;
      const int64_t fraction = (days * 31 % 10000000 + 10000000) % 10000000;
      // Before 1970 the fraction is subtracted, so cutting towards zero lands back on the whole
      // second.
      const int64_t ticks = whole * kTicksPerSecond + (whole < 0 ? -fraction : fraction);
      const std::tm t = posix::TicksToCalendar(ticks);
      if (t.tm_year != year - 1900 || t.tm_mon != month - 1 || t.tm_mday != d + 1 ||
          t.tm_wday != (first_wday + d) % 7 || t.tm_yday != first_yday + d ||
          t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec != second_of_day || t.tm_isdst != 0) {
        FAIL() << line << " day " << d + 1 << " ticks " << ticks << " gave " << Show(t);
      }
      // Converting back drops the fraction, so only the whole seconds return.
      if (posix::CalendarToTicks(t) != whole * kTicksPerSecond) {
        FAIL() << "back from " << Show(t) << ": " << posix::CalendarToTicks(t);
      }
      ++checked;
    }
  }
  EXPECT_EQ(checked, 3067671);  // days from 1601-01-01 to 9999-12-31
  // After the loop expected_next is the day after 9999-12-31, and that day must still convert.
  EXPECT_NO_THROW(posix::TicksToCalendar(expected_next * kTicksPerDay));  // 10000-01-01
}

using fakes::ScopedTimeZone;

// Compares ToLocalTime with python's reference lines for one zone, each holding posix seconds and
// the expected local fields and daylight flag. The zone is set after the reference has run and
// stays set until return.
void CheckLocalTime(const char* zone) {
  std::vector<std::string> samples;
  ASSERT_TRUE(testing::RunTextReference(std::string("local ") + zone + " 99", &samples)) << zone;
  ASSERT_GT(samples.size(), 100000u);
  ScopedTimeZone tz(zone);
  int failures = 0;
  for (const std::string& line : samples) {
    std::istringstream in(line);
    int64_t seconds;
    int year, month, day, hour, minute, second, wday, yday, isdst;
    in >> seconds >> year >> month >> day >> hour >> minute >> second >> wday >> yday >> isdst;
    // Adding 9999999 ticks, just under a second, away from zero checks that a fraction never moves
    // the result into the next second.
    const int64_t ticks = seconds * kTicksPerSecond + (seconds < 0 ? -9999999 : 9999999);
    // The whole range, also where a 32-bit time_t (the C library's on the
    // 32-bit target) ends: before 1901-12-13 and after 2038-01-19.
    const std::tm t = ToLocalTime(ticks);
    if (t.tm_year != year - 1900 || t.tm_mon != month - 1 || t.tm_mday != day || t.tm_hour != hour ||
        t.tm_min != minute || t.tm_sec != second || t.tm_wday != wday || t.tm_yday != yday ||
        (t.tm_isdst > 0) != (isdst != 0)) {
      ADD_FAILURE() << zone << ": python " << line << ", ours " << Show(t);
      // Stops after ten mismatches to keep the output short.
      if (++failures == 10) return;
    }
  }
}

TEST(DateTime, LocalTimeAgreesWithPythonZoneinfo) {
  CheckLocalTime("Europe/Berlin");
  CheckLocalTime("Australia/Lord_Howe");  // half-hour daylight saving, southern hemisphere
}

// Back from local calendar time, also outside a 32-bit time_t's years.
TEST(DateTime, LocalCalendarBackToTicks) {
  ScopedTimeZone tz("Europe/Berlin");
  // -11644473600 + 86400 seconds is one day after 1601-01-01.
  for (const int64_t seconds : {int64_t{1700000000}, int64_t{-11644473600} + 86400, int64_t{-2300000000},
                                int64_t{4102444800} + 180 * 86400, int64_t{253402214400} - 86400}) {
    std::tm local = ToLocalTime(seconds * kTicksPerSecond);
    local.tm_isdst = -1;  // none of them is in a repeated hour
    EXPECT_EQ(LocalCalendarToTicks(local), seconds * kTicksPerSecond) << Show(local);
  }
}

// Now is read between two calls of time, so in whole seconds it must lie between them. Converting
// it to utc ticks and back must return it unchanged.
TEST(DateTime, SystemClock) {
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  const int64_t now = Now();
  const int64_t after = static_cast<int64_t>(std::time(nullptr));
  EXPECT_GE(now / kTicksPerSecond, before);
  EXPECT_LE(now / kTicksPerSecond, after);
  // Only an upper bound is checked: GetSystemTime, read later, may be at most 60 seconds past Now.
  EXPECT_LE(posix::GetSystemTime() - now, 60 * kTicksPerSecond);
  const int64_t utc = FromPosixTime(now);
  EXPECT_EQ(posix::ToPosixTime(utc), now);
}

}  // namespace
}  // namespace datetime
}  // namespace oxa
