// The installed product as a user has it (the ctest fixture installs the
// build into VYL_INSTALL_PREFIX): the service started from the prefix with
// the bases archive the prefix holds, the first-run state a new GUI finds,
// an update from nginx on loopback whose new signature the next scan uses,
// the old bases loaded after an update killed inside its installation,
// a scheduled scan that fell due while the service was away, and the
// installed GUI finding its pages, catalogue and platform modules beside
// the executable while the service goes and comes back. The scenarios the
// other suites here prove (a scan deleting its threats, the journal, SIGTERM
// and restart, crash markers, a GUI without a service) start the installed
// executable there.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "client_scenarios.h"
#include "clock_rows.h"
#include "engine_bases.h"
#include "fakes/framework_services.h"
#include "fakes/servers_env.h"
#include "fixtures/sdk/engine/host/bases_folder.h"
#include "platform_control.h"
#include "service/core/paths.h"
#include "service_process.h"

namespace {

using client_testing::ClientSession;
using client_testing::Recorder;
using service::AppTaskInfo;
using service::ISdkManager;
using service_process::Eventually;
using service_process::Exists;
using service_process::Read;
using service_process::Service;
using std::chrono::milliseconds;

const std::string kPrefix = VYL_INSTALL_PREFIX;
const char kInitLine[] = "init 0 ";
const Recorder::Limit kLimit(90);  // sanitizer builds start and scan slowly
const char kSecondMarker[] = "VYL-SECOND-MARKER-5e2b91";

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? resolved : "";
}

class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_process::ClearServiceState());
    // The bases archive at its fixed place is the one the prefix holds.
    ASSERT_EQ(
        0, fakes::RunShell("install -D -m 0644 " + kPrefix +
                           "/share/com.quorvanta.vyl/bases/bases.aac " + service::kBasesArchivePath)
               .status);
    ASSERT_EQ(0, fakes::RunShell("mkdir -p " + sample_ + "/inner").status);
    std::ofstream(sample_ + "/eicar.com") << service_process::kEicar;
    std::ofstream(sample_ + "/inner/second.bin") << "data " << kSecondMarker << " data\n";
    std::ofstream(sample_ + "/clean.txt") << "a clean file\n";
  }
  void TearDown() override {
    sessions_.clear();  // the clients go before the service
    if (service_ && service_->WaitExit(milliseconds(0)) < 0) {
      EXPECT_TRUE(service_->Terminate(milliseconds(30000)));
    }
  }
  // The installed executable as the service, its token service answering;
  // its standard error (its own log) goes to `errorFile` when one is given.
  testing::AssertionResult StartService(const std::string& errorFile = "") {
    service_ = std::make_unique<Service>(std::vector<std::string>{"-d"}, errorFile);
    if (service_->Token().empty()) return testing::AssertionFailure() << "not listening";
    return testing::AssertionSuccess();
  }
  // A GUI's client observing status and journal, told the start-up result.
  ClientSession* ObservingGui() {
    sessions_.push_back(
        std::make_unique<ClientSession>(locator_.get(), vyl_vovuru::ConnectionSettings{}));
    ClientSession& gui = *sessions_.back();
    if (!gui.Connect()) return nullptr;
    gui.Observe();
    gui.ObserveJournal();
    return gui.status.log.WaitFor(kInitLine, kLimit) ? &gui : nullptr;
  }

  fakes::TempDir dir_;
  const std::string sample_ = dir_ / "sample";
  fakes::FrameworkLocator locator_;  // the GUI's locator: notifications run on its pool
  std::vector<std::unique_ptr<ClientSession>> sessions_;
  std::unique_ptr<Service> service_;
};

// nginx on loopback serving the test engine's bases with a second signature
// as a signed set.
struct UpdateServer : fakes::ServerSet {
  UpdateServer() {
    const std::string newer = scantest::MakeScanBases(
        root() + "/v2", "sig VYL-Second-Marker " + fixtures::Hex(kSecondMarker) + "\n");
    fixtures::WriteFile(newer + "/added.dat", "a file only the update brings", 0600);
    std::filesystem::create_directories(root() + "/www");
    const fakes::CommandResult r = fakes::RunShell(
        "python3 '" VYL_UPDATE_TREE_GENERATOR "' --bases-set '" + root() + "/tree' '" + newer +
        "' >/dev/null && cp -r '" + root() + "/tree/server/.' '" + root() + "/www/' 2>&1");
    EXPECT_EQ(0, r.status) << r.output;
    port = fakes::FreePort();
    StartNginx({port}, " server {\n  listen 127.0.0.1:" + std::to_string(port) + ";\n  root " +
                           root() + "/www;\n }\n");
    WaitUntilListening();
  }
  int port = 0;
};

// Online, the agreement accepted, updates from `server`.
testing::AssertionResult ProvisionUpdatesFrom(int port, const std::string& sample) {
  fakes::Control("SetNetworkState", "online");
  return service_process::Provision(
      sample, "Daily",
      R"("vyl_eula_accepted": true, "vyl_update_url": "http://127.0.0.1:)" + std::to_string(port) +
          R"(/")");
}

// From the prefix: a fresh store's first-run state, then an update from the
// loopback server and a scan that finds the update's new signature.
TEST_F(Installed, ServiceFromThePrefixUpdatesFromLoopbackAndScansWithTheNewBases) {
  UpdateServer server;
  ASSERT_TRUE(ProvisionUpdatesFrom(server.port, sample_));
  ASSERT_TRUE(StartService());
  EXPECT_EQ(RealPath(kPrefix + "/bin/vyl"),
            RealPath("/proc/" + std::to_string(service_->Pid()) + "/exe"));
  ClientSession* gui = ObservingGui();
  ASSERT_NE(nullptr, gui);

  // What the wizard reads on a first start: the provisioned agreement, no
  // wizard done yet, the skipped first scan counted as done, no password.
  EXPECT_TRUE(gui->app->IsEulaAccepted());
  EXPECT_FALSE(gui->app->IsWizardCompleted());
  EXPECT_TRUE(gui->app->IsFirstScanCompleted());
  EXPECT_FALSE(gui->app->IsPasswordSet());
  gui->app->SetWizardCompleted();
  EXPECT_TRUE(Eventually([&] { return gui->app->IsWizardCompleted(); }));

  const size_t mark = gui->status.log.Mark();
  EXPECT_FALSE(gui->sdk->StartUpdate(AppTaskInfo::User, nullptr));  // posted
  const std::string update = gui->status.log.WaitSince(mark, "updateFinished ", kLimit);
  EXPECT_EQ(0u, update.find("updateFinished " + std::to_string(ISdkManager::UpdateSucceeded) + " "))
      << testing::PrintToString(gui->status.log.Lines());
  EXPECT_TRUE(gui->LastJournalEventBecomes({4, 5}, 4))
      << testing::PrintToString(gui->journal.log.Lines());
  // The download's percentage reached the GUI.
  int highest = -1;
  for (const std::string& line : gui->status.log.Lines()) {
    if (line.rfind("updateProgress ", 0) == 0)
      highest = std::max(highest, std::stoi(line.substr(15)));
  }
  EXPECT_GT(highest, 0) << testing::PrintToString(gui->status.log.Lines());

  EXPECT_FALSE(gui->sdk->StartScan(AppTaskInfo::User, {}, nullptr));
  const std::string scan = gui->status.log.WaitSince(mark, "scanFinished ", kLimit);
  EXPECT_EQ(0u, scan.find("scanFinished 3 2 ")) << scan;
  EXPECT_FALSE(Exists(sample_ + "/eicar.com"));
  EXPECT_FALSE(Exists(sample_ + "/inner/second.bin"));  // only the new bases know it
  EXPECT_TRUE(Exists(sample_ + "/clean.txt"));
  EXPECT_TRUE(
      gui->status.log.WaitFor("threat " + sample_ + "/inner/second.bin VYL-Second-Marker", kLimit));
  // The journal, newest first: the scan and its two threats, the update, the
  // application's and the journal's start (one time; the later written first).
  // (The scan's row may be told before a page shows it.)
  EXPECT_TRUE(Eventually([&] {
    const size_t before = gui->journal.log.Mark();
    gui->app->FetchJournalEvents(0, 6);
    return gui->journal.log.WaitSince(before, "fetched ", kLimit) == "fetched 0 2 8 8 4 0 1";
  })) << testing::PrintToString(gui->journal.log.Lines());
}

// An unsigned index whose filter nests 300,000 levels, served to the
// service's update: refused for its signature before anything but its keys
// is read. The service stays up, answers, and reports the signature failure.
TEST_F(Installed, UnsignedDeeplyNestedIndexIsRefusedAndTheServiceStaysUp) {
  UpdateServer server;
  std::string nested;
  for (int i = 0; i < 300000; ++i) nested += "or(";
  nested += "1";
  nested.append(300000, ')');
  std::ofstream(server.root() + "/www/index/um1901g.xml", std::ios::trunc)
      << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Update Format=\"2.0\" Date=\"01012030 "
         "0800\" Realm=\"main\">\n<File Name=\"a.dat\" CompID=\"WUBAUR\" "
         "LocalPath=\"%BaseFolder%\" GenericArch=\""
      << nested << "\"/>\n</Update>\n";
  ASSERT_TRUE(ProvisionUpdatesFrom(server.port, sample_));
  ASSERT_TRUE(StartService());
  ClientSession* gui = ObservingGui();
  ASSERT_NE(nullptr, gui);

  const size_t mark = gui->status.log.Mark();
  EXPECT_FALSE(gui->sdk->StartUpdate(AppTaskInfo::User, nullptr));  // posted
  const std::string update = gui->status.log.WaitSince(mark, "updateFinished ", kLimit);
  EXPECT_EQ(0u, update.find("updateFinished " +
                            std::to_string(ISdkManager::UpdateInvalidSignature) + " "))
      << testing::PrintToString(gui->status.log.Lines());
  EXPECT_LT(service_->WaitExit(milliseconds(0)), 0) << "the service ended";
  EXPECT_TRUE(gui->app->IsEulaAccepted());  // and it still answers
}

// An update killed inside its installation (the new set complete, made
// live, not yet recorded as installed) leaves no crash marker, only its
// recovery record: the service's next start puts the old bases back before
// it loads them, and its scan knows only the old signatures.
TEST_F(Installed, AfterAnUpdateKilledInsideItsInstallationTheServiceLoadsTheOldBases) {
  UpdateServer server;
  ASSERT_TRUE(service_process::Provision(sample_, "Daily"));
  ASSERT_TRUE(StartService());
  ASSERT_NE(nullptr, ObservingGui());  // the bases unpacked
  sessions_.clear();
  ASSERT_TRUE(service_->Terminate(milliseconds(30000)));
  // The regular files of the bases folder with their digests.
  const auto set = [] {
    return fakes::RunShell(std::string("cd ") + service::kBasesUnpackFolder +
                           "/b && find . -maxdepth 1 -type f | sort | xargs md5sum")
        .output;
  };
  const std::string before = set();

  // The SDK's own update road on the service's folders, killed where a
  // kill -9, an out-of-memory kill or a power cut could end it.
  const fakes::CommandResult killed =
      fakes::RunShell(std::string("SDK_TOOL_KILL_AT=OnComponentApplied ") + SDK_TOOL +
                      " update -a " + service::kBasesArchivePath + " " + service::kAppDataFolder +
                      " http://127.0.0.1:" + std::to_string(server.port) + "/ 2>&1");
  ASSERT_TRUE(killed.signal == SIGKILL || killed.status == 128 + SIGKILL) << killed.output;
  ASSERT_NE(before, set()) << "the new set is in place";
  ASSERT_TRUE(Exists(std::string(service::kBasesUnpackFolder) + "/r/recovery.dat"));

  ASSERT_TRUE(StartService());
  ClientSession* gui = ObservingGui();
  ASSERT_NE(nullptr, gui);
  EXPECT_EQ(before, set()) << "exactly the old set";
  EXPECT_FALSE(Exists(std::string(service::kBasesUnpackFolder) + "/r/recovery.dat"));
  const size_t mark = gui->status.log.Mark();
  EXPECT_FALSE(gui->sdk->StartScan(AppTaskInfo::User, {}, nullptr));
  const std::string scan = gui->status.log.WaitSince(mark, "scanFinished ", kLimit);
  EXPECT_EQ(0u, scan.find("scanFinished 3 1 ")) << scan;
  EXPECT_FALSE(Exists(sample_ + "/eicar.com"));
  EXPECT_TRUE(Exists(sample_ + "/inner/second.bin")) << "only the new bases know it";
}

// A daily scan last run long ago is due when the service starts again: it
// runs on schedule without anyone asking once the device wakes, and the
// journal says so. (The first start arms the provisioned schedule from now.)
TEST_F(Installed, AScheduledScanThatFellDueRunsOnItsOwn) {
  ASSERT_TRUE(service_process::Provision(sample_, "Daily"));
  fakes::Control("SetNetworkState", "offline");
  fakes::Control("SetChargerState", "on");
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(service_->Terminate(milliseconds(30000)));
  // The last run's wall-clock time: the first millisecond of 1970.
  const fakes::CommandResult seeded =
      fakes::RunShell(std::string(SETTINGS_CHILD) + " " + service::kSettingsFolder +
                      " set-trigger Scheduler_lastKnownRealtimeTrigger_Scan 1 2>&1");
  ASSERT_EQ(0, seeded.status) << seeded.output;
  ASSERT_TRUE(StartService());
  ClientSession* gui = ObservingGui();
  ASSERT_NE(nullptr, gui);
  // The scan may have begun before the observer came: the report says who.
  // The device's wake-ups are the fake heartbeat service's to give.
  ASSERT_TRUE(Eventually(
      [&] {
        const ISdkManager::ScanReport report = gui->sdk->GetLastScanReport();
        if (report.initiator == AppTaskInfo::Schedule && report.filesScanned == 3) return true;
        fakes::Control("WakeIphb");
        return false;
      },
      milliseconds(90000)))
      << testing::PrintToString(gui->status.log.Lines());
  const ISdkManager::ScanReport report = gui->sdk->GetLastScanReport();
  EXPECT_EQ(1, report.threatsFound);
  EXPECT_FALSE(Exists(sample_ + "/eicar.com"));
  EXPECT_TRUE(gui->LastJournalEventBecomes({2, 3}, 3))
      << testing::PrintToString(gui->journal.log.Lines());
}

// The installed GUI, started as a user would (no data folder named): it
// loads its pages, catalogue and the platform's modules from the prefix and
// draws its first frame; it stays up while the service stops and starts again.
TEST_F(Installed, TheInstalledGuiDrawsFromThePrefixAndOutlivesTheService) {
  ASSERT_TRUE(service_process::Provision(sample_, "Daily"));
  ASSERT_TRUE(StartService());
  unsetenv("SAILFISHAPP_DATA_DIR");
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("QT_QUICK_BACKEND", "software", 1);
  // The software render loop logs every frame it draws.
  setenv("QT_LOGGING_RULES", "qt.scenegraph.time.renderloop=true", 1);
  const std::string runtime = dir_ / "runtime";
  ASSERT_EQ(0, fakes::RunShell("mkdir -m 0700 " + runtime).status);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  const std::string errors = dir_ / "gui.err";
  Service gui({}, errors);
  ASSERT_TRUE(Eventually(
      [&] {
        return Read(errors).find("Frame rendered") != std::string::npos ||
               gui.WaitExit(milliseconds(0)) >= 0;
      },
      milliseconds(120000)))
      << Read(errors);
  ASSERT_LT(gui.WaitExit(milliseconds(0)), 0) << Read(errors);
  const std::string log = Read(errors);
  EXPECT_EQ(std::string::npos, log.find("no translation catalogue")) << log;
  EXPECT_EQ(std::string::npos, log.find(".qml:")) << log;  // no QML warning
  EXPECT_EQ(std::string::npos, log.find("module \"Sailfish.Silica\" is not installed")) << log;

  // The service goes: the GUI waits for it, and finds the new one.
  ASSERT_TRUE(service_->Terminate(milliseconds(30000)));
  ASSERT_TRUE(StartService());
  ClientSession* other = ObservingGui();
  ASSERT_NE(nullptr, other);
  EXPECT_LT(gui.WaitExit(milliseconds(0)), 0) << Read(errors);
  gui.Signal(SIGTERM);
  const int status = gui.WaitExit(milliseconds(30000));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status << Read(errors);
}

// The releases of the clock rows (clock_rows.h) behind one port, which
// serves the one Serve named last.
struct ClockServer : fakes::ServerSet {
  ClockServer() {
    // As the SDK road has them: the older bases with two files of their own,
    // the newer ones with the second marker, and those with one more file.
    const std::string older = scantest::MakeScanBases(root() + "/older");
    fixtures::WriteFile(older + "/zzsame.dat", std::string(4096, 's'), 0600);
    fixtures::WriteFile(older + "/zzother.dat", std::string(4096, 'o'), 0600);
    const std::string newer = scantest::MakeScanBases(
        root() + "/newer", "sig VYL-Second-Marker " + fixtures::Hex(kSecondMarker) + "\n");
    fixtures::WriteFile(newer + "/zzsame.dat", std::string(4096, 's'), 0600);
    fixtures::WriteFile(newer + "/zzother.dat", std::string(4096, 'n'), 0600);
    std::map<std::string, std::string> bases{{"older", older}, {"newer", newer}};
    for (const char* more : {"later", "fourth"}) {
      bases[more] = root() + "/" + more;
      std::filesystem::copy(newer, bases[more], std::filesystem::copy_options::recursive);
      fixtures::WriteFile(bases[more] + "/zz" + more + ".dat", more, 0600);
    }
    for (const clock_rows::Release& r : clock_rows::Releases()) {
      const fakes::CommandResult made = fakes::RunShell(
          "python3 '" VYL_UPDATE_TREE_GENERATOR "' --bases-set '" + root() + "/tree_" + r.name +
          "' '" + bases.at(r.bases) + "' --date '" + r.date + "' >/dev/null 2>&1");
      EXPECT_EQ(0, made.status) << r.name;
    }
    Serve("good");
    port = fakes::FreePort();
    StartNginx({port}, " server {\n  listen 127.0.0.1:" + std::to_string(port) + ";\n  root " +
                           root() + "/www;\n }\n");
    WaitUntilListening();
  }
  // The port serves release `name` from its next request.
  void Serve(const std::string& name) {
    const fakes::CommandResult r =
        fakes::RunShell("ln -sfn '" + root() + "/tree_" + name + "/server' '" + root() +
                        "/www.next' && mv -T '" + root() + "/www.next' '" + root() + "/www' 2>&1");
    EXPECT_EQ(0, r.status) << r.output;
  }
  int port = 0;
};

// The service under a device clock libfaketime moves: the clock file its
// every reading of the wall clock reads (an offset from the real one), and
// the update record the platform log got last.
class InstalledUnderAClock : public Installed {
 protected:
  // The service from a state that never ran, with the bases the prefix
  // holds, its clock the real one.
  testing::AssertionResult StartAfresh() {
    sessions_.clear();
    if (service_ && service_->WaitExit(milliseconds(0)) < 0 &&
        !service_->Terminate(milliseconds(30000)))
      return testing::AssertionFailure() << "the service did not stop";
    service_.reset();
    records_ = 0;
    (void)fakes::RunShell(std::string("rm -f ") + getenv("PLATFORM_EVENT_LOG_FILE"));
    testing::AssertionResult cleared = service_process::ClearServiceState();
    if (!cleared) return cleared;
    if (fakes::RunShell("install -D -m 0644 " + kPrefix +
                        "/share/com.quorvanta.vyl/bases/bases.aac " + service::kBasesArchivePath)
            .status != 0)
      return testing::AssertionFailure() << "no bases archive";
    SetClock("");
    // Only the service's process takes the library: set while it is
    // started, then gone.
    const std::string clock = clockFile_;
    setenv("FAKETIME_TIMESTAMP_FILE", clock.c_str(), 1);
    setenv("FAKETIME_NO_CACHE", "1", 1);
    setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
    setenv("LD_PRELOAD", clock_rows::FakeTimeLibrary(), 1);
    testing::AssertionResult started = StartService(serviceLog_);
    unsetenv("LD_PRELOAD");
    if (!started) return started;
    return ObservingGui() != nullptr ? testing::AssertionSuccess()
                                     : testing::AssertionFailure() << "no GUI client";
  }
  // The service's clock at `when` (as clock_rows.h writes it; "" the real one).
  void SetClock(const std::string& when) {
    const long long offset = when.empty() ? 0 : clock_rows::ClockSeconds(when) - time(nullptr);
    ASSERT_GE(when.empty() ? 0 : clock_rows::ClockSeconds(when), 0) << when;
    std::ofstream(clockFile_ + ".next") << (offset < 0 ? "" : "+") << offset << "\n";
    ASSERT_EQ(0, rename((clockFile_ + ".next").c_str(), clockFile_.c_str()));
  }
  // A user's update: the result the GUI's client was told, with the update
  // record of the platform log.
  std::pair<std::string, std::string> Update() {
    ClientSession& gui = *sessions_.back();
    const size_t mark = gui.status.log.Mark();
    EXPECT_FALSE(gui.sdk->StartUpdate(AppTaskInfo::User, nullptr));  // posted
    std::string told = gui.status.log.WaitSince(mark, "updateFinished ", kLimit);
    told = told.substr(0, told.find(' ', sizeof("updateFinished")));
    // The record is sent before the observers are told: one more.
    std::string record;
    int records = 0;
    std::istringstream log(Read(getenv("PLATFORM_EVENT_LOG_FILE")));
    for (std::string line; std::getline(log, line);) {
      if (line.find(" 58 ") == std::string::npos) continue;
      record = line;
      ++records;
    }
    EXPECT_EQ(records_ + 1, records) << record;
    records_ = records;
    return {told, record};
  }

  // Record 58 as it is given, the status its last field.
  static void ExpectUpdateRecord(const std::string& record, bool success) {
    EXPECT_TRUE(std::regex_match(
        record, std::regex(std::string(success ? "1" : "2") +
                           " 58 type=on_demand,\\\\ndb_release_date=[0-9]{2}/[0-9]{2}/[0-9]{4} "
                           "[0-9]{2}:[0-9]{2},\\\\nserver=[^,]+,\\\\nstatus=" +
                           (success ? "success" : "fail"))))
        << record;
  }

  const std::string clockFile_ = dir_ / "clock";
  const std::string serviceLog_ = dir_ / "service.err";
  int records_ = 0;  // update records in the platform log so far
};

// The service's own log from byte `from` on: its update lines.
std::vector<std::string> UpdateLogLines(const std::string& log, size_t from) {
  std::vector<std::string> lines;
  std::istringstream in(log.substr(std::min(from, log.size())));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("vyl: update: ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

// The rows of clock_rows.h whose clocks are all believable, on the service:
// each release installed is a success the user is told (0) and the platform
// log's update record says so; each one refused is "older bases" (-12) and a
// failure there. A release older than the newest installed date that goes
// in (that date more than a year ahead of the clock) is a roll-back the
// service's own log names once, with the date that gave way; no other
// update says anything there (none tells of a record lost: the bases the
// prefix holds never kept one).
TEST_F(InstalledUnderAClock, ClockRowsHoldOnTheService) {
  if (!clock_rows::FakeClockRuns())
    GTEST_SKIP() << "libfaketime runs only in a build without sanitizers";
  ClockServer server;
  ASSERT_TRUE(ProvisionUpdatesFrom(server.port, sample_));
  int rollBacks = 0;
  for (const clock_rows::Row& row : clock_rows::Rows()) {
    if (!clock_rows::BelievableClocks(row)) continue;
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(StartAfresh());
    const std::vector<long long> givingWay = clock_rows::GivingWay(row);
    for (size_t i = 0; i < row.steps.size(); ++i) {
      const clock_rows::Step& step = row.steps[i];
      SCOPED_TRACE(std::string(step.release) + " at " + (*step.clock ? step.clock : "now"));
      server.Serve(step.release);
      SetClock(step.clock);
      const size_t logBefore = Read(serviceLog_).size();
      const auto [told, record] = Update();
      SetClock("");
      const bool installed = step.code == 0;
      EXPECT_EQ(told,
                "updateFinished " + std::to_string(installed ? ISdkManager::UpdateSucceeded
                                                             : ISdkManager::UpdateOlderBases));
      ExpectUpdateRecord(record, installed);
      const std::string log = Read(serviceLog_);
      const std::vector<std::string> lines = UpdateLogLines(log, logBefore);
      if (givingWay[i] == 0) {
        EXPECT_TRUE(lines.empty()) << log;
        continue;
      }
      ++rollBacks;
      ASSERT_EQ(1u, lines.size()) << log;
      EXPECT_TRUE(std::regex_match(
          lines[0],
          std::regex("vyl: update: " + clock_rows::GaveWayPattern(givingWay[i], step.release))))
          << lines[0];
    }
  }
  EXPECT_GT(rollBacks, 0) << "no row lets a roll-back in";
}

// 2023, then 2100 under a clock wrongly at 2100, then both copies of the
// record of the installed dates deleted: the clock, right again, shows 2100
// implausibly far ahead, and 2021 installs; the service's own log names the
// lost record and the date judged by, and the roll-back the bound let in,
// each once, and the update's record in the platform log is as it is given.
TEST_F(InstalledUnderAClock, ALostRecordOfInstalledDatesIsNamedInTheServiceLog) {
  if (!clock_rows::FakeClockRuns())
    GTEST_SKIP() << "libfaketime runs only in a build without sanitizers";
  ClockServer server;
  ASSERT_TRUE(ProvisionUpdatesFrom(server.port, sample_));
  ASSERT_TRUE(StartAfresh());
  server.Serve("good");
  EXPECT_EQ("updateFinished 0", Update().first);
  server.Serve("future_later");
  SetClock("2100-01-01 12:00:00");
  EXPECT_EQ("updateFinished 0", Update().first);
  SetClock("");
  const fakes::CommandResult removed =
      fakes::RunShell(std::string("find ") + service::kAppDataFolder +
                      " \\( -name indexdates.dat -o -name indexdates.bak \\) -print -delete 2>&1");
  EXPECT_EQ(2, std::count(removed.output.begin(), removed.output.end(), '\n')) << removed.output;

  server.Serve("older");
  const auto [told, record] = Update();
  EXPECT_EQ("updateFinished 0", told);
  ExpectUpdateRecord(record, true);
  const std::string log = Read(serviceLog_);
  const std::string named =
      "vyl: update: no record of the installed index dates found; replays are judged by no date "
      "(the installed index's date, 2100-01-01 08:00 UTC, is implausibly far ahead of the clock)\n";
  const std::vector<std::string> lines = UpdateLogLines(log, 0);
  ASSERT_EQ(2u, lines.size()) << log;
  EXPECT_EQ(named, lines[0] + "\n");
  EXPECT_TRUE(std::regex_match(
      lines[1],
      std::regex("vyl: update: " +
                 clock_rows::GaveWayPattern(clock_rows::ReleaseSeconds("future_later"), "older"))))
      << lines[1];
}

}  // namespace
