/*
 * Builds the regular expression that decides which paths the explorer skips: a fixed set of
 * default alternatives, then each user exclusion, with a check that a user fragment compiles.
 */
#include "scanner/exclusion_pattern.h"

#include <boost/regex.hpp>

#include <stdexcept>

namespace scanner {

const char kDefaultExclusionPattern[] =
    "/sys/?|/proc/?|/dev/?|/debug/?|/mnt/debugfs/?|/fimage/Sailfish_Mobile_OS_.*/home\\.img\\.gz|"
    "/fimage/Sailfish_Mobile_OS_.*/root\\.img\\.gz";

// Each exclusion becomes one more '|' alternative in set order, so an empty set yields the default
// pattern alone.
std::string BuildExclusionPattern(const std::set<std::string>& exclusions) {
  std::string pattern = kDefaultExclusionPattern;
  for (const std::string& exclusion : exclusions) {
    pattern += '|';
    pattern += exclusion;
  }
  return pattern;
}

void ValidateExclusion(const std::string& fragment) {
  // Compiled the way the explorer will compile it: joined to the default.
  try {
    boost::regex joined(BuildExclusionPattern({fragment}));
  } catch (const boost::regex_error& e) {
    throw std::invalid_argument("Invalid exclusion pattern '" + fragment + "': " + e.what());
  }
}

}  // namespace scanner
