/*
 * Picks extra sources for an update run: urgent sources from the settings, rotated on a timer
 * whose state is kept in a small file under the BaseFolder, and host names from domain generation.
 * GetSources is the entry point. It wraps the internet checker so that one call asks it at most
 * once, then runs TryUrgentSources, and depending on the returned code gives back only the urgent
 * source, nothing, or any urgent source followed by generated ones. StateFile keeps the rotation
 * across runs as one text line "v2 <seconds> <url>". Any exception inside GetSources is logged and
 * yields an empty list.
 */
#include "varno/sources/anti_blocking.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cwchar>
#include <typeinfo>

#include "varno/base/local_file.h"
#include "varno/base/paths.h"

namespace updater::anti_blocking {
namespace {

// Nanoseconds per second; `now` values are nanoseconds, while the state file stores whole seconds.
constexpr int64_t kNano = 1000000000;

// When the context carries no log, writes go to a local log that is never read, so callers need no
// null check.
VARNO::Log& LogOf(Context& context) {
  static VARNO::Log silent;
  return context.log ? *context.log : silent;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// A decimal integer with an optional sign at `at`, within 32 bits.
bool ReadInt32(const std::string& s, size_t& at, int32_t& out) {
  while (at < s.size() && IsBlank(s[at])) ++at;
  // Leading blanks are consumed even when parsing then fails; `at` moves past the digits only on
  // success.
  size_t p = at;
  bool negative = false;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) negative = s[p++] == '-';
  const size_t digits = p;
  int64_t v = 0;
  while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
    v = v * 10 + (s[p++] - '0');
    // The bound lets the magnitude reach 2147483648 so that "-2147483648" parses, and it stops
    // accumulation before long digit runs can overflow; an unsigned "2147483648" then fails the
    // range check below.
    if (v > int64_t(INT32_MAX) + 1) return false;
  }
  // A bare sign, or no digits at all, is rejected.
  if (p == digits) return false;
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  at = p;
  return true;
}

// Truncates toward zero: 1999999999 ns gives 1 s.
int32_t WholeSeconds(int64_t now) { return static_cast<int32_t>(now / kNano); }

}  // namespace

int64_t Context::SystemClockNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Fields are reset first, so after a failed load the time is 0 and the index -1. Only the first
// line counts: 'v', the version (which must be 2), a time in seconds, then an optional URL that
// maps to a position in urgent_sources.
bool StateFile::load() {
  lastSwitchTime_ = 0;
  index_ = -1;
  VARNO::Log silent;
  std::vector<uint8_t> bytes;
  VARNO::LocalFile file(VARNO::NoCaseString(path_), silent);
  if (file.readAll(bytes) != VARNO::kUpdOk) return false;
  std::string line(bytes.begin(), bytes.end());
  const size_t newline = line.find('\n');
  if (newline != std::string::npos) line.resize(newline);
  size_t at = 0;
  while (at < line.size() && IsBlank(line[at])) ++at;
  if (at >= line.size() || line[at] != 'v') return false;
  ++at;
  int32_t version = 0;
  if (!ReadInt32(line, at, version) || version != 2) return false;
  int32_t time = 0;
  if (!ReadInt32(line, at, time)) return false;
  // Everything after the time, trimmed, is the URL.
  VARNO::NoCaseString url(line.substr(at));
  url.trim();
  lastSwitchTime_ = time;
  if (!url.empty()) {
    // A URL no longer in the settings maps to the first urgent source; an empty URL leaves the
    // index at -1.
    index_ = 0;
    for (size_t i = 0; i < settings_.urgent_sources.size(); ++i) {
      if (settings_.urgent_sources[i].url.str() == url.str()) {
        index_ = static_cast<int32_t>(i);
        break;
      }
    }
  }
  return true;
}

// Inverse of load: an index outside the list writes an empty URL, which load reads back as index
// -1.
std::string StateFile::text() const {
  std::string out = "v2 " + std::to_string(lastSwitchTime_) + " ";
  if (index_ >= 0 && size_t(index_) < settings_.urgent_sources.size()) out += settings_.urgent_sources[index_].url.str();
  return out;
}

bool StateFile::save() const {
  static_cast<void>(flag_);
  const VARNO::NoCaseString path(path_);
  const VARNO::NoCaseString folder = VARNO::GetFolderFromPath(path);
  // Missing folders on the way to the file are created first; failing that, nothing is written.
  if (!folder.empty() && !VARNO::CreateFolderRecursively(folder)) return false;
  VARNO::Log silent;
  const std::string data = text();
  return VARNO::LocalFile(path, silent).write(data.data(), data.size(), true) == VARNO::kUpdOk;
}

// The first answer, true or false, is kept, so the urgent and generation steps of one GetSources
// call share a single check.
bool InternetCheckerCachingDecorator::isInternetAvailable() {
  if (!answer_) answer_ = inner_.isInternetAvailable();
  return *answer_;
}

// An unset switch counts as on; only the exact value "0" turns it off.
bool IsSwitchOn(VARNO::IEnvironmentString& switches, const char* name) {
  VARNO::NoCaseString value;
  if (!switches.getEnvironmentString(name, value)) return true;
  return value.str() != "0";
}

// Joins with exactly one '/' unless the base already ends in one; an empty base gives the bare
// file name.
std::string StateFilePath(const VARNO::NoCaseString& baseFolder) {
  std::string path = baseFolder.str();
  if (!path.empty() && path.back() != '/') path += '/';
  return path + kStateFileName;
}

// Example with three urgent sources, delay_before_use 3600 and a stored time of 1000 s: from 4600
// s on, the index advances (-1 to 0, 0 to 1, 2 wraps to 0) and the time becomes now; before that
// the stored index is offered again. The result is AppendedLast when the offered source is the
// list's last, otherwise MoreFollow.
int NextUrgentSource(int64_t now, const VARNO::NoCaseString& baseFolder, const Settings& settings, Context& context,
                     std::vector<VARNO::Source>& out) {
  StateFile state(StateFilePath(baseFolder), settings);
  auto save = [&] {
    if (!state.save()) LogOf(context).write(VARNO::NoCaseString("Cannot write ") + state.path().c_str());
  };
  // A missing, unreadable or non-v2 file only starts the clock, with no source offered.
  if (!state.load()) {
    // The first failing run only starts the clock.
    state.setLastSwitchTime(WholeSeconds(now));
    save();
    return kUrgentNotDue;
  }
  const int32_t count = static_cast<int32_t>(settings.urgent_sources.size());
  // The due time is in nanoseconds, so it compares directly with `now`.
  const int64_t due = (int64_t(state.lastSwitchTime()) + int64_t(settings.delay_before_use)) * kNano;
  // A stored time of 0 means the clock never started, so no switch happens however late it is.
  if (state.lastSwitchTime() != 0 && now >= due) {
    int32_t index = state.index() < 0 ? 0 : state.index() + 1;
    if (index >= count) index = 0;
    state.setIndex(index);
    state.setLastSwitchTime(WholeSeconds(now));
    out.push_back(settings.urgent_sources[index]);
    save();
  } else if (state.index() >= 0 && state.index() < count) {
    out.push_back(settings.urgent_sources[state.index()]);
    save();
  } else {
    // The clock is running but no source has been chosen yet (index -1).
    return kUrgentNotDue;
  }
  return state.index() == count - 1 ? kUrgentAppendedLast : kUrgentAppendedMoreFollow;
}

int TryUrgentSources(int64_t now, VARNO::IInternetChecker& checker, VARNO::IEnvironmentString& switches,
                     const Settings& settings, Context& context, std::vector<VARNO::Source>& out) {
  // kUrgentNone lets GetSources go on to domain generation.
  if (!settings.urgent_present || settings.urgent_sources.empty()) return kUrgentNone;
  if (!IsSwitchOn(switches, "UpdaterUseUrgentIp")) return kUrgentSwitchedOff;
  if (IsSwitchOn(switches, "UpdaterUseUrgentIpInternetCheck") && !checker.isInternetAvailable()) return kUrgentNoInternet;
  VARNO::NoCaseString baseFolder;
  // Without a BaseFolder there is nowhere to keep the rotation, so the step counts as switched
  // off.
  if (context.variables == nullptr || !context.variables->environmentVariable("BaseFolder", baseFolder) ||
      baseFolder.empty()) {
    return kUrgentSwitchedOff;
  }
  return NextUrgentSource(now, baseFolder, settings, context, out);
}

int GenerateDgaSources(VARNO::IInternetChecker& checker, VARNO::IEnvironmentString& switches,
                       const std::optional<VARNO::DgaSettings>& dga, Context& context,
                       std::vector<VARNO::Source>& out) {
  // Every return other than kDgaAppended leaves `out` as it was.
  if (!dga) return kDgaNoSettings;
  if (!IsSwitchOn(switches, "UpdaterUseDga")) return kDgaSwitchedOff;
  if (IsSwitchOn(switches, "UpdaterUseDgaInternetCheck") && !checker.isInternetAvailable()) return kDgaNoInternet;
  std::vector<std::string> names;
  // Generation exceptions become kDgaFailed and keep any urgent entry already in `out`.
  try {
    names = updater::dga::GenerateDomains(context.clock(), VARNO::kDefaultSecureServerHost, dga->domains_to_use,
                                          dga->parameters, context.selectionSeed);
  } catch (const std::exception& e) {
    LogOf(context).write(VARNO::NoCaseString("Domain generation failed: ") + e.what());
    return kDgaFailed;
  }
  for (const std::string& name : names) {
    // Each name goes from the current C locale's multibyte form to wide characters, using a sizing
    // pass and then a copy with fresh state, and then on to UTF-8. A conversion failure throws
    // std::bad_cast, which GetSources catches.
    std::mbstate_t state{};
    const char* from = name.c_str();
    const size_t length = std::mbsrtowcs(nullptr, &from, 0, &state);
    if (length == static_cast<size_t>(-1)) throw std::bad_cast();
    std::wstring wide(length, L'\0');
    from = name.c_str();
    state = std::mbstate_t{};
    std::mbsrtowcs(&wide[0], &from, length, &state);
    std::string utf8;
    if (VARNO::WideToUtf8(wide.data(), wide.size(), utf8) != 0) throw std::bad_cast();
    out.push_back(VARNO::MakeGeneratedSource(dga->templateSource, dga->https, VARNO::NoCaseString(utf8)));
  }
  return kDgaAppended;
}

std::vector<VARNO::Source> GetSources(VARNO::IInternetChecker& checker, VARNO::IEnvironmentString& switches,
                                      const Settings& settings, Context& context) {
  try {
    const int64_t now = context.clock();
    InternetCheckerCachingDecorator cached(checker);
    std::vector<VARNO::Source> out;
    const int code = TryUrgentSources(now, cached, switches, settings, context, out);
    // Only MoreFollow returns the urgent source alone. NotDue returns nothing, so no generated
    // names either. None, SwitchedOff, NoInternet and AppendedLast all go on to generation, after
    // any urgent source.
    if (code == kUrgentAppendedMoreFollow) return out;
    if (code == kUrgentNotDue) return {};
    static_cast<void>(GenerateDgaSources(cached, switches, settings.dga, context, out));
    return out;
  } catch (const std::exception& e) {
    LogOf(context).write(VARNO::NoCaseString("No anti-blocking sources: ") + e.what());
    return {};
  }
}

}  // namespace updater::anti_blocking
