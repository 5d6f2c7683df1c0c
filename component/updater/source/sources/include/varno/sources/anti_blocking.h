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
#include "varno/base/text_ops.h"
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

// Where the functions get the product's values ("BaseFolder"), their log,
// the clock (nanoseconds since 1970-01-01 UTC) and the seed of the domain
// selection. Borrowed for the call.
struct Context {
  VARNO::IVariableSource* variables = nullptr;
  VARNO::Log* log = nullptr;
  std::function<int64_t()> clock = SystemClockNanoseconds;
  updater::dga::SelectionSeedSource selectionSeed = updater::dga::SystemRandomSeed;

  static int64_t SystemClockNanoseconds();
};

constexpr const char* kStateFileName = "updab.dat";

// The urgent rotation as remembered in "updab.dat".
class StateFile {
 public:
  StateFile(std::string path, const Settings& settings) : path_(std::move(path)), settings_(settings) {}

  // Reads the file; false (time 0, index -1) for a missing file, a wrong
  // version or a broken line.
  bool load();
  // Replaces the file atomically (0600), creating its folder when missing.
  [[nodiscard]] bool save() const;
  // "v2 <time> <url>".
  std::string text() const;

  const std::string& path() const { return path_; }
  int32_t lastSwitchTime() const { return lastSwitchTime_; }
  int32_t index() const { return index_; }
  void setLastSwitchTime(int32_t t) { lastSwitchTime_ = t; }
  void setIndex(int32_t i) { index_ = i; }

 private:
  std::string path_;
  const Settings& settings_;
  int32_t lastSwitchTime_ = 0;
  int32_t index_ = -1;
  bool flag_ = false;
};

// Asks the wrapped checker once and keeps its answer.
class InternetCheckerCachingDecorator final : public VARNO::IInternetChecker {
 public:
  explicit InternetCheckerCachingDecorator(VARNO::IInternetChecker& inner) : inner_(inner) {}
  bool isInternetAvailable() override;

 private:
  VARNO::IInternetChecker& inner_;
  std::optional<bool> answer_;
};

// Codes of TryUrgentSources / NextUrgentSource.
enum : int {
  kUrgentAppendedMoreFollow = 0,
  kUrgentAppendedLast = 1,
  kUrgentNoInternet = 2,
  kUrgentSwitchedOff = 3,
  kUrgentNone = 4,
  kUrgentNotDue = 5,
};

// Codes of GenerateDgaSources.
enum : int {
  kDgaAppended = 0,
  kDgaNoInternet = 1,
  kDgaSwitchedOff = 2,
  kDgaNoSettings = 3,
  kDgaFailed = 4,
};

bool IsSwitchOn(VARNO::IEnvironmentString& switches, const char* name);
std::string StateFilePath(const VARNO::NoCaseString& baseFolder);

std::vector<VARNO::Source> GetSources(VARNO::IInternetChecker& checker, VARNO::IEnvironmentString& switches,
                                      const Settings& settings, Context& context);
[[nodiscard]] int TryUrgentSources(int64_t now, VARNO::IInternetChecker& checker, VARNO::IEnvironmentString& switches,
                                   const Settings& settings, Context& context, std::vector<VARNO::Source>& out);
[[nodiscard]] int NextUrgentSource(int64_t now, const VARNO::NoCaseString& baseFolder, const Settings& settings,
                                   Context& context, std::vector<VARNO::Source>& out);
// Throws std::bad_cast when a generated name does not convert from the
// locale's encoding.
[[nodiscard]] int GenerateDgaSources(VARNO::IInternetChecker& checker, VARNO::IEnvironmentString& switches,
                                     const std::optional<VARNO::DgaSettings>& dga, Context& context,
                                     std::vector<VARNO::Source>& out);

}  // namespace updater::anti_blocking
