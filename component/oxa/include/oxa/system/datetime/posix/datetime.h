// Date and time: the framework's two tick scales and calendar conversions.
//
// A UTC time stamp counts 100-ns ticks since 1601-01-01 00:00:00 UTC; posix
// ticks count 100-ns ticks since 1970-01-01 00:00:00 UTC. Both are signed
// 64-bit. Broken-down time is the C library's struct tm (proleptic
// Gregorian calendar). Years before 1601 cannot be represented.
//
// Every failure throws oxa::datetime::TimeSystemError (code kErrInvalidArgument for
// values out of range, the errno code for a failing clock) and modifies
// nothing. Thread-safe; ToLocalTime uses the C library's current time zone.
#pragma once

#include <cstdint>
#include <ctime>

#include "oxa/exceptions.h"

namespace oxa {
namespace datetime {

constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerDay = 864000000000;
// 11644473600 seconds between 1601-01-01 and 1970-01-01.
constexpr int64_t kPosixEpochInUtcTicks = 116444736000000000;  // 0x019DB1DED53E8000

// posix ticks of the system clock (CLOCK_REALTIME).
int64_t Now();

// UTC time stamp from posix ticks (no range check).
constexpr int64_t FromPosixTime(int64_t posix_ticks) noexcept { return posix_ticks + kPosixEpochInUtcTicks; }

// The broken-down local time of posix ticks (localtime_r of the whole
// seconds, the fraction cut towards zero).
std::tm ToLocalTime(int64_t posix_ticks);

// posix ticks (whole seconds) of a broken-down local time through mktime;
// the daylight-saving field is taken as given (-1: let the C library decide).
int64_t LocalCalendarToTicks(const std::tm& time);

namespace posix {

// posix ticks of the system clock: seconds x 10^7 + nanoseconds / 100.
int64_t GetSystemTime();

// posix ticks of a UTC time stamp; time stamps below -1 are refused.
int64_t ToPosixTime(int64_t utc_timestamp);

// Broken-down UTC time of posix ticks (the fraction of a second dropped
// towards zero first). Day of week, day of year are filled; daylight-saving
// flag 0. Years before 1601 are refused.
std::tm TicksToCalendar(int64_t posix_ticks);

// posix ticks of a broken-down UTC time. Only year, month, day, hours,
// minutes and seconds are read; a month outside 0-11 is carried into the
// year, other fields may run over (day 32 is the next month's first day).
// Years before 1601 and results beyond the 64-bit range are refused.
int64_t CalendarToTicks(const std::tm& time);

}  // namespace posix
}  // namespace datetime
}  // namespace oxa
