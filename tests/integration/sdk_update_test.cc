// The SDK's update road end to end against nginx on loopback: from an empty
// data folder and a bases archive of the test engine, `sdk init`, `sdk
// update` to a newer signed bases set whose engine database lists a second
// marker, then `sdk scan`: the marker file is detected and deleted only after
// the update; an update killed inside its installation, then the next
// start, which loads exactly the old or the new bases. In this process: the
// update index setting, a cancel during a throttled download, and a stop
// (cancel, then the facade destroyed) while a run is going.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "clock_rows.h"
#include "engine_bases.h"
#include "fakes/servers_env.h"
#include "fakes/shell_command.h"
#include "fakes/temp_dir.h"
#include "fixtures/sdk/engine/host/bases_folder.h"
#include "test_paths.h"
#include "zemsdk/crash_protection/crash_protection.h"
#include "zemsdk/sdk.h"

namespace {

namespace fs = std::filesystem;

const char kSecondMarker[] = "VYL-SECOND-MARKER-7c1f0a";

struct Servers : fakes::ServerSet {
  int good = 0, slow = 0;
  // More validly signed releases by name, each served from its own port.
  std::map<std::string, int> releases;
  std::string www, accessLog;
};

void StartAll(Servers& s) {
  const std::string root = s.root();
  s.www = root + "/www";
  s.accessLog = root + "/access.log";
  fs::create_directories(s.www);
  // The newer bases: the same engine, a second signature, and enough bytes
  // for a throttled download to take a while.
  const std::string v2 = scantest::MakeScanBases(
      root + "/v2", "sig VYL-Second-Marker " + fixtures::Hex(kSecondMarker) + "\n");
  fixtures::WriteFile(v2 + "/zzpad.dat", std::string(256 * 1024, 'p'), 0600);
  // A file every release below has alike, and one they have otherwise.
  fixtures::WriteFile(v2 + "/zzsame.dat", std::string(4096, 's'), 0600);
  fixtures::WriteFile(v2 + "/zzother.dat", std::string(4096, 'n'), 0600);
  (void)fakes::ShellOutput("python3 '" VYL_UPDATE_TREE_GENERATOR "' --bases-set '" + root +
                           "/tree' '" + v2 + "' && cp -r '" + root + "/tree/server/.' '" + s.www +
                           "/'");
  // The bases without the second marker as releases that must not replace
  // the newer ones: older, without a date, of the same date, and a later
  // primary index whose secondary index (listing them) is older than the
  // primary's record of it gives. Then that later primary with a secondary
  // index of its date listing the newer bases and one more file; a still
  // later primary whose record names the older secondary's date; and the
  // newer bases dated 2100, alone and with the later file; and the bases
  // without the marker as a real later release. Then those of the rows
  // under a device clock (clock_rows.h).
  const std::string older = scantest::MakeScanBases(root + "/older");
  fixtures::WriteFile(older + "/zzsame.dat", std::string(4096, 's'), 0600);
  fixtures::WriteFile(older + "/zzother.dat", std::string(4096, 'o'), 0600);
  const std::string later = root + "/later";
  fs::copy(v2, later, fs::copy_options::recursive);
  fixtures::WriteFile(later + "/zzlater.dat", "later", 0600);
  const std::string fourth = root + "/fourth";
  fs::copy(v2, fourth, fs::copy_options::recursive);
  fixtures::WriteFile(fourth + "/zzfourth.dat", "fourth", 0600);
  const std::tuple<const char*, std::string, const char*> releases[] = {
      {"older", older, "--date '01062021 1200'"},
      {"undated", older, "--date none"},
      {"same_date", older, "--date '01012023 0800'"},
      {"older_sub", older, "--date '01012024 0800' --sub-date '01062021 1200'"},
      {"later_sub", later, "--date '01012024 0800' --sub-date '01012024 0800'"},
      {"older_record", older,
       "--date '01012025 0800' --sub-date '01062021 1200' --record-date '01062021 1200'"},
      {"future", v2, "--date '01012100 0800'"},
      {"future_later", later, "--date '01012100 0800'"},
      {"real_later", older, "--date '01062024 1200'"}};
  s.good = fakes::FreePort();
  s.slow = fakes::FreePort();
  std::vector<int> ports{s.good, s.slow};
  std::string servers =
      s.NginxServer(s.good, "  root " + s.www + ";\n  access_log " + s.accessLog + " files;\n") +
      s.NginxServer(s.slow, "  root " + s.www + ";\n  limit_rate 2k;\n");
  std::vector<std::tuple<std::string, std::string, std::string>> all;
  for (const auto& [name, folder, options] : releases) all.emplace_back(name, folder, options);
  // The releases of the clock rows not above ("good" is the main tree).
  const std::map<std::string, std::string> bases{
      {"older", older}, {"newer", v2}, {"later", later}, {"fourth", fourth}};
  for (const clock_rows::Release& r : clock_rows::Releases()) {
    if (std::string(r.name) == "good" ||
        std::any_of(std::begin(releases), std::end(releases),
                    [&](const auto& known) { return std::get<0>(known) == std::string(r.name); }))
      continue;
    all.emplace_back(r.name, bases.at(r.bases), std::string("--date '") + r.date + "'");
  }
  for (const auto& [name, folder, options] : all) {
    const std::string tree = root + "/tree_" + name;
    (void)fakes::ShellOutput("python3 '" VYL_UPDATE_TREE_GENERATOR "' --bases-set '" + tree +
                             "' '" + folder + "' " + options);
    const int port = fakes::FreePort();
    s.releases[name] = port;
    ports.push_back(port);
    servers += s.NginxServer(port, "  root " + tree + "/server;\n");
  }
  s.StartNginx(ports, " log_format files '$status $host $request_uri';\n" + servers);
  s.WaitUntilListening();
}

fakes::ServersEnvironment<Servers>* const g_environment =
    fakes::AddServersEnvironment<Servers>(StartAll);

Servers& TheServers() { return *g_environment->servers(); }

std::string Url(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

class SdkUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_ / "data";
    fs::create_directories(data_);
    fs::create_directories(dir_ / "scratch");
    (void)fakes::ShellOutput(
        "python3 " VYL_SOURCE_DIR "/tests/fixtures/sdk/make_bases_archive.py '" +
        scantest::MakeScanBases(dir_ / "scratch") + "' '" + data_ + "/bases.aac'");
    fixtures::WriteFile(dir_ / "machine-id", "0123456789abcdef0123456789abcdef\n", 0600);
    std::ofstream(TheServers().accessLog, std::ios::trunc);
  }
  fakes::CommandResult Tool(const std::string& arguments) {
    return fakes::RunShell(std::string(SDK_TOOL) + " " + arguments + " 2>&1");
  }
  // A scan with the bases in data_ finds the marker only the newer bases know.
  void ExpectTheNewerMarkerDetected() {
    fs::create_directories(dir_ / "scan");
    fixtures::WriteFile(dir_ / "scan/second.txt", std::string("x ") + kSecondMarker + " y", 0600);
    const fakes::CommandResult scan = Tool("scan " + data_ + " " + dir_ / "scan");
    EXPECT_TRUE(std::regex_search(scan.output,
                                  std::regex("\nDetected result=1 [^\n]*virus=VYL-Second-Marker")))
        << scan.output;
  }
  std::vector<std::string> Requests() {
    std::vector<std::string> lines;
    std::ifstream in(TheServers().accessLog);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fakes::TempDir dir_;
  std::string data_;
};

// The source, file, component and outcome callbacks of `output` in their
// order, a run of one kind counted once.
std::vector<std::string> Callbacks(const std::string& output) {
  static const std::set<std::string> kKinds{"OnSourceSelected", "OnFileEvent", "OnComponentApplied",
                                            "OnUpdateFinished"};
  std::vector<std::string> out;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    const std::string kind = line.substr(0, line.find(' '));
    if (kKinds.count(kind) != 0 && (out.empty() || out.back() != kind)) out.push_back(kind);
  }
  return out;
}

TEST_F(SdkUpdate, MarkerIsDetectedOnlyAfterTheUpdate) {
  const fakes::CommandResult init = Tool("init -m " + dir_ / "machine-id" + " " + data_);
  ASSERT_EQ(init.status, 0) << init.output;
  fs::create_directories(dir_ / "scan");
  fixtures::WriteFile(dir_ / "scan/second.txt", std::string("x ") + kSecondMarker + " y", 0600);

  const fakes::CommandResult before = Tool("scan " + data_ + " " + dir_ / "scan");
  ASSERT_EQ(before.status, 0) << before.output;
  EXPECT_NE(before.output.find("ScanCompleted files=1 detected=0"), std::string::npos)
      << before.output;
  ASSERT_TRUE(fs::exists(dir_ / "scan/second.txt"));

  const fakes::CommandResult update = Tool("update " + data_ + " " + Url(TheServers().good));
  ASSERT_EQ(update.status, 0) << update.output;
  // Source, file events, the component made live, the outcome, in that order.
  EXPECT_EQ(Callbacks(update.output),
            (std::vector<std::string>{"OnSourceSelected", "OnFileEvent", "OnComponentApplied",
                                      "OnUpdateFinished"}))
      << update.output;
  EXPECT_NE(update.output.find("OnUpdateFinished outcome=0\n"), std::string::npos) << update.output;
  EXPECT_TRUE(std::regex_search(
      update.output, std::regex("OnFileEvent kind=0 [^]*OnFileEvent kind=1 [^]*"
                                "OnComponentApplied component=WUBAUR result=0x00000000\n")))
      << update.output;
  // Only the configured source was used.
  std::smatch m;
  std::string rest = update.output;
  const std::regex source("OnSourceSelected source=([^ ]*) ");
  while (std::regex_search(rest, m, source)) {
    EXPECT_EQ(m[1].str(), Url(TheServers().good));
    rest = m.suffix();
  }
  const std::vector<std::string> requests = Requests();
  ASSERT_FALSE(requests.empty());
  for (const std::string& r : requests) {
    EXPECT_NE(r.find(" 127.0.0.1 "), std::string::npos) << r;
  }
  EXPECT_NE(std::find(requests.begin(), requests.end(), "200 127.0.0.1 /index/um1901g.xml"),
            requests.end())
      << "the default index";
  for (const std::string& r : requests) EXPECT_EQ(r.find("u0607ga"), std::string::npos) << r;

  const fakes::CommandResult after = Tool("scan " + data_ + " " + dir_ / "scan");
  ASSERT_EQ(after.status, 0) << after.output;
  EXPECT_TRUE(std::regex_search(after.output,
                                std::regex("\nDetected result=1 [^\n]*virus=VYL-Second-Marker")))
      << after.output;
  EXPECT_FALSE(fs::exists(dir_ / "scan/second.txt"));
}

std::map<std::string, std::string> RegularFiles(const std::string& folder);

// The bases date the facade reported with the outcome of `output`'s run; -1
// when it has none.
long long ReportedBasesDate(const std::string& output) {
  std::smatch m;
  if (!std::regex_search(output, m,
                         std::regex("\nOnUpdateFinished outcome=[-0-9]+\n"
                                    "BasesDate date=(-?[0-9]+)\n")))
    return -1;
  return std::stoll(m[1].str());
}

// Whoever answers for the configured source cannot take the bases back: an
// older, validly signed release, one without a date and a later one whose
// secondary index is older than its record gives are refused (the updater
// says why); one of the installed date is up to date (whatever it holds), as
// the installed release again is. The installed bases stay throughout, and
// so does their date: a refused later release does not move it, so that
// release, served again with a good secondary index, installs and moves it.
TEST_F(SdkUpdate, ReleaseNotLaterThanTheInstalledOneLeavesTheBases) {
  ASSERT_EQ(Tool("init -m " + dir_ / "machine-id" + " " + data_).status, 0);
  const fakes::CommandResult update = Tool("update " + data_ + " " + Url(TheServers().good));
  ASSERT_NE(update.output.find("OnUpdateFinished outcome=0\n"), std::string::npos) << update.output;
  const long long installed = ReportedBasesDate(update.output);
  ASSERT_GT(installed, 0) << update.output;

  const std::pair<const char*, const char*> cases[] = {
      {"same_date", "OnUpdateFinished outcome=1\n"},
      {"older", "OnTaskResult code=55 "},
      {"undated", "OnTaskResult code=55 "},
      {"older_sub", "OnTaskResult code=55 "},
      {"older", "OnTaskResult code=55 "}};
  for (const auto& [name, expected] : cases) {
    const fakes::CommandResult run =
        Tool("update " + data_ + " " + Url(TheServers().releases.at(name)));
    EXPECT_NE(run.output.find(expected), std::string::npos) << name << "\n" << run.output;
    EXPECT_EQ(run.output.find("OnUpdateFinished outcome=0\n"), std::string::npos) << name << "\n"
                                                                                  << run.output;
    EXPECT_EQ(ReportedBasesDate(run.output), installed) << name << "\n" << run.output;
  }

  const fakes::CommandResult same = Tool("update " + data_ + " " + Url(TheServers().good));
  EXPECT_NE(same.output.find("OnUpdateFinished outcome=1\n"), std::string::npos) << same.output;
  EXPECT_EQ(ReportedBasesDate(same.output), installed) << same.output;

  const fakes::CommandResult later =
      Tool("update " + data_ + " " + Url(TheServers().releases.at("later_sub")));
  EXPECT_NE(later.output.find("OnUpdateFinished outcome=0\n"), std::string::npos) << later.output;
  EXPECT_GT(ReportedBasesDate(later.output), installed) << later.output;
  EXPECT_TRUE(fs::exists(data_ + "/unpack/b/zzlater.dat"));

  // A later primary whose record names a date older than the installed
  // secondary index has: refused as that secondary would be, and said so.
  const fakes::CommandResult record =
      Tool("update " + data_ + " " + Url(TheServers().releases.at("older_record")));
  EXPECT_NE(record.output.find("OnTaskResult code=55 "), std::string::npos) << record.output;
  EXPECT_EQ(record.output.find("OnUpdateFinished outcome=0\n"), std::string::npos) << record.output;
  EXPECT_EQ(ReportedBasesDate(record.output), ReportedBasesDate(later.output)) << record.output;
  EXPECT_TRUE(fs::exists(data_ + "/unpack/b/zzlater.dat"));

  ExpectTheNewerMarkerDetected();
}

// One mis-dated release must not freeze the bases: one dated 2100 is refused
// with its own answer and leaves the bases and their date, which later
// releases still move; it is refused again over them.
TEST_F(SdkUpdate, ReleaseDatedAheadOfTheClockFreezesNothing) {
  ASSERT_EQ(Tool("init -m " + dir_ / "machine-id" + " " + data_).status, 0);
  const fakes::CommandResult update = Tool("update " + data_ + " " + Url(TheServers().good));
  const long long installed = ReportedBasesDate(update.output);
  ASSERT_GT(installed, 0) << update.output;
  const std::string future = Url(TheServers().releases.at("future"));

  const fakes::CommandResult ahead = Tool("update " + data_ + " " + future);
  EXPECT_NE(ahead.output.find("OnTaskResult code=56 "), std::string::npos) << ahead.output;
  EXPECT_EQ(ReportedBasesDate(ahead.output), installed) << ahead.output;

  const fakes::CommandResult later =
      Tool("update " + data_ + " " + Url(TheServers().releases.at("later_sub")));
  EXPECT_NE(later.output.find("OnUpdateFinished outcome=0\n"), std::string::npos) << later.output;
  const long long real = ReportedBasesDate(later.output);
  EXPECT_GT(real, installed) << later.output;
  EXPECT_TRUE(fs::exists(data_ + "/unpack/b/zzlater.dat"));

  const fakes::CommandResult again = Tool("update " + data_ + " " + future);
  EXPECT_NE(again.output.find("OnTaskResult code=56 "), std::string::npos) << again.output;
  EXPECT_EQ(ReportedBasesDate(again.output), real) << again.output;
  ExpectTheNewerMarkerDetected();
}

// The SDK tool's run with its clock at `when` ("" the real one).
fakes::CommandResult ToolAt(const std::string& when, const std::string& arguments) {
  const std::string clock = when.empty()
                                ? ""
                                : std::string("LD_PRELOAD=") + clock_rows::FakeTimeLibrary() +
                                      " FAKETIME='@" + when + "' FAKETIME_DONT_FAKE_MONOTONIC=1 ";
  return fakes::RunShell(clock + SDK_TOOL + " " + arguments + " 2>&1");
}

// The updater's own code of the run (-1 when it told none).
int TaskCode(const std::string& output) {
  std::smatch m;
  if (!std::regex_search(output, m, std::regex("OnTaskResult code=(-?[0-9]+) "))) return -1;
  return std::stoi(m[1]);
}

// The rows of clock_rows.h on the SDK tool: the bases' date moves only with
// a release installed. Each row starts from the bases the archive ships,
// which never kept a record of installed dates: no run tells of one lost. A
// release older than the newest installed date that goes in (that date more
// than a year ahead of the clock) is a roll-back told to the product once,
// with the date that gave way.
TEST_F(SdkUpdate, DateInstalledUnderAnUnsetClockNeverLowersTheFloor) {
  if (!clock_rows::FakeClockRuns())
    GTEST_SKIP() << "libfaketime runs only in a build without sanitizers";
  const std::string machine = " -m " + dir_ / "machine-id" + " ";
  const std::vector<clock_rows::Row> rows = clock_rows::Rows();
  for (const clock_rows::Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string data = dir_ / ("clock_" + std::to_string(&row - rows.data()));
    fs::create_directories(data);
    fs::copy_file(data_ + "/bases.aac", data + "/bases.aac");
    ASSERT_EQ(Tool("init" + machine + data).status, 0);
    long long date = 0;
    const std::vector<long long> givingWay = clock_rows::GivingWay(row);
    for (size_t i = 0; i < row.steps.size(); ++i) {
      const clock_rows::Step& step = row.steps[i];
      SCOPED_TRACE(std::string(step.release) + " at " + (*step.clock ? step.clock : "now"));
      const std::string name = step.release;
      const int port = name == "good" ? TheServers().good : TheServers().releases.at(name);
      const fakes::CommandResult r =
          ToolAt(step.clock, "update" + machine + data + " " + Url(port));
      EXPECT_EQ(TaskCode(r.output), step.code) << r.output;
      const std::regex told("OnFileSystemError text=([^\n]*)\n");
      std::vector<std::string> errors;
      for (auto it = std::sregex_iterator(r.output.begin(), r.output.end(), told);
           it != std::sregex_iterator(); ++it)
        errors.push_back((*it)[1]);
      if (givingWay[i] == 0) {
        EXPECT_TRUE(errors.empty()) << r.output;
      } else {
        ASSERT_EQ(errors.size(), 1u) << r.output;
        EXPECT_TRUE(std::regex_match(
            errors[0], std::regex(clock_rows::GaveWayPattern(givingWay[i], step.release))))
            << errors[0];
      }
      const long long reported = ReportedBasesDate(r.output);
      if (step.code == 0) {
        EXPECT_NE(r.output.find("OnUpdateFinished outcome=0\n"), std::string::npos) << r.output;
        EXPECT_NE(reported, date) << r.output;
        date = reported;
      } else {
        EXPECT_EQ(reported, date) << r.output;
      }
    }
  }
}

// After 2100 is installed under a clock not set, the record of the dates
// installed (in the SDK's work folder) deleted, emptied or cut: its copy
// beside the installed index stands in, so the older release is still
// refused and the real later one installs. Both copies cut: the installed
// 2100 stands in and keeps both out; both deleted: 2100 gives way to the
// set clock and the older release installs. Either is told to the product
// as a file system error, with the date the updater judged by.
TEST_F(SdkUpdate, RecordOfInstalledDatesLostItsCopyStandsIn) {
  if (!clock_rows::FakeClockRuns())
    GTEST_SKIP() << "libfaketime runs only in a build without sanitizers";
  const std::string machine = " -m " + dir_ / "machine-id" + " ";
  const auto find = [](const std::string& folder, const std::string& name) {
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      if (entry.path().filename() == name) return entry.path().string();
    return std::string();
  };
  struct Case {
    const char* damage;
    bool both;
    int replay;        // the answer to the older release
    int real;          // then to the real later one
    const char* told;  // the file system error ("" none)
  } const cases[] = {
      {"rm -f", false, 55, 0, ""},
      {": >", false, 55, 0, ""},
      {"truncate -s -3", false, 55, 0, ""},
      {"truncate -s -3", true, 55, 55,
       "OnFileSystemError text=no record of the installed index dates can be read: the installed "
       "index's date stands in; replays are judged by 2100-01-01 08:00 UTC\n"},
      {"rm -f", true, 0, 10,  // the later release has the older one's files
       "OnFileSystemError text=no record of the installed index dates found; replays are judged "
       "by no date (the installed index's date, 2100-01-01 08:00 UTC, is implausibly far ahead "
       "of the clock)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.damage) + (c.both ? " both" : ""));
    const std::string data = dir_ / ("lost_" + std::to_string(&c - cases));
    fs::create_directories(data);
    fs::copy_file(data_ + "/bases.aac", data + "/bases.aac");
    ASSERT_EQ(Tool("init" + machine + data).status, 0);
    ASSERT_EQ(Tool("update" + machine + data + " " + Url(TheServers().good)).status, 0);
    const fakes::CommandResult ahead =
        ToolAt("1970-01-02 00:00:00",
               "update" + machine + data + " " + Url(TheServers().releases.at("future_later")));
    ASSERT_NE(ahead.output.find("OnUpdateFinished outcome=0\n"), std::string::npos) << ahead.output;
    const std::string record = find(data, "indexdates.dat");
    const std::string copy = find(data, "indexdates.bak");
    ASSERT_FALSE(record.empty());
    ASSERT_FALSE(copy.empty());
    (void)fakes::ShellOutput(std::string(c.damage) + " '" + record + "'");
    if (c.both) (void)fakes::ShellOutput(std::string(c.damage) + " '" + copy + "'");

    const fakes::CommandResult replay =
        Tool("update" + machine + data + " " + Url(TheServers().releases.at("older")));
    EXPECT_EQ(TaskCode(replay.output), c.replay) << replay.output;
    if (c.replay != 0) {
      EXPECT_TRUE(fs::exists(data + "/unpack/b/zzlater.dat"));
    }
    if (*c.told) {
      EXPECT_NE(replay.output.find(c.told), std::string::npos) << replay.output;
    } else {
      EXPECT_EQ(replay.output.find("OnFileSystemError"), std::string::npos) << replay.output;
    }
    const fakes::CommandResult real =
        Tool("update" + machine + data + " " + Url(TheServers().releases.at("real_later")));
    EXPECT_EQ(TaskCode(real.output), c.real) << real.output;
  }
}

// Under a release of the installed date with other content, an installed
// file that is missing or damaged is never "up to date": one that release
// serves alike is repaired, one it serves otherwise or not at all fails the
// run with the file named.
TEST_F(SdkUpdate, DamagedFileUnderASameDateReleaseIsRepairedOrNamed) {
  const std::string v2 = TheServers().root() + "/v2";
  const std::string machine = " -m " + dir_ / "machine-id" + " ";
  struct Case {
    const char* file;
    bool flip;  // else removed
    const char* expected;
  } const cases[] = {
      {"zzsame.dat", false, "OnUpdateFinished outcome=0\n"},
      {"zzsame.dat", true, "OnUpdateFinished outcome=0\n"},
      {"zzother.dat", true, "OnJournalEvent code=17 text=[^\n]*/zzother\\.dat"},
      {"zzpad.dat", false, "OnTaskResult code=6 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.flip ? " flipped" : " removed"));
    const std::string data = dir_ / ("damaged_" + std::to_string(&c - cases));
    fs::create_directories(data);
    fs::copy_file(data_ + "/bases.aac", data + "/bases.aac");
    ASSERT_EQ(Tool("init" + machine + data).status, 0);
    ASSERT_EQ(Tool("update" + machine + data + " " + Url(TheServers().good)).status, 0);
    const std::string path = data + "/unpack/b/" + c.file;
    if (c.flip) {
      std::string bytes = fixtures::ReadFileBytes(path);
      bytes[bytes.size() / 2] ^= 0x01;
      fixtures::WriteFile(path, bytes, 0600);
    } else {
      fs::remove(path);
    }
    const fakes::CommandResult run =
        Tool("update" + machine + data + " " + Url(TheServers().releases.at("same_date")));
    EXPECT_TRUE(std::regex_search(run.output, std::regex(c.expected))) << run.output;
    EXPECT_EQ(run.output.find("OnUpdateFinished outcome=1\n"), std::string::npos) << run.output;
    if (std::string(c.expected).find("outcome=0") != std::string::npos) {
      EXPECT_EQ(RegularFiles(data + "/unpack/b"), RegularFiles(v2));
    }
  }
}

// The regular files of a folder, name to size and a digest of the content.
std::map<std::string, std::string> RegularFiles(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    files[entry.path().filename().string()] = std::to_string(content.size()) + " bytes, digest " +
                                              std::to_string(std::hash<std::string>()(content));
  }
  return files;
}

// A kill inside the installation writes no crash marker: the next start
// still finds the unfinished installation, puts the old bases back before
// it prepares and loads them, and so loads exactly the old or the new set,
// never the archive's older files beside the update's newer ones.
TEST_F(SdkUpdate, KillInsideTheInstallationThenTheNextStartLoadsTheOldOrTheNewBases) {
  const std::string v1 = dir_ / "scratch";
  const std::string v2 = TheServers().root() + "/v2";
  fs::create_directories(dir_ / "scan");
  // The date the good release has when installed in one run.
  ASSERT_EQ(Tool("init -m " + dir_ / "machine-id" + " " + data_).status, 0);
  const long long installedDate =
      ReportedBasesDate(Tool("update " + data_ + " " + Url(TheServers().good)).output);
  ASSERT_GT(installedDate, 0);
  const struct Case {
    const char* killAt;  // the update callback after which the process dies
    bool newSet;
  } cases[] = {
      // The manifest replaced, the added file not yet there.
      {"OnJournalEvent code=107", false},
      // The new set complete, made live, not yet recorded as installed.
      {"OnComponentApplied", false},
      // The installation done.
      {"OnTaskResult", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.killAt);
    const std::string data = dir_ / ("kill_" + std::to_string(&c - cases));
    fs::create_directories(data);
    fs::copy_file(data_ + "/bases.aac", data + "/bases.aac");
    const std::string machine = " -m " + dir_ / "machine-id" + " ";
    ASSERT_EQ(Tool("init" + machine + data).status, 0);
    ASSERT_EQ(RegularFiles(data + "/unpack/b"), RegularFiles(v1));

    const fakes::CommandResult killed =
        fakes::RunShell(std::string("SDK_TOOL_KILL_AT='") + c.killAt + "' " + SDK_TOOL + " update" +
                        machine + data + " " + Url(TheServers().good) + " 2>&1");
    ASSERT_TRUE(killed.signal == SIGKILL || killed.status == 128 + SIGKILL) << killed.output;

    fixtures::WriteFile(dir_ / "scan/second.txt", std::string("x ") + kSecondMarker + " y", 0600);
    const fakes::CommandResult start = Tool("scan" + machine + data + " " + dir_ / "scan");
    ASSERT_EQ(start.status, 0) << start.output;
    EXPECT_NE(start.output.find("Sdk.OnInitCompleted status=0 "), std::string::npos)
        << start.output;
    EXPECT_EQ(RegularFiles(data + "/unpack/b"), RegularFiles(c.newSet ? v2 : v1)) << start.output;
    EXPECT_EQ(fs::exists(dir_ / "scan/second.txt"), !c.newSet)
        << "the bases loaded are those in the folder\n"
        << start.output;
    EXPECT_FALSE(fs::exists(data + "/unpack/r/recovery.dat"));

    // The next update completes what was interrupted, and only then (the
    // new set found in place included) the bases have the release's date.
    const fakes::CommandResult again =
        Tool("update" + machine + data + " " + Url(TheServers().good));
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(RegularFiles(data + "/unpack/b"), RegularFiles(v2));
    EXPECT_EQ(ReportedBasesDate(again.output), installedDate) << again.output;
  }
}

// A data folder named relative to the caller's folder serves as an absolute
// one does: the update installs and the paths it reports lie under it, each
// once.
TEST_F(SdkUpdate, RelativeDataFolderUpdatesAsAnAbsoluteOne) {
  const std::string tool = "cd '" + dir_.path() + "' && " + SDK_TOOL + " ";
  const fakes::CommandResult init = fakes::RunShell(tool + "init -m machine-id data 2>&1");
  ASSERT_EQ(init.status, 0) << init.output;
  const fakes::CommandResult update =
      fakes::RunShell(tool + "update data " + Url(TheServers().good) + " 2>&1");
  EXPECT_EQ(update.status, 0) << update.output;
  EXPECT_NE(update.output.find("OnUpdateFinished outcome=0\n"), std::string::npos) << update.output;
  EXPECT_NE(
      update.output.find("OnJournalEvent code=107 text=" + data_ + "/unpack/b/zembase.mft text2="),
      std::string::npos)
      << update.output;
  EXPECT_EQ(update.output.find("unpack/d/data/"), std::string::npos) << update.output;

  ExpectTheNewerMarkerDetected();
}

TEST_F(SdkUpdate, UpdateIndexSettingPicksTheIndexFile) {
  const fakes::CommandResult update =
      Tool("update -i 1 -m " + dir_ / "machine-id" + " " + data_ + " " + Url(TheServers().good));
  EXPECT_EQ(update.status, 1) << update.output;
  const std::vector<std::string> requests = Requests();
  ASSERT_FALSE(requests.empty()) << update.output;
  EXPECT_NE(std::find(requests.begin(), requests.end(), "404 127.0.0.1 /index/u0607ga.xml"),
            requests.end());
  for (const std::string& r : requests) EXPECT_EQ(r.find("um1901g"), std::string::npos) << r;
}

// Waits for the first download, then for the run's outcome.
class RunEvents : public zemsdk::IUpdateEventsListener {
 public:
  void OnUpdateFinished(int32_t outcome) override {
    std::lock_guard<std::mutex> hold(mutex_);
    outcomes_.push_back(outcome);
  }
  void OnSourceSelected(const std::string&, bool) override {}
  void OnNetworkError(const std::string&, int32_t) override {}
  void OnFileSystemError(const std::string&) override {}
  void OnComponentError(const std::string&) override {}
  void OnProgress(const zemsdk::UpdateProgress&) override {}
  void OnFileEvent(int32_t kind, const std::string& file) override {
    if (kind != zemsdk::kFileDownloadStarted || file.find("zzpad") == std::string::npos) return;
    std::lock_guard<std::mutex> hold(mutex_);
    downloading_ = true;
    changed_.notify_all();
  }
  void OnComponentApplied(const std::string&, int32_t) override {}
  void OnJournalEvent(int32_t, const std::string&, const std::string&) override {}
  void OnTaskResult(int32_t, const std::string&) override {}

  bool WaitForDownload() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(60), [this] { return downloading_; });
  }
  std::vector<int32_t> outcomes() {
    std::lock_guard<std::mutex> hold(mutex_);
    return outcomes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool downloading_ = false;
  std::vector<int32_t> outcomes_;
};

// The SDK in this process, initialised over the test's data folder.
class InProcess : public SdkUpdate {
 protected:
  void SetUp() override {
    SdkUpdate::SetUp();
    zemsdk::SdkEnvironment environment;
    environment.machineIdPath = dir_ / "machine-id";
    environment.crashMarkerPath = dir_ / "crash-marker";
    environment.startMainLoop = false;
    zemsdk::SdkSettings settings;
    settings.SetProductVersion("1.3.0.33")
        .SetDataPath(data_)
        .SetBasesPaths(data_ + "/bases.aac", data_ + "/unpack");
    sdk_ = zemsdk::CreateSdk(settings, environment);
    struct Observer : zemsdk::ISdkStatusObserver {
      void OnInitCompleted(zemsdk::ISdk*, int status, std::string) override {
        done.set_value(status);
      }
      std::promise<int> done;
    } observer;
    auto status = observer.done.get_future();
    sdk_->InitAsync(&observer);
    ASSERT_EQ(status.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(status.get(), 0);
  }
  void TearDown() override { sdk_.reset(); }

  std::unique_ptr<zemsdk::ISdk> sdk_;
};

TEST_F(InProcess, CancelDuringAThrottledDownloadEndsWithinTwoSeconds) {
  auto facade = sdk_->CreateUpdaterFacade();
  RunEvents events;
  std::chrono::steady_clock::time_point asked;
  std::thread canceller([&] {
    if (!events.WaitForDownload()) return;
    asked = std::chrono::steady_clock::now();
    facade->CancelUpdate();
  });
  facade->Update(zemsdk::UpdateParameters{Url(TheServers().slow), false, 0}, &events);
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_EQ(events.outcomes(), std::vector<int32_t>{zemsdk::kUpdateCancelled});
  EXPECT_LT(ended - asked, std::chrono::seconds(2));
}

TEST_F(InProcess, StopDuringARunIsClean) {
  auto facade = sdk_->CreateUpdaterFacade();
  RunEvents events;
  std::thread run([&] {
    facade->Update(zemsdk::UpdateParameters{Url(TheServers().slow), false, 0}, &events);
  });
  ASSERT_TRUE(events.WaitForDownload());
  // As the service stops: cancel, then the facade goes while the run ends.
  facade->CancelUpdate();
  facade.reset();
  run.join();
  EXPECT_EQ(events.outcomes(), std::vector<int32_t>{zemsdk::kUpdateCancelled});
}

}  // namespace
