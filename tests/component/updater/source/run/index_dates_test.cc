// The date rule every fetched index passes, primary or secondary, whatever
// the source: against the installed date, the parent's record and the clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "varno/run/updater.h"

namespace VARNO {
namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t k2021 = 1622548800;  // 1 June 2021 12:00
constexpr int64_t k2023 = 1672560000;  // 1 January 2023 08:00
constexpr int64_t k2024 = 1704096000;
constexpr int64_t kNow = 1797000000;  // December 2026
constexpr int64_t k2100 = 4102473600;
constexpr int64_t k2101 = k2100 + 365 * kDay;
constexpr int64_t kUnset = 946684800;  // 1 January 2000
constexpr int64_t k1970 = 86400;
constexpr int64_t k2019 = 1559390400;  // 1 June 2019
constexpr int64_t kYear = 366 * kDay;  // the bound of an installed date ahead of the clock
// Releases and clocks of a roll-back by a clock set back.
constexpr int64_t k2022 = 1654084800;       // 1 June 2022 12:00
constexpr int64_t k2022Clock = 1655294400;  // 15 June 2022 12:00
constexpr int64_t k2023Clock = 1685620800;  // 1 June 2023 12:00
constexpr int64_t k2024Clock = 1717243200;  // 1 June 2024 12:00
constexpr int64_t k2025 = 1735718400;       // 1 January 2025 08:00

TEST(IndexDates, InstalledDateParentAndClockDecideTogether) {
  using V = IndexDateVerdict;
  struct Case {
    const char* what;
    int64_t served;
    bool hasFloor;
    int64_t floor;
    bool measured;
    int64_t installed;
    int64_t replayFloor;
    int64_t now;
    V verdict;
  } const cases[] = {
      {"later", k2024, false, 0, true, k2023, 0, kNow, V::take},
      {"same date", k2023, false, 0, true, k2023, 0, kNow, V::upToDate},
      {"older", k2023, false, 0, true, k2024, 0, kNow, V::refuse},
      {"undated over a date", 0, false, 0, true, k2023, 0, kNow, V::refuse},
      {"nothing installed to measure", k2023, false, 0, false, 0, 0, kNow, V::take},
      {"undated, nothing to measure", 0, false, 0, false, 0, 0, kNow, V::take},
      {"older than the parent says", k2023, true, k2024, false, 0, 0, kNow, V::refuse},
      {"undated under a dated parent", 0, true, k2024, false, 0, 0, kNow, V::refuse},
      {"as the parent says", k2024, true, k2024, true, k2023, 0, kNow, V::take},
      // Ahead of a set clock.
      {"2100 over 2023", k2100, false, 0, true, k2023, 0, kNow, V::future},
      {"2100, nothing installed", k2100, false, 0, false, 0, 0, kNow, V::future},
      {"a day ahead is allowed", kNow + kDay, false, 0, true, k2023, 0, kNow, V::take},
      {"just over a day ahead", kNow + kDay + 1, false, 0, true, k2023, 0, kNow, V::future},
      {"secondary ahead under a parent", k2100, true, k2024, true, k2023, 0, kNow, V::future},
      // An installed date ahead of the clock blocks only releases ahead of it.
      {"real release over 2100", k2024, false, 0, true, k2100, 0, kNow, V::take},
      {"older real release over 2100", k2023, false, 0, true, k2100, 0, kNow, V::take},
      {"undated over 2100", 0, false, 0, true, k2100, 0, kNow, V::refuse},
      {"2100 again", k2100, false, 0, true, k2100, 0, kNow, V::upToDate},
      // A clock not set: dates alone decide.
      {"clock in 2000, later release", k2024, false, 0, true, k2023, 0, kUnset, V::take},
      {"clock in 2000, 2100", k2100, false, 0, true, k2023, 0, kUnset, V::take},
      {"clock in 2000, older", k2023, false, 0, true, k2024, 0, kUnset, V::refuse},
      {"clock in 2000, nothing installed", k2024, false, 0, false, 0, 0, kUnset, V::take},
      {"clock behind the installed date", k2100, false, 0, true, k2024, 0, k2024 - kDay * 30,
       V::take},
      // 2100 installed while the clock was not set, 2023 before: the newest
      // date a set clock has reached is the floor.
      {"replay under 2100", k2021, false, 0, true, k2100, k2023, kNow, V::refuse},
      {"undated under 2100", 0, false, 0, true, k2100, k2023, kNow, V::refuse},
      {"the floor's release again", k2023, false, 0, true, k2100, k2023, kNow, V::take},
      {"later real release over 2100", k2024, false, 0, true, k2100, k2023, kNow, V::take},
      {"2100 again over 2100", k2100, false, 0, true, k2100, k2023, kNow, V::upToDate},
      {"replay, installed index damaged", k2021, false, 0, false, 0, k2023, kNow, V::refuse},
      {"replay under an unset clock", k2021, false, 0, true, k2100, k2023, kUnset, V::refuse},
      {"later under an unset clock", k2101, false, 0, true, k2100, k2023, kUnset, V::take},
      // A clock set back behind the installed date, by less than the bound:
      // a wrong clock, the installed date stands.
      {"replay under a clock set back", k2022, false, 0, true, k2023, k2023, k2022Clock,
       V::refuse},
      {"replay, installed a year ahead", kNow - kDay, false, 0, true, kNow + kYear, 0, kNow,
       V::refuse},
      {"replay, installed just over a year ahead", kNow - kDay, false, 0, true, kNow + kYear + 1,
       0, kNow, V::take},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JudgeIndexDates(c.served, c.hasFloor, c.floor, c.measured, c.installed, c.replayFloor,
                              c.now),
              c.verdict)
        << c.what;
  }
}

// The floor replays are judged against, from the dates ever installed and
// the clock: the newest, unless a believable clock shows it more than a
// year ahead.
TEST(IndexDates, ReplayFloorIsTheNewestDateNotImplausiblyAhead) {
  struct Case {
    const char* what;
    std::vector<int64_t> dates;
    int64_t now;
    int64_t floor;
  } const cases[] = {
      {"nothing installed", {}, kNow, 0},
      {"one date", {k2023}, kNow, k2023},
      {"2100 beside 2023, clock set", {k2023, k2100}, kNow, k2023},
      {"2100 beside 2023 and 2024", {k2023, k2024, k2100}, kNow, k2024},
      {"a day ahead", {k2023, kNow + kDay}, kNow, kNow + kDay},
      // A clock set back by less than the bound lowers nothing.
      {"clock set back half a year", {k2021, k2023}, k2022Clock, k2023},
      {"clock set back half a year, 2025", {k2021, k2023, k2025}, k2024Clock, k2025},
      {"a year ahead", {k2023, kNow + kYear}, kNow, kNow + kYear},
      {"just over a year ahead gives way", {k2023, kNow + kYear + 1}, kNow, k2023},
      {"the clock reached 2100", {k2023, k2100}, k2100, k2100},
      // A clock not believable: the newest date ever installed.
      {"clock in 1970", {k2023, k2100}, k1970, k2100},
      {"clock in 2019", {k2023, k2100}, k2019, k2100},
      {"clock before every date", {k2023, k2024}, k2021, k2024},
      {"only 2100, clock set", {k2100}, kNow, k2100},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplayFloor(c.dates, c.now), c.floor) << c.what;
}

// The dates judged by: the record's with the installed one; without any
// copy of the record (a version that kept none) the installed date counts
// unless a set clock shows it more than a year ahead; with copies none of
// which reads, it stands in whatever the clock says.
TEST(IndexDates, InstalledDatesFromTheRecordAndTheInstalledIndex) {
  using Dates = std::vector<int64_t>;
  struct Case {
    const char* what;
    bool measured;
    int64_t installed;
    IndexDateRecord record;
    bool found;
    int64_t now;
    Dates dates;
  } const cases[] = {
      {"record and installed", true, k2100, {true, {k2023}}, true, kNow, {k2023, k2100}},
      {"installed already recorded",
       true,
       k2023,
       {true, {k2023, k2100}},
       true,
       kNow,
       {k2023, k2100}},
      {"installed index damaged", false, 0, {true, {k2023, k2100}}, true, kNow, {k2023, k2100}},
      {"no copy, a date in the past", true, k2023, {}, false, kNow, {k2023}},
      {"no copy, a date ahead of the set clock", true, k2100, {}, false, kNow, {}},
      {"no copy, a date less than a year ahead", true, kNow + kYear, {}, false, kNow,
       {kNow + kYear}},
      {"no copy, clock not set", true, k2100, {}, false, k1970, {k2100}},
      {"no copy, nothing installed", false, 0, {}, false, kNow, {}},
      {"copies unreadable, a date ahead of the set clock", true, k2100, {}, true, kNow, {k2100}},
      {"copies unreadable, a date in the past", true, k2023, {}, true, kNow, {k2023}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InstalledIndexDates(c.measured, c.installed, c.record, c.found, c.now), c.dates)
        << c.what;
  }
}

// The issue this record closes, run as the updater runs it, each date kept
// through the record's text as the next run reads it. `lost`: the record is
// gone before the step and its copy stands in (the same text); `none`: no
// copy at all.
TEST(IndexDates, EveryInstalledDateCountsWhateverTheClockSaid) {
  using V = IndexDateVerdict;
  struct Step {
    int64_t served;
    int64_t now;
    V verdict;
  };
  struct Walk {
    const char* what;
    std::vector<Step> steps;
  };
  const Walk walks[] = {
      // 2023 and 2100 installed under a clock not set; once it is, 2021 is
      // a replay and 2024 installs; then 2100 is ahead and 2023 older.
      {"clock in 1970",
       {{k2023, k1970, V::take},
        {k2100, k1970, V::take},
        {k2021, kNow, V::refuse},
        {0, kNow, V::refuse},
        {k2100, kNow, V::upToDate},
        {k2024, kNow, V::take},
        {k2100, kNow, V::future},
        {k2023, kNow, V::refuse}}},
      {"clock in 2019",
       {{k2023, k2019, V::take},
        {k2100, k2019, V::take},
        {k2021, kNow, V::refuse},
        {k2024, kNow, V::take}}},
      {"clock behind the installed date",
       {{k2023, kNow, V::take},
        {k2100, k2023 - 30 * kDay, V::take},
        {k2021, kNow, V::refuse},
        {k2024, kNow, V::take}}},
      // A clock wrongly set to 2100 vouched for 2100; corrected, it judges
      // by 2023: a real release after it installs, one before is refused.
      {"clock wrongly in 2100",
       {{k2023, kNow, V::take},
        {k2100, k2100, V::take},
        {k2021, kNow, V::refuse},
        {k2024, kNow, V::take},
        {k2023, kNow, V::refuse},
        {k2100, kNow, V::future}}},
      // Only 2100 ever installed: a clock that has reached no installed
      // date is not believed either, and 2100 stays the floor.
      {"only 2100 installed",
       {{k2100, k1970, V::take},
        {k2023, k1970, V::refuse},
        {k2023, kNow, V::refuse},
        {k2101, kNow, V::take}}},
      // The clock set back (believably, after 2020) behind the newest date
      // installed, by less than a year: a replay older than it is refused,
      // a later release installs.
      {"clock set back to June 2022",
       {{k2021, kNow, V::take},
        {k2023, kNow, V::take},
        {k2022, k2022Clock, V::refuse},
        {k2024, k2022Clock, V::take}}},
      {"clock set back to June 2024",
       {{k2021, kNow, V::take},
        {k2023, kNow, V::take},
        {k2025, kNow, V::take},
        {k2024, k2024Clock, V::refuse},
        {k2023, k2024Clock, V::refuse}}},
      {"clock set back to June 2023",
       {{k2021, kNow, V::take}, {k2023, kNow, V::take}, {k2022, k2023Clock, V::refuse}}},
  };
  for (const Walk& w : walks) {
    SCOPED_TRACE(w.what);
    std::string text;
    int64_t installed = 0;
    for (const Step& s : w.steps) {
      const bool measured = installed != 0;
      const std::vector<int64_t> dates = InstalledIndexDates(
          measured, installed, ParseIndexDateRecord(text), !text.empty(), s.now);
      const V verdict = JudgeIndexDates(s.served, false, 0, measured, installed,
                                        ReplayFloor(dates, s.now), s.now);
      EXPECT_EQ(verdict, s.verdict) << s.served << " at " << s.now;
      if (verdict != V::take) continue;
      text = FormatIndexDateRecord(WithIndexDate(dates, s.served));
      installed = s.served;
    }
  }
}

TEST(IndexDates, RecordTextRoundTripsAndKeepsTheNewestDates) {
  // 70 dates in a shuffled order, one of them twice: the newest 64 stay.
  std::vector<int64_t> dates;
  for (int64_t i = 0; i < 70; ++i) dates = WithIndexDate(dates, k2021 + (i * 37) % 70);
  dates = WithIndexDate(dates, k2021 + 50);
  dates = WithIndexDate(dates, 0);  // adds nothing
  ASSERT_EQ(dates.size(), kIndexDateLimit);
  EXPECT_TRUE(std::is_sorted(dates.begin(), dates.end()));
  EXPECT_EQ(dates.front(), k2021 + 6);
  EXPECT_EQ(dates.back(), k2021 + 69);
  const std::string text = FormatIndexDateRecord(dates);
  const IndexDateRecord read = ParseIndexDateRecord(text);
  EXPECT_TRUE(read.present);
  EXPECT_EQ(read.dates, dates);
  // Cut anywhere, it is no record: a shorter list would lose the newest.
  for (size_t size = 0; size < text.size(); ++size)
    EXPECT_FALSE(ParseIndexDateRecord(text.substr(0, size)).present) << size;
  const IndexDateRecord none = ParseIndexDateRecord("dates 0\n");
  EXPECT_TRUE(none.present);
  EXPECT_TRUE(none.dates.empty());
}

TEST(IndexDates, RecordTextThatIsNoRecordReadsAsNone) {
  // The earlier form: its two dates carried over.
  const IndexDateRecord earlier = ParseIndexDateRecord("4102473600 1672560000\n");
  EXPECT_TRUE(earlier.present);
  EXPECT_EQ(earlier.dates, (std::vector<int64_t>{k2023, k2100}));
  EXPECT_EQ(ParseIndexDateRecord("4102473600 0\n").dates, std::vector<int64_t>{k2100});
  for (const char* text :
       {"", "\n", "4102473600\n", "4102473600 1672560000", "4102473600 x\n", "-1 0\n",
        "4102473600 1672560000\nmore", "1 2 3\n", "1234567890123456789 0\n", " 1 2\n",
        "dates 2\n1672560000\n", "dates 1\n1672560000\n4102473600\n",
        "dates 2\n4102473600\n1672560000\n", "dates 2\n1672560000\n1672560000\n", "dates 1\n0\n",
        "dates 65\n", "dates\n", "Dates 1\n1672560000\n"}) {
    EXPECT_FALSE(ParseIndexDateRecord(text).present) << text;
  }
}

}  // namespace
}  // namespace VARNO
