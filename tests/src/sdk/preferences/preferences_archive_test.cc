#include "preferences_archive.h"

#include <boost/archive/basic_archive.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "prefs_value_util.h"

namespace hux {
namespace {

std::string Write(const PreferenceValueMap& values, ArchiveEnd end = ArchiveEnd::kNewline) {
  std::ostringstream out;
  WritePreferencesArchive(out, values, end);
  return out.str();
}

PreferenceValueMap Read(const std::string& text) {
  std::istringstream in(text);
  PreferenceValueMap values;
  ReadPreferencesArchive(in, values, text.size());
  return values;
}

TEST(PreferencesArchiveTest, EveryKindRoundTripsBitExactly) {
  const PreferenceValueMap values = prefs_test::EveryKind();
  const std::string text = Write(values);
  EXPECT_EQ("22 serialization::archive 17 ", text.substr(0, 29));
  EXPECT_EQ('\n', text.back());
  prefs_test::ExpectSameValues(values, Read(text));
  // The final newline is optional.
  const std::string bare = Write(values, ArchiveEnd::kNone);
  EXPECT_EQ(text.substr(0, text.size() - 1), bare);
  prefs_test::ExpectSameValues(values, Read(bare));
}

// Exactly the bytes of the version-17 layout: header, class information
// "0 0" (tracking 0, version 0) before the first map, pair, variant and
// list, no object ids, single spaces, floats with 9 and doubles with 17
// significant digits.
TEST(PreferencesArchiveTest, WritesTheVersion17LayoutByteForByte) {
  struct Case {
    const char* name;
    PreferenceValueMap values;
    std::string body;  // after the bucket count
  };
  const Case cases[] = {
      {"empty", {}, " 0"},
      {"int", {{"n", 5}}, " 0 0 0 1 n 0 0 0 5"},
      {"list", {{"k", std::vector<std::string>{"a b", ""}}}, " 0 0 0 1 k 0 0 7 0 0 2 0 3 a b 0 "},
      {"float", {{"f", 1.5f}}, " 0 0 0 1 f 0 0 2 1.50000000e+00"},
      {"double", {{"d", 0.1}}, " 0 0 0 1 d 0 0 3 1.0000000000000001e-01"},
      {"bool", {{"b", true}}, " 0 0 0 1 b 0 0 1 1"},
      {"int64", {{"i", -9223372036854775807LL - 1}}, " 0 0 0 1 i 0 0 6 -9223372036854775808"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = "22 serialization::archive 17 0 0 " + std::to_string(c.values.size()) +
                                 " " + std::to_string(c.values.bucket_count()) + c.body;
    EXPECT_EQ(expected + "\n", Write(c.values));
    EXPECT_EQ(expected, Write(c.values, ArchiveEnd::kNone));
    prefs_test::ExpectSameValues(c.values, Read(expected));
  }
}

// The layout the first builds wrote (Boost 1.74's own writer) still loads.
TEST(PreferencesArchiveTest, ReadsTheVersion18ArchivesOfEarlierBuilds) {
  const PreferenceValueMap values = Read(prefs_test::kVersion18Archive);
  EXPECT_EQ(3u, values.size());
  EXPECT_EQ(-42, boost::get<int>(values.at("a")));
  EXPECT_EQ(1.5f, boost::get<float>(values.at("c")));
  EXPECT_EQ((std::vector<std::string>{"x", "", "a b c"}), boost::get<std::vector<std::string>>(values.at("h")));
}

// Damage that Boost alone lets through as other values.
TEST(PreferencesArchiveTest, NegativeTypeIndexAndTrailingBytesAreDamage) {
  PreferenceValueMap one{{"n", 5}};
  const std::string good = prefs_test::OneIntArchive(one.bucket_count());
  EXPECT_EQ(5, boost::get<int>(Read(good).at("n")));
  EXPECT_EQ(5, boost::get<int>(Read(good + "\n").at("n")));
  const std::string damaged[] = {
      prefs_test::OneIntArchive(one.bucket_count(), "-1"),
      prefs_test::OneIntArchive(one.bucket_count(), "-2147483648"),
      good + " 7",
      good + "\n\n",
      good + "\nx",
      good + " ",
  };
  for (const std::string& text : damaged) {
    SCOPED_TRACE(text);
    EXPECT_ANY_THROW(Read(text));
  }
}

// Written the way Boost 1.72 (archive version 17) writes the map: class
// information "0 0" before the first map, pair, variant and string list, no
// object ids, floats with 9 and doubles with 17 significant digits.
TEST(PreferencesArchiveTest, ReadsVersion17Archives) {
  const std::string text = prefs_test::kVersion17Archive;
  prefs_test::ExpectSameValues(prefs_test::Version17Values(), Read(text));
  prefs_test::ExpectSameValues(prefs_test::Version17Values(), Read(text + "\n"));
}

TEST(PreferencesArchiveTest, DamageThrowsWithoutHugeAllocations) {
  const std::string good = Write(prefs_test::EveryKind());
  const char* const damaged[] = {
      "",
      "22 serialization::archive",
      "21 serialization::archivf 17 0 0 0 1 0",
      "22 serialization::archive 99 0 0 0 1 0",
      // element count far beyond the input
      "22 serialization::archive 17 0 0 4000000000 4000000000 0 0 0 1 a 0 0 1",
      // string length far beyond the input
      "22 serialization::archive 17 0 0 1 1 0 0 0 18446744073709551615 a",
      "22 serialization::archive 17 0 0 1 1 0 0 0 1 a 0 0 7 0 0 3000000000 0 1 x",
      // unknown alternative
      "22 serialization::archive 17 0 0 1 1 0 0 0 1 a 0 0 8 1",
      "22 serialization::archive 17 0 0 1 1 0 0 0 1 a 0 0 2 one",
  };
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    EXPECT_ANY_THROW(Read(text));
  }
  for (size_t cut = 0; cut < good.size() / 2; cut += 7) {  // a cut number at the very end may still parse
    std::istringstream in(good.substr(0, cut));
    PreferenceValueMap values;
    EXPECT_ANY_THROW(ReadPreferencesArchive(in, values, cut)) << cut;
  }
}

TEST(PreferencesArchiveTest, DamageKeepsTheElementsReadBeforeIt) {
  std::string text = prefs_test::kVersion17Archive;
  const std::string marker = "1 e ";
  const size_t at = text.find(marker);
  ASSERT_NE(std::string::npos, at);
  text.resize(at + marker.size());
  std::istringstream in(text);
  PreferenceValueMap values;
  EXPECT_ANY_THROW(ReadPreferencesArchive(in, values, text.size()));
  EXPECT_EQ(4u, values.size());
}

}  // namespace
}  // namespace hux
