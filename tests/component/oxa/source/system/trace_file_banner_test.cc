/*
 * Checks the tracer's trace file banner and footer text and how the module version string is
 * found. Parse splits a banner with one regular expression into version, UTC time, local time,
 * zone offset, PID and the text after the first line end. ParseCalendar turns the captured times
 * into seconds, so the gap between local time and UTC can be compared with the zone that
 * ScopedTimeZone sets for the test. The version tests cover ExtractProductVersion on
 * marker-delimited text, and GetModuleVersion reading the version defined below in this
 * executable. A separate probe program without that definition is run through a shell.
 */
#include "oxa/tracer/trace_file_banner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "fakes/exec_wrapper.h"
#include "fakes/scoped_time_zone.h"
#include "fakes/shell_command.h"
#include "test_paths.h"

// Found by the tracer through the executable's exported dynamic symbols.
OXA_DEFINE_MODULE_VERSION("4.5.6.7");

namespace oxa {
namespace {

using fakes::ScopedTimeZone;

// Reads "YYYY-MM-DD hh:mm:ss" and converts it with timegm, so the result does not depend on the
// zone a test installs. For example, a local stamp three hours ahead of the UTC stamp gives a
// difference of 10800.
time_t ParseCalendar(const std::string& text) {
  std::tm t{};
  // A short scan is recorded as a failure, but the function still converts whatever was filled
  // into the zero-initialized tm.
  EXPECT_EQ(sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
                   &t.tm_min, &t.tm_sec),
            6);
  // struct tm counts years from 1900 and months from 0, so the scanned numbers are shifted before
  // timegm.
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return timegm(&t);
}

struct BannerParts {
  std::string version, utc, local, offset, pid, rest;
};

BannerParts Parse(const std::string& banner) {
  // Compiled once per process. The offset follows the local time with no space between them, and
  // the last group takes everything after the first line end, newlines included.
  static const std::regex pattern(
      "Uvq TRACE FILE\t Tracer version: ([^ ]*)  UTC time: (\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)"
      "  Local time: (\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)(Z|[+-]\\d\\d:\\d\\d)"
      "  PID: (\\d+\\(0x[0-9a-f]+\\))\n([^]*)");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(banner, m, pattern)) << banner;
  // With no match the captures cannot be indexed, so empty parts are returned and the field checks
  // fail on their own.
  if (m.empty()) return {};
  return {m[1], m[2], m[3], m[4], m[5], m[6]};
}

TEST(TraceFileBanner, ThreeHoursEastOfUtc) {
  // In the Etc zone names the sign is inverted: Etc/GMT-3 is three hours east of UTC.
  ScopedTimeZone zone("Etc/GMT-3");
  const BannerParts parts = Parse(std::string(tracer::TraceFileBanner("1.0", "").c_str()));
  EXPECT_EQ(parts.version, "1.0");
  EXPECT_EQ(parts.offset, "+03:00");
  EXPECT_EQ(ParseCalendar(parts.local) - ParseCalendar(parts.utc), 3 * 3600);
  char pid[64];
  // The PID appears twice, in decimal and then in lowercase hex in parentheses, e.g.
  // "4660(0x1234)".
  std::snprintf(pid, sizeof(pid), "%d(0x%x)", getpid(), static_cast<unsigned>(getpid()));
  EXPECT_EQ(parts.pid, pid);
  EXPECT_EQ(parts.rest, "\n");  // the line end and an empty line
}

TEST(TraceFileBanner, UtcZoneAndHeaderLine) {
  ScopedTimeZone zone("UTC");
  // An empty version still yields the field, and a header line is followed by its line end and one
  // empty line.
  const BannerParts parts = Parse(std::string(tracer::TraceFileBanner("", "scan service").c_str()));
  EXPECT_EQ(parts.version, "");
  // Under UTC the offset is written as "Z", not "+00:00".
  EXPECT_EQ(parts.offset, "Z");
  EXPECT_EQ(parts.local, parts.utc);
  EXPECT_EQ(parts.rest, "scan service\n\n");
  // A null header is treated like an empty one.
  EXPECT_EQ(Parse(std::string(tracer::TraceFileBanner("2", nullptr).c_str())).rest, "\n");
}

TEST(TraceFileBanner, WestOfUtcAndFooter) {
  // Etc/GMT+5 is five hours west, so the offset is negative.
  ScopedTimeZone zone("Etc/GMT+5");
  EXPECT_EQ(Parse(std::string(tracer::TraceFileBanner("1", "").c_str())).offset, "-05:00");
  // The footer carries only the local time.
  const std::string footer = tracer::TraceFileFooter().c_str();
  EXPECT_TRUE(std::regex_match(
      footer, std::regex("End of trace file, local time: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n")))
      << footer;
}

// The version is the text between "$ProductVersion: " and the next " $". A missing end marker, a
// missing leading '$', or nothing but spaces between the markers each give an empty string.
TEST(ModuleVersion, ExtractsTextBetweenMarkers) {
  const struct {
    const char* text;
    const char* version;
  } cases[] = {
      {"$ProductVersion: 1.2.3 $", "1.2.3"},
      {"junk $ProductVersion: 10.0 $ more", "10.0"},
      {"$ProductVersion: 1.2.3", ""},  // no end marker
      {"ProductVersion: 1.2.3 $", ""},
      {"$ProductVersion:  $", ""},
  };
  for (const auto& c : cases) {
    const std::string text = c.text;
    EXPECT_EQ(std::string(tracer::ExtractProductVersion(text.data(), text.data() + text.size()).c_str()),
              c.version)
        << c.text;
  }
  // The end pointer cuts the text.
  const char text[] = "$ProductVersion: 1.2 $";
  // The literal is 22 characters long, and the first 20 end right after "1.2". The closing " $"
  // therefore lies outside the range, and the result is empty.
  EXPECT_EQ(std::string(tracer::ExtractProductVersion(text, text + 20).c_str()), "");
}

TEST(ModuleVersion, ReadFromTheExecutablesExportedSymbol) {
  // The expected value is the one given to OXA_DEFINE_MODULE_VERSION above.
  EXPECT_EQ(std::string(tracer::GetModuleVersion().c_str()), "4.5.6.7");
  types::string_t failure("untouched");
  // On success the optional failure text is left as the caller set it.
  EXPECT_EQ(std::string(tracer::GetModuleVersion(&failure).c_str()), "4.5.6.7");
  EXPECT_STREQ(failure.c_str(), "untouched");
}

TEST(ModuleVersion, EmptyWhenTheSymbolIsNotExported) {
  // The probe's first output line is expected to start with an empty version in brackets, followed
  // by the lookup error that names the symbol.
  const fakes::CommandResult probe = fakes::RunShell(fakes::ExecWrapperPrefix() + MODULE_VERSION_PROBE, false);
  EXPECT_EQ(probe.status, 0);
  // Empty, with dlerror's text of the failed lookup kept.
  const std::string text = probe.output.substr(0, probe.output.find('\n'));
  // rfind with position 0 is a starts-with test.
  EXPECT_EQ(text.rfind("[] [", 0), 0u) << text;
  EXPECT_NE(text.find("OxaModuleVersion"), std::string::npos) << text;
}

}  // namespace
}  // namespace oxa
