// Anti-blocking sources: when every regular server of the maker failed in a
// run, the maker's urgent sites (rotated slowly across runs, remembered in
// the state file "updab.dat") and then generated domain names.
//
// The functions are called on the update run's thread; the state file has
// no lock (one update run at a time). The clock and the random seed of the
// domain selection are injectable for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "varno/base/log.h"
#include "varno/base/nocase_string.h"
#include "varno/sources/dga.h"
#include "varno/sources/site_list.h"
#include "varno/sources/sources.h"

namespace VARNO {

class IEnvironmentString {
 public:
  virtual bool getEnvironmentString(const NoCaseString& name, NoCaseString& value) = 0;

 protected:
  ~IEnvironmentString() = default;
};

class IInternetChecker {
 public:
  virtual bool isInternetAvailable() = 0;

 protected:
  ~IInternetChecker() = default;
};

}  // namespace VARNO

namespace updater::anti_blocking {

struct Settings {
  uint32_t delay_before_use = VARNO::kDefaultUrgentDelay;
  std::vector<VARNO::Source> urgent_sources;
  bool urgent_present = false;
  std::optional<VARNO::DgaSettings> dga;
};

}  // namespace updater::anti_blocking
