// The exclusion pattern handed to the explorer: a fixed default (kernel and
// debug file systems, firmware images) followed by the configured fragments.
#pragma once

#include <set>
#include <string>

namespace scanner {

extern const char kDefaultExclusionPattern[];

// The default followed by "|" and each fragment, in set order.
std::string BuildExclusionPattern(const std::set<std::string>& exclusions);

// Throws std::invalid_argument "Invalid exclusion pattern '<fragment>': <why>"
// when the fragment is not a regular expression that can be joined to the
// default pattern.
void ValidateExclusion(const std::string& fragment);

}  // namespace scanner
