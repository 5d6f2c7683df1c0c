// The date rule every fetched index passes, primary or secondary, whatever
// the source: against the installed date, the parent's record and the clock.
#include <gtest/gtest.h>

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

TEST(IndexDates, InstalledDateParentAndClockDecideTogether) {
  using V = IndexDateVerdict;
  struct Case {
    const char* what;
    int64_t served;
    bool hasFloor;
    int64_t floor;
    bool measured;
    int64_t installed;
    int64_t believable;  // the newest date installed under a believable clock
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
      // 2100 installed while the clock was not set: the date a believable
      // clock saw installed stays the floor.
      {"replay under 2100", k2021, false, 0, true, k2100, k2023, kNow, V::refuse},
      {"undated under 2100", 0, false, 0, true, k2100, k2023, kNow, V::refuse},
      {"the believable release again", k2023, false, 0, true, k2100, k2023, kNow, V::take},
      {"later real release over 2100", k2024, false, 0, true, k2100, k2023, kNow, V::take},
      {"2100 again over 2100", k2100, false, 0, true, k2100, k2023, kNow, V::upToDate},
      {"replay, installed index damaged", k2021, false, 0, false, 0, k2023, kNow, V::refuse},
      {"replay under an unset clock", k2021, false, 0, true, k2100, k2023, kUnset, V::refuse},
      {"later under an unset clock", k2101, false, 0, true, k2100, k2023, kUnset, V::take},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JudgeIndexDates(c.served, c.hasFloor, c.floor, c.measured, c.installed,
                              c.believable, c.now),
              c.verdict)
        << c.what;
  }
}

// What the record beside the installed primary index and that index's date
// say was installed under a believable clock; without a record (a previous
// version kept none) the installed date counts as it did then.
TEST(IndexDates, BelievableDateFromTheRecordAndTheInstalledDate) {
  struct Case {
    const char* what;
    bool measured;
    int64_t installed;
    IndexDateRecord record;
    int64_t now;
    int64_t believable;
  } const cases[] = {
      {"no record, a date in the past", true, k2023, {}, kNow, k2023},
      {"no record, a date ahead of the set clock", true, k2100, {}, kNow, 0},
      {"no record, clock not set", true, k2023, {}, kUnset, k2023},
      {"no record, clock behind the date", true, k2024, {}, k2023, 0},
      {"no record, nothing installed", false, 0, {}, kNow, 0},
      {"the record of 2100", true, k2100, {true, k2100, k2023}, kNow, k2023},
      {"the record of 2100, clock not set", true, k2100, {true, k2100, k2023}, k1970, k2023},
      {"the clock reached the installed date", true, k2100, {true, k2100, k2023}, k2100 + kDay, k2100},
      {"record of another date, a date in the past", true, k2024, {true, k2100, k2023}, kNow, k2024},
      {"record of another date, a date ahead", true, k2100, {true, k2101, k2023}, kNow, k2023},
      {"record, installed index damaged", false, 0, {true, k2100, k2023}, kNow, k2023},
      {"record of a date in the past", true, k2023, {true, k2023, k2023}, k2019, k2023},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BelievableIndexDate(c.measured, c.installed, c.record, c.now), c.believable) << c.what;
  }
}

// The issue this record closes, run as the updater runs it: 2023 installed
// under a set clock, 2100 under one not set (1970, 2019, or behind the
// installed date), then the clock is set: 2021 is a replay and is refused,
// 2024 (a real release) ends the freeze, after which 2100 is ahead of the
// clock again and 2023 is older than what is installed.
TEST(IndexDates, ADateInstalledUnderAnUnsetClockNeverLowersTheFloor) {
  using V = IndexDateVerdict;
  struct Step {
    int64_t served;
    int64_t now;
    V verdict;
  };
  for (const int64_t unset : {k1970, k2019, k2023 - 30 * kDay}) {
    SCOPED_TRACE(unset);
    IndexDateRecord record;
    int64_t installed = 0;
    const Step steps[] = {
        {k2023, kNow - 365 * kDay, V::take},
        {k2100, unset, V::take},
        {k2021, kNow, V::refuse},
        {0, kNow, V::refuse},
        {k2100, kNow, V::upToDate},
        {k2024, kNow, V::take},
        {k2100, kNow, V::future},
        {k2023, kNow, V::refuse},
    };
    for (const Step& s : steps) {
      const bool measured = installed != 0;
      const int64_t believable = BelievableIndexDate(measured, installed, record, s.now);
      const V verdict = JudgeIndexDates(s.served, false, 0, measured, installed, believable, s.now);
      EXPECT_EQ(verdict, s.verdict) << s.served << " at " << s.now;
      if (verdict != V::take) continue;
      // Kept through its text, as the next run reads it.
      record = ParseIndexDateRecord(
          FormatIndexDateRecord(NextIndexDateRecord(s.served, believable, s.now)));
      ASSERT_TRUE(record.present);
      installed = s.served;
    }
  }
}

TEST(IndexDates, RecordTextThatIsNoRecordReadsAsNone) {
  const IndexDateRecord kept = ParseIndexDateRecord("4102473600 1672560000\n");
  EXPECT_TRUE(kept.present);
  EXPECT_EQ(kept.installed, k2100);
  EXPECT_EQ(kept.believable, k2023);
  for (const char* text : {"", "\n", "4102473600\n", "4102473600 1672560000", "4102473600 x\n",
                           "-1 0\n", "4102473600 1672560000\nmore", "1 2 3\n",
                           "1234567890123456789 0\n", " 1 2\n"}) {
    EXPECT_FALSE(ParseIndexDateRecord(text).present) << text;
  }
}

}  // namespace
}  // namespace VARNO
