// Update runs under a device clock moved by libfaketime, for each road that
// runs them (the SDK tool, the service): the signed releases they serve and
// rows of releases served in turn, each under a clock, with the updater's
// code wanted for each.
#pragma once

#include <time.h>

#include <filesystem>
#include <string>
#include <vector>

namespace clock_rows {

inline const char* FakeTimeLibrary() {
  return "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
}

// libfaketime deadlocks in a sanitizer's allocator: runs under a faked clock
// are made by a build without sanitizers.
inline bool FakeClockRuns() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return false;
#endif
#endif
  return std::filesystem::exists(FakeTimeLibrary());
}

// A release: its name, its bases ("older": without the second marker,
// "newer": with it, "later": the newer ones and one more file, "fourth": the
// newer ones and another file) and its index date (make_update_tree.py's
// --date).
struct Release {
  const char* name;
  const char* bases;
  const char* date;
};

// Every release the rows serve.
inline const std::vector<Release>& Releases() {
  static const std::vector<Release> releases{
      {"older", "older", "01062021 1200"},      {"mid", "older", "01062022 1200"},
      {"good", "newer", "01012023 0800"},       {"v3", "older", "01012024 0800"},
      {"real_later", "older", "01062024 1200"}, {"v4", "fourth", "01012025 0800"},
      {"v5", "older", "01062025 1200"},         {"future_later", "later", "01012100 0800"}};
  return releases;
}

struct Step {
  const char* clock;  // "YYYY-MM-DD hh:mm:ss" UTC; "" the real one
  const char* release;
  int code;  // the updater's: 0 installed, 55 older than the installed bases
};

struct Row {
  const char* what;
  std::vector<Step> steps;
};

// Every date installed counts, whatever the clock said then: the floor is
// the newest installed date, which gives way only where a believable clock
// shows it more than a year ahead. 2023 and then 2100 (with one more file)
// installed under a clock not set (1970, 2019, or behind the installed
// 2023), or 2100 under a clock wrongly set to 2100: once the clock is right,
// the older release (2021) is a replay and is refused; a real later release
// installs, and the older one is refused again. The clock set back behind
// the newest installed date (believably: after 2020) by less than a year: an
// older release replayed is refused. Each starts from the bases never
// updated.
inline std::vector<Row> Rows() {
  const auto unset = [](const char* first, const char* ahead) {
    return std::vector<Step>{{first, "good", 0},
                             {ahead, "future_later", 0},
                             {"", "older", 55},
                             {"", "real_later", 0},
                             {"", "older", 55}};
  };
  return {
      {"unset 1970", unset("1970-01-02 00:00:00", "1970-01-02 00:00:00")},
      {"unset 2019", unset("2019-06-01 12:00:00", "2019-06-01 12:00:00")},
      {"behind 2023", unset("", "2022-12-01 12:00:00")},
      {"wrongly 2100", unset("", "2100-01-01 12:00:00")},
      {"unset, then a later release",
       {{"1970-01-02 00:00:00", "good", 0},
        {"1970-01-02 00:00:00", "future_later", 0},
        {"", "older", 55},
        {"", "v4", 0},
        {"", "good", 55}}},
      {"wrongly 2100, then a later release",
       {{"", "good", 0},
        {"2100-01-01 12:00:00", "future_later", 0},
        {"", "v4", 0},
        {"", "v3", 55},
        {"", "older", 55}}},
      {"set back to June 2022",
       {{"", "older", 0}, {"", "good", 0}, {"2022-06-15 12:00:00", "mid", 55}}},
      {"set back to June 2024",
       {{"", "older", 0}, {"", "good", 0}, {"", "v4", 0}, {"2024-06-01 12:00:00", "v3", 55}}},
      {"set back to June 2023",
       {{"", "older", 0}, {"", "good", 0}, {"2023-06-01 12:00:00", "mid", 55}}},
      {"real clock",
       {{"", "older", 0},
        {"", "good", 0},
        {"", "v4", 0},
        {"", "v3", 55},
        {"", "good", 55},
        {"", "older", 55},
        {"", "v5", 0}}},
  };
}

// Whether every clock of `row` is believable (the real one, or 2020 and
// later).
inline bool BelievableClocks(const Row& row) {
  for (const Step& step : row.steps) {
    if (*step.clock != '\0' && std::string(step.clock) < "2020") return false;
  }
  return true;
}

// Seconds since 1970 of `clock` ("YYYY-MM-DD hh:mm:ss", UTC); -1 when it is
// not one.
inline long long ClockSeconds(const std::string& clock) {
  struct tm parts {};
  const char* end = strptime(clock.c_str(), "%Y-%m-%d %H:%M:%S", &parts);
  if (end == nullptr || *end != '\0') return -1;
  return static_cast<long long>(timegm(&parts));
}

// Seconds since 1970 of the index date of the release `name` (Releases());
// -1 for none.
inline long long ReleaseSeconds(const std::string& name) {
  for (const Release& release : Releases()) {
    if (name != release.name) continue;
    struct tm parts {};
    const char* end = strptime(release.date, "%d%m%Y %H%M", &parts);
    if (end == nullptr || *end != '\0') return -1;
    return static_cast<long long>(timegm(&parts));
  }
  return -1;
}

// A date as the updater names it: "YYYY-MM-DD hh:mm UTC".
inline std::string DateLine(long long seconds) {
  const time_t value = static_cast<time_t>(seconds);
  struct tm parts {};
  char text[32] = "";
  if (gmtime_r(&value, &parts) != nullptr)
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M UTC", &parts);
  return text;
}

// For each step of `row`, the newest installed date that gives way to its
// release (a release older than it that installs), 0 for none. Each row
// starts from bases older than every release.
inline std::vector<long long> GivingWay(const Row& row) {
  std::vector<long long> out;
  long long newest = 0;
  for (const Step& step : row.steps) {
    const long long served = ReleaseSeconds(step.release);
    out.push_back(step.code == 0 && served < newest ? newest : 0);
    if (step.code == 0 && served > newest) newest = served;
  }
  return out;
}

// The updater's line naming a roll-back the bound let in: `newest` gave way
// and `release` was taken (a regular expression; the clock any).
inline std::string GaveWayPattern(long long newest, const std::string& release) {
  return "the newest installed index date, " + DateLine(newest) +
         ", gives way: the clock, 20[0-9-]{8} [0-9:]{5} UTC, shows it more than 366 days ahead; "
         "the older index dated " +
         DateLine(ReleaseSeconds(release)) + " is taken: [^\n]*\\.xml";
}

}  // namespace clock_rows
