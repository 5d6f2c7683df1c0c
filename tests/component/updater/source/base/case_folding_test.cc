/*
 * Tests the full Unicode case-folding lookup. It checks a few chosen code points, then every code
 * point from 0 to 0x10FFFF against the Unicode data files installed on the machine. Characters
 * newer than Unicode 11.0 are left out of the expected table, so they must fold to themselves.
 */
#include "varno/base/case_folding.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace VARNO {
namespace {

// LookupCaseFolding writes its result into the last slots of out and returns the index of the
// first one used, so a one-point folding starts at 2 and a three-point one at 0.
std::vector<uint32_t> Fold(uint32_t cp) {
  uint32_t out[3] = {0, 0, 0};
  const int first = LookupCaseFolding(cp, out);
  return std::vector<uint32_t>(out + first, out + 3);
}

TEST(CaseFolding, Examples) {
  EXPECT_EQ(Fold(0x41), (std::vector<uint32_t>{0x61}));
  EXPECT_EQ(Fold(0xDF), (std::vector<uint32_t>{0x73, 0x73}));
  EXPECT_EQ(Fold(0x130), (std::vector<uint32_t>{0x69, 0x307}));
  EXPECT_EQ(Fold(0x61), (std::vector<uint32_t>{0x61}));
  EXPECT_EQ(Fold(0xA7C2), (std::vector<uint32_t>{0xA7C2}));  // added after 11.0
  EXPECT_EQ(Fold(0x390), (std::vector<uint32_t>{0x3B9, 0x308, 0x301}));
  // Code points with no folding, including values past 0x10FFFF, fold to themselves.
  EXPECT_EQ(Fold(0x10FFFF), (std::vector<uint32_t>{0x10FFFF}));
  EXPECT_EQ(Fold(0xFFFFFFFF), (std::vector<uint32_t>{0xFFFFFFFF}));
}

// Every code point against the Unicode Character Database on this machine:
// CaseFolding.txt statuses C and F, restricted by DerivedAge.txt to the
// characters of Unicode 11.0.
TEST(CaseFolding, EqualsUnicodeData) {
  std::ifstream ages_file("/usr/share/unicode/DerivedAge.txt");
  std::ifstream folds_file("/usr/share/unicode/CaseFolding.txt");
  ASSERT_TRUE(ages_file && folds_file) << "unicode-data is an installed dependency";
  std::vector<std::pair<uint32_t, uint32_t>> newer;
  std::string line;
  while (std::getline(ages_file, line)) {
    // Text after '#' is a comment; a line with no ';' left after that is skipped.
    line = line.substr(0, line.find('#'));
    const size_t semi = line.find(';');
    if (semi == std::string::npos) continue;
    const std::string range = line.substr(0, semi);
    int major = 0, minor = 0;
    if (std::sscanf(line.c_str() + semi + 1, " %d.%d", &major, &minor) != 2) continue;
    // Only ages after 11.0 are kept, giving the ranges of characters excluded from the comparison.
    if (major < 11 || (major == 11 && minor == 0)) continue;
    unsigned lo = 0, hi = 0;
    // A single code point matches only the first field, so sscanf returns 1 and the range
    // collapses to lo..lo.
    if (std::sscanf(range.c_str(), "%x..%x", &lo, &hi) != 2) hi = lo;
    newer.emplace_back(lo, hi);
  }
  auto is_newer = [&](uint32_t cp) {
    for (const auto& r : newer) {
      if (cp >= r.first && cp <= r.second) return true;
    }
    return false;
  };
  std::map<uint32_t, std::vector<uint32_t>> expected;
  while (std::getline(folds_file, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string code, status, mapping;
    if (!std::getline(fields, code, ';') || !std::getline(fields, status, ';') || !std::getline(fields, mapping, ';')) {
      continue;
    }
    // Fields keep the space after each ';', hence " C" and " F"; entries of other statuses are not
    // compared.
    if (status != " C" && status != " F") continue;
    const uint32_t cp = static_cast<uint32_t>(std::stoul(code, nullptr, 16));
    if (is_newer(cp)) continue;
    std::istringstream parts(mapping);
    std::vector<uint32_t> folded;
    std::string hex;
    while (parts >> hex) folded.push_back(static_cast<uint32_t>(std::stoul(hex, nullptr, 16)));
    expected[cp] = folded;
  }
  // Pins the number of entries, so a different data file stops the test before the long scan.
  ASSERT_EQ(expected.size(), 1480u);
  size_t mismatches = 0;
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const auto it = expected.find(cp);
    // A code point absent from the table must fold to itself.
    const std::vector<uint32_t> want = it == expected.end() ? std::vector<uint32_t>{cp} : it->second;
    // The counter rises only on a mismatch; the first nine are reported one by one, and the total
    // is checked after the loop.
    if (Fold(cp) != want && ++mismatches < 10) ADD_FAILURE() << std::hex << cp;
  }
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace VARNO
