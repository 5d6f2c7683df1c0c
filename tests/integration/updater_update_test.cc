// Whole update runs of `updtool update` against nginx on loopback serving the
// generated signed tree: fresh and repeated updates, differences, a tampered
// file, a busy and an unreachable source, cancel, interruption at many points
// of the installation followed by recovery, and rollback. The installed
// folders are compared with the generator's expected folders by `diff -r`.
#include <gtest/gtest.h>
#include <signal.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/servers_env.h"
#include "fakes/shell_command.h"
#include "fakes/temp_dir.h"
#include "fixtures/updater_run/leftover_files.h"
#include "test_paths.h"

namespace {

namespace fs = std::filesystem;

struct Servers : fakes::ServerSet {
  int good = 0, busy = 0, slow = 0, versions = 0;
  std::string www, tree, accessLog;
};

void Shell(const std::string& command) { (void)fakes::ShellOutput(command); }

void StartAll(Servers& s) {
  const std::string root = s.root();
  s.www = root + "/www";
  s.tree = root + "/tree";
  s.accessLog = root + "/access.log";
  fs::create_directories(s.www);
  Shell("python3 '" VYL_UPDATE_TREE_GENERATOR "' --e2e '" + s.tree + "'");
  s.good = fakes::FreePort();
  s.busy = fakes::FreePort();
  s.slow = fakes::FreePort();
  s.versions = fakes::FreePort();
  s.StartNginx({s.good, s.busy, s.slow, s.versions},
               " log_format files '$connection $status $request_uri';\n" +
                   s.NginxServer(
                       s.good, "  root " + s.www + ";\n  access_log " + s.accessLog + " files;\n") +
                   s.NginxServer(s.busy, "  location / { return 503; }\n") +
                   s.NginxServer(s.slow, "  root " + s.www + ";\n  limit_rate 2k;\n") +
                   s.NginxServer(s.versions, "  root " + s.tree + ";\n"));
  s.WaitUntilListening();
}

fakes::ServersEnvironment<Servers>* const g_environment =
    fakes::AddServersEnvironment<Servers>(StartAll);

Servers& TheServers() { return *g_environment->servers(); }

struct RunResult {
  int code = -1;
  std::string output;
  bool killed = false;
};

class UpdateRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string base =
        TheServers().root() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    target_ = base + "/installed/";
    work_ = base + "/work/";
    config_ = base + "/config.json";
    fs::create_directories(base);
  }

  void Serve(const std::string& version, const std::string& tree = TheServers().tree) {
    Shell("rm -rf '" + TheServers().www + "/bases' && cp -r '" + tree + "/" + version +
          "/bases' '" + TheServers().www + "/'");
  }

  void Configure(const std::vector<int>& ports, const std::string& extra = "",
                 const std::string& path = "/") {
    std::string sources;
    for (int port : ports) {
      sources += std::string(sources.empty() ? "" : ",") +
                 "{\"url\": \"http://127.0.0.1:" + std::to_string(port) + path + "\", \"type\": 5}";
    }
    std::ofstream(config_) << "{\"target\": \"" << target_ << "\", \"work\": \"" << work_
                           << "\", \"keepRecovery\": 1, \"sources\": [" << sources << "]" << extra
                           << "}";
  }

  // Sources given by their full addresses, in order.
  void ConfigureUrls(const std::vector<std::string>& urls) {
    std::string sources;
    for (const std::string& url : urls)
      sources +=
          std::string(sources.empty() ? "" : ",") + "{\"url\": \"" + url + "\", \"type\": 5}";
    std::ofstream(config_) << "{\"target\": \"" << target_ << "\", \"work\": \"" << work_
                           << "\", \"keepRecovery\": 1, \"sources\": [" << sources << "]}";
  }
  // The release `version` of the generated tree on the server that serves all of them.
  static std::string VersionUrl(const std::string& version) {
    return "http://127.0.0.1:" + std::to_string(TheServers().versions) + "/" + version + "/";
  }
  // Each file `version` installs is in place (files of the release before may stay beside them).
  ::testing::AssertionResult HasFilesOf(const std::string& version) {
    const fakes::CommandResult listed =
        fakes::RunShell("cd '" + TheServers().tree + "/expect_" + version +
                        "' && for f in $(find . -type f); do cmp \"$f\" '" + target_ +
                        "'/\"$f\" || exit 1; done 2>&1");
    if (listed.status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << listed.output;
  }

  RunResult Run(const std::string& mode = "", const std::string& env = "") {
    const auto r = fakes::RunShell(env + " '" VYL_UPDTOOL "' update '" + config_ + "' " + mode);
    RunResult out;
    out.output = r.output;
    out.killed = WIFSIGNALED(r.status) || (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 137);
    // A sanitizer report or a crash of the tool fails the test.
    if (!out.killed) {
      EXPECT_EQ(r.status, 0) << r.output;
    }
    EXPECT_EQ(r.output.find("Sanitizer"), std::string::npos) << r.output;
    std::smatch m;
    if (std::regex_search(r.output, m, std::regex("\nresult (-?[0-9]+) ")))
      out.code = std::stoi(m[1]);
    return out;
  }

  bool SameAs(const std::string& version, const std::string& tree = TheServers().tree) {
    return fakes::RunShell("diff -r -x indexdates.bak '" + target_ + "' '" + tree + "/expect_" +
                           version + "'")
               .status == 0;
  }

  // The folder storage that keeps component "S" of the "store_" releases.
  std::string Store() const { return target_.substr(0, target_.size() - 10) + "store/"; }
  void ConfigureWithStorage() {
    Configure({TheServers().good},
              ", \"storage\": {\"name\": \"S\", \"folder\": \"" + Store() + "\"}");
  }
  bool StorageSameAs(const std::string& version) const {
    return fakes::RunShell("diff -r '" + Store() + "' '" + TheServers().tree + "/expect_storage_" +
                           version + "'")
               .status == 0;
  }

  std::string Mirror() const { return target_.substr(0, target_.size() - 10) + "mirror/"; }
  std::string MirrorOption() const { return ", \"retranslation\": \"" + Mirror() + "\""; }
  // Large files changed in a small run of bytes (their differences pay off):
  // `tree` generated, mirrored at v1 with differences kept, v2 served.
  void MirrorBigTreeThenServeV2(std::string& tree) {
    tree = TheServers().root() + "/tree_big";
    if (!fs::exists(tree))
      Shell("python3 '" VYL_UPDATE_TREE_GENERATOR "' --e2e '" + tree + "' --big 2 20000");
    Serve("v1", tree);
    Configure({TheServers().good}, MirrorOption() + ", \"update\": 0, \"forDiffFolders\": 1");
    ASSERT_EQ(Run().code, 35);
    Serve("v2", tree);
  }
  bool MirrorSameAs(const std::string& version) {
    return fakes::RunShell("diff -r '" + Mirror() + "' '" + TheServers().tree + "/expect_mirror_" +
                           version + "'")
               .status == 0;
  }
  static bool NoFilesUnder(const std::string& folder) {
    if (!fs::exists(folder)) return true;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      if (e.is_regular_file()) return false;
    }
    return true;
  }

  static std::vector<std::string> Requests() {
    std::ifstream in(TheServers().accessLog);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // What the good server answered with 200 since the log was cleared.
  static std::set<std::string> Fetched() {
    std::set<std::string> fetched;
    for (const auto& line : Requests()) {
      std::istringstream in(line);
      std::string connection, status, uri;
      in >> connection >> status >> uri;
      if (status == "200") fetched.insert(uri);
    }
    return fetched;
  }
  static void ClearLog() { std::ofstream(TheServers().accessLog, std::ios::trunc); }

  struct Cancelled {
    std::string output;
    bool exited = false;
    std::chrono::steady_clock::duration took{};
  };

  // Runs an update and asks it to cancel (SIGTERM) once `marker` was printed.
  Cancelled CancelAfter(const std::string& marker) {
    Cancelled c;
    int out[2];
    if (pipe(out) != 0) return c;
    const pid_t child = fork();
    if (child == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execl(VYL_UPDTOOL, VYL_UPDTOOL, "update", config_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    FILE* lines = fdopen(out[0], "r");
    char buf[4096];
    while (fgets(buf, sizeof buf, lines) != nullptr) {
      c.output += buf;
      if (c.output.find(marker) != std::string::npos) break;
    }
    const auto asked = std::chrono::steady_clock::now();
    kill(child, SIGTERM);
    while (fgets(buf, sizeof buf, lines) != nullptr) c.output += buf;
    int status = 0;
    waitpid(child, &status, 0);
    c.took = std::chrono::steady_clock::now() - asked;
    fclose(lines);
    c.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return c;
  }

  std::string target_, work_, config_;
};

TEST_F(UpdateRun, FreshUpdateThenNothingToUpdateFetchesOnlyTheIndex) {
  Serve("v1");
  Configure({TheServers().good});
  const RunResult first = Run();
  ASSERT_EQ(first.code, 0) << first.output;
  EXPECT_TRUE(SameAs("v1"));

  ClearLog();
  const RunResult second = Run();
  EXPECT_EQ(second.code, 10) << second.output;
  const auto requests = Requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& line : requests)
    EXPECT_NE(line.find(" /bases/index.xml"), std::string::npos) << line;
  EXPECT_TRUE(SameAs("v1"));
}

TEST_F(UpdateRun, NewReleaseUsesDifferencesAndRollbackRestoresThePreviousTree) {
  Serve("v1");
  Configure({TheServers().good});
  ASSERT_EQ(Run().code, 0);
  Serve("v2");
  ClearLog();
  const RunResult update = Run();
  ASSERT_EQ(update.code, 0) << update.output;
  EXPECT_TRUE(SameAs("v2"));
  const std::set<std::string> fetched = Fetched();
  // Both changed files came as differences against the installed copies.
  EXPECT_EQ(fetched.count("/bases/change.dat"), 0u);
  EXPECT_EQ(fetched.count("/bases/grow.dat"), 0u);
  EXPECT_EQ(
      std::count_if(fetched.begin(), fetched.end(),
                    [](const std::string& u) { return u.rfind("/bases/change.dat.", 0) == 0; }),
      1);
  EXPECT_EQ(fetched.count("/bases/added.dat"), 1u);

  const RunResult rollback = Run("--rollback");
  EXPECT_EQ(rollback.code, 0) << rollback.output;
  EXPECT_NE(rollback.output.find("restore verified"), std::string::npos) << rollback.output;
  EXPECT_TRUE(SameAs("v1"));
  // The list is used up: a second rollback has nothing to restore.
  EXPECT_EQ(Run("--rollback").code, 21);
  EXPECT_TRUE(SameAs("v1"));
}

TEST_F(UpdateRun, TamperedFileInstallsNothing) {
  Serve("v1");
  Configure({TheServers().good});
  ASSERT_EQ(Run().code, 0);
  Serve("tampered");
  const RunResult r = Run();
  EXPECT_EQ(r.code, 17) << r.output;
  EXPECT_TRUE(SameAs("v1"));
}

// An unsigned index whose filter nests 300,000 levels: refused for its
// signature before any of its entries is read, the tool does not crash.
TEST_F(UpdateRun, UnsignedDeeplyNestedIndexIsRefusedForItsSignature) {
  Serve("v1");
  Configure({TheServers().good});
  ASSERT_EQ(Run().code, 0);
  std::string nested;
  for (int i = 0; i < 300000; ++i) nested += "or(";
  nested += "1";
  nested.append(300000, ')');
  std::ofstream(TheServers().www + "/bases/index.xml", std::ios::trunc)
      << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Update Format=\"2.0\" Date=\"01012030 "
         "0800\" "
         "Realm=\"main\">\n<File Name=\"keep.dat\" CompID=\"A\" LocalPath=\"%BaseFolder%\" "
         "GenericArch=\""
      << nested << "\"/>\n</Update>\n";
  const RunResult r = Run();
  EXPECT_FALSE(r.killed) << r.output;
  EXPECT_EQ(r.code, 17) << r.output;
  EXPECT_TRUE(SameAs("v1"));
}

// Whoever answers for a source cannot take the bases back to an older,
// validly signed release: it is refused and the installed bases stay; the
// same release again is simply up to date.
TEST_F(UpdateRun, OlderReleaseIsRefusedAndTheSameOneIsUpToDate) {
  Serve("v2");
  Configure({TheServers().good});
  ASSERT_EQ(Run().code, 0);
  ASSERT_TRUE(SameAs("v2"));
  Serve("v1");
  const RunResult older = Run();
  EXPECT_EQ(older.code, 55) << older.output;
  EXPECT_TRUE(SameAs("v2"));
  Serve("v2");
  const RunResult same = Run();
  EXPECT_EQ(same.code, 10) << same.output;
  EXPECT_TRUE(SameAs("v2"));
}

// Neither the maker's servers (from the site list) nor a source the user
// named can take the bases back through a validly signed release that is
// not later than the installed one: over v2, one without a date, one of
// v2's own date with v1's files, and v2's files under a later date with a
// secondary index older than its record gives, older than the installed one
// or without a date. None changes a file or the installed date: that date
// still keeps an older release out afterwards, and the refused later date
// installs once served with a good secondary index.
TEST_F(UpdateRun, ReleaseNotLaterThanTheInstalledOneInstallsNothing) {
  const std::string sites = work_.substr(0, work_.size() - 5) + "sites.xml";
  std::ofstream(sites)
      << "<UpdaterSettingsSection><insecure_sites_list><site url='http://127.0.0.1:"
      << TheServers().good << "/' region='*'/></insecure_sites_list>"
      << "</UpdaterSettingsSection>";
  struct Case {
    const char* version;
    int code;
  } const cases[] = {{"undated", 55},
                     {"same_date", 10},
                     {"older_sub", 55},
                     {"undated_sub", 55},
                     {"older_sub_unrecorded", 55},
                     {"older_record", 55}};
  for (const bool maker : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.version) + (maker ? " from the maker's servers" : " from a URL"));
      fs::remove_all(target_);
      fs::remove_all(work_);
      if (maker) {
        std::ofstream(config_)
            << "{\"target\": \"" << target_ << "\", \"work\": \"" << work_
            << "\", \"sources\": [{\"url\": \"\", \"type\": 2}], \"siteList\": \"" << sites
            << "\"}";
      } else {
        Configure({TheServers().good});
      }
      Serve("v2");
      ASSERT_EQ(Run().code, 0);
      Serve(c.version);
      const RunResult r = Run();
      EXPECT_EQ(r.code, c.code) << r.output;
      EXPECT_TRUE(SameAs("v2"));
      Serve("v1");
      const RunResult older = Run();
      EXPECT_EQ(older.code, 55) << older.output;
      EXPECT_TRUE(SameAs("v2"));
      if (std::string(c.version) != "older_sub") continue;
      // The refused release's date is not the installed one: a release of
      // that date with a good secondary index installs.
      Serve("v3");
      const RunResult later = Run();
      EXPECT_EQ(later.code, 0) << later.output;
      // Each file of v3 in place (v2's added file stays beside them).
      EXPECT_TRUE(HasFilesOf("v3"));
    }
  }
}

// A source that offers nothing later than the installed v2 (an older, an
// undated or a same-date release, the same release, a stale or undated
// secondary index, a parent naming the older secondary's date, a release
// dated ahead of the clock) is passed over like an unreachable one: the next
// source's later release installs. Only when no source offers a later one
// does the run answer with what the stale ones said (up to date before a
// refusal).
TEST_F(UpdateRun, SourceThatOffersNothingLaterIsPassedOver) {
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(fakes::FreePort()) + "/";
  struct Case {
    std::string first, second;
    int code;
    const char* installed;
  } const cases[] = {
      {VersionUrl("v1"), VersionUrl("v3"), 0, "v3"},
      {VersionUrl("undated"), VersionUrl("v3"), 0, "v3"},
      {VersionUrl("same_date"), VersionUrl("v3"), 0, "v3"},
      {VersionUrl("v2"), VersionUrl("v3"), 0, "v3"},
      {VersionUrl("older_sub"), VersionUrl("v3"), 0, "v3"},
      {VersionUrl("undated_sub"), VersionUrl("v3"), 0, "v3"},
      {VersionUrl("older_sub_unrecorded"), VersionUrl("v3"), 0, "v3"},
      {VersionUrl("older_record"), VersionUrl("v3"), 0, "v3"},
      {VersionUrl("future"), VersionUrl("v3"), 0, "v3"},
      {VersionUrl("v1"), unreachable, 55, "v2"},
      {VersionUrl("future"), unreachable, 56, "v2"},
      {VersionUrl("v2"), unreachable, 10, "v2"},
      {VersionUrl("v1"), VersionUrl("v2"), 10, "v2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " then " + c.second);
    fs::remove_all(target_);
    fs::remove_all(work_);
    ConfigureUrls({VersionUrl("v2")});
    ASSERT_EQ(Run().code, 0);
    ConfigureUrls({c.first, c.second});
    const RunResult r = Run();
    EXPECT_EQ(r.code, c.code) << r.output;
    EXPECT_TRUE(HasFilesOf(c.installed));
    if (c.code != 0) {
      EXPECT_TRUE(SameAs("v2"));
    }
  }
}

// A release of the installed date with other content is no release, yet it
// never hides a damaged installation: an installed file that is missing or
// fails its installed index's hash is fetched again and proven against that
// index, so a file the release serves unchanged is repaired, and one it
// serves otherwise (or not at all) fails the run with the file named.
TEST_F(UpdateRun, DamagedFileUnderASameDateReleaseIsRepairedOrNamed) {
  struct Case {
    const char* file;
    bool flip;  // else removed
    int code;
  } const cases[] = {
      {"keep.dat", false, 0},    {"keep.dat", true, 0},  {"other.dat", false, 0},
      {"change.dat", false, 17}, {"sub1.dat", true, 17}, {"added.dat", false, 6},
  };
  Configure({TheServers().good});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.flip ? " flipped" : " removed"));
    fs::remove_all(target_);
    fs::remove_all(work_);
    Serve("v2");
    ASSERT_EQ(Run().code, 0);
    const std::string path = target_ + c.file;
    if (c.flip) {
      Shell("printf '\\377' | dd of='" + path + "' bs=1 seek=7 conv=notrunc 2>/dev/null");
      ASSERT_FALSE(SameAs("v2"));
    } else {
      fs::remove(path);
    }
    Serve("same_date");
    const RunResult r = Run();
    EXPECT_EQ(r.code, c.code) << r.output;
    if (c.code == 0) {
      EXPECT_TRUE(SameAs("v2"));
      continue;
    }
    EXPECT_TRUE(std::regex_search(r.output,
                                  std::regex("\n[^\n]*/bases/" + std::string(c.file) + "[^\n]*\n")))
        << r.output;
    // Nothing else changed.
    const fakes::CommandResult diff =
        fakes::RunShell("diff -rq -x indexdates.bak '" + target_ + "' '" + TheServers().tree +
                        "/expect_v2' 2>&1");
    EXPECT_EQ(std::count(diff.output.begin(), diff.output.end(), '\n'), 1) << diff.output;
    EXPECT_NE(diff.output.find(c.file), std::string::npos) << diff.output;
  }
}

// One mis-dated release must not freeze the bases: an index dated more than
// a day ahead of the clock is refused with its own answer, and one installed
// before (by a version that took it) keeps out only releases that are
// themselves ahead of the clock.
TEST_F(UpdateRun, IndexDatedAheadOfTheClockFreezesNothing) {
  fs::remove_all(target_);
  fs::remove_all(work_);
  Configure({TheServers().good});
  Serve("v2");
  ASSERT_EQ(Run().code, 0);
  Serve("future");
  const RunResult ahead = Run();
  EXPECT_EQ(ahead.code, 56) << ahead.output;
  EXPECT_NE(ahead.output.find("more than a day ahead of this device's clock"), std::string::npos)
      << ahead.output;
  EXPECT_TRUE(SameAs("v2"));

  // Installed earlier: the later real release installs, then the one ahead
  // of the clock is refused again.
  fs::remove_all(target_);
  fs::remove_all(work_);
  Shell("cp -r '" + TheServers().tree + "/expect_future' '" + target_ + "'");
  Serve("v3");
  const RunResult real = Run();
  EXPECT_EQ(real.code, 0) << real.output;
  EXPECT_TRUE(HasFilesOf("v3"));
  Serve("future");
  EXPECT_EQ(Run().code, 56);
  EXPECT_TRUE(HasFilesOf("v3"));
}

// A clock moved for one run of the tool by libfaketime, which deadlocks in a
// sanitizer's allocator: such runs are made by a build without sanitizers.
std::string FakeClock(const std::string& when) {
  return "LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1 FAKETIME='@" + when +
         "' FAKETIME_DONT_FAKE_MONOTONIC=1";
}

bool FakeClockRuns() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return false;
#endif
#endif
  return fs::exists("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1");
}

// Every date installed counts, whatever the clock said then: the floor is
// the newest installed date, which gives way only where a believable clock
// shows it more than a year ahead. Each row: releases served in turn, each
// under a clock ("" the real one), with the answer wanted; after each, the
// files of the last release installed are in place. (a) 2023 and then 2100
// (other files) installed under a clock not set (1970, 2019, or behind the
// installed 2023); (b) 2100 installed under a clock wrongly set to 2100:
// once the clock is right, 2021 is a replay and is refused, 2024 (a real
// release) installs, and after it 2021 again is refused. (c) The clock set
// back behind the newest installed date (believably: after 2020), by less
// than a year: an older release replayed is refused. A release older than
// the newest installed date that goes in (that date more than a year ahead
// of the clock) is a roll-back the log tells, naming the date that gave way.
TEST_F(UpdateRun, DateInstalledUnderAnUnsetClockNeverLowersTheFloor) {
  if (!FakeClockRuns()) GTEST_SKIP() << "libfaketime runs only in a build without sanitizers";
  struct Step {
    const char* clock;  // "" the real one
    const char* release;
    int code;
    const char* gaveWay = "";  // the installed date the log says gave way ("" none)
  };
  struct Row {
    const char* what;
    std::vector<Step> steps;
  };
  // v1 2021-06-01, mid 2022-06-01, v2 and same_date 2023-01-01, v3
  // 2024-01-01, v4 2025-01-01, v5 2025-06-01, future and future_v1 2100.
  static const char k2100[] = "2100-01-01 08:00 UTC";
  const std::map<std::string, std::string> kDates{{"v3", "2024-01-01 08:00 UTC"},
                                                  {"v4", "2025-01-01 08:00 UTC"}};
  const auto unset = [](const char* first, const char* ahead) {
    return std::vector<Step>{{first, "same_date", 0},
                             {ahead, "future", 0},
                             {"", "v1", 55},
                             {"", "v3", 0, k2100},
                             {"", "v1", 55}};
  };
  const Row rows[] = {
      {"unset 1970", unset("1970-01-02 00:00:00", "1970-01-02 00:00:00")},
      {"unset 2019", unset("2019-06-01 12:00:00", "2019-06-01 12:00:00")},
      {"behind 2023", unset("", "2022-12-01 12:00:00")},
      {"wrongly 2100", unset("", "2100-01-01 12:00:00")},
      {"unset, then a later release",
       {{"1970-01-02 00:00:00", "v2", 0},
        {"1970-01-02 00:00:00", "future_v1", 0},
        {"", "v1", 55},
        {"", "v4", 0, k2100},
        {"", "v2", 55}}},
      {"wrongly 2100, then a later release",
       {{"", "v2", 0},
        {"2100-01-01 12:00:00", "future_v1", 0},
        {"", "v4", 0, k2100},
        {"", "v3", 55},
        {"", "v1", 55}}},
      {"set back to June 2022",
       {{"", "v1", 0}, {"", "v2", 0}, {"2022-06-15 12:00:00", "mid", 55}}},
      {"set back to June 2024",
       {{"", "v1", 0}, {"", "v2", 0}, {"", "v4", 0}, {"2024-06-01 12:00:00", "v3", 55}}},
      {"set back to June 2023",
       {{"", "v1", 0}, {"", "v2", 0}, {"2023-06-01 12:00:00", "mid", 55}}},
      {"real clock",
       {{"", "v1", 0},
        {"", "v2", 0},
        {"", "v4", 0},
        {"", "v3", 55},
        {"", "v2", 55},
        {"", "v1", 55},
        {"", "v5", 0}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(target_);
    fs::remove_all(work_);
    Configure({TheServers().good});
    std::string installed;
    for (const Step& step : row.steps) {
      SCOPED_TRACE(std::string(step.release) + " at " + (*step.clock ? step.clock : "now"));
      Serve(step.release);
      const RunResult r = Run("", "UPDTOOL_LOG=1 " + (*step.clock ? FakeClock(step.clock) : ""));
      EXPECT_EQ(r.code, step.code) << r.output;
      // One line, with the date that gave way, the clock and the release taken.
      const std::regex told(std::string("\nlog the newest installed index date, ") + step.gaveWay +
                            ", gives way: the clock, 20[0-9-]{8} [0-9:]{5} UTC, shows it more "
                            "than 366 days ahead; the older index dated " +
                            (*step.gaveWay ? kDates.at(step.release) : "") +
                            " is taken: [^\n]*index\\.xml\n");
      const size_t lines = static_cast<size_t>(std::distance(
          std::sregex_iterator(r.output.begin(), r.output.end(), told), std::sregex_iterator()));
      EXPECT_EQ(lines, *step.gaveWay ? 1u : 0u) << r.output;
      if (!*step.gaveWay) {
        EXPECT_EQ(r.output.find(" gives way"), std::string::npos) << r.output;
      }
      if (step.code == 0) installed = step.release;
      if (!installed.empty()) {
        EXPECT_TRUE(HasFilesOf(installed));
      }
    }
  }
}

// (d) After such an install, the record in the work folder deleted, emptied
// or cut: the run names it in its log and the copy beside the installed
// index stands in, so 2021 is still refused and 2024 installs (after which
// both are whole again). Both copies unreadable: the installed 2100 stands
// in, said so with the date judged by, and keeps 2021 out (and 2024, until
// the clock reaches 2100 or a later release comes). Both deleted: no more
// than a work folder of a version that kept no record, where 2100 gives
// way; said so, with no date to judge by, and 2021 installs.
TEST_F(UpdateRun, RecordOfInstalledDatesLostIsNamedAndItsCopyStandsIn) {
  if (!FakeClockRuns()) GTEST_SKIP() << "libfaketime runs only in a build without sanitizers";
  const std::string record = work_ + "indexdates.dat";
  const std::string copy = target_ + "indexdates.bak";
  const std::string unreadable = "\nlog record of the installed index dates unreadable: " + record;
  struct Case {
    const char* what;
    const char* damage;  // done to each of `paths`
    std::vector<std::string> paths;
    std::string named;  // the log's line
    int replay;         // the answer to 2021
    int real;           // the answer to 2024
  } const cases[] = {
      {"deleted",
       "rm -f",
       {record},
       "\nlog record of the installed index dates missing: " + record + "\n",
       55,
       0},
      {"emptied", ": >", {record}, unreadable, 55, 0},
      {"cut", "truncate -s -3", {record}, unreadable, 55, 0},
      {"both cut",
       "truncate -s -3",
       {record, copy},
       "\nlog no record of the installed index dates can be read: the installed index's date "
       "stands in; replays are judged by 2100-01-01 08:00 UTC\n",
       55,
       55},
      {"both deleted",
       "rm -f",
       {record, copy},
       "\nlog no record of the installed index dates found; replays are judged by no date (the "
       "installed index's date, 2100-01-01 08:00 UTC, is implausibly far ahead of the clock)\n",
       0,
       10},  // 2024 has 2021's files
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(target_);
    fs::remove_all(work_);
    Configure({TheServers().good});
    Serve("same_date");
    ASSERT_EQ(Run().code, 0);
    Serve("future");
    ASSERT_EQ(Run("", FakeClock("1970-01-02 00:00:00")).code, 0);
    ASSERT_TRUE(fs::exists(record));
    ASSERT_TRUE(fs::exists(copy));
    for (const std::string& path : c.paths) Shell(std::string(c.damage) + " '" + path + "'");
    Serve("v1");
    const RunResult replay = Run("", "UPDTOOL_LOG=1");
    EXPECT_EQ(replay.code, c.replay) << replay.output;
    EXPECT_NE(replay.output.find(c.named), std::string::npos) << replay.output;
    EXPECT_TRUE(HasFilesOf(c.replay == 0 ? "v1" : "future"));
    Serve("v3");
    const RunResult real = Run();
    EXPECT_EQ(real.code, c.real) << real.output;
    if (c.real != 0) continue;
    EXPECT_TRUE(HasFilesOf("v3"));
    if (c.replay == 0) continue;
    const auto text = [](const std::string& path) {
      std::ifstream in(path);
      return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    };
    EXPECT_EQ(text(record), "dates 3\n1672560000\n1704096000\n4102473600\n");
    EXPECT_EQ(text(copy), text(record));
  }
}

// A work folder an earlier version left: its record of two dates (the
// installed 2100 and the 2023 installed before it) is carried over.
TEST_F(UpdateRun, EarlierRecordOfInstalledDatesIsCarriedOver) {
  fs::remove_all(target_);
  fs::remove_all(work_);
  Shell("cp -r '" + TheServers().tree + "/expect_future' '" + target_ + "'");
  fs::create_directories(work_);
  std::ofstream(work_ + "indexdates.dat") << "4102473600 1672560000\n";
  Configure({TheServers().good});
  Serve("v1");
  EXPECT_EQ(Run().code, 55);
  Serve("v3");
  const RunResult real = Run();
  EXPECT_EQ(real.code, 0) << real.output;
  EXPECT_TRUE(HasFilesOf("v3"));
  std::ifstream in(work_ + "indexdates.dat");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text, "dates 3\n1672560000\n1704096000\n4102473600\n");
}

// Bases as the product ships them (an installed index, no record of dates
// ever kept): the first update over them loses nothing and names no record.
// Once it has kept one, both copies lost are named, in the log and to the
// product, with the date replays are then judged by.
TEST_F(UpdateRun, FirstUpdateOverShippedBasesNamesNoLostRecord) {
  fs::remove_all(target_);
  fs::remove_all(work_);
  Shell("cp -r '" + TheServers().tree + "/expect_v1' '" + target_ + "'");
  Configure({TheServers().good});
  Serve("v2");
  const RunResult first = Run("", "UPDTOOL_LOG=1");
  EXPECT_EQ(first.code, 0) << first.output;
  EXPECT_EQ(first.output.find("record of the installed index dates"), std::string::npos)
      << first.output;
  EXPECT_TRUE(HasFilesOf("v2"));

  Shell("rm '" + work_ + "indexdates.dat' '" + target_ + "indexdates.bak'");
  Serve("v3");
  const RunResult lost = Run("", "UPDTOOL_LOG=1");
  EXPECT_EQ(lost.code, 0) << lost.output;
  const std::string named =
      "no record of the installed index dates found; replays are judged by 2023-01-01 08:00 UTC";
  EXPECT_NE(lost.output.find("\nlog " + named + "\n"), std::string::npos) << lost.output;
  EXPECT_TRUE(std::regex_search(lost.output, std::regex("\nevent 3 [^\n|]*\\| " + named + " \\|")))
      << lost.output;
}

// A run that tries two sources judges the installed dates on each: the
// record of them lost, and a release older than the installed 2100 taken
// because 2100 is more than a year ahead of the clock, are each told once a
// run, in the log and to the product (the first source's release, whose
// tampered file then moves the run on, is the one named).
TEST_F(UpdateRun, LostRecordAndRollBackAreToldOnceOverTwoSources) {
  fs::remove_all(target_);
  fs::remove_all(work_);
  Shell("cp -r '" + TheServers().tree + "/expect_future_v1' '" + target_ + "'");
  fs::create_directories(work_);
  std::ofstream(work_ + "indexdates.kept");  // a record was kept, and is lost
  ConfigureUrls({VersionUrl("tampered"), VersionUrl("v4")});
  const RunResult r = Run("", "UPDTOOL_LOG=1");
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(HasFilesOf("v4"));
  for (const char* release : {"tampered", "v4"}) {
    EXPECT_NE(r.output.find("source " + VersionUrl(release)), std::string::npos) << r.output;
  }
  const auto count = [&r](const std::string& pattern) {
    const std::regex line(pattern);
    return std::distance(std::sregex_iterator(r.output.begin(), r.output.end(), line),
                         std::sregex_iterator());
  };
  const std::string lost =
      "no record of the installed index dates found; replays are judged by no date \\(the "
      "installed index's date, 2100-01-01 08:00 UTC, is implausibly far ahead of the clock\\)";
  const std::string rollBack =
      "the newest installed index date, 2100-01-01 08:00 UTC, gives way: the clock, "
      "20[0-9-]{8} [0-9:]{5} UTC, shows it more than 366 days ahead; the older index dated "
      "2023-01-01 08:00 UTC is taken: [^\n|]*index\\.xml";
  EXPECT_EQ(count("\nlog " + lost + "\n"), 1) << r.output;
  EXPECT_EQ(count("\nevent 3 [^\n|]*\\| " + lost + " \\|"), 1) << r.output;
  EXPECT_EQ(count("\nlog " + rollBack + "\n"), 1) << r.output;
  EXPECT_EQ(count("\nevent 18 [^\n|]*\\| " + rollBack + " \\|"), 1) << r.output;
  EXPECT_EQ(count("record of the installed index dates"), 2) << r.output;
  EXPECT_EQ(count(" gives way"), 2) << r.output;
}

TEST_F(UpdateRun, BusySourceThenGoodOne) {
  Serve("v1");
  Configure({TheServers().busy, TheServers().good});
  const RunResult r = Run();
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("source http://127.0.0.1:" + std::to_string(TheServers().busy)),
            std::string::npos);
  EXPECT_NE(r.output.find("source http://127.0.0.1:" + std::to_string(TheServers().good)),
            std::string::npos);
  EXPECT_TRUE(SameAs("v1"));
}

TEST_F(UpdateRun, UnreachableSourceAloneFails) {
  Serve("v1");
  Configure({fakes::FreePort()});
  const RunResult r = Run();
  EXPECT_EQ(r.code, 38) << r.output;
  EXPECT_FALSE(fs::exists(target_ + "index.xml"));
}

TEST_F(UpdateRun, CancelDuringDownloadEndsWithinASecond) {
  Serve("v1");
  Configure({TheServers().slow});
  // The primary index (about 2 KB at 2 KB/s) is on its way once this appears.
  const Cancelled c = CancelAfter("Download file started | bases/index.xml |");
  EXPECT_TRUE(c.exited);
  EXPECT_NE(c.output.find("\nresult 19 "), std::string::npos) << c.output;
  EXPECT_LT(c.took, std::chrono::milliseconds(1500));
  EXPECT_FALSE(fs::exists(target_ + "index.xml"));
}

// The process dies after N file operations of the installation; a recovery
// run then leaves exactly the old or exactly the new tree.
TEST_F(UpdateRun, KillDuringInstallationThenRecoveryGivesOldOrNewTree) {
  Configure({TheServers().good});
  int old = 0;
  for (int n = 1; n <= 20; ++n) {
    SCOPED_TRACE("killed after " + std::to_string(n) + " file operations");
    Shell("rm -rf '" + target_ + "' '" + work_ + "'");
    Serve("v1");
    ASSERT_EQ(Run().code, 0);
    Serve("v2");
    const RunResult killed = Run("", "UPDTOOL_KILL_AFTER_FILES=" + std::to_string(n));
    if (!killed.killed) {
      // Fewer operations than n: the update finished.
      EXPECT_EQ(killed.code, 0) << killed.output;
      EXPECT_TRUE(SameAs("v2"));
      break;
    }
    const RunResult recovery = Run("--recovery");
    EXPECT_TRUE(recovery.code == 0 || recovery.code == 21) << recovery.output;
    const bool isOld = SameAs("v1");
    const bool isNew = SameAs("v2");
    EXPECT_TRUE(isOld || isNew) << recovery.output;
    old += isOld;
    // The next update completes what was interrupted.
    if (n == 1) {
      ASSERT_EQ(Run().code, 0);
      EXPECT_TRUE(SameAs("v2"));
    }
  }
  EXPECT_GT(old, 0);
}

// A kill inside a copy leaves "NAME.tmp.XXXXXX" beside its target: the next
// run and a recovery remove those, and nothing else of a like name.
TEST_F(UpdateRun, LeftoversOfKilledCopiesGoWithTheNextRunAndWithARecovery) {
  Configure({TheServers().good}, MirrorOption());
  Serve("v1");
  ASSERT_EQ(Run().code, 0);
  const fixtures::LeftoverFiles files(
      {target_ + "change.dat.tmp.AbC123", Mirror() + "bases/change.dat.tmp.0zZ9aQ",
       work_ + "update/rollback/change.dat.tmp.q1w2e3", work_ + "recovery.lst.tmp.Zz0099"},
      TheServers().root() + "/outside.tmp.AbC123", work_ + "link.tmp.LnK123",
      work_ + "dir.tmp.DiR123", {work_ + "change.dat.tmp.AbC12", work_ + "notes.tmp.txt"});

  files.Plant();
  Serve("v2");
  const RunResult update = Run();
  ASSERT_EQ(update.code, 0) << update.output;
  files.ExpectOnlyLeftoversGone("an update");
  EXPECT_TRUE(SameAs("v2"));
  EXPECT_TRUE(MirrorSameAs("v2"));

  files.Plant();
  const RunResult recovery = Run("--recovery");
  EXPECT_EQ(recovery.code, 21) << "nothing to restore";
  files.ExpectOnlyLeftoversGone("a recovery");
  EXPECT_TRUE(SameAs("v2"));
}

// The installed folder on a small private tmpfs that the new release does
// not fit: the run reports a full disk and the folder stays as it was.
TEST_F(UpdateRun, FullDiskInstallsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "a private tmpfs needs root";
  const std::string disk = TheServers().root() + "/disk";
  const std::string saved = TheServers().root() + "/disk_before";
  fs::create_directories(disk);
  target_ = disk + "/installed/";
  const std::string first = config_;
  Configure({TheServers().versions}, "", "/v1/");
  config_ += "2";
  Configure({TheServers().versions}, "", "/v2/");
  const auto r = fakes::RunShell(
      "unshare -m sh -c \"mount -t tmpfs -o size=1m tmpfs '" + disk + "' && mkdir '" + target_ +
      "' && '" VYL_UPDTOOL "' update '" + first + "' | grep '^result' && cp -a '" + target_ +
      "' '" + saved + "' && (dd if=/dev/zero of='" + disk +
      "/fill' bs=4k 2>/dev/null; true) && '" VYL_UPDTOOL "' update '" + config_ +
      "' | grep '^result' && diff -r '" + target_ + "' '" + saved + "' && echo unchanged\"");
  EXPECT_NE(r.output.find("result 0 "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("result 4 "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("unchanged"), std::string::npos) << r.output;
  EXPECT_EQ(fakes::RunShell("diff -r -x indexdates.bak '" + saved + "' '" + TheServers().tree +
                            "/expect_v1'")
                .status,
            0);
}

// The installed folder on a small private tmpfs that makes no links (the
// tool fails them as FAT, exFAT and some FUSE file systems do), the work
// folder on another file system, and the disk filled after each file the
// installation puts in place in turn: every run ends with the old or the
// new release and never as unfinished (53), the next update on the still
// full disk too, and with room back the new release installs.
TEST_F(UpdateRun, DiskFilledDuringInstallationWithoutLinksEndsWithOneRelease) {
  if (geteuid() != 0) GTEST_SKIP() << "a private tmpfs needs root";
  const std::string base = TheServers().root() + "/nolinks";
  const std::string disk = base + "/disk";
  fs::create_directories(disk);
  target_ = disk + "/installed/";
  const std::string first = config_;
  Configure({TheServers().versions}, "", "/v1/");
  config_ += "2";
  Configure({TheServers().versions}, "", "/v2/");
  const auto sameAs = [&](const std::string& folder, const std::string& version) {
    return fakes::RunShell("diff -r -x indexdates.bak '" + folder + "' '" + TheServers().tree +
                           "/expect_" + version +
                           "'")
               .status == 0;
  };
  const std::string tool = "UPDTOOL_NO_LINKS=1 '" VYL_UPDTOOL "' update ";
  int filled = 0;
  for (int n = 1; n <= 30; ++n) {
    SCOPED_TRACE("disk filled after " + std::to_string(n) + " installed files");
    const std::string runs = base + "/after" + std::to_string(n);
    Shell("rm -rf '" + work_ + "' '" + runs + "' && mkdir -p '" + runs + "'");
    // Each update's result line, then its tree copied out of the private
    // mount: the filled run, another on the full disk, one with room back.
    const std::string script =
        "mount -t tmpfs -o size=2m tmpfs '" + disk + "' && mkdir '" + target_ +
        "' && '" VYL_UPDTOOL "' update '" + first + "' | grep '^result' && UPDTOOL_FILL='" + disk +
        "/fill' UPDTOOL_FILL_AFTER_FILES=" + std::to_string(n) + " " + tool + "'" + config_ +
        "' | grep '^result\\|^disk filled'; cp -a '" + target_ + "' '" + runs + "/full'; " + tool +
        "'" + config_ + "' | grep '^result'; cp -a '" + target_ + "' '" + runs + "/again'; rm '" +
        disk + "/fill'; " + tool + "'" + config_ + "' | grep '^result'; cp -a '" + target_ + "' '" +
        runs + "/room'";
    const auto r = fakes::RunShell("unshare -m sh -c \"" + script + "\"");
    std::vector<int> results;
    std::smatch m;
    for (std::string rest = r.output;
         std::regex_search(rest, m, std::regex("(^|\n)result (-?[0-9]+) "));
         rest = m.suffix().str())
      results.push_back(std::stoi(m[2]));
    ASSERT_EQ(results.size(), 4u) << r.output;
    ASSERT_EQ(results[0], 0) << r.output;
    if (r.output.find("disk filled") == std::string::npos) {
      // Fewer installed files than n: the update finished before.
      EXPECT_EQ(results[1], 0) << r.output;
      EXPECT_TRUE(sameAs(runs + "/full", "v2"));
      break;
    }
    for (const char* run : {"full", "again"}) {
      SCOPED_TRACE(run);
      const bool isOld = sameAs(runs + "/" + run, "v1");
      EXPECT_TRUE(isOld || sameAs(runs + "/" + run, "v2")) << r.output;
      EXPECT_NE(results[std::string(run) == "full" ? 1 : 2], 53) << r.output;
      if (std::string(run) == "full") filled += isOld;
    }
    EXPECT_TRUE(results[3] == 0 || results[3] == 10) << r.output;
    EXPECT_TRUE(sameAs(runs + "/room", "v2")) << r.output;
    if (HasFailure()) break;
  }
  // The disk filled before the installation could end at least once.
  EXPECT_GT(filled, 0);
}

// A release file under the longest name a file system takes (255 bytes),
// on a disk file system, with links and where none can be made: it is
// replaced, rolled back and replaced again, and a kill after each installed
// file followed by a recovery ends with the old or the new release. Nothing
// the run adds beside it (temporary, kept and staged files) is left behind.
TEST_F(UpdateRun, LongestFileNameIsReplacedRolledBackAndRecovered) {
  struct statfs disk {};
  ASSERT_EQ(statfs(TheServers().root().c_str(), &disk), 0);
  if (disk.f_type != EXT4_SUPER_MAGIC) GTEST_SKIP() << "the test folder is not on ext4";
  const std::string tree = TheServers().root() + "/tree_longest";
  if (!fs::exists(tree))
    Shell("python3 '" VYL_UPDATE_TREE_GENERATOR "' --e2e '" + tree + "' --longest");
  ASSERT_TRUE(fs::exists(tree + "/expect_v2/" + std::string(251, 'l') + ".dat"));
  Configure({TheServers().good});
  for (const std::string links : {"", "UPDTOOL_NO_LINKS=1"}) {
    SCOPED_TRACE(links.empty() ? "with links" : "without links");
    Shell("rm -rf '" + target_ + "' '" + work_ + "'");
    Serve("v1", tree);
    ASSERT_EQ(Run("", links).code, 0);
    ASSERT_TRUE(SameAs("v1", tree));
    Serve("v2", tree);
    RunResult r = Run("", links);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(SameAs("v2", tree));
    r = Run("--rollback", links);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(SameAs("v1", tree));
    r = Run("", links);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(SameAs("v2", tree));
    if (HasFailure()) return;
    // v1 installed, kept to start each interrupted run from.
    const std::string v1 = TheServers().root() + "/longest_v1";
    Shell("rm -rf '" + target_ + "' '" + work_ + "' '" + v1 + "' && mkdir '" + v1 + "'");
    Serve("v1", tree);
    ASSERT_EQ(Run("", links).code, 0);
    Shell("cp -a '" + target_ + "' '" + v1 + "/installed' && cp -a '" + work_ + "' '" + v1 +
          "/work'");
    Serve("v2", tree);
    int old = 0;
    for (int n = 1; n <= 20; ++n) {
      SCOPED_TRACE("killed after " + std::to_string(n) + " installed files");
      Shell("rm -rf '" + target_ + "' '" + work_ + "' && cp -a '" + v1 + "/installed' '" +
            target_ + "' && cp -a '" + v1 + "/work' '" + work_ + "'");
      const RunResult killed = Run("", links + " UPDTOOL_KILL_AFTER_FILES=" + std::to_string(n));
      if (!killed.killed) {
        EXPECT_EQ(killed.code, 0) << killed.output;
        EXPECT_TRUE(SameAs("v2", tree));
        break;
      }
      const RunResult recovery = Run("--recovery", links);
      EXPECT_TRUE(recovery.code == 0 || recovery.code == 21) << recovery.output;
      const bool isOld = SameAs("v1", tree);
      EXPECT_TRUE(isOld || SameAs("v2", tree)) << killed.output << recovery.output;
      old += isOld;
      if (n == 1) {
        // The next update completes what was interrupted.
        r = Run("", links);
        EXPECT_EQ(r.code, 0) << r.output;
        EXPECT_TRUE(SameAs("v2", tree));
      }
      if (HasFailure()) return;
    }
    EXPECT_GT(old, 0);
  }
}

// The installed folder on a full private tmpfs that makes no links, the
// copies on another file system: the first file cannot be put in place, the
// run reports the full disk, the folder stays as it was and nothing reports
// the bases inconsistent (53), for no file was replaced.
TEST_F(UpdateRun, FullDiskWithoutLinksInstallsNothingAndReportsNoInconsistency) {
  if (geteuid() != 0) GTEST_SKIP() << "a private tmpfs needs root";
  const std::string disk = TheServers().root() + "/full_nolinks";
  const std::string saved = TheServers().root() + "/full_nolinks_before";
  fs::remove_all(saved);
  fs::create_directories(disk);
  target_ = disk + "/installed/";
  const std::string first = config_;
  Configure({TheServers().versions}, "", "/v1/");
  config_ += "2";
  Configure({TheServers().versions}, "", "/v2/");
  const auto r = fakes::RunShell(
      "unshare -m sh -c \"mount -t tmpfs -o size=1m tmpfs '" + disk + "' && mkdir '" + target_ +
      "' && '" VYL_UPDTOOL "' update '" + first + "' | grep '^result' && cp -a '" + target_ +
      "' '" + saved + "' && (dd if=/dev/zero of='" + disk +
      "/fill' bs=4k 2>/dev/null; true) && UPDTOOL_NO_LINKS=1 '" VYL_UPDTOOL "' update '" +
      config_ + "' | grep '^result\\|^event' && diff -r '" + target_ + "' '" + saved +
      "' && echo unchanged\"");
  EXPECT_NE(r.output.find("result 0 "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("result 4 "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("unchanged"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("event 53 "), std::string::npos) << r.output;
}

// 95 new files and an index allowing 20 connections: ten workers, each on a
// connection of its own, and the same tree as one after another.
TEST_F(UpdateRun, ManyFilesGoThroughParallelWorkers) {
  const std::string tree = TheServers().root() + "/many";
  Shell("python3 '" VYL_UPDATE_TREE_GENERATOR "' --e2e '" + tree + "' --many 95");
  Serve("v1", tree);
  Configure({TheServers().good}, ", \"simultaneousConnections\": 1");
  ASSERT_EQ(Run().code, 0);
  Serve("v2", tree);
  ClearLog();
  const RunResult r = Run();
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("\nworkers 10\n"), std::string::npos) << r.output;
  EXPECT_TRUE(SameAs("v2", tree));
  std::set<std::string> connections;
  int many = 0;
  for (const auto& line : Requests()) {
    if (line.find("/bases/many") == std::string::npos) continue;
    ++many;
    connections.insert(line.substr(0, line.find(' ')));
  }
  EXPECT_EQ(many, 95);
  EXPECT_GE(connections.size(), 10u);

  // Back to v1, then a cancel while ten slow workers are downloading.
  ASSERT_EQ(Run("--rollback").code, 0);
  ASSERT_TRUE(SameAs("v1", tree));
  Configure({TheServers().slow}, ", \"simultaneousConnections\": 1");
  const Cancelled c = CancelAfter("Download file started | bases/many");
  EXPECT_TRUE(c.exited);
  EXPECT_NE(c.output.find("\nresult 19 "), std::string::npos) << c.output;
  // Ten workers wind down rather than fetch the rest: the 95 files of 4 KiB
  // at 2 KiB/s over ten connections take about 19 s, while a sanitizer build
  // stopped in 1.8 s beside a build and in 3.0 s beside two test stages.
  EXPECT_LT(c.took, std::chrono::seconds(10));
  EXPECT_TRUE(SameAs("v1", tree));
}

}  // namespace

// The retranslation pass mirrors the served layout beside the update pass;
// both follow a new release, and a run with nothing new fetches only the index.
TEST_F(UpdateRun, RetranslationMirrorsTheServedTreeBesideTheUpdate) {
  Serve("v1");
  Configure({TheServers().good}, MirrorOption());
  const RunResult first = Run();
  ASSERT_EQ(first.code, 0) << first.output;
  EXPECT_NE(first.output.find("retranslation completed 0"), std::string::npos) << first.output;
  EXPECT_TRUE(SameAs("v1"));
  EXPECT_TRUE(MirrorSameAs("v1"));

  Serve("v2");
  ClearLog();
  const RunResult second = Run();
  ASSERT_EQ(second.code, 0) << second.output;
  EXPECT_NE(second.output.find("event 113 "), std::string::npos) << second.output;
  // A file both passes need is fetched once: the second pass proves the copy
  // the first one left in the download cache.
  const auto requests = Requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const std::string& l) {
                            return l.find(" 200 /bases/added.dat") != std::string::npos;
                          }),
            1);
  EXPECT_TRUE(SameAs("v2"));
  EXPECT_TRUE(MirrorSameAs("v2"));

  ClearLog();
  const RunResult third = Run();
  EXPECT_EQ(third.code, 10) << third.output;
  for (const auto& line : Requests())
    EXPECT_NE(line.find(" /bases/index.xml"), std::string::npos) << line;
  EXPECT_TRUE(MirrorSameAs("v2"));
}

TEST_F(UpdateRun, RetranslationAloneAnswers35AndLeavesTheProductFolderAlone) {
  Serve("v2");
  Configure({TheServers().good}, MirrorOption() + ", \"update\": 0");
  const RunResult run = Run();
  EXPECT_EQ(run.code, 35) << run.output;
  EXPECT_EQ(run.output.find("update completed"), std::string::npos) << run.output;
  EXPECT_TRUE(MirrorSameAs("v2"));
  EXPECT_TRUE(NoFilesUnder(target_));
}

// The category check of the product rejects the indexes before anything is
// fetched beyond them: an index meant for retranslation installs nothing in an
// update run, and serves a retranslation run.
TEST_F(UpdateRun, PrimaryIndexOfTheRetranslationCategoryInstallsNothingInAnUpdateRun) {
  Serve("v2");
  Configure({TheServers().good}, ", \"indexCategory\": \"Retranslation\"");
  ClearLog();
  const RunResult update = Run();
  EXPECT_EQ(update.code, 22) << update.output;
  EXPECT_TRUE(NoFilesUnder(target_));
  for (const auto& line : Requests())
    EXPECT_NE(line.find(" /bases/index.xml"), std::string::npos) << line;

  Configure({TheServers().good},
            MirrorOption() + ", \"update\": 0, \"indexCategory\": \"Retranslation\"");
  const RunResult mirror = Run();
  EXPECT_EQ(mirror.code, 35) << mirror.output;
  EXPECT_TRUE(MirrorSameAs("v2"));
  EXPECT_TRUE(NoFilesUnder(target_));
}

// A mirror that cannot be written fails its pass only: the update goes on and
// the run reports that the retranslation failed.
TEST_F(UpdateRun, UpdateSucceedsWhileTheRetranslationFolderCannotBeMade) {
  Serve("v1");
  fs::create_directories(fs::path(Mirror()).parent_path().parent_path());
  std::ofstream(Mirror().substr(0, Mirror().size() - 1)) << "not a folder";
  Configure({TheServers().good}, MirrorOption());
  const RunResult run = Run();
  EXPECT_EQ(run.code, 37) << run.output;
  EXPECT_NE(run.output.find("event 1 "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("retranslation completed 1"), std::string::npos) << run.output;
  EXPECT_TRUE(SameAs("v1"));
}

// With differences kept, the mirror keeps the chain that brought each changed
// file for its own clients, and the run's work copies go at its end.
TEST_F(UpdateRun, RetranslationKeepsTheDifferenceChainsItDownloaded) {
  std::string tree;
  ASSERT_NO_FATAL_FAILURE(MirrorBigTreeThenServeV2(tree));
  const RunResult run = Run();
  ASSERT_EQ(run.code, 35) << run.output;
  const std::string served = TheServers().www + "/bases/";
  std::string keptFirst;
  for (const std::string name : {"big000.dat", "big001.dat"}) {
    std::ifstream list(Mirror() + "diffs/bases/~" + name + ".diffs");
    std::string kept;
    ASSERT_TRUE(std::getline(list, kept)) << name;
    EXPECT_EQ(kept.rfind(name + ".", 0), 0u) << kept;
    EXPECT_EQ(
        fakes::RunShell("cmp '" + Mirror() + "diffs/bases/" + kept + "' '" + served + kept + "'")
            .status,
        0)
        << kept;
    if (keptFirst.empty()) keptFirst = kept;
  }
  // A difference larger than its file is not worth keeping.
  EXPECT_FALSE(fs::exists(Mirror() + "diffs/bases/~change.dat.diffs"));
  EXPECT_EQ(
      fakes::RunShell("diff -r -x diffs '" + Mirror() + "' '" + tree + "/expect_mirror_v2'").status,
      0);
  EXPECT_EQ(fakes::ShellOutput("find '" + work_ + "' -iname ForDiff"), "");

  // A later plain release of the mirror drops the chain of a replaced file.
  Serve("v3", tree);
  Configure({TheServers().good}, MirrorOption() + ", \"update\": 0");
  ASSERT_EQ(Run().code, 35);
  EXPECT_FALSE(fs::exists(Mirror() + "diffs/bases/~big000.dat.diffs"));
  EXPECT_FALSE(fs::exists(Mirror() + "diffs/bases/" + keptFirst));
  EXPECT_EQ(fakes::RunShell("cmp '" + Mirror() + "bases/big000.dat' '" + tree +
                            "/expect_mirror_v3/bases/big000.dat'")
                .status,
            0);
}

// A chain whose differences could not all be kept is dropped: no name of it
// is taken as a path (relative to the working folder) to move into the mirror.
TEST_F(UpdateRun, RetranslationDropsAChainItCouldNotKeep) {
  std::string tree;
  ASSERT_NO_FATAL_FAILURE(MirrorBigTreeThenServeV2(tree));
  // The work folder of the differences cannot be made.
  fs::create_directories(work_ + "temporaryFolder/bases");
  std::ofstream(work_ + "temporaryFolder/bases/ForDiff") << "not a folder";
  // The differences' own names in the folder the tool runs in.
  fakes::TempDir cwd;
  const std::string served = TheServers().www + "/bases/";
  Shell("cp '" + served + "'big000.dat.* '" + cwd.path() + "/'");
  const std::string before = fakes::ShellOutput("cd '" + cwd.path() + "' && ls");
  ASSERT_NE(before, "");
  const RunResult run = Run("", "cd '" + cwd.path() + "' &&");
  ASSERT_EQ(run.code, 35) << run.output;
  EXPECT_EQ(fakes::ShellOutput("cd '" + cwd.path() + "' && ls"), before);
  EXPECT_FALSE(fs::exists(Mirror() + "diffs/bases/~big000.dat.diffs"));
  EXPECT_EQ(fakes::RunShell("cmp '" + Mirror() + "bases/big000.dat' '" + tree +
                            "/expect_mirror_v2/bases/big000.dat'")
                .status,
            0);
}

// A rollback proves the whole restored set: a file it did not restore that
// was damaged meanwhile is reported, and the restored files are in place.
TEST_F(UpdateRun, RollbackVerificationReportsAFileThatNoLongerMatches) {
  Serve("v1");
  Configure({TheServers().good});
  ASSERT_EQ(Run().code, 0);
  Serve("v2");
  ASSERT_EQ(Run().code, 0);
  std::ofstream(target_ + "keep.dat", std::ios::app) << "damage";

  const RunResult rollback = Run("--rollback");
  EXPECT_EQ(rollback.code, 0) << rollback.output;
  EXPECT_NE(rollback.output.find("not proven keep.dat"), std::string::npos) << rollback.output;
  EXPECT_NE(rollback.output.find("restore verification failed"), std::string::npos)
      << rollback.output;
  EXPECT_EQ(rollback.output.find("restore verified"), std::string::npos) << rollback.output;
  EXPECT_EQ(fakes::RunShell("cmp '" + target_ + "change.dat' '" + TheServers().tree +
                            "/expect_v1/change.dat'")
                .status,
            0);

  // Without signature checks a rollback only needs readable indexes.
  Serve("v2");
  Configure({TheServers().good}, ", \"signatureCheck\": 0");
  ASSERT_EQ(Run().code, 0);
  const RunResult unchecked = Run("--rollback");
  EXPECT_EQ(unchecked.code, 0) << unchecked.output;
  EXPECT_NE(unchecked.output.find("restore verified"), std::string::npos) << unchecked.output;
}

// Files that an interrupted run already downloaded and that still prove to be
// the listed ones are taken from the download cache; a damaged one is fetched.
TEST_F(UpdateRun, ValidCachedCopiesAreReusedAndDamagedOnesFetchedAgain) {
  Serve("v1");
  Configure({TheServers().good});
  ASSERT_EQ(Run().code, 0);
  Serve("v2");
  Shell("rm -f '" + TheServers().www + "/bases/sub1.dat'*");
  const RunResult broken = Run();
  ASSERT_NE(broken.code, 0) << broken.output;
  ASSERT_TRUE(SameAs("v1"));
  const std::string cached = fakes::ShellOutput("find '" + work_ + "' -name added.dat");
  ASSERT_FALSE(cached.empty()) << broken.output;
  const std::string damaged = fakes::ShellOutput("find '" + work_ + "' -name shared.dat | head -1");
  ASSERT_FALSE(damaged.empty());
  Shell("printf x >> '" + damaged.substr(0, damaged.find('\n')) + "'");

  Serve("v2");
  ClearLog();
  const RunResult run = Run();
  ASSERT_EQ(run.code, 0) << run.output;
  EXPECT_TRUE(SameAs("v2"));
  const std::set<std::string> fetched = Fetched();
  EXPECT_EQ(fetched.count("/bases/added.dat"), 0u);
  EXPECT_EQ(fetched.count("/bases/shared.dat"), 1u);
  EXPECT_EQ(fetched.count("/bases/sub1.dat"), 1u);
}

// An installed index that its parent still lists as current, while a file it
// lists is not installed as it says: the set does not hold together, so the
// index itself is fetched again along with the file.
TEST_F(UpdateRun, InstalledIndexThatDisagreesWithItsFilesIsFetchedAgain) {
  Serve("v2");
  Configure({TheServers().good});
  ASSERT_EQ(Run().code, 0);
  std::ofstream(target_ + "sub1.dat", std::ios::app) << "damage";
  ClearLog();
  const RunResult run = Run();
  ASSERT_EQ(run.code, 0) << run.output;
  EXPECT_TRUE(SameAs("v2"));
  const std::set<std::string> fetched = Fetched();
  EXPECT_EQ(fetched.count("/bases/sub.xml"), 1u);
  EXPECT_EQ(fetched.count("/bases/sub1.dat"), 1u);
  EXPECT_EQ(fetched.count("/bases/keep.dat"), 0u);
}

// Component "S" lives in a folder storage that keeps its items encoded: a
// fresh update writes them through the storage (the ".xjzu" form unpacked
// and encoded), the next release brings one item as a difference between
// plain forms applied to the decoded item, and the run after that finds
// every item current by the digests the storage keeps.
TEST_F(UpdateRun, StorageKeptComponentIsWrittenAndComparedThroughItsStorage) {
  const std::string store = Store();
  const auto storageSameAs = [&](const std::string& version) { return StorageSameAs(version); };
  Serve("store_v1");
  ConfigureWithStorage();
  ClearLog();
  const RunResult fresh = Run();
  ASSERT_EQ(fresh.code, 0) << fresh.output;
  EXPECT_TRUE(SameAs("store_v1"));
  EXPECT_TRUE(storageSameAs("v1"));
  EXPECT_NE(fresh.output.find("New file installed | " + store + "s2.bin"), std::string::npos)
      << fresh.output;
  EXPECT_EQ(Fetched(), (std::set<std::string>{"/bases/index.xml", "/bases/plain.dat",
                                              "/bases/s1.bin", "/bases/s2.bin.xjzu"}));

  Serve("store_v2");
  ClearLog();
  const RunResult next = Run();
  ASSERT_EQ(next.code, 0) << next.output;
  EXPECT_TRUE(SameAs("store_v2"));
  EXPECT_TRUE(storageSameAs("v2"));
  const std::set<std::string> fetched = Fetched();
  EXPECT_EQ(fetched.count("/bases/s1.bin"), 0u);
  EXPECT_EQ(fetched.count("/bases/s2.bin.xjzu"), 1u);
  EXPECT_EQ(std::count_if(fetched.begin(), fetched.end(),
                          [](const std::string& u) { return u.rfind("/bases/s1.bin.", 0) == 0; }),
            1);

  ClearLog();
  EXPECT_EQ(Run().code, 10);
  EXPECT_EQ(Fetched(), std::set<std::string>{"/bases/index.xml"});
}

// A storage that is not ready is refreshed by a background job while the
// run compares and downloads; the job's refresh lasts until the run waits
// for it. The run waits before it installs: nothing is written into, applied
// to or committed in the storage before the refresh ended, and the update
// is whole.
TEST_F(UpdateRun, UpdatePassWaitsForTheStorageRefreshBeforeInstalling) {
  Serve("store_v1");
  Configure({TheServers().good},
            ", \"storage\": {\"name\": \"S\", \"folder\": \"" + Store() + "\", \"notReady\": 1}");
  const RunResult run = Run();
  ASSERT_EQ(run.code, 0) << run.output;
  EXPECT_NE(run.output.find("\nstorage refreshed\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("\nstorage steps before its refresh 0\n"), std::string::npos)
      << run.output;
  EXPECT_TRUE(SameAs("store_v1"));
  EXPECT_TRUE(StorageSameAs("v1"));
}

// Storage-kept items have no saved copies: a storage undoes its own changes.
// A rollback after v1 -> v2 puts the folder back to v1, writes nothing into
// the storage and proves the restored set through it: items the storage put
// back itself pass, items it kept at v2 (this folder storage keeps no
// earlier version) are reported.
TEST_F(UpdateRun, RollbackLeavesStorageKeptItemsToTheirStorage) {
  ConfigureWithStorage();
  for (const std::string storageAfter : {"v2", "v1"}) {
    SCOPED_TRACE("storage at " + storageAfter);
    Shell("rm -rf '" + target_ + "' '" + work_ + "' '" + Store() + "'");
    Serve("store_v1");
    ASSERT_EQ(Run().code, 0);
    Serve("store_v2");
    ASSERT_EQ(Run().code, 0);
    ASSERT_TRUE(StorageSameAs("v2"));
    // A storage with its own history would have undone its items by now.
    if (storageAfter == "v1")
      Shell("rm -rf '" + Store() + "' && cp -r '" + TheServers().tree + "/expect_storage_v1' '" +
            Store() + "'");

    const RunResult rollback = Run("--rollback");
    EXPECT_EQ(rollback.code, 0) << rollback.output;
    EXPECT_TRUE(SameAs("store_v1"));
    EXPECT_TRUE(StorageSameAs(storageAfter));
    EXPECT_EQ(rollback.output.find("| " + Store()), std::string::npos) << rollback.output;
    const bool proven = storageAfter == "v1";
    EXPECT_EQ(rollback.output.find("restore verified") != std::string::npos, proven)
        << rollback.output;
    EXPECT_EQ(rollback.output.find("not proven s1.bin") != std::string::npos, !proven)
        << rollback.output;
    // The saved copies are used up.
    EXPECT_EQ(Run("--rollback").code, 21);
    EXPECT_TRUE(SameAs("store_v1"));
    EXPECT_TRUE(StorageSameAs(storageAfter));
  }
}

// Killed at every file operation of a v1 -> v2 update of a storage-kept
// component, then recovered: the folder is v1 or v2 and so is the storage
// (items written but never applied are dropped when the storage opens).
TEST_F(UpdateRun, KillDuringStorageUpdateThenRecoveryGivesOldOrNewStorage) {
  ConfigureWithStorage();
  bool finished = false;
  int unfinished = 0;
  for (int n = 1; n <= 20 && !finished; ++n) {
    SCOPED_TRACE("killed after " + std::to_string(n) + " file operations");
    Shell("rm -rf '" + target_ + "' '" + work_ + "' '" + Store() + "'");
    Serve("store_v1");
    ASSERT_EQ(Run().code, 0);
    Serve("store_v2");
    const RunResult killed = Run("", "UPDTOOL_KILL_AFTER_FILES=" + std::to_string(n));
    finished = !killed.killed;
    if (finished) {
      EXPECT_EQ(killed.code, 0) << killed.output;
    }
    if (!finished) {
      unfinished += fs::exists(Store() + ".pending");
      const RunResult recovery = Run("--recovery");
      EXPECT_TRUE(recovery.code == 0 || recovery.code == 21) << recovery.output;
    }
    EXPECT_TRUE(SameAs("store_v1") || SameAs("store_v2"));
    EXPECT_TRUE(StorageSameAs("v1") || StorageSameAs("v2"));
  }
  EXPECT_TRUE(finished);
  EXPECT_GT(unfinished, 0);
}

// Without a storage there is nothing to encode the ".xjzu" form with: the
// file's only method fails (27, its address journalled) and nothing is installed.
TEST_F(UpdateRun, EncodedFormWithoutAStorageFailsAndInstallsNothing) {
  Serve("store_v1");
  Configure({TheServers().good});
  const RunResult r = Run();
  EXPECT_EQ(r.code, 27) << r.output;
  EXPECT_NE(r.output.find("event 27 Updater logic error | http://127.0.0.1:" +
                          std::to_string(TheServers().good) + "/bases/s2.bin"),
            std::string::npos)
      << r.output;
  EXPECT_TRUE(NoFilesUnder(target_));
}

// A difference already in the file's work folder (left by an earlier
// download) is applied from there instead of being fetched, and removed.
TEST_F(UpdateRun, DifferenceInTheWorkFolderIsUsedWithoutAFetch) {
  Serve("v1");
  Configure({TheServers().good});
  ASSERT_EQ(Run().code, 0);
  Serve("v2");
  const std::string forDiff = work_ + "temporaryFolder/bases/ForDiff/";
  fs::create_directories(forDiff);
  std::string name;
  for (const auto& e : fs::directory_iterator(TheServers().www + "/bases")) {
    const std::string file = e.path().filename().string();
    if (file.rfind("change.dat.", 0) != 0) continue;
    name = file;
    fs::rename(e.path(), forDiff + file);  // the source no longer has it
  }
  ASSERT_FALSE(name.empty());
  ClearLog();
  const RunResult r = Run();
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(SameAs("v2"));
  for (const auto& line : Requests())
    EXPECT_EQ(line.find("/bases/change.dat"), std::string::npos) << line;
  EXPECT_FALSE(fs::exists(forDiff + name));
}

// Proxies are resolved per source, for its URL: a source through a proxy
// that is not listening fails with 41 (the proxy journalled), one through
// squid on loopback updates (every file nginx served went through squid),
// and after a failed proxied source the next one, without the proxy flag,
// resolves none and is asked directly.
TEST_F(UpdateRun, EachSourceUsesTheProxiesResolvedForIt) {
  const int squid = fakes::FreePort();
  const int dead = fakes::FreePort();
  TheServers().StartSquid(squid,
                          "acl lo src 127.0.0.1/32\nhttp_access allow lo\nhttp_access deny all\n");
  TheServers().WaitUntilListening();
  Serve("v1");
  const std::string good = "http://127.0.0.1:" + std::to_string(TheServers().good) + "/";
  const std::string busy = "http://127.0.0.1:" + std::to_string(TheServers().busy) + "/";
  const auto write = [&](const std::string& sources, int proxyPort) {
    std::ofstream(config_) << "{\"target\": \"" << target_ << "\", \"work\": \"" << work_
                           << "\", \"sources\": [" << sources << "], \"proxies\": [{\"host\": "
                           << "\"127.0.0.1\", \"port\": " << proxyPort << "}]}";
  };
  write("{\"url\": \"" + busy + "\", \"type\": 5, \"useProxy\": 1}", dead);
  RunResult r = Run();
  EXPECT_EQ(r.code, 41) << r.output;
  EXPECT_NE(r.output.find("event 102 Proxy server is selected | http://127.0.0.1:" +
                          std::to_string(dead)),
            std::string::npos)
      << r.output;

  write("{\"url\": \"" + good + "\", \"type\": 5, \"useProxy\": 1}", squid);
  ClearLog();
  r = Run();
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(SameAs("v1"));
  EXPECT_NE(r.output.find("resolve proxy " + good), std::string::npos) << r.output;
  ASSERT_FALSE(Fetched().empty());
  const std::string squidLog =
      fakes::ShellOutput("cat '" + TheServers().root() + "/squid/access.log'");
  for (const std::string& uri : Fetched())
    EXPECT_NE(squidLog.find(good.substr(0, good.size() - 1) + uri), std::string::npos) << uri;

  // Without the flag nothing is resolved and nginx is asked directly.
  fs::remove_all(target_);
  write("{\"url\": \"" + busy + "\", \"type\": 5, \"useProxy\": 1}, {\"url\": \"" + good +
            "\", \"type\": 5}",
        dead);
  r = Run();
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(SameAs("v1"));
  EXPECT_NE(r.output.find("resolve proxy " + busy), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("resolve proxy " + good), std::string::npos) << r.output;
}

// The maker's servers come from the site list: its only mirror answers 503.
// A first failing run only starts the urgent clock ("updab.dat" written, no
// extra source); once the delay is over the urgent site is tried after the
// mirror and the update succeeds from it; with urgent sites switched off
// nothing is added again.
TEST_F(UpdateRun, UrgentSiteIsTriedOnceTheMakersServersFailed) {
  const std::string good = "http://127.0.0.1:" + std::to_string(TheServers().good) + "/";
  const std::string busy = "http://127.0.0.1:" + std::to_string(TheServers().busy) + "/";
  const std::string sites = work_.substr(0, work_.size() - 5) + "sites.xml";
  std::ofstream(sites)
      << "<UpdaterSettingsSection><insecure_sites_list><site url='" << busy
      << "' region='*'/></insecure_sites_list><insecure_urgent_sites_list><site url='" << good
      << "'/></insecure_urgent_sites_list>"
      << "<urgent_sites_settings delay_before_use='60'/></UpdaterSettingsSection>";
  const auto configure = [&](const std::string& switches) {
    std::ofstream(config_) << "{\"target\": \"" << target_ << "\", \"work\": \"" << work_
                           << "\", \"sources\": [{\"url\": \"\", \"type\": 2}], \"siteList\": \""
                           << sites << "\", \"switches\": {" << switches << "}}";
  };
  const auto state = [&] { return fakes::ShellOutput("cat '" + target_ + "updab.dat'"); };
  Serve("v1");
  configure("");
  RunResult r = Run();
  EXPECT_NE(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("source " + busy), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("source " + good), std::string::npos) << r.output;
  EXPECT_TRUE(std::regex_match(state(), std::regex("v2 [0-9]{10} ?\n?"))) << state();

  std::ofstream(target_ + "updab.dat") << "v2 1000 ";  // switched long ago
  configure("\"UpdaterUseUrgentIp\": \"0\"");
  r = Run();
  EXPECT_NE(r.code, 0) << r.output;
  EXPECT_EQ(r.output.find("source " + good), std::string::npos) << r.output;

  configure("");
  r = Run();
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_LT(r.output.find("source " + busy), r.output.find("source " + good)) << r.output;
  EXPECT_NE(state().find(good), std::string::npos) << state();
  fs::remove(target_ + "updab.dat");
  EXPECT_TRUE(SameAs("v1"));
}
