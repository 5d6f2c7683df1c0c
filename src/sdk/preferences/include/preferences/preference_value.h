// The value type of the settings store. The alternative's index is written
// into the store's files, so the order of the alternatives is fixed.
#pragma once

#include <boost/variant.hpp>

#include <string>
#include <unordered_map>
#include <vector>

namespace hux {

static_assert(sizeof(int) == 4 && sizeof(float) == 4 && sizeof(double) == 8 &&
                  sizeof(long long) == 8 && sizeof(unsigned long long) == 8,
              "stored value widths");

// 0 int32, 1 bool, 2 float, 3 double, 4 byte string, 5 uint64, 6 int64,
// 7 list of byte strings.
using PreferenceValue = boost::variant<int, bool, float, double, std::string, unsigned long long,
                                       long long, std::vector<std::string>>;

using PreferenceValueMap = std::unordered_map<std::string, PreferenceValue>;

}  // namespace hux
