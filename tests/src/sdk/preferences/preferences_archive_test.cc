#include "preferences/preferences_archive.h"

#include <boost/archive/basic_archive.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "prefs_value_util.h"

namespace hux {
namespace {

std::string Write(const PreferenceValueMap& values) {
  std::ostringstream out;
  WritePreferencesArchive(out, values);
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
  const std::string version = std::to_string(boost::archive::BOOST_ARCHIVE_VERSION());
  EXPECT_EQ("22 serialization::archive " + version + " ", text.substr(0, 27 + version.size()));
  EXPECT_EQ('\n', text.back());
  prefs_test::ExpectSameValues(values, Read(text));
  // The final newline is optional.
  prefs_test::ExpectSameValues(values, Read(text.substr(0, text.size() - 1)));
}

TEST(PreferencesArchiveTest, EmptyMapHasTheDocumentedLayout) {
  const std::string text = Write(PreferenceValueMap());
  const std::string version = std::to_string(boost::archive::BOOST_ARCHIVE_VERSION());
  // header, map class information (tracking 0, version 0), count 0, buckets, item version 0
  const std::string prefix = "22 serialization::archive " + version + " 0 0 0 ";
  ASSERT_EQ(prefix, text.substr(0, prefix.size()));
  EXPECT_EQ(" 0\n", text.substr(text.size() - 3));
  EXPECT_TRUE(Read(text).empty());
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
