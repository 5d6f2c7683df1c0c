/*
 * Exercises NoCaseString, a string whose comparisons and searches ignore ASCII letter case,
 * together with the number, date and identifier helpers built on it. The tests cover ordering,
 * case-blind search with start positions, editing and wide-text conversion, the length limit,
 * integer and hex parsing, the ddmmyyyy hhmm date format, and the shape of random UUID text. Dates
 * are checked both against a fixed table and against the date command on random inputs.
 */
#include "varno/base/nocase_string.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>

#include "fakes/shell_command.h"
#include "temp_dir.h"
#include "varno/base/text_ops.h"

namespace VARNO {
namespace {

TEST(NoCaseString, ComparesWithoutAsciiCase) {
  EXPECT_EQ(NoCaseString("ABC"), NoCaseString("abc"));
  // A shorter text that is a case-blind prefix of a longer one sorts first.
  EXPECT_TRUE(NoCaseString("abc") < NoCaseString("ABCD"));
  EXPECT_TRUE(NoCaseString("a") < NoCaseString("B"));
  EXPECT_GT(NoCaseString("B").compare(NoCaseString("a")), 0);
  // Comparison with plain narrow and wide literals also ignores case.
  EXPECT_EQ(NoCaseString("Index.XML"), "index.xml");
  EXPECT_EQ(NoCaseString("SrvPath"), L"srvpath");
  // Only ASCII letters fold; other bytes compare as they are.
  EXPECT_NE(NoCaseString("\xC3\x84"), NoCaseString("\xC3\xA4"));
  EXPECT_TRUE(NoCaseString("abc").equals("ABC", 3));
  EXPECT_FALSE(NoCaseString("abc").equals("AB", 2));
  EXPECT_TRUE(NoCaseString("Http://x").startsWith("HTTP://", 7));
  EXPECT_FALSE(NoCaseString("ht").startsWith("http", 4));
  // NoCaseLess treats "A" and "a" as one key, so the set keeps two of the three names.
  const std::set<NoCaseString, NoCaseLess> names{NoCaseString("A"), NoCaseString("a"), NoCaseString("b")};
  EXPECT_EQ(names.size(), 2u);
}

TEST(NoCaseString, SearchesWithoutCase) {
  const NoCaseString s("Path/To/File.TXT/to");
  // In "Path/To/File.TXT/to", "To" starts at 5 and the last "to" at 17, the slashes sit at 4, 7
  // and 16, and "X" is at 14.
  EXPECT_EQ(s.find("to"), 5u);
  EXPECT_EQ(s.find("to", 6), 17u);
  EXPECT_EQ(s.find("xyz"), NoCaseString::npos);
  EXPECT_EQ(s.find(L"FILE"), 8u);
  EXPECT_EQ(s.find('t'), 2u);
  EXPECT_EQ(s.rfind('/'), 16u);
  EXPECT_EQ(s.rfind('/', 15), 7u);
  EXPECT_EQ(s.rfind("TO"), 17u);
  EXPECT_EQ(s.rfind("to", 16), 5u);
  EXPECT_EQ(s.find_first_of("./"), 4u);
  EXPECT_EQ(s.find_last_of("X"), 14u);
  // P, a, t and h all match the set case-blind, so the first other byte is the slash at 4.
  EXPECT_EQ(s.find_first_not_of("ptah"), 4u);
  // The trailing "to" matches "OT" case-blind, so the last other byte is the slash at 16.
  EXPECT_EQ(s.find_last_not_of("OT"), 16u);
  EXPECT_EQ(NoCaseString().rfind('a'), NoCaseString::npos);
  // An empty needle is found at the start position, and a start past the end gives npos instead of
  // throwing.
  EXPECT_EQ(s.find("", 3), 3u);
  EXPECT_EQ(s.find("a", 100), NoCaseString::npos);
}

TEST(NoCaseString, ChangesAndWideText) {
  NoCaseString s("  \tHello World\r\n");
  // trim strips spaces, tabs, carriage returns and newlines from both ends.
  s.trim();
  EXPECT_EQ(s.str(), "Hello World");
  // The match is found case-blind, but the replacement is inserted exactly as given.
  EXPECT_TRUE(s.replaceFirst(NoCaseString("WORLD"), NoCaseString("there")));
  EXPECT_EQ(s.str(), "Hello there");
  EXPECT_TRUE(s.eraseFirst(NoCaseString("HELLO ")));
  EXPECT_EQ(s.str(), "there");
  EXPECT_FALSE(s.eraseFirst(NoCaseString("nothing")));
  // Two 'x' go in front, giving the 7-character "xxthere", and resize then pads it to 9 with '!'.
  s.insert(0, 2, L'x');
  s.resize(9, L'!');
  EXPECT_EQ(s.str(), "xxthere!!");
  // Two characters are replaced by one, so the text shrinks.
  s.replace(0, 2, NoCaseString("Y"));
  EXPECT_EQ(s.str(), "Ythere!!");
  // Wide text is stored as its UTF-8 bytes, both when appended and when converted with fromWide.
  EXPECT_EQ((NoCaseString("a") + L"\u20AC").str(), "a\xE2\x82\xAC");
  EXPECT_EQ(NoCaseString::fromWide(L"\U0001F600").str(), "\xF0\x9F\x98\x80");
  // A value above the Unicode range anywhere in the input makes fromWide return empty text, not a
  // partial result.
  const wchar_t bad[] = {L'a', static_cast<wchar_t>(0x110000), 0};
  EXPECT_TRUE(NoCaseString::fromWide(bad).empty());
  NoCaseString blanks(" \t ");
  blanks.trim();
  EXPECT_TRUE(blanks.empty());
  // Position 3 lies past the end of the 2-character text, so replace throws.
  EXPECT_THROW(NoCaseString("ab").replace(3, 1, NoCaseString("x")), std::out_of_range);
}

TEST(NoCaseString, RefusesGrowthBeyondMaximum) {
  NoCaseString s("abc");
  // Both a resize and an append past kMaxLength throw length_error and leave the text as it was.
  EXPECT_THROW(s.resize(NoCaseString::kMaxLength + 1), std::length_error);
  EXPECT_THROW(s.append(NoCaseString::kMaxLength, 'x'), std::length_error);
  EXPECT_EQ(s.str(), "abc");
}

TEST(NoCaseString, NumberConversions) {
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  };
  // A lone "-" parses as 0. A leading "+", a leading blank, a trailing sign, any other non-digit,
  // empty text or a value outside the int32 range is refused.
  const Case cases[] = {{"0", true, 0},          {"42", true, 42},          {"-17", true, -17},
                        {"-", true, 0},          {"2147483647", true, INT32_MAX}, {"-2147483648", true, INT32_MIN},
                        {"2147483648", false, 0}, {"-2147483649", false, 0}, {"99999999999999999999", false, 0},
                        {"12a", false, 0},       {"", false, 0},            {"+5", false, 0},
                        {" 5", false, 0},        {"5-", false, 0}};
  for (const Case& c : cases) {
    // The sentinel 1234 shows that a refused text leaves the output untouched.
    int32_t v = 1234;
    EXPECT_EQ(NoCaseString(c.text).toLong(v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : 1234) << c.text;
  }
  double d = 0;
  EXPECT_TRUE(NoCaseString("-12").toDouble(d));
  EXPECT_EQ(d, -12.0);
  uint32_t h = 0;
  // Parsing stops at the first non-hex character 'z', so "1aF" gives 0x1AF.
  NoCaseString("1aFz9").toHex(h);
  EXPECT_EQ(h, 0x1AFu);
  NoCaseString("123456789").toHex(h);  // wraps instead of failing
  // Nine hex digits need 36 bits; the leading 1 is shifted out of the 32-bit value, leaving the
  // last eight digits.
  EXPECT_EQ(h, 0x23456789u);
  EXPECT_EQ(NoCaseString::hexDigitValue('f'), 15);
  EXPECT_EQ(NoCaseString::hexDigitValue('G'), -1);
}

TEST(DateText, KnownDatesAndFailures) {
  struct Case {
    const char* text;
    int64_t seconds;
  };
  // Texts are day, month, four-digit year and hhmm, with or without a space, read as UTC seconds
  // since 1970, so "01011970 0001" is 60. An impossible date, such as 31 February, 29 February
  // 2100, day 0, month 13 or a year before 1400, returns 0, the same value as the epoch itself.
  const Case cases[] = {
      {"01011970 0000", 0},       {"01011970 0001", 60},     {"010119700001", 60},
      {"29022000 2359", 951868740}, {"31122099 2359", 4102444740}, {"01011400 0000", -17987443200},
      {"31022021 1200", 0},       {"29022100 0000", 0},      {"01011399 0000", 0},
      {"", 0},                    {"garbage", 0},            {"00012000 0000", 0},
      {"01132000 0000", 0},       {"01032040 1200", 2214216000},
  };
  for (const Case& c : cases) EXPECT_EQ(DateTextToSeconds(NoCaseString(c.text)), c.seconds) << c.text;
  std::tm t{};
  // Text after the 12 date digits is ignored, and tm_year counts from 1900, so 2021 gives 121.
  EXPECT_TRUE(NoCaseString("05062021 1314trailing").toDateTime(t));
  EXPECT_EQ(t.tm_year, 121);
  EXPECT_EQ(t.tm_min, 14);
  EXPECT_FALSE(NoCaseString("").isValidDate());
  EXPECT_TRUE(NoCaseString("050620211314").isValidDate());
}

// 200 random dates against the date command.
TEST(DateText, RandomDatesEqualDateCommand) {
  std::mt19937 rng(20261212);
  const testing_support::TempDir dir;
  const std::string in = dir / "in", out = dir / "out";
  std::vector<std::string> texts;
  FILE* f = std::fopen(in.c_str(), "w");
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < 200; ++i) {
    // Days stop at 28, so every month and year gives a real date.
    const int y = std::uniform_int_distribution<int>(1400, 9999)(rng);
    const int m = std::uniform_int_distribution<int>(1, 12)(rng);
    const int d = std::uniform_int_distribution<int>(1, 28)(rng);
    const int hh = std::uniform_int_distribution<int>(0, 23)(rng);
    const int mm = std::uniform_int_distribution<int>(0, 59)(rng);
    char text[32];
    // Even and odd entries alternate between the forms without and with the space.
    std::snprintf(text, sizeof text, (i % 2) ? "%02d%02d%04d %02d%02d" : "%02d%02d%04d%02d%02d", d, m, y, hh, mm);
    texts.push_back(text);
    std::fprintf(f, "%04d-%02d-%02d %02d:%02d:00\n", y, m, d, hh, mm);
  }
  std::fclose(f);
  // date -u -f reads one date per line and prints its UTC epoch seconds, one line each, in the
  // same order as texts.
  const std::string cmd = "date -u -f " + in + " +%s > " + out;
  ASSERT_EQ(fakes::RunShell(cmd, false).status, 0);
  FILE* r = std::fopen(out.c_str(), "r");
  ASSERT_NE(r, nullptr);
  for (const std::string& text : texts) {
    long long expected = 0;
    ASSERT_EQ(std::fscanf(r, "%lld", &expected), 1);
    EXPECT_EQ(DateTextToSeconds(NoCaseString(text.c_str())), expected) << text;
  }
  std::fclose(r);
}

TEST(RandomUuid, FormatAndVersion) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    // Each value must be 36 characters of lowercase hex and dashes, with '4' at 14 and one of 8,
    // 9, a, b at 19; 50 draws must give 50 distinct values.
    const NoCaseString u = RandomUuidText();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[8], '-');
    EXPECT_EQ(u[13], '-');
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    EXPECT_EQ(u.str().find_first_not_of("0123456789abcdef-"), std::string::npos);
    seen.insert(u.str());
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(AnyRegionText().str(), "*");
}

}  // namespace
}  // namespace VARNO
