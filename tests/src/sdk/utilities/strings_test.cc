/*
 * Checks the string helpers' edge cases: empty and overlong affixes, null C strings, replacing
 * only the last match, integer text, version parsing and 64-bit integer printing.
 */
#include "zemsdk/utils/strings.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace zemsdk {
namespace utils {
namespace {

TEST(Strings, EndsWithStartsWithReplaceLast) {
  EXPECT_TRUE(EndsWith("", ""));
  EXPECT_TRUE(EndsWith("abc", ""));
  EXPECT_TRUE(EndsWith("abc", "bc"));
  EXPECT_FALSE(EndsWith("bc", "abc"));
  EXPECT_TRUE(StartsWith("abc", ""));
  EXPECT_FALSE(StartsWith("ab", "abc"));
  EXPECT_TRUE(EqualCStrings(nullptr, nullptr));
  EXPECT_FALSE(EqualCStrings("a", nullptr));
  EXPECT_TRUE(EqualCStrings("a", "a"));
  EXPECT_EQ(ReplaceLast("a.b.c", ".", "/"), "a.b/c");
  EXPECT_EQ(ReplaceLast("abc", "x", "y"), "abc");
  EXPECT_TRUE(IsInteger("-42"));
  EXPECT_FALSE(IsInteger("4x"));
  EXPECT_FALSE(IsInteger(""));
}

TEST(Strings, ParseVersion) {
  struct Case {
    const char* text;
    // This is how many dotted fields ParseVersion must fill. Fewer fields fail and extra ones are
    // ignored, and a field above 4294967295 overflows 32 bits and fails.
    unsigned count;
    bool ok;
    uint32_t n[4];
  } cases[] = {
      {"1.2.3", 3, true, {1, 2, 3, 0}},
      {"1.2", 3, false, {}},
      {"1.2.3.4", 2, true, {1, 2, 0, 0}},
      {"4294967295", 1, true, {4294967295u, 0, 0, 0}},
      {"4294967296", 1, false, {}},
      {"1..2", 2, false, {}},
      {"1.x", 2, false, {}},
      {"", 1, false, {}},
  };
  for (const Case& c : cases) {
    // Prefilled with 9s so that a field the parser did not write would show.
    uint32_t n[4] = {9, 9, 9, 9};
    EXPECT_EQ(ParseVersion(c.text, n, c.count), c.ok) << c.text;
    if (c.ok) {
      for (unsigned i = 0; i < c.count; ++i) EXPECT_EQ(n[i], c.n[i]) << c.text << " #" << i;
    }
  }
}

TEST(Strings, IntToStringKeepsSignAndFullRange) {
  EXPECT_EQ(IntToString(0), "0");
  EXPECT_EQ(IntToString(-42), "-42");
  EXPECT_EQ(IntToString(INT64_MAX), "9223372036854775807");
  // INT64_MIN has no positive counterpart in int64, so its digits must come out whole.
  EXPECT_EQ(IntToString(INT64_MIN), "-9223372036854775808");
}

}  // namespace
}  // namespace utils
}  // namespace zemsdk
