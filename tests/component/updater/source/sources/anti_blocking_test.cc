// Anti-blocking sources with an injected clock: the urgent rotation as the
// state file records it, the switches, the shared internet check and the
// generated sources.
#include "varno/sources/anti_blocking.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include "../base/temp_dir.h"
#include "fakes/shell_command.h"

namespace updater::anti_blocking {
namespace {

using VARNO::NoCaseString;
using VARNO::Source;

// The injected clock counts nanoseconds; Get turns seconds into it.
constexpr int64_t kNano = 1000000000;

// Switch values come from the map; a switch that is absent is reported as not set.
class Switches final : public VARNO::IEnvironmentString {
 public:
  bool getEnvironmentString(const NoCaseString& name, NoCaseString& value) override {
    auto it = values.find(name.str());
    if (it == values.end()) return false;
    value = NoCaseString(it->second);
    return true;
  }
  std::map<std::string, std::string> values;
};

// Counts every availability question, so a test can see how many times the checker was asked.
class Checker final : public VARNO::IInternetChecker {
 public:
  bool isInternetAvailable() override {
    ++calls;
    return available;
  }
  bool available = true;
  int calls = 0;
};

// Answers only "BaseFolder", the folder that holds the state file.
class Variables final : public VARNO::IVariableSource {
 public:
  bool environmentVariable(const NoCaseString& name, NoCaseString& value) override {
    if (!(name == "BaseFolder")) return false;
    value = NoCaseString(base);
    return true;
  }
  std::string base;
};

class AntiBlocking : public ::testing::Test {
 protected:
  AntiBlocking() {
    variables_.base = dir_ / "bases/sub";  // made on the first write
    context_.variables = &variables_;
    // The clock reads `now_`, which Get sets before each query.
    context_.clock = [this] { return now_; };
    // A fixed seed for choosing which generated domains are used.
    context_.selectionSeed = [] { return 7u; };
    Source configured("", VARNO::kSourceMaker, true, "diffs/", false);
    // With a delay of 100 seconds the first urgent source is due 100 seconds after the clock
    // starts, for example at 1100 when the state file was written at 1000.
    settings_.delay_before_use = 100;
    settings_.urgent_present = true;
    settings_.urgent_sources = {VARNO::MakeUrgentSource(configured, "http://u1.example/"),
                                VARNO::MakeUrgentSource(configured, "http://u2.example/")};
    VARNO::DgaSettings dga;
    dga.templateSource = configured;
    dga.https = false;
    // Two generated domains are used out of five, so each run that reaches generation appends two
    // sources.
    dga.domains_to_use = 2;
    dga.parameters.total_domains_number = 5;
    dga.parameters.tlds = {"com"};
    dga.parameters.sld_dictionary = "x,y";
    settings_.dga = dga;
  }

  std::string StatePath() const { return variables_.base + "/updab.dat"; }
  // Reads the whole state file; a missing file reads as empty, which the switch test relies on.
  std::string State() const {
    std::ifstream in(StatePath(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void WriteState(const std::string& text) {
    // The base folder may not exist yet, so it is made before the file is written.
    ASSERT_EQ(fakes::RunShell("mkdir -p " + variables_.base, false).status, 0);
    std::ofstream(StatePath(), std::ios::binary) << text;
  }
  // Returns the URLs of all sources in the order GetSources gives them.
  std::vector<std::string> Get(int64_t seconds) {
    now_ = seconds * kNano;
    std::vector<std::string> urls;
    for (const Source& s : GetSources(checker_, switches_, settings_, context_)) urls.push_back(s.url.str());
    return urls;
  }

  VARNO::testing_support::TempDir dir_;
  Variables variables_;
  Switches switches_;
  Checker checker_;
  Context context_;
  Settings settings_;
  int64_t now_ = 0;
};

TEST_F(AntiBlocking, UrgentCycleAsTheStateFileRecordsIt) {
  struct Step {
    int64_t seconds;
    std::string state;
    size_t urgent;     // urgent sources returned (first)
    size_t generated;  // generated ones after them
    const char* first;
  };
  // The file records "v2", the time of the last switch, and the current urgent URL; a switch is
  // due 100 seconds after the recorded time, and after the last urgent source the generated ones
  // follow once.
  const Step steps[] = {
      {1000, "v2 1000 ", 0, 0, nullptr},                     // no file: the clock starts, nothing at all
      {1099, "v2 1000 ", 0, 0, nullptr},                     // not yet due, no current source
      {1100, "v2 1100 http://u1.example/", 1, 0, "http://u1.example/"},  // the first urgent source alone
      {1150, "v2 1100 http://u1.example/", 1, 0, "http://u1.example/"},  // kept until the next switch
      {1200, "v2 1200 http://u2.example/", 1, 2, "http://u2.example/"},  // the last one, then generated
      {1300, "v2 1300 http://u1.example/", 1, 0, "http://u1.example/"},  // wrap
  };
  for (const Step& s : steps) {
    auto urls = Get(s.seconds);
    EXPECT_EQ(State(), s.state) << s.seconds;
    ASSERT_EQ(urls.size(), s.urgent + s.generated) << s.seconds;
    if (s.first) {
      EXPECT_EQ(urls[0], s.first) << s.seconds;
    }
    // Generated sources use plain http because `https` is false, and each URL ends with a slash.
    for (size_t i = s.urgent; i < urls.size(); ++i) {
      EXPECT_EQ(urls[i].rfind("http://", 0), 0u) << urls[i];
      EXPECT_EQ(urls[i].back(), '/');
    }
  }
  struct stat st {};
  ASSERT_EQ(stat(StatePath().c_str(), &st), 0);
  // Only the owner may read or write the state file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Deleting the file restarts the cycle.
  ASSERT_EQ(std::remove(StatePath().c_str()), 0);
  EXPECT_TRUE(Get(5000).empty());
  EXPECT_EQ(State(), "v2 5000 ");
}

TEST_F(AntiBlocking, StateFileReading) {
  struct Case {
    const char* text;
    bool valid;
    int32_t time;
    int32_t index;
  };
  // The recorded URL is matched byte for byte against the urgent list to give the index: an
  // unknown URL gives index 0, no URL gives -1, and any other version or a time that is not a
  // number makes the file invalid with time 0 and index -1.
  const Case cases[] = {
      {"v2 1234 http://u2.example/", true, 1234, 1},
      {"  v2 1234   http://u2.example/  \n", true, 1234, 1},
      {"v2 1234 http://U2.example/", true, 1234, 0},  // bytes differ: the first source
      {"v2 1234 http://gone.example/", true, 1234, 0},
      {"v2 1234", true, 1234, -1},
      {"v3 1234 http://u1.example/", false, 0, -1},
      {"x2 1234", false, 0, -1},
      {"v2 abc", false, 0, -1},
      {"", false, 0, -1},
  };
  for (const Case& c : cases) {
    WriteState(c.text);
    StateFile state(StatePath(), settings_);
    EXPECT_EQ(state.load(), c.valid) << c.text;
    EXPECT_EQ(state.lastSwitchTime(), c.time) << c.text;
    EXPECT_EQ(state.index(), c.index) << c.text;
  }
  // A version-3 file restarts the clock.
  WriteState("v3 10 http://u1.example/");
  EXPECT_TRUE(Get(2000).empty());
  EXPECT_EQ(State(), "v2 2000 ");
  // The base folder and the file name are joined with exactly one slash; with no folder the bare
  // name is used.
  EXPECT_EQ(StateFilePath("/b/"), "/b/updab.dat");
  EXPECT_EQ(StateFilePath("/b"), "/b/updab.dat");
  EXPECT_EQ(StateFilePath(""), "updab.dat");
}

TEST_F(AntiBlocking, SwitchesAndTheSharedInternetCheck) {
  // "0" turns off the urgent step, so only the two generated sources come back and the state file
  // is not written.
  switches_.values["UpdaterUseUrgentIp"] = "0";
  auto urls = Get(1000);
  EXPECT_EQ(urls.size(), 2u);  // generated only
  EXPECT_EQ(State(), "");      // no state file touched

  switches_.values["UpdaterUseUrgentIp"] = "00";  // only "0" turns a switch off
  checker_.available = false;
  checker_.calls = 0;
  // The checker says offline, so both steps give nothing; the checker itself is asked only once
  // for both steps.
  EXPECT_TRUE(Get(1000).empty());
  EXPECT_EQ(checker_.calls, 1);  // both steps asked, the wrapped checker once

  // With both internet checks switched off, the offline checker no longer stops generation;
  // UpdaterUseDga "0" is what stops it now.
  switches_.values["UpdaterUseUrgentIpInternetCheck"] = "0";
  switches_.values["UpdaterUseDgaInternetCheck"] = "0";
  switches_.values["UpdaterUseDga"] = "0";
  std::vector<Source> out;
  EXPECT_EQ(GenerateDgaSources(checker_, switches_, settings_.dga, context_, out), kDgaSwitchedOff);
  // With no DGA settings at all there is nothing to generate; the two calls before this one leave
  // `out` empty, which is why it holds two entries below.
  EXPECT_EQ(GenerateDgaSources(checker_, switches_, std::nullopt, context_, out), kDgaNoSettings);
  switches_.values.erase("UpdaterUseDga");
  ASSERT_EQ(GenerateDgaSources(checker_, switches_, settings_.dga, context_, out), kDgaAppended);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].origin, VARNO::kOriginGenerated);
  EXPECT_EQ(out[0].type, VARNO::kSourceMakerSpecial);
  EXPECT_TRUE(out[0].useProxy);
  Settings broken = settings_;
  // This parameter value makes generation report kDgaFailed.
  broken.dga->parameters.second_level_domain_words = 7;
  EXPECT_EQ(GenerateDgaSources(checker_, switches_, broken.dga, context_, out), kDgaFailed);

  Settings none = settings_;
  none.urgent_present = false;
  // Without urgent sources configured the urgent step reports kUrgentNone.
  EXPECT_EQ(TryUrgentSources(0, checker_, switches_, none, context_, out), kUrgentNone);
  // After the base folder value is cleared, the urgent step reports kUrgentSwitchedOff, though
  // UpdaterUseUrgentIp still holds "00".
  variables_.base.clear();
  EXPECT_EQ(TryUrgentSources(0, checker_, switches_, settings_, context_, out), kUrgentSwitchedOff);
}

}  // namespace
}  // namespace updater::anti_blocking
