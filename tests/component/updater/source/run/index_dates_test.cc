// The date rule every fetched index passes, primary or secondary, whatever
// the source: against the installed date, the parent's record and the clock.
#include <gtest/gtest.h>

#include "varno/run/updater.h"

namespace VARNO {
namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t k2023 = 1672560000;  // 1 January 2023 08:00
constexpr int64_t k2024 = 1704096000;
constexpr int64_t kNow = 1797000000;  // December 2026
constexpr int64_t k2100 = 4102473600;
constexpr int64_t kUnset = 946684800;  // 1 January 2000

TEST(IndexDates, InstalledDateParentAndClockDecideTogether) {
  using V = IndexDateVerdict;
  struct Case {
    const char* what;
    int64_t served;
    bool hasFloor;
    int64_t floor;
    bool measured;
    int64_t installed;
    int64_t now;
    V verdict;
  } const cases[] = {
      {"later", k2024, false, 0, true, k2023, kNow, V::take},
      {"same date", k2023, false, 0, true, k2023, kNow, V::upToDate},
      {"older", k2023, false, 0, true, k2024, kNow, V::refuse},
      {"undated over a date", 0, false, 0, true, k2023, kNow, V::refuse},
      {"nothing installed to measure", k2023, false, 0, false, 0, kNow, V::take},
      {"undated, nothing to measure", 0, false, 0, false, 0, kNow, V::take},
      {"older than the parent says", k2023, true, k2024, false, 0, kNow, V::refuse},
      {"undated under a dated parent", 0, true, k2024, false, 0, kNow, V::refuse},
      {"as the parent says", k2024, true, k2024, true, k2023, kNow, V::take},
      // Ahead of a set clock.
      {"2100 over 2023", k2100, false, 0, true, k2023, kNow, V::future},
      {"2100, nothing installed", k2100, false, 0, false, 0, kNow, V::future},
      {"a day ahead is allowed", kNow + kDay, false, 0, true, k2023, kNow, V::take},
      {"just over a day ahead", kNow + kDay + 1, false, 0, true, k2023, kNow, V::future},
      {"secondary ahead under a parent", k2100, true, k2024, true, k2023, kNow, V::future},
      // An installed date ahead of the clock blocks only releases ahead of it.
      {"real release over 2100", k2024, false, 0, true, k2100, kNow, V::take},
      {"older real release over 2100", k2023, false, 0, true, k2100, kNow, V::take},
      {"undated over 2100", 0, false, 0, true, k2100, kNow, V::refuse},
      {"2100 again", k2100, false, 0, true, k2100, kNow, V::upToDate},
      // A clock not set: dates alone decide.
      {"clock in 2000, later release", k2024, false, 0, true, k2023, kUnset, V::take},
      {"clock in 2000, 2100", k2100, false, 0, true, k2023, kUnset, V::take},
      {"clock in 2000, older", k2023, false, 0, true, k2024, kUnset, V::refuse},
      {"clock in 2000, nothing installed", k2024, false, 0, false, 0, kUnset, V::take},
      {"clock behind the installed date", k2100, false, 0, true, k2024, k2024 - kDay * 30, V::take},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JudgeIndexDates(c.served, c.hasFloor, c.floor, c.measured, c.installed, c.now),
              c.verdict)
        << c.what;
  }
}

}  // namespace
}  // namespace VARNO
