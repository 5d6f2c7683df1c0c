// Value maps shared by the settings store tests: one value of every kind with
// awkward edges, a version-17 archive fixture, and a bit-exact comparison.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "preferences/preference_value.h"

namespace prefs_test {

// The commit loop of the kill test: commit i sets k0..k7 to i, "text" to
// LoopTextSize(i) bytes and "odd" unless i is a multiple of 5.
constexpr int kLoopKeys = 8;
inline size_t LoopTextSize(long long i) { return 1000 + static_cast<size_t>(i % 3000); }

inline hux::PreferenceValueMap EveryKind() {
  using F = std::numeric_limits<float>;
  using D = std::numeric_limits<double>;
  hux::PreferenceValueMap m;
  m["int.min"] = std::numeric_limits<int>::min();
  m["int.max"] = std::numeric_limits<int>::max();
  m["bool.true"] = true;
  m["bool.false"] = false;
  m["float.third"] = 1.0f / 3.0f;
  m["float.negzero"] = -0.0f;
  m["float.denorm"] = F::denorm_min();
  m["float.max"] = F::max();
  m["float.inf"] = -F::infinity();
  m["float.nan"] = F::quiet_NaN();
  m["double.tenth"] = 0.1;
  m["double.denorm"] = D::denorm_min();
  m["double.lowest"] = D::lowest();
  m["double.inf"] = D::infinity();
  m["double.nan"] = -D::quiet_NaN();
  m["string.empty"] = std::string();
  m["string.bytes"] = std::string("a b\n\0\xff 12 x", 11);
  m["uint64.max"] = std::numeric_limits<unsigned long long>::max();
  m["int64.min"] = std::numeric_limits<long long>::min();
  m["list.empty"] = std::vector<std::string>();
  m["list"] = std::vector<std::string>{"", "two words", std::string("\0\n", 2), "x"};
  m["key with spaces\nand newline"] = 7;
  m[""] = 1;
  return m;
}

// Bits of a float or double, so that NaNs and signed zeros compare exactly.
template <class T>
std::string Bits(T value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// Floating-point values compare by their bits (default NaNs, signed zeros,
// subnormals and infinities must all come back exactly).
inline void ExpectSameValue(const std::string& key, const hux::PreferenceValue& want,
                            const hux::PreferenceValue& got) {
  ASSERT_EQ(want.which(), got.which()) << key;
  if (const float* f = boost::get<float>(&want)) {
    EXPECT_EQ(Bits(*f), Bits(boost::get<float>(got))) << key;
  } else if (const double* d = boost::get<double>(&want)) {
    EXPECT_EQ(Bits(*d), Bits(boost::get<double>(got))) << key;
  } else {
    EXPECT_TRUE(want == got) << key;
  }
}

inline void ExpectSameValues(const hux::PreferenceValueMap& want,
                             const hux::PreferenceValueMap& got) {
  EXPECT_EQ(want.size(), got.size());
  for (const auto& entry : want) {
    auto it = got.find(entry.first);
    if (it == got.end()) {
      ADD_FAILURE() << "missing " << entry.first;
      continue;
    }
    ExpectSameValue(entry.first, entry.second, it->second);
  }
}

// Eight elements, 11 buckets, one of each alternative, in the archive form of
// library version 17.
constexpr const char kVersion17Archive[] =
    "22 serialization::archive 17 0 0 8 11 0 0 0 "
    "1 a 0 0 0 -42 "
    "1 b 1 1 "
    "1 c 2 1.50000000e+00 "
    "1 d 3 1.0000000000000001e-01 "
    "1 e 4 9 two words "
    "1 f 5 18446744073709551615 "
    "1 g 6 -9223372036854775808 "
    "1 h 7 0 0 3 0 1 x 0  5 a b c";

// Three of those values as the first builds wrote them with Boost 1.74:
// archive version 18, the variant tracked (class information "1 0" and an
// object id on a new line before each value).
constexpr const char kVersion18Archive[] =
    "22 serialization::archive 18 0 0 3 13 0 0 0 1 c 1 0\n"
    "0 2 1.500000000e+00 1 h\n"
    "1 7 0 0 3 0 1 x 0  5 a b c 1 a\n"
    "2 0 -42\n";

// The archive of {"n": 5} in the layout of version 17, without final newline;
// `buckets` is the bucket count of the written map.
inline std::string OneIntArchive(size_t buckets, const std::string& which = "0") {
  return "22 serialization::archive 17 0 0 1 " + std::to_string(buckets) + " 0 0 0 1 n 0 0 " + which +
         " 5";
}

inline hux::PreferenceValueMap Version17Values() {
  hux::PreferenceValueMap m;
  m["a"] = -42;
  m["b"] = true;
  m["c"] = 1.5f;
  m["d"] = 0.1;
  m["e"] = std::string("two words");
  m["f"] = 18446744073709551615ull;
  m["g"] = std::numeric_limits<long long>::min();
  m["h"] = std::vector<std::string>{"x", "", "a b c"};
  return m;
}

}  // namespace prefs_test
