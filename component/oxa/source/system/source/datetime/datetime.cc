/*
 * Converts between tick counts and broken-down std::tm values. UTC calendar math is done with
 * integer arithmetic, while local time goes through the C library's mktime and localtime_r.
 * Failures are thrown as TimeSystemError, with a message built from the ticks or from the calendar
 * fields. Supported dates run from 1601 onward: TicksToCalendar refuses earlier days and years,
 * and CalendarToTicks refuses earlier years.
 */
#include "oxa/system/datetime/posix/datetime.h"

#include <time.h>

#include <cerrno>

#include "oxa/format/format.h"

// The build gives this file a 64-bit time_t on every target.
static_assert(sizeof(time_t) == 8, "datetime.cc needs a 64-bit time_t (_TIME_BITS=64)");

namespace oxa {
namespace datetime {
namespace {

// Where the framework reports these conversions from.
constexpr char kFile[] = "system/datetime/posix/datetime";

// Days from 1970-01-01 to 1601-01-01.
constexpr int64_t kFirstDay = -134774;

[[noreturn]] void Throw(int32_t line, result_t code, types::u16string_t message) {
  throw TimeSystemError(kFile, line, code, std::move(message));
}

// Ticks are printed as unsigned, so a negative count appears as its 64-bit two's-complement value.
[[noreturn]] void ThrowNotRepresentable(int32_t line, int64_t ticks) {
  Throw(line, kErrInvalidArgument,
        format::ConcatDecimal(u"Cannot represent time in broken down format ", static_cast<uint64_t>(ticks)));
}

// A signed value zero-padded to `width` digits.
void AppendNumber(types::u16string_t& out, int64_t value, uint32_t width) {
  char16_t digits[format::kMaxDigits];
  char16_t* const end = digits + format::kMaxDigits;
  // Subtracting from zero in unsigned arithmetic gives the magnitude even for the most negative
  // int64.
  const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  const char16_t* first = format::FormatDigits(magnitude, 10, end);
  format::FormatSpec layout;
  layout.width = width;
  layout.fill = u'0';
  layout.alignment = 0;
  // The digits are zero-filled to `width`, and a '-' prefix of length one is passed only for
  // negative values.
  format::AppendPadded<char16_t>(out, layout, first, static_cast<uint32_t>(end - first), value < 0 ? u"-" : nullptr,
                                 value < 0 ? 1 : 0);
}

// Builds a "YYYY-MM-DD hh:mm:ss.000" text from the fields, converting tm's year-1900 and 0-based
// month back to calendar numbers.
[[noreturn]] void ThrowNotConvertible(int32_t line, const std::tm& t) {
  types::u16string_t message(u"Cannot convert time to calendar representation ");
  AppendNumber(message, int64_t{t.tm_year} + 1900, 4);
  message.push_back(u'-');
  AppendNumber(message, int64_t{t.tm_mon} + 1, 2);
  message.push_back(u'-');
  AppendNumber(message, t.tm_mday, 2);
  message.push_back(u' ');
  AppendNumber(message, t.tm_hour, 2);
  message.push_back(u':');
  AppendNumber(message, t.tm_min, 2);
  message.push_back(u':');
  AppendNumber(message, t.tm_sec, 2);
  message.append(u".000");
  Throw(line, kErrInvalidArgument, std::move(message));
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 0-11).
// REQUIRES: year >= 1601 (so that every division is of non-negative values).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  // a is 1 for January and February (month 0 or 1) and 0 otherwise, so those two months are
  // counted as part of the previous year.
  const int64_t a = (14 - (month + 1)) / 12;
  const int64_t y = year + 4800 - a;
  const int64_t m = month + 1 + 12 * a - 3;
  return 365 * y + day + (153 * m + 2) / 5 + y / 4 - y / 100 + y / 400 - 2472633;
}

// Rounds toward negative infinity: FloorDiv(-1, 12) is -1 where -1 / 12 is 0. A remainder is
// subtracted only when the signs differ.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

int64_t Now() { return posix::GetSystemTime(); }

int64_t LocalCalendarToTicks(const std::tm& time) {
  // mktime normalizes the structure it is given, so it works on a copy and leaves the caller's
  // value unchanged.
  std::tm copy = time;
  errno = 0;
  const time_t t = mktime(&copy);
  // -1 is also a valid result, for one second before the epoch, so only a set errno marks a
  // failure.
  if (t == static_cast<time_t>(-1) && errno != 0) ThrowNotConvertible(75, time);
  return static_cast<int64_t>(t) * kTicksPerSecond;
}

std::tm ToLocalTime(int64_t posix_ticks) {
  // Dividing drops the sub-second ticks, and it rounds toward zero for negative counts.
  const time_t t = posix_ticks / kTicksPerSecond;
  std::tm out{};
  if (!localtime_r(&t, &out)) ThrowNotRepresentable(__LINE__, posix_ticks);
  return out;
}

namespace posix {

int64_t GetSystemTime() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
    Throw(__LINE__, oxa::posix::LastErrorResult(), types::u16string_t(u"Cannot get system time"));
  }
  // Nanoseconds are divided by 100 to give the sub-second ticks.
  return static_cast<int64_t>(now.tv_sec) * kTicksPerSecond + now.tv_nsec / 100;
}

int64_t ToPosixTime(int64_t utc_timestamp) {
  // Only timestamps of -1 and above are accepted; anything lower throws before the epoch offset is
  // subtracted.
  if (utc_timestamp < -1) {
    Throw(__LINE__, kErrInvalidArgument,
          format::ConcatDecimal(u"Invalid utc timestamp for posix platform ", static_cast<uint64_t>(utc_timestamp)));
  }
  return utc_timestamp - kPosixEpochInUtcTicks;
}

std::tm TicksToCalendar(int64_t posix_ticks) {
  const int64_t seconds = posix_ticks / kTicksPerSecond;
  // Negative ticks round the day toward negative infinity. For one second before the epoch,
  // seconds is -1, so days is (-1 - 86399) / 86400 = -1.
  const int64_t days = posix_ticks >= kTicksPerSecond ? posix_ticks / kTicksPerDay : (seconds - 86399) / 86400;
  if (days < kFirstDay) ThrowNotRepresentable(__LINE__, posix_ticks);

  // Civil date from the day count.
  const int64_t c = (4 * days + 9890531) / 146097;
  int64_t e = days - (146097 * c) / 4 + 2472632;
  const int64_t y = (4 * e + 3) / 1461;
  e = e - (1461 * y) / 4;
  const int64_t m = (5 * e + 2) / 153;
  const int64_t day = e - (153 * m + 2) / 5 + 1;
  const int64_t month = m + 3 - 12 * (m / 10);
  const int64_t year = 100 * c + y - 4800 + m / 10;
  // Years of 1600 or earlier are also refused, so DaysFromCivil below is only ever called for
  // years from 1601 on.
  if (year <= 1600) ThrowNotRepresentable(__LINE__, posix_ticks);

  // With seconds -1 and days -1 this gives 86399, which is 23:59:59 on the previous day.
  const int64_t second_of_day = seconds - days * 86400;
  std::tm out{};
  out.tm_sec = static_cast<int>(second_of_day % 60);
  out.tm_min = static_cast<int>(second_of_day / 60 % 60);
  out.tm_hour = static_cast<int>(second_of_day / 3600);
  out.tm_mday = static_cast<int>(day);
  out.tm_mon = static_cast<int>(month - 1);
  out.tm_year = static_cast<int>(year - 1900);
  out.tm_wday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  // The day of the year counts from January 1 of the same year, so February 1 gives 31.
  out.tm_yday = static_cast<int>(days - DaysFromCivil(year, 0, 1));
  out.tm_isdst = 0;
  return out;
}

int64_t CalendarToTicks(const std::tm& time) {
  // Months outside 0-11 carry into the year: tm_mon 13 becomes the next year with month 1, and -1
  // becomes the previous year with month 11.
  const int64_t year = int64_t{time.tm_year} + 1900 + FloorDiv(time.tm_mon, 12);
  const int64_t month = time.tm_mon - 12 * FloorDiv(time.tm_mon, 12);
  // The raw tm_year is checked before months are carried, so a tm_year of -300 is refused even
  // with tm_mon 12, which would reach 1601.
  if (time.tm_year < -299 || year < 1601) ThrowNotConvertible(__LINE__, time);
  const int64_t days = DaysFromCivil(year, month, time.tm_mday);
  int64_t ticks = 0;
  // Every multiply and add is checked in turn, so an out-of-range day, hour, minute or second
  // throws instead of overflowing. Those fields are otherwise used as they are.
  if (__builtin_mul_overflow(days, int64_t{24}, &ticks) || __builtin_add_overflow(ticks, time.tm_hour, &ticks) ||
      __builtin_mul_overflow(ticks, int64_t{60}, &ticks) || __builtin_add_overflow(ticks, time.tm_min, &ticks) ||
      __builtin_mul_overflow(ticks, int64_t{60}, &ticks) || __builtin_add_overflow(ticks, time.tm_sec, &ticks) ||
      __builtin_mul_overflow(ticks, kTicksPerSecond, &ticks)) {
    ThrowNotConvertible(__LINE__, time);
  }
  return ticks;
}

}  // namespace posix
}  // namespace datetime
}  // namespace oxa
