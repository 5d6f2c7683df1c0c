// The GUI's service client (app_client) against the real "vyl -d" in the
// isolated runner: the real token service, the service's own UI lock,
// every app-state command through the real settings store, notifications
// of a real scan and an offline update, journal answers from the real
// journal, a service stopped with SIGTERM and started again, one hung with
// SIGSTOP and killed, no service, and a first connect past crowds of other
// processes' connections (also past processes of the product's executable
// holding its room), and processes of another program under the product's
// path. The scenarios shared with the
// in-process tests are client_scenarios.h; each case starts from a service
// that never ran.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/journal/extended_info.h"
#include "bus_token_process.h"
#include "client_scenarios.h"
#include "fakes/framework_services.h"
#include "fakes/servers_env.h"
#include "fakes/temp_dir.h"
#include "fixtures/sdk/engine/host/bases_folder.h"
#include "idle_connections.h"
#include "journal_rows.h"
#include "platform_control.h"
#include "product_connector.h"
#include "service/core/paths.h"
#include "service/ipc/records.h"
#include "service_process.h"

namespace app_client_test {
namespace {

using namespace client_testing;
using service::AppTaskInfo;
using service::ISdkManager;
using service_process::Eventually;
using service_process::Exists;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The real service's start-up result: every component started.
const char kInitLine[] = "init 0 ";
const Recorder::Limit kLimit(90);  // sanitizer builds start and scan slowly

// The journal's first `rows` rows, newest first, read page by page as the
// journal page asks for them; a page that overlaps the rows read adds only
// what is new.
void ReadRows(ClientSession& gui, size_t rows, std::vector<zemsdk::journal::Event>* events) {
  while (events->size() < rows) {
    const size_t mark = gui.journal.log.Mark();
    gui.app->FetchJournalEvents(static_cast<int64_t>(events->size()), 40);
    const std::string page = gui.journal.log.WaitSince(mark, "fetched ", kLimit);
    ASSERT_NE("", page);
    const size_t position = std::stoul(page.substr(8));
    const std::vector<zemsdk::journal::Event> fetched = gui.journal.LastFetched();
    ASSERT_LE(position, events->size());
    ASSERT_GT(position + fetched.size(), events->size()) << "no new row on the page";
    events->insert(events->end(), fetched.begin() + static_cast<long>(events->size() - position),
                   fetched.end());
  }
}

// The pid holding a write lock on the UI lock file, as another process sees
// it; 0 when it is free.
pid_t UiLockHolder() {
  const std::string path = std::string(service::kDataFolder) + "/.vyluilock";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  const int r = fcntl(fd, F_GETLK, &probe);
  close(fd);
  return r == 0 && probe.l_type != F_UNLCK ? probe.l_pid : 0;
}

// An int of the service's settings store as another process reads it.
std::string StoredInt(const std::string& key) {
  return fakes::RunShell(std::string(SETTINGS_CHILD) + " " + service::kSettingsFolder + " get " +
                         key)
      .output;
}

// The real service for the shared scenarios: SIGTERM and a new process.
class RealBackend final : public ServiceBackend {
 public:
  // Added to the environment of the services it starts.
  std::vector<std::string> environment;

  std::string Start() override {
    process_ = std::make_unique<service_process::Service>(std::vector<std::string>{"-d"}, "", 0,
                                                          VYL_EXECUTABLE, environment);
    frozen_ = false;
    return kInitLine;
  }
  void Stop() override {
    if (frozen_) {
      process_->Signal(SIGKILL);
      EXPECT_GE(process_->WaitExit(milliseconds(10000)), 0);
    } else {
      EXPECT_TRUE(process_->Terminate(milliseconds(30000)));
    }
    process_.reset();
  }
  void Freeze() override {
    EXPECT_TRUE(process_->Suspend());
    frozen_ = true;
  }
  bool Running() const { return process_ != nullptr; }
  service_process::Service& Process() { return *process_; }
  // The replayed start-up result and the journal's answer prove them.
  testing::AssertionResult RegisteredAgain() override { return testing::AssertionSuccess(); }
  // Offline (the fixture's network): the update ends at once.
  std::string RaiseStatus(ISdkManager& sdk) override {
    static_cast<void>(sdk.StartUpdate(AppTaskInfo::User, nullptr));
    return "updateFinished " + std::to_string(ISdkManager::UpdateNoNetwork) + " ";
  }
  std::string RaiseJournal(vyl_vovuru::IAppStateManager& app) override {
    app.RequestJournalRowsCount();
    return "rows ";
  }
  Recorder::Limit Limit() const override { return kLimit; }

 private:
  std::unique_ptr<service_process::Service> process_;
  bool frozen_ = false;
};

class AppClientReal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_process::ClearServiceState());
    ASSERT_TRUE(service_process::InstallTestBases(dir_.path()));
    ASSERT_EQ(0, fakes::RunShell("mkdir -p " + sample_ + "/inner").status);
    std::ofstream(sample_ + "/eicar.com") << service_process::kEicar;
    std::ofstream(sample_ + "/inner/eicar2.txt") << service_process::kEicar;
    std::ofstream(sample_ + "/clean.txt") << "a clean file\n";
    ASSERT_TRUE(service_process::Provision(sample_, "Daily"));
    fakes::Control("SetNetworkState", "offline");
  }
  void TearDown() override {
    sessions_.clear();  // the clients go before the service
    if (backend_ && backend_->Running()) backend_->Stop();
  }
  // Running with its token service answering.
  bool StartService() {
    backend_ = std::make_unique<RealBackend>();
    static_cast<void>(backend_->Start());
    return !backend_->Process().Token().empty();
  }
  // The service started and a GUI connected that observes its status and
  // journal and was told the start-up result; null after a failure.
  ClientSession* ObservingGui() {
    if (!StartService()) return nullptr;
    ClientSession& gui = Gui();
    if (!gui.Connect()) return nullptr;
    gui.Observe();
    gui.ObserveJournal();
    return gui.status.log.WaitFor(kInitLine, kLimit) ? &gui : nullptr;
  }
  // A GUI with the product's own settings: the fixed socket, a token from
  // the service's D-Bus token service.
  ClientSession& Gui() {
    sessions_.push_back(
        std::make_unique<ClientSession>(gui_.get(), vyl_vovuru::ConnectionSettings{}));
    return *sessions_.back();
  }

  fakes::TempDir dir_;
  const std::string sample_ = dir_ / "sample";
  fakes::FrameworkLocator gui_;  // the GUI's locator: notifications run on its pool
  std::unique_ptr<RealBackend> backend_;
  std::vector<std::unique_ptr<ClientSession>> sessions_;
};

TEST_F(AppClientReal, NoServiceConnectGivesUpInTime) {
  ExpectConnectGivesUpInTime(gui_.get(), vyl_vovuru::ConnectionSettings{});
}

// The product's token client, behind one token the service refuses.
TEST_F(AppClientReal, ConnectsWithTheServiceTokenAfterARefusedOne) {
  ASSERT_TRUE(StartService());
  auto requests = std::make_shared<std::atomic<int>>(0);
  // Lives while its tokens are used: it keeps the bus connection that asked.
  std::shared_ptr<zemsdk::IDBusClient> bus = zemsdk::CreateDBusClient();
  vyl_vovuru::ConnectionSettings settings;
  settings.tokenClient = [requests, bus] {
    return std::make_unique<ScriptedTokenClient>(
        [bus](int request) {
          return request == 0 ? std::string("0123456789abcdef") : bus->GetToken();
        },
        requests);
  };
  ExpectRefusedTokenCostsOneAttempt(gui_.get(), settings, *requests);
}

// What the GUI's client made of its connects inside the product's own
// executable (gui_client_probe.cc; started from `program`): each a new
// client with the product's settings, its attempts counted by its connects
// to the socket.
struct ProbeResult {
  int firstAttempts = 0;
  std::vector<int> attempts;  // 0: not connected
  long long slowest = 0;      // milliseconds
};
ProbeResult ConnectFromTheProduct(int connects, const std::string& program = VYL_EXECUTABLE) {
  BusTokenProcess probe({"env", "LD_PRELOAD=" GUI_CLIENT_PROBE,
                         "VYL_PROBE_CONNECTS=" + std::to_string(connects), program});
  ProbeResult result;
  for (std::vector<std::string> line = probe.Line(); !line.empty() && line[0] != "done";
       line = probe.Line()) {
    if (line.size() != 5 || line[0] != "connect") {
      ADD_FAILURE() << ::testing::PrintToString(line);
      break;
    }
    const int attempts = line[2] == "1" ? std::stoi(line[3]) : 0;
    result.attempts.push_back(attempts);
    result.firstAttempts += attempts == 1;
    result.slowest = std::max(result.slowest, std::stoll(line[4]));
  }
  EXPECT_EQ(0, probe.Close());
  return result;
}

// A crowd of tests/tools/crowd.py, there once each of its `processes`
// made its first attempts; it ends with the object.
class Crowd {
 public:
  Crowd(const std::vector<std::string>& args, int processes) {
    std::vector<std::string> command = {"python3", CROWD};
    command.insert(command.end(), args.begin(), args.end());
    command.push_back(service::kIpcSocketPath);
    process_ = std::make_unique<BusTokenProcess>(command);
    for (int started = 0; started < processes;) {
      const std::vector<std::string> line = process_->Line();
      if (line.empty()) break;  // the crowd ended: the test finds out
      started += line[0] == "started";
    }
  }
  int Close() { return process_->Close(); }

 private:
  std::unique_ptr<BusTokenProcess> process_;
};

// The crowd shapes load the machine on purpose and take minutes on a busy
// one in the AddressSanitizer build; they run there, not under the slower
// ThreadSanitizer.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SKIP_CROWDS_UNDER_TSAN() GTEST_SKIP() << "crowd shapes run in the AddressSanitizer build"
#endif
#endif
#ifndef SKIP_CROWDS_UNDER_TSAN
#define SKIP_CROWDS_UNDER_TSAN() static_cast<void>(0)
#endif

// One crowd shape: the service started with `descriptors`, a client of
// this process connected before the crowd comes (and `beforeTheGui` run
// after it); while the crowd goes on,
// the GUI's client in the product's executable gets in on its first
// attempt 20 times of 20, and `alsoWhileCrowded` runs. After it the
// earlier client is still answered, the service takes no CPU once the
// crowd is gone, stops in order and reported nothing.
void ExpectTheGuiGetsInPast(ClientSession& existing, const std::vector<std::string>& crowdArgs,
                            int crowdProcesses, rlim_t descriptors, const std::string& errors,
                            const std::function<void()>& alsoWhileCrowded = {},
                            const std::function<void()>& beforeTheGui = {}) {
  constexpr int kConnects = 20;
  service_process::Service service({"-d"}, errors, descriptors);
  ASSERT_FALSE(service.Token().empty());
  ASSERT_TRUE(existing.Connect());
  const auto start = std::chrono::steady_clock::now();
  Crowd crowd(crowdArgs, crowdProcesses);
  if (beforeTheGui) beforeTheGui();
  const ProbeResult gui = ConnectFromTheProduct(kConnects);
  EXPECT_EQ(kConnects, gui.firstAttempts)
      << "attempts (0: not connected): " << ::testing::PrintToString(gui.attempts);
  if (alsoWhileCrowded) alsoWhileCrowded();
  bool answered = false;
  try {
    answered = existing.app->IsEulaAccepted();  // the provisioning file accepted it
  } catch (const std::exception&) {
    answered = false;
  }
  EXPECT_TRUE(answered) << "the client connected before the crowd";
  const auto crowded =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(0, crowd.Close());
  existing.End();
  const double idle = service_process::CpuShare(service.Pid(), milliseconds(3000));
  EXPECT_LT(idle, 0.05) << "share of a core once the crowd is gone";
  EXPECT_TRUE(service.Terminate(milliseconds(30000))) << service_process::Read(errors);
  EXPECT_EQ("", service_process::SanitizerReport(errors));
  std::printf(
      "descriptors %d: GUI client in on its first attempt %d of %d, slowest connect %lld ms; "
      "crowd on for %lld ms; idle CPU after it %.3f of a core\n",
      int(descriptors), gui.firstAttempts, kConnects, gui.slowest,
      static_cast<long long>(crowded.count()), idle);
}

// 64 processes each hold 8 authenticated and 4 unproven connections,
// open one again at once when the service drops it and retry refused ones
// every 50 ms: the tables stay full, and no newcomer of theirs gets in
// unless a process holds more than it.
TEST_F(AppClientReal, GetsInPastSixtyFourProcessesHoldingTheirShareOfConnections) {
  SKIP_CROWDS_UNDER_TSAN();
  for (rlim_t descriptors : {256, 1024}) {
    SCOPED_TRACE(descriptors);
    ExpectTheGuiGetsInPast(Gui(),
                           {"hold", "--processes", "64", "--authenticated", "8", "--idle", "4"}, 64,
                           descriptors, dir_ / ("service" + std::to_string(descriptors)));
  }
}

// One process holds the authenticated connections of children that each
// connected, passed its socket on and exited: more than the table holds
// (36 with 256 descriptors, 300 with 1,024), made again when dropped.
TEST_F(AppClientReal, GetsInPastOneProcessHoldingTheConnectionsOfExitedChildren) {
  SKIP_CROWDS_UNDER_TSAN();
  for (const auto& [descriptors, count] : {std::pair<rlim_t, int>{256, 40}, {1024, 320}}) {
    SCOPED_TRACE(descriptors);
    ExpectTheGuiGetsInPast(Gui(), {"orphans", "--count", std::to_string(count)}, 1, descriptors,
                           dir_ / ("service" + std::to_string(descriptors)));
  }
}

// 9 processes hold 4 unproven connections each (the whole table at 256
// descriptors) and reopen them: besides the GUI's client, a client of
// another executable that sends its token 500 ms after connecting gets in
// within its first 2 attempts 20 times of 20.
std::string LinkText(const std::string& path) {
  char text[4096];
  const ssize_t n = readlink(path.c_str(), text, sizeof text);
  return n > 0 ? std::string(text, size_t(n)) : std::string();
}

// Processes that run another program under the product's path: each, in a
// mount namespace of its own, covers the product's folder with a tmpfs and
// runs python there under the product's name (tests/tools/ui_lock_client.py),
// so that its /proc/PID/exe reads as the product's path. Each asks for a
// token, one connection and the UI lock, and holds what it got until Close.
class Impostors {
 public:
  struct Outcome {
    bool disguised = false;  // its executable's path read as the product's
    bool token = false;
    bool in = false;
    bool lock = false;
    std::string lines;
  };

  explicit Impostors(int count) {
    char resolved[PATH_MAX];
    const std::string product = realpath(VYL_EXECUTABLE, resolved) ? resolved : VYL_EXECUTABLE;
    const std::string folder = product.substr(0, product.rfind('/'));
    const std::string script = "mount -t tmpfs -o mode=0755 none " + fakes::ShellQuote(folder) +
                               " && cp /usr/bin/python3 " + fakes::ShellQuote(product) +
                               " && PYTHONHOME=/usr exec " + fakes::ShellQuote(product) + " " +
                               UI_LOCK_CLIENT + " " + service::kIpcSocketPath;
    for (int k = 0; k < count; ++k) {
      processes_.push_back(std::make_unique<BusTokenProcess>(std::vector<std::string>{
          "unshare", "--mount", "--propagation", "private", "sh", "-c", script}));
    }
    for (auto& process : processes_) {
      Outcome outcome;
      std::vector<std::string> line = process->Line();
      // Read as the product's path under the process's root: the kernel
      // names a file in another mount namespace from that namespace's top,
      // which lies above our root in a chroot ("/" without one).
      if (line.size() == 2 && line[0] == "pid") {
        const std::string root = LinkText("/proc/" + line[1] + "/root");
        outcome.disguised = !root.empty() && LinkText("/proc/" + line[1] + "/exe") ==
                                                 (root == "/" ? "" : root) + product;
      }
      for (; !line.empty(); line = process->Line()) {
        outcome.lines += ::testing::PrintToString(line) + " ";
        if (line.size() < 2) continue;  // "token refused" names the error too
        if (line[0] == "token") outcome.token = line[1] == "ok";
        if (line[0] == "connection") outcome.in = line[1] == "in";
        if (line[0] == "lock") outcome.lock = line[1] == "1";
        if ((line[0] == "token" && !outcome.token) || (line[0] == "connection" && !outcome.in) ||
            line[0] == "lock")
          break;  // as far as it gets
      }
      outcomes_.push_back(outcome);
    }
  }
  const std::vector<Outcome>& Outcomes() const { return outcomes_; }
  int Count(bool Outcome::*what) const {
    return int(std::count_if(outcomes_.begin(), outcomes_.end(),
                             [what](const Outcome& o) { return o.*what; }));
  }
  // Their worst exit status.
  int Close() {
    int worst = 0;
    for (auto& process : processes_) {
      const int status = process->Close();
      if (status != 0) worst = status;
    }
    return worst;
  }

 private:
  std::vector<std::unique_ptr<BusTokenProcess>> processes_;
  std::vector<Outcome> outcomes_;
};

// 8 processes of another program under the product's path, one connection
// each, while one-connection processes fill the general table (at 1,024
// processes of eight): the product's room is not theirs, so the GUI's
// client in the product's executable still gets in on its first attempt 20
// times of 20. The UI lock they ask for is the service's own and grants
// them nothing.
TEST_F(AppClientReal, AnotherProgramUnderTheProductsPathGetsNoRoom) {
  SKIP_CROWDS_UNDER_TSAN();
  for (rlim_t descriptors : {256, 1024}) {
    SCOPED_TRACE(descriptors);
    std::unique_ptr<Impostors> impostors;
    const std::string each = descriptors == 256 ? "1" : "8";
    ExpectTheGuiGetsInPast(
        Gui(), {"hold", "--processes", "40", "--authenticated", each}, 40, descriptors,
        dir_ / ("service" + std::to_string(descriptors)), {}, [&] {
          impostors = std::make_unique<Impostors>(8);
          for (const Impostors::Outcome& o : impostors->Outcomes()) {
            EXPECT_TRUE(o.disguised) << o.lines;
            EXPECT_TRUE(o.token) << o.lines;
          }
        });
    ASSERT_NE(nullptr, impostors);
    std::printf("descriptors %d: of 8 processes of another program under the product's path %d "
                "connected, %d were told the UI lock's 1\n",
                int(descriptors), impostors->Count(&Impostors::Outcome::in),
                impostors->Count(&Impostors::Outcome::lock));
    EXPECT_EQ(0, impostors->Close());
  }
}

// 8 processes of the product's executable (the probe preloaded, in its hold
// mode) hold one authenticated connection each and fill the product's room,
// while one-connection processes fill the general table: a newcomer of that
// executable holding nothing in the room takes the place of one of them, so
// none keeps the GUI out. Its client in the product's executable still gets
// in on its first attempt 20 times of 20; the 8 are still there after it.
TEST_F(AppClientReal, GetsInPastProductProcessesHoldingOneConnectionEach) {
  SKIP_CROWDS_UNDER_TSAN();
  constexpr int kRoom = 8;  // the product's authenticated places
  // A few more than the general table holds (36 at 256 descriptors, 300 at
  // 1,024): it stays full while some retry.
  for (const auto& [descriptors, processes] : {std::pair<rlim_t, int>{256, 40}, {1024, 304}}) {
    SCOPED_TRACE(descriptors);
    std::vector<std::unique_ptr<BusTokenProcess>> holders;
    ExpectTheGuiGetsInPast(
        Gui(), {"hold", "--processes", std::to_string(processes), "--authenticated", "1"},
        processes, descriptors, dir_ / ("service" + std::to_string(descriptors)),
        [&] {
          EXPECT_EQ(0, UiLockHolder());
          for (auto& holder : holders) EXPECT_EQ(0, holder->Close());
        },
        [&] {
          for (int k = 0; k < kRoom; ++k) {
            holders.push_back(std::make_unique<BusTokenProcess>(std::vector<std::string>{
                "env", "LD_PRELOAD=" GUI_CLIENT_PROBE, "VYL_PROBE_HOLD=1", VYL_EXECUTABLE}));
            EXPECT_EQ(std::vector<std::string>{"held"}, holders.back()->Line()) << k;
          }
        });
    EXPECT_EQ(size_t(kRoom), holders.size());
  }
}

// Without anonymous clients a token goes only to the product's executable:
// the account manager names the caller's path, and 8 processes of another
// program under that path are refused, while the GUI's client in the
// product's executable still gets in on its first attempt.
TEST_F(AppClientReal, WithoutAnonymousClientsAnotherProgramUnderTheProductsPathGetsNoToken) {
  ASSERT_TRUE(service_process::Provision(sample_, "Daily", R"("vyl_eula_accepted": true)", false,
                                         false));
  const std::string errors = dir_ / "service.err";
  service_process::Service service({"-d"}, errors);
  // Up once its token service answers: this process is refused.
  ASSERT_TRUE(service_process::Eventually([] {
    return fakes::RunShell("gdbus call --session --dest com.quorvanta.vyl --object-path "
                           "/com/quorvanta/vyl --method com.quorvanta.vyl.GetToken 2>&1")
               .output.find("AccessDenied") != std::string::npos;
  })) << service_process::Read(errors);
  Impostors impostors(8);
  for (const Impostors::Outcome& o : impostors.Outcomes()) {
    EXPECT_TRUE(o.disguised) << o.lines;
    EXPECT_FALSE(o.token) << o.lines;
  }
  const ProbeResult gui = ConnectFromTheProduct(3);
  EXPECT_EQ(3, gui.firstAttempts) << ::testing::PrintToString(gui.attempts);
  std::printf("without anonymous clients: %d of 8 processes of another program under the "
              "product's path got a token; the GUI's client in on its first attempt %d of 3\n",
              impostors.Count(&Impostors::Outcome::token), gui.firstAttempts);
  EXPECT_EQ(0, impostors.Close());
  EXPECT_TRUE(service.Terminate(milliseconds(30000))) << service_process::Read(errors);
  EXPECT_EQ("", service_process::SanitizerReport(errors));
}

TEST_F(AppClientReal, GetsInPastNineProcessesOfIdleConnectionsAsDoesALateToken) {
  SKIP_CROWDS_UNDER_TSAN();
  constexpr int kTries = 20;
  constexpr milliseconds kLate(500);
  int inTime = 0;
  std::vector<int> attemptsUsed;
  milliseconds slowest(0);
  const auto lateClients = [&] {
    for (int i = 0; i < kTries; ++i) {
      // Good while the token client that asked lives.
      std::unique_ptr<zemsdk::IDBusClient> bus = zemsdk::CreateDBusClient();
      std::string token = bus->GetToken();
      int used = 0;
      const auto start = std::chrono::steady_clock::now();
      for (int attempt = 1; attempt <= 2 && used == 0; ++attempt) {
        const int fd = idle_connections::ConnectToService();
        // The client's own delay, the scenario itself.
        std::this_thread::sleep_for(kLate);
        char answer = 0;
        if (fd >= 0 &&
            ::send(fd, token.data(), token.size(), MSG_NOSIGNAL) == ssize_t(token.size()))
          static_cast<void>(::read(fd, &answer, 1));
        if (fd >= 0) ::close(fd);
        if (answer == 'Y') used = attempt;
        if (answer == 'N') token = bus->GetToken();
      }
      slowest = std::max(slowest, std::chrono::duration_cast<milliseconds>(
                                      std::chrono::steady_clock::now() - start));
      attemptsUsed.push_back(used);
      inTime += used != 0;
    }
  };
  ExpectTheGuiGetsInPast(Gui(), {"hold", "--processes", "9", "--idle", "4"}, 9, 256,
                         dir_ / "service256", lateClients);
  EXPECT_EQ(kTries, inTime) << "attempts (0: not in): " << ::testing::PrintToString(attemptsUsed);
  std::printf("late token in within 2 attempts: %d of %d, slowest %lld ms\n", inTime, kTries,
              static_cast<long long>(slowest.count()));
}

// The UI lock is the service process's own record lock on the UI lock
// file, taken when a client first asks and held until the service ends:
// every client that asks is told 1, an ordinary process as one of the
// product's executable (product_connector.h), a second GUI as the first,
// before and after another left; the file goes when the service stops.
TEST_F(AppClientReal, UiLockIsTheServicesOwnForItsLife) {
  ASSERT_TRUE(StartService());
  const pid_t service = backend_->Process().Pid();
  ClientSession& ordinary = Gui();
  ASSERT_TRUE(ordinary.Connect());
  EXPECT_EQ(0, UiLockHolder());  // taken when first asked
  EXPECT_TRUE(ordinary.app->LockFile());
  EXPECT_EQ(service, UiLockHolder());
  product_connector::ScopedConnector product;
  ClientSession& first = Gui();
  ASSERT_TRUE(first.Connect());
  ClientSession& second = Gui();
  ASSERT_TRUE(second.Connect());
  EXPECT_TRUE(first.app->LockFile());
  EXPECT_TRUE(second.app->LockFile());
  EXPECT_TRUE(first.app->LockFile());
  first.End();
  ordinary.End();
  ClientSession& third = Gui();
  ASSERT_TRUE(third.Connect());
  EXPECT_TRUE(third.app->LockFile());
  EXPECT_TRUE(second.app->LockFile());
  second.End();
  third.End();
  EXPECT_EQ(service, UiLockHolder()) << "no client left";
  backend_->Stop();
  EXPECT_FALSE(Exists(std::string(service::kDataFolder) + "/.vyluilock"));
}

// A prefix of the test's own at `at`: a copy of the installed executable
// (bin/vyl) beside the installed prefix's libraries and files, so that the
// executable may be replaced as a package upgrade replaces it. The path of
// its executable; "" when it could not be made.
std::string PrivatePrefix(const std::string& at) {
  char resolved[PATH_MAX];
  const std::string product = realpath(VYL_EXECUTABLE, resolved) ? resolved : VYL_EXECUTABLE;
  const std::string installed = product.substr(0, product.rfind("/bin/"));
  const std::string program = at + "/bin/vyl";
  const fakes::CommandResult r = fakes::RunShell(
      "mkdir -p " + fakes::ShellQuote(at + "/bin") + " && ln -s " +
      fakes::ShellQuote(installed + "/lib") + " " + fakes::ShellQuote(at + "/lib") + " && ln -s " +
      fakes::ShellQuote(installed + "/share") + " " + fakes::ShellQuote(at + "/share") + " && cp " +
      fakes::ShellQuote(product) + " " + fakes::ShellQuote(program) + " 2>&1");
  EXPECT_EQ(0, r.status) << r.output;
  return r.status == 0 ? program : std::string();
}

// A new build written beside `program` and renamed over it, as package
// managers install an upgrade (a copy of the installed executable: another
// file of the same program).
testing::AssertionResult Upgrade(const std::string& program) {
  const fakes::CommandResult r = fakes::RunShell(
      "cp " + fakes::ShellQuote(VYL_EXECUTABLE) + " " + fakes::ShellQuote(program + ".new") +
      " && mv -f " + fakes::ShellQuote(program + ".new") + " " + fakes::ShellQuote(program) +
      " 2>&1");
  if (r.status != 0) return testing::AssertionFailure() << r.output;
  return testing::AssertionSuccess();
}

// The product's executable renamed over by an upgrade while the service
// runs: the GUI started from the service's own path afterwards is the
// product's. While one-connection processes fill the general table (256
// descriptors), its client (the probe preloaded into the new file) gets in
// on its first attempt 3 times of 3, and the real GUI from that path starts
// 3 times of 3. The service was started from that path and runs the old
// file, now deleted.
TEST_F(AppClientReal, TheGuiOfAnUpgradeRenamedOverTheServicesPathGetsTheRoomAndStarts) {
  SKIP_CROWDS_UNDER_TSAN();
  constexpr int kTries = 3;
  const std::string program = PrivatePrefix(dir_ / "prefix");
  ASSERT_FALSE(program.empty());
  const std::string errors = dir_ / "service.err";
  service_process::Service service({"-d"}, errors, 256, program);
  ASSERT_FALSE(service.Token().empty());
  ASSERT_TRUE(Upgrade(program));
  struct stat running {
  }, now{};
  ASSERT_EQ(0, stat(("/proc/" + std::to_string(service.Pid()) + "/exe").c_str(), &running));
  ASSERT_EQ(0, stat(program.c_str(), &now));
  EXPECT_NE(running.st_ino, now.st_ino);
  EXPECT_EQ(0u, running.st_nlink) << "the service runs the old file, deleted";
  // A few more than the general table holds (36).
  Crowd crowd({"hold", "--processes", "40", "--authenticated", "1"}, 40);
  const ProbeResult gui = ConnectFromTheProduct(kTries, program);
  EXPECT_EQ(kTries, gui.firstAttempts) << ::testing::PrintToString(gui.attempts);

  // The real GUI, on Qt's offscreen platform with the pages beside it.
  const std::string runtime = dir_ / "runtime";
  ASSERT_EQ(0, mkdir(runtime.c_str(), 0700));
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("QT_QUICK_BACKEND", "software", 1);
  int started = 0;
  for (int k = 0; k < kTries; ++k) {
    const std::string guiErrors = dir_ / ("gui" + std::to_string(k) + ".err");
    service_process::Service real({}, guiErrors, 0, program);
    bool loaded = false;
    Eventually([&] {
      loaded = service_process::Mapped(real.Pid(), "libqoffscreen");
      return loaded || real.WaitExit(milliseconds(0)) != -1;
    });
    const bool running = loaded && real.WaitExit(milliseconds(0)) == -1;
    EXPECT_TRUE(running) << "status " << real.WaitExit(milliseconds(0)) << ": "
                         << service_process::Read(guiErrors);
    started += running;
    if (real.WaitExit(milliseconds(0)) == -1) real.Signal(SIGTERM);
    EXPECT_GE(real.WaitExit(milliseconds(30000)), 0);
  }
  std::printf(
      "upgrade renamed over the service's path: the GUI's client in on its first attempt "
      "%d of %d with the general table full; the real GUI started %d of %d\n",
      gui.firstAttempts, kTries, started, kTries);
  EXPECT_EQ(kTries, started);
  EXPECT_EQ(0, crowd.Close());
  EXPECT_TRUE(service.Terminate(milliseconds(30000))) << service_process::Read(errors);
  EXPECT_EQ("", service_process::SanitizerReport(errors));
}

// Two clients observe the journal at once (the second as the demonstration
// client does): each is told of new events and answered its own requests,
// and the first goes on being served after the second has left.
TEST_F(AppClientReal, EveryClientsJournalIsServed) {
  ClientSession* first = ObservingGui();
  ASSERT_NE(first, nullptr);
  ClientSession& second = Gui();
  ASSERT_TRUE(second.Connect());
  second.ObserveJournal();
  EXPECT_FALSE(first->sdk->StartScan(AppTaskInfo::User, {}, nullptr));  // posted
  ASSERT_NE("", first->status.log.WaitSince(0, "scanFinished ", kLimit));
  for (ClientSession* gui : {first, &second}) {
    EXPECT_NE("", gui->journal.log.WaitSince(0, "new 2 ", kLimit));
    const size_t mark = gui->journal.log.Mark();
    gui->app->RequestJournalRowsCount();
    EXPECT_NE("", gui->journal.log.WaitSince(mark, "rows ", kLimit));
  }
  const size_t secondMark = second.journal.log.Mark();
  first->app->RequestLastJournalEvent({2, 3});
  EXPECT_EQ("last 2", first->journal.log.WaitSince(0, "last ", kLimit));
  EXPECT_EQ(secondMark, second.journal.log.Mark());  // the first's answer was its own
  second.End();
  const size_t mark = first->journal.log.Mark();
  first->app->RequestLastJournalEvent({});  // no type: still answered
  EXPECT_EQ("last 0", first->journal.log.WaitSince(mark, "last ", kLimit));
}

// A fresh store after the provisioning file: the first scan counts as done
// (skipped), bases never updated count as too old.
TEST_F(AppClientReal, EveryAppStateCommandRoundTrips) {
  ASSERT_TRUE(StartService());
  ClientSession& gui = Gui();
  ASSERT_TRUE(gui.Connect());
  ExpectEveryAppStateCommandRoundTrips(*gui.app, "1010");
  // Another process reads what the service stored.
  EXPECT_TRUE(
      Eventually([] { return StoredInt(service::settings::kScanScheduleBatteryLevel) == "35\n"; }));
  EXPECT_TRUE(Eventually(
      [] { return StoredInt(service::settings::kPasswordValidationFailedCount) == "0\n"; }));
}

// A scan of the EICAR files made above, the journal it leaves, and an
// update that finds no network, as the GUI's observers see them.
TEST_F(AppClientReal, NotificationsAndJournalOfARealScanAndUpdate) {
  ASSERT_TRUE(StartService());
  ClientSession& gui = Gui();
  ASSERT_TRUE(gui.Connect());
  gui.Observe();
  gui.ObserveJournal();
  RecordingStatusObserver second;
  ExpectStartUpResultOnRegistration(*gui.sdk, gui.status, second, kInitLine, kLimit);

  EXPECT_FALSE(gui.sdk->StartScan(AppTaskInfo::User, {}, nullptr));  // posted
  const std::string finished = gui.status.log.WaitSince(0, "scanFinished ", kLimit);
  ASSERT_NE("", finished);
  EXPECT_EQ(0u, finished.find("scanFinished 3 2 ")) << finished;
  EXPECT_TRUE(second.log.WaitFor(finished));
  EXPECT_FALSE(Exists(sample_ + "/eicar.com"));
  EXPECT_FALSE(Exists(sample_ + "/inner/eicar2.txt"));
  EXPECT_TRUE(Exists(sample_ + "/clean.txt"));
  // Notifications run on the GUI's pool, in any order but for progress.
  EXPECT_TRUE(gui.status.log.WaitFor("scanStarted 1", kLimit));
  EXPECT_TRUE(gui.status.log.WaitPrefixCount("threat ", 2, kLimit));
  EXPECT_TRUE(gui.status.log.WaitPrefixCount("scanProgress ", 1, kLimit));
  // The proxy's questions answered by the service after it; the start time
  // (100-ns ticks since 1601) needs all 64 bits.
  const ISdkManager::ScanReport report = gui.sdk->GetLastScanReport();
  EXPECT_EQ(AppTaskInfo::User, report.initiator);
  EXPECT_EQ(3, report.filesScanned);
  EXPECT_EQ(2, report.threatsFound);
  EXPECT_EQ(2u, report.deletedFiles.size());
  EXPECT_TRUE(report.success);
  const int64_t nowTicks =
      (static_cast<int64_t>(time(nullptr)) + 11644473600ll) * 10000000ll;  // 1601 to 1970
  EXPECT_LT(std::llabs(report.startTime - nowTicks), 3600ll * 10000000ll) << report.startTime;
  EXPECT_EQ(ISdkManager::SdkState::Idle, gui.sdk->GetState());
  EXPECT_FALSE(gui.sdk->IsTaskPending(AppTaskInfo::Scan));

  // The journal after it, newest first: the scan, its two threats (each
  // also told as it was written), the application's and the journal's start
  // (both at one time, the journal's written first: rows of one time read
  // newest written first).
  EXPECT_TRUE(gui.journal.log.WaitPrefixCount("new 8 ", 2, kLimit));
  EXPECT_NE("", gui.journal.log.WaitSince(0, "new 2 ", kLimit));
  gui.app->RequestJournalRowsCount();
  EXPECT_TRUE(gui.journal.log.WaitFor("rows 5", kLimit));
  gui.app->FetchJournalEvents(0, 5);
  EXPECT_TRUE(gui.journal.log.WaitFor("fetched 0 2 8 8 0 1", kLimit));
  // A page holds as many rows as the reader's window fits, from the asked
  // position on.
  gui.app->FetchJournalEvents(1, 2);
  EXPECT_TRUE(gui.journal.log.WaitFor("fetched 1 8 8 0 1", kLimit));
  gui.app->RequestLastJournalEvent({8});
  EXPECT_TRUE(gui.journal.log.WaitFor("last 8", kLimit));
  gui.app->RequestLastJournalEvent({2, 3});
  EXPECT_TRUE(gui.journal.log.WaitFor("last 2", kLimit));

  // An update without network.
  const size_t mark = gui.status.log.Mark();
  EXPECT_FALSE(gui.sdk->StartUpdate(AppTaskInfo::User, nullptr));
  const std::string update = gui.status.log.WaitSince(mark, "updateFinished ", kLimit);
  EXPECT_EQ(0u, update.find("updateFinished " + std::to_string(ISdkManager::UpdateNoNetwork) + " "))
      << testing::PrintToString(gui.status.log.Lines());
  EXPECT_TRUE(gui.LastJournalEventBecomes({4, 5}, 4));
  gui.sdk->RemoveStatusObserver(&second);

  // Long after the scan: its progress came rising to 100 % (a scan that was
  // not stopped announces its end before its report), both threats once.
  int progress = -1;
  int threats = 0;
  for (const std::string& line : gui.status.log.Lines()) {
    if (line.rfind("scanProgress ", 0) == 0) {
      const int value = std::stoi(line.substr(13));
      EXPECT_GT(value, progress) << line;
      progress = value;
    }
    threats += line.rfind("threat ", 0) == 0;
  }
  EXPECT_EQ(progress, 100);
  EXPECT_EQ(2, threats);
}

// A scan that deletes 5,000 files journals its report with every file it
// deleted, a row larger than the journal reader's window: the journal is
// read whole, page by page as the journal page asks, that row with every
// file it names. (The pages stopped before that row: it was never handed
// out, and the same position was asked again and again.)
TEST_F(AppClientReal, AScanThatDeletesThousandsOfFilesIsReadWhole) {
  constexpr int kThreats = 5000;
  const std::string bulk = sample_ + "/downloads-archive";
  ASSERT_TRUE(service_process::PutThreats(bulk, kThreats));
  ClientSession* gui = ObservingGui();
  ASSERT_NE(gui, nullptr);
  EXPECT_FALSE(gui->sdk->StartScan(AppTaskInfo::User, {}, nullptr));  // posted
  ASSERT_NE("", gui->status.log.WaitSince(0, "scanFinished ", Recorder::Limit(600)));
  ASSERT_NE("", gui->journal.log.WaitSince(0, "new 2 ", kLimit));
  const size_t mark = gui->journal.log.Mark();
  gui->app->RequestJournalRowsCount();
  const std::string count = gui->journal.log.WaitSince(mark, "rows ", kLimit);
  ASSERT_NE("", count);
  const size_t rows = std::stoul(count.substr(5));
  ASSERT_GE(rows, static_cast<size_t>(kThreats) + 3);
  std::vector<zemsdk::journal::Event> events;
  ReadRows(*gui, rows, &events);
  ASSERT_EQ(rows, events.size());
  size_t detections = 0;
  const zemsdk::journal::Event* scan = nullptr;
  for (const auto& event : events) {
    detections += static_cast<uint32_t>(event.type) == 8;
    if (static_cast<uint32_t>(event.type) == 2 && scan == nullptr) scan = &event;
  }
  EXPECT_EQ(static_cast<size_t>(kThreats) + 2, detections);  // and the two of the sample
  ASSERT_NE(nullptr, scan);
  EXPECT_GT(scan->extendedInfo.size(), 0x40000u) << "larger than the reader's window";
  const auto report = app::journal::ParseScanReportExtendedInfo(scan->extendedInfo);
  EXPECT_EQ(static_cast<size_t>(kThreats) + 2, report.deletedFiles.size());
  EXPECT_EQ("0\n", fakes::RunShell("ls " + bulk + " | wc -l").output);
}

// A journal of 300 rows with one scan row among them of 6 MiB (its list of
// deleted files in 4,000-byte paths), more than any message carries: the
// journal is read whole, page by page as the journal page asks, every row
// below that one too. That row comes with every field but its list whole,
// the list cut to its first files and the count of the others; so does the
// main page's last scan. (The page holding it was answered as a read that
// failed, asked again and again: no older row was ever read.)
TEST_F(AppClientReal, AJournalWithARowNoMessageCarriesIsReadWhole) {
  constexpr size_t kRows = 300;
  constexpr size_t kBig = 150;
  constexpr size_t kPaths = 1200;
  ASSERT_TRUE(StartService());  // its folders made
  backend_->Stop();
  app::journal::ScanReportEvent report;
  report.filesScanned = 4000;
  report.threatsFound = kPaths;
  for (size_t i = 0; i < kPaths; ++i)
    report.deletedFiles.push_back("/home/user/deep/" + std::to_string(i) + "/" +
                                  std::string(3980, 'd'));
  const uint64_t hourAgo =
      static_cast<uint64_t>(std::chrono::duration_cast<milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count() -
                            3600 * 1000) *
          10000 +
      116444736000000000ull;
  std::vector<zemsdk::journal::Event> written(kRows);
  for (size_t i = 0; i < kRows; ++i) {
    zemsdk::journal::Event& event = written[i];
    event.start = hourAgo - i * 10'000'000ull;
    event.isSuccess = true;
    event.initiator = 1;
    if (i == kBig) {
      event.type = static_cast<app::journal::event_type::Enum>(2);
      event.extendedInfo = app::journal::SerializeScanReportExtendedInfo(report);
    } else if (i % 2 == 0) {
      event.type = static_cast<app::journal::event_type::Enum>(8);
      app::journal::DetectEvent detect;
      detect.fileName = "/home/user/Downloads/eicar" + std::to_string(i) + ".com";
      event.extendedInfo = app::journal::SerializeDetectExtendedInfo(detect);
    } else {
      event.type = static_cast<app::journal::event_type::Enum>(i > kBig ? 3 : 0);
      if (i > kBig) event.extendedInfo = app::journal::SerializeScanReportExtendedInfo({});
    }
  }
  ASSERT_GT(written[kBig].extendedInfo.size(), 6u << 20);
  ASSERT_NO_FATAL_FAILURE(journal_rows::WriteJournalEvents(written));

  ClientSession* gui = ObservingGui();
  ASSERT_NE(gui, nullptr);
  const size_t mark = gui->journal.log.Mark();
  gui->app->RequestJournalRowsCount();
  const std::string count = gui->journal.log.WaitSince(mark, "rows ", kLimit);
  ASSERT_NE("", count);
  const size_t rows = std::stoul(count.substr(5));
  ASSERT_GE(rows, kRows);
  std::vector<zemsdk::journal::Event> events;
  ASSERT_NO_FATAL_FAILURE(ReadRows(*gui, rows, &events));
  ASSERT_EQ(rows, events.size());
  // The rows written, in order, below those of the service's start.
  const size_t first = rows - kRows;
  for (size_t i = 0; i < kRows; ++i) {
    const zemsdk::journal::Event& event = events[first + i];
    EXPECT_EQ(written[i].start, event.start) << i;
    EXPECT_EQ(written[i].type, event.type) << i;
    if (i != kBig) {
      EXPECT_TRUE(written[i].extendedInfo == event.extendedInfo) << i;
    }
  }
  // The big row as the page brought it, and as the main page asks for it.
  gui->app->RequestLastJournalEvent({2, 3});
  ASSERT_TRUE(gui->journal.log.WaitFor("last 2", kLimit));
  for (const zemsdk::journal::Event& big : {events[first + kBig], gui->journal.Last()}) {
    EXPECT_EQ(written[kBig].start, big.start);
    EXPECT_TRUE(big.isSuccess);
    EXPECT_LE(big.extendedInfo.size(), service::kJournalEventRoom);
    const auto cut = app::journal::ParseScanReportExtendedInfo(big.extendedInfo);
    EXPECT_EQ(report.filesScanned, cut.filesScanned);
    EXPECT_EQ(report.threatsFound, cut.threatsFound);
    EXPECT_GT(cut.deletedFiles.size(), kPaths / 2);
    ASSERT_LT(cut.deletedFiles.size(), kPaths);
    EXPECT_TRUE(
        std::equal(cut.deletedFiles.begin(), cut.deletedFiles.end(), report.deletedFiles.begin()));
    EXPECT_EQ(kPaths, cut.deletedFiles.size() + cut.deletedFilesLeftOut);
  }
}

// The journal of a service killed with SIGKILL, as the restarted service
// serves it. Killed idle a while after a scan: that run's stop is dated at
// its last sign of life, after the scan and its threats, not at its last
// heartbeat before them. Killed in a scan after it had deleted threats: the
// scan journalled as interrupted, its counts lower bounds never below the
// detections it journalled, the files it deleted listed, dated after them;
// that run's stop as failed (never a successful "Application stopped"). A
// SIGTERM after it is an orderly stop again.
TEST_F(AppClientReal, AServiceKilledInAScanIsJournalledAsEndedAbnormally) {
  using zemsdk::journal::Event;
  ASSERT_TRUE(service_process::InstallTestBases(dir_.path(), "--make-marker-bases"));
  ClientSession* gui = ObservingGui();
  ASSERT_NE(nullptr, gui);
  const auto kill = [&] {
    backend_->Process().Signal(SIGKILL);
    ASSERT_GE(backend_->Process().WaitExit(milliseconds(60000)), 0);
    sessions_.clear();
    backend_.reset();
  };
  // The newest events first, as the started service's journal holds them
  // (the page waits for every queued write).
  const auto fetch = [&](ClientSession& session) -> std::vector<Event> {
    const size_t mark = session.journal.log.Mark();
    session.app->FetchJournalEvents(0, 12);
    if (session.journal.log.WaitSince(mark, "fetched ", kLimit).empty()) return {};
    return session.journal.LastFetched();
  };
  const auto journal = [&]() -> std::vector<Event> {
    gui = ObservingGui();
    return gui == nullptr ? std::vector<Event>() : fetch(*gui);
  };
  std::vector<Event> events;
  const auto find = [&](uint32_t type) {
    for (const auto& e : events) {
      if (e.type == type) return &e;
    }
    return static_cast<const Event*>(nullptr);
  };
  const auto types = [&] {
    std::string text;
    for (const auto& e : events) text += std::to_string(e.type) + (e.isSuccess ? "+ " : "- ");
    return text;
  };
  // The killed run's failed stop: after every row of that run (and of those
  // before it), before the rows of the run that journals it.
  const auto expectStopAfterEveryEarlierRow = [&] {
    const Event* stopped = find(7);
    ASSERT_NE(nullptr, stopped);
    EXPECT_FALSE(stopped->isSuccess) << "the killed run's stop is no success";
    const Event* started = find(0);
    ASSERT_NE(nullptr, started);
    EXPECT_LT(stopped->start, started->start);
    for (const auto& e : events) {
      if (e.type != 0 && e.type != 1 && &e != stopped && e.start > stopped->start) {
        ADD_FAILURE() << "type " << e.type << " at " << e.start << " after the stop at "
                      << stopped->start;
      }
    }
  };

  // Killed idle after a scan, the scan more than a second past the heartbeat
  // stamp the service wrote at its start (whole seconds).
  const std::string stampFile = std::string(service::kDataFolder) + service::kHeartbeatFileName;
  ASSERT_TRUE(Eventually([&] { return service_process::Read(stampFile).size() == 4; }));
  int32_t stamp = 0;
  std::memcpy(&stamp, service_process::Read(stampFile).data(), sizeof(stamp));
  ASSERT_TRUE(Eventually([&] { return time(nullptr) >= stamp + 2; }, seconds(10)));
  EXPECT_FALSE(gui->sdk->StartScan(AppTaskInfo::User, {}, nullptr));  // posted
  ASSERT_NE("", gui->status.log.WaitSince(0, "scanFinished ", kLimit));
  EXPECT_TRUE(gui->journal.log.WaitPrefixCount("new 2 ", 1, kLimit));
  ASSERT_GE(fetch(*gui).size(), 5u) << "the scan's rows are written";
  kill();
  events = journal();
  ASSERT_GE(events.size(), 8u);
  {
    SCOPED_TRACE(types());
    ASSERT_NE(nullptr, find(2));
    EXPECT_TRUE(find(2)->isSuccess);
    expectStopAfterEveryEarlierRow();
  }

  // Killed in a scan that has deleted two threats: a file deeper than
  // theirs holds it (the engine takes no other file while it sleeps), made
  // first, so that the runner's tmpfs lists the threats before its folder.
  ASSERT_EQ(0, fakes::RunShell("mkdir -p " + sample_ + "/hold/deeper").status);
  std::ofstream(sample_ + "/hold/deeper/sleep.bin") << "VYL-TEST-SLEEP";
  std::ofstream(sample_ + "/eicar.com") << service_process::kEicar;
  std::ofstream(sample_ + "/eicar3.com") << service_process::kEicar;
  EXPECT_FALSE(gui->sdk->StartScan(AppTaskInfo::User, {}, nullptr));  // posted
  const std::string marker = std::string(service::kDataFolder) + service::kRunMarkerFileName;
  ASSERT_TRUE(Eventually([&] {
    return service_process::Read(marker).find("scan 1 ") != std::string::npos;
  })) << service_process::Read(marker);
  ASSERT_TRUE(gui->journal.log.WaitPrefixCount("new 8 ", 2, kLimit))
      << testing::PrintToString(gui->status.log.Lines()) << " "
      << testing::PrintToString(gui->journal.log.Lines()) << " "
      << fakes::RunShell("find " + sample_).output;
  ASSERT_GE(fetch(*gui).size(), 2u) << "the threats' rows are written";
  EXPECT_FALSE(Exists(sample_ + "/eicar.com"));
  kill();

  events = journal();
  ASSERT_GE(events.size(), 4u);
  SCOPED_TRACE(types());
  expectStopAfterEveryEarlierRow();
  const Event* scan = find(2);
  ASSERT_NE(nullptr, scan) << "the interrupted scan is journalled";
  EXPECT_FALSE(scan->isSuccess);
  EXPECT_EQ(AppTaskInfo::User, scan->initiator);
  const auto record = app::journal::ParseScanReportExtendedInfo(scan->extendedInfo);
  EXPECT_NE(0, record.failureType & app::journal::scan_event::failure_type::kInterrupted);
  EXPECT_LE(scan->start, find(7)->start);
  // Counts of an interrupted scan are lower bounds (the details say "at
  // least"), the threats never fewer than the rows above it.
  EXPECT_TRUE(record.countsKnown);
  EXPECT_GE(record.threatsFound, 2u);
  EXPECT_GE(record.filesScanned, 1u);
  std::vector<std::string> deleted = record.deletedFiles;
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ((std::vector<std::string>{sample_ + "/eicar.com", sample_ + "/eicar3.com"}), deleted);
  const uint64_t scanStart = scan->start;

  // Stopped in order this time: a successful stop, nothing interrupted.
  sessions_.clear();
  backend_->Stop();
  events = journal();
  ASSERT_GE(events.size(), 4u);
  const Event* stopped = find(7);
  ASSERT_NE(nullptr, stopped);
  EXPECT_TRUE(stopped->isSuccess);
  scan = find(2);
  EXPECT_TRUE(scan == nullptr || scan->start == scanStart) << "no second interrupted scan";
}

// Killed in the middle of a scan of a few thousand files with a few hundred
// detections, two of them through links to files outside the scanned folder
// (the links removed, the files kept), the run's last sign of life its newest
// row (its marker's rewrites fail): the stop, dated at that row's time, comes
// after every row of that run in the journal's order, page by page and by
// type; the platform log has a record for every deletion and every removed
// link, the kept files named; the journal's interrupted scan lists what the
// disk shows deleted.
TEST_F(AppClientReal, AScanKilledMidRunListsItsStopAfterItsRowsAndLogsEveryRemovedLink) {
  using zemsdk::journal::Event;
  constexpr int kCleanFiles = 2700;
  constexpr int kThreats = 300;
  ASSERT_TRUE(service_process::InstallTestBases(dir_.path(), "--make-marker-bases"));
  // The scanned folder made anew, the file that holds the scan first and
  // deeper than the rest, so that the walk takes it last (the runner's tmpfs
  // lists the newest first).
  ASSERT_EQ(
      0, fakes::RunShell("rm -r " + sample_ + " && mkdir -p " + sample_ + "/hold/deeper").status);
  std::ofstream(sample_ + "/hold/deeper/sleep.bin") << "VYL-TEST-SLEEP";
  std::vector<std::string> threats;
  for (int i = 0; i < kCleanFiles; ++i)
    std::ofstream(sample_ + "/clean" + std::to_string(i) + ".txt") << "clean " << i << "\n";
  for (int i = 0; i < kThreats; ++i) {
    threats.push_back(sample_ + "/threat" + std::to_string(i) + ".com");
    std::ofstream(threats.back()) << service_process::kEicar;
  }
  const std::string outside = dir_ / "outside";
  ASSERT_EQ(0, fakes::RunShell("mkdir -p " + outside).status);
  const std::vector<std::pair<std::string, std::string>> links = {
      {sample_ + "/to-kept1", outside + "/kept1.com"},
      {sample_ + "/to-kept2", outside + "/kept2.com"}};
  for (const auto& [link, target] : links) {
    std::ofstream(target) << service_process::kEicar;
    ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
  }
  const char* eventLog = getenv("PLATFORM_EVENT_LOG_FILE");
  ASSERT_NE(nullptr, eventLog);

  ClientSession* gui = ObservingGui();
  ASSERT_NE(nullptr, gui);
  // The scan more than a second past the heartbeat stamp of the start
  // (whole seconds), so that its rows are that run's last sign of life.
  const std::string stampFile = std::string(service::kDataFolder) + service::kHeartbeatFileName;
  ASSERT_TRUE(Eventually([&] { return service_process::Read(stampFile).size() == 4; }));
  int32_t stamp = 0;
  std::memcpy(&stamp, service_process::Read(stampFile).data(), sizeof(stamp));
  ASSERT_TRUE(Eventually([&] { return time(nullptr) >= stamp + 2; }, seconds(10)));
  EXPECT_FALSE(gui->sdk->StartScan(AppTaskInfo::User, {}, nullptr));  // posted
  const std::string marker = std::string(service::kDataFolder) + service::kRunMarkerFileName;
  ASSERT_TRUE(Eventually([&] {
    return service_process::Read(marker).find("scan 1 ") != std::string::npos;
  })) << service_process::Read(marker);
  // A folder in place of the marker's temporary file: no later rewrite of
  // the marker lands (one under way when it is made lands first).
  ASSERT_TRUE(Eventually([&] { return ::mkdir((marker + ".tmp").c_str(), 0700) == 0; }));
  const size_t detections = threats.size() + links.size();
  const auto scanStart = std::chrono::steady_clock::now();
  if (!gui->journal.log.WaitPrefixCount("new 8 ", detections, seconds(300))) {
    std::string left;
    for (const std::string& threat : threats) left += Exists(threat) ? " " + threat : "";
    for (const auto& link : links) left += Exists(link.first) ? " " + link.first : "";
    backend_->Process().Signal(SIGKILL);
    FAIL() << "not detected:" << left;
  }
  const auto scanned =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - scanStart);
  for (const std::string& threat : threats) ASSERT_FALSE(Exists(threat)) << threat;
  // A page waits for every queued write: the rows are on disk.
  size_t mark = gui->journal.log.Mark();
  gui->app->FetchJournalEvents(0, 12);
  ASSERT_NE("", gui->journal.log.WaitSince(mark, "fetched ", kLimit));
  backend_->Process().Signal(SIGKILL);
  ASSERT_GE(backend_->Process().WaitExit(milliseconds(60000)), 0);
  sessions_.clear();
  backend_.reset();
  ASSERT_EQ(0, ::rmdir((marker + ".tmp").c_str()));

  gui = ObservingGui();
  ASSERT_NE(nullptr, gui);
  // Every row, newest first, page by page as the journal page asks for them.
  mark = gui->journal.log.Mark();
  gui->app->RequestJournalRowsCount();
  const std::string count = gui->journal.log.WaitSince(mark, "rows ", kLimit);
  ASSERT_NE("", count);
  const size_t rows = std::stoul(count.substr(5));
  ASSERT_GE(rows, detections + 7);
  std::vector<Event> events;
  ASSERT_NO_FATAL_FAILURE(ReadRows(*gui, rows, &events));
  ASSERT_EQ(rows, events.size());
  // The killed run's stop: above every row of that run, below the new start.
  size_t stop = 0;
  while (stop < events.size() && !(events[stop].type == 7 && !events[stop].isSuccess)) ++stop;
  ASSERT_LT(stop, events.size()) << "the killed run's stop is journalled";
  for (size_t i = 0; i < stop; ++i) {
    EXPECT_TRUE(events[i].type == 0 || events[i].type == 1) << "type " << events[i].type;
    EXPECT_GT(events[i].start, events[stop].start);
  }
  ASSERT_LT(stop + 2, events.size());
  EXPECT_EQ(6u, static_cast<uint32_t>(events[stop + 1].type));
  EXPECT_EQ(2u, static_cast<uint32_t>(events[stop + 2].type));
  size_t sameTime = 0;
  uint32_t detectionRows = 0;
  for (size_t i = stop + 1; i < events.size(); ++i) {
    EXPECT_LE(events[i].start, events[stop].start) << "type " << events[i].type;
    sameTime += events[i].start == events[stop].start;
    detectionRows += events[i].type == 8;
  }
  EXPECT_EQ(detections, detectionRows);
  EXPECT_GE(sameTime, 3u) << "the stop is dated at the run's newest row";
  // The newest of the stops and detections is that stop.
  mark = gui->journal.log.Mark();
  gui->app->RequestLastJournalEvent({7, 8});
  EXPECT_EQ("last 7", gui->journal.log.WaitSince(mark, "last ", kLimit));

  // The interrupted scan: what the disk shows deleted, the link targets kept.
  const auto scan = std::find_if(events.begin(), events.end(),
                                 [](const Event& e) { return e.type == 2 && !e.isSuccess; });
  ASSERT_NE(events.end(), scan);
  const auto record = app::journal::ParseScanReportExtendedInfo(scan->extendedInfo);
  EXPECT_NE(0, record.failureType & app::journal::scan_event::failure_type::kInterrupted);
  std::vector<std::string> deleted = record.deletedFiles;
  std::sort(deleted.begin(), deleted.end());
  std::sort(threats.begin(), threats.end());
  EXPECT_EQ(threats, deleted);
  std::vector<std::string> kept = record.keptFiles;
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ((std::vector<std::string>{outside + "/kept1.com", outside + "/kept2.com"}), kept);
  EXPECT_GE(record.threatsFound, detections);

  // The platform log: one record per deletion, one per removed link naming
  // the kept file.
  std::set<std::string> deletions;
  std::set<std::string> removedLinks;
  {
    std::ifstream in(eventLog);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("8 61 ", 0) != 0) continue;
      const size_t path = line.find("threat_path=");
      ASSERT_NE(std::string::npos, path) << line;
      const std::string rest = line.substr(path + 12);
      if (line.find("action=delete,") != std::string::npos) deletions.insert(rest);
      if (line.find("action=remove_link,") != std::string::npos) removedLinks.insert(rest);
    }
  }
  EXPECT_EQ(std::set<std::string>(threats.begin(), threats.end()), deletions);
  std::set<std::string> expectedLinks;
  for (const auto& [link, target] : links) {
    expectedLinks.insert(link + ",\\nkept_path=" + target);
    EXPECT_TRUE(Exists(target)) << target;
    EXPECT_FALSE(Exists(link)) << link;
  }
  EXPECT_EQ(expectedLinks, removedLinks);
  std::printf(
      "killed scan: %d files, %zu detections (%zu deleted, %zu links), %zu rows, "
      "%zu of the stop's time, %u files counted, detections journalled in %lld ms\n",
      kCleanFiles + kThreats + 1 + static_cast<int>(links.size()), detections, threats.size(),
      links.size(), rows, sameTime, record.filesScanned, static_cast<long long>(scanned.count()));
}

// The platform log's records of deletions (action delete or remove_link) by
// path, and the count of each record id.
struct PlatformLog {
  std::map<std::string, int> deletions;
  std::map<std::string, int> ids;
};

PlatformLog ReadPlatformLog(const char* path, size_t from = 0) {
  PlatformLog log;
  std::ifstream in(path);
  size_t number = 0;
  for (std::string line; std::getline(in, line); ++number) {
    if (number < from) continue;
    ++log.ids[line.substr(0, line.find(' ', line.find(' ') + 1))];
    if (line.rfind("8 61 ", 0) != 0 || line.find("action=report,") != std::string::npos) continue;
    const size_t path = line.find("threat_path=");
    if (path == std::string::npos) continue;
    ++log.deletions[line.substr(path + 12, line.find(",\\n", path) - path - 12)];
  }
  return log;
}

size_t LineCount(const char* path) {
  std::ifstream in(path);
  size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// A service started with the platform log's kill point `at` ("<id> <n>"),
// killed there while it starts.
testing::AssertionResult KilledWhileStartingAt(const std::string& at) {
  service_process::Service start({"-d"}, "", 0, VYL_EXECUTABLE,
                                 {"PLATFORM_EVENT_LOG_KILL_AT=" + at});
  const int status = start.WaitExit(milliseconds(120000));
  if (status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << "not killed at " << at << ": " << status;
}

// Every row of the journal, newest first, as the journal page reads them.
void ReadJournal(ClientSession& gui, std::vector<zemsdk::journal::Event>* events) {
  const size_t mark = gui.journal.log.Mark();
  gui.app->RequestJournalRowsCount();
  const std::string count = gui.journal.log.WaitSince(mark, "rows ", kLimit);
  ASSERT_NE("", count);
  ASSERT_NO_FATAL_FAILURE(ReadRows(gui, std::stoul(count.substr(5)), events));
}

// The service killed at varied points of a scan's deletions (at its first, a
// few, tens and hundreds of deletions' records; the other consumer threads
// are then anywhere between a deletion's line and its record), then killed
// twice while starting (in its replay of the killed scan's deletions, then in
// journalling the killed run's stop), then started to the end: every file
// gone from the folder is named once in the journal and once in the platform
// log, none still there is named, a container of two detected members
// included; the killed scan's record is there once, listing each file it
// deleted once; that run's stop is journalled and logged once. The kills are
// the platform log stand-in's: before a record is written, never between a
// record and the mark that says it went.
TEST_F(AppClientReal, EveryFileAScanDeletedIsNamedOnceWhateverIsKilledWhen) {
  using zemsdk::journal::Event;
  const char* eventLog = getenv("PLATFORM_EVENT_LOG_FILE");
  ASSERT_NE(nullptr, eventLog);
  const std::string outside = dir_ / "outside";
  ASSERT_EQ(0, fakes::RunShell("mkdir -p " + outside).status);
  const std::string deletionsFile = std::string(service::kDataFolder) + service::kDeletionsFileName;
  // Each round: the deletion record the scan is killed at, and its threats
  // beside the container (alone at first: its record is the one killed).
  struct Round {
    size_t killAt;
    int threats;
  };
  const Round rounds[] = {{1, 0}, {5, 600}, {40, 600}, {250, 600}};
  for (size_t round = 0; round < std::size(rounds); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Named anew each round: the journal and the platform log keep every
    // round's records.
    const std::string folder = sample_ + "/r" + std::to_string(round);
    ASSERT_EQ(0, fakes::RunShell("rm -rf " + sample_ + " && mkdir -p " + folder).status);
    std::vector<std::string> gone;  // paths the scan may delete
    std::vector<std::string> targets;
    for (int i = 0; i < rounds[round].threats; ++i) {
      gone.push_back(folder + "/threat" + std::to_string(i) + ".com");
      std::ofstream(gone.back()) << service_process::kEicar;
      std::ofstream(folder + "/clean" + std::to_string(i) + ".txt") << "clean " << i << "\n";
    }
    for (int i = 0; i < (rounds[round].threats > 0 ? 4 : 0); ++i) {
      targets.push_back(outside + "/kept" + std::to_string(round) + "-" + std::to_string(i) +
                        ".com");
      std::ofstream(targets.back()) << service_process::kEicar;
      gone.push_back(folder + "/to-kept" + std::to_string(i));
      ASSERT_EQ(0, ::symlink(targets.back().c_str(), gone.back().c_str()));
    }
    // Made last: the runner's tmpfs lists it first.
    gone.push_back(folder + "/container.bin");
    std::ofstream(gone.back()) << fixtures::NestedObject({{"a.com", service_process::kEicar},
                                                         {"b.txt", "clean"},
                                                         {"c.com", service_process::kEicar}});

    backend_ = std::make_unique<RealBackend>();
    backend_->environment = {"PLATFORM_EVENT_LOG_KILL_AT=61 " +
                             std::to_string(rounds[round].killAt)};
    static_cast<void>(backend_->Start());
    ASSERT_FALSE(backend_->Process().Token().empty());
    ClientSession* gui = &Gui();
    ASSERT_TRUE(gui->Connect());
    gui->Observe();
    ASSERT_TRUE(gui->status.log.WaitFor(kInitLine, kLimit));
    const size_t logMark = LineCount(eventLog);
    EXPECT_FALSE(gui->sdk->StartScan(AppTaskInfo::User, {}, nullptr));  // posted
    int status = backend_->Process().WaitExit(milliseconds(300000));
    ASSERT_TRUE(status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    sessions_.clear();
    backend_.reset();
    ASSERT_TRUE(KilledWhileStartingAt("61 1"));
    ASSERT_TRUE(KilledWhileStartingAt("60 1"));

    gui = ObservingGui();
    ASSERT_NE(nullptr, gui);
    std::vector<Event> events;
    ASSERT_NO_FATAL_FAILURE(ReadJournal(*gui, &events));
    std::map<std::string, int> rows;
    size_t interrupted = 0;
    size_t failedStops = 0;
    app::journal::ScanReportEvent scan;
    for (const Event& e : events) {
      if (e.type == 7 && !e.isSuccess) ++failedStops;
      if (e.type == 2 && !e.isSuccess) {
        const auto record = app::journal::ParseScanReportExtendedInfo(e.extendedInfo);
        if ((record.failureType & app::journal::scan_event::failure_type::kInterrupted) == 0)
          continue;
        if (interrupted++ == 0) scan = record;  // the newest
      }
      if (e.type != 8) continue;
      const auto record = app::journal::ParseDetectExtendedInfo(e.extendedInfo);
      if (record.zemScanEvent == 7 && record.zemResult <= 1) ++rows[record.fileName];
    }
    const PlatformLog log = ReadPlatformLog(eventLog);
    std::set<std::string> deleted;
    size_t goneCount = 0;
    for (const std::string& path : gone) {
      const bool there = Exists(path);
      goneCount += !there;
      const int expected = there ? 0 : 1;
      const auto row = rows.find(path);
      const auto record = log.deletions.find(path);
      EXPECT_EQ(expected, row == rows.end() ? 0 : row->second) << path << " in the journal";
      EXPECT_EQ(expected, record == log.deletions.end() ? 0 : record->second)
          << path << " in the platform log";
      if (!there && path.find("/to-kept") == std::string::npos) deleted.insert(path);
    }
    for (const std::string& target : targets) EXPECT_TRUE(Exists(target)) << target;
    if (round == 0) {
      EXPECT_FALSE(Exists(folder + "/container.bin")) << "the container went";
    }
    // The killed scan's record, once, each file it deleted listed once.
    EXPECT_EQ(round + 1, interrupted);
    EXPECT_EQ(round + 1, failedStops);
    std::vector<std::string> listed = scan.deletedFiles;
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(std::vector<std::string>(deleted.begin(), deleted.end()), listed);
    // That run's stop and the last start, each logged once since the round's
    // scan began.
    const PlatformLog since = ReadPlatformLog(eventLog, logMark);
    for (const char* id : {"1 60", "2 55", "1 59", "1 54"}) {
      const auto found = since.ids.find(id);
      EXPECT_EQ(1, found == since.ids.end() ? 0 : found->second) << id;
    }
    EXPECT_TRUE(Eventually([&] { return !Exists(deletionsFile); }, seconds(60)))
        << "the rows of the deletions are written";
    std::printf("round %zu: killed at deletion record %zu, %zu gone, %zu listed deleted\n", round,
                rounds[round].killAt, goneCount, listed.size());
    // Stopped in order: the next round's service starts from this one's state.
    sessions_.clear();
    backend_->Stop();
    backend_.reset();
  }
}

// A service killed in an update, then killed again while its next start
// journals that run's end (at the stop's first platform record): the start
// after that still journals the update as interrupted, once, and the run's
// stop once.
TEST_F(AppClientReal, AKilledUpdatesRecordOutlivesAKillDuringTheNextStart) {
  using zemsdk::journal::Event;
  const char* eventLog = getenv("PLATFORM_EVENT_LOG_FILE");
  ASSERT_NE(nullptr, eventLog);
  const int port = fakes::FreePort();
  const std::string requests = dir_ / "requests.log";
  fakes::Process server;
  server.start({"/usr/bin/python3", SLOW_HTTP_SERVER, std::to_string(port), requests},
               dir_ / "server.out");
  ASSERT_TRUE(fakes::WaitForPort(port)) << service_process::Read(dir_ / "server.out");
  fakes::Control("SetNetworkState", "online");
  ClientSession* gui = ObservingGui();
  ASSERT_NE(nullptr, gui);
  const std::string source = "http://127.0.0.1:" + std::to_string(port) + "/slow/";
  gui->app->SetUpdateSource(source, source);
  std::string typed;
  std::string stored;
  gui->app->GetUpdateSource(typed, stored);
  ASSERT_EQ(source, stored);
  static_cast<void>(gui->sdk->StartUpdate(AppTaskInfo::User, nullptr));
  ASSERT_TRUE(Eventually([&] {
    return service_process::Read(requests).find("GET /slow/") != std::string::npos;
  })) << service_process::Read(requests);
  const size_t logMark = LineCount(eventLog);
  backend_->Process().Signal(SIGKILL);
  ASSERT_GE(backend_->Process().WaitExit(milliseconds(60000)), 0);
  sessions_.clear();
  backend_.reset();
  ASSERT_TRUE(KilledWhileStartingAt("60 1"));
  fakes::Control("SetNetworkState", "offline");
  gui = ObservingGui();
  ASSERT_NE(nullptr, gui);
  std::vector<Event> events;
  ASSERT_NO_FATAL_FAILURE(ReadJournal(*gui, &events));
  size_t updates = 0;
  size_t failedStops = 0;
  for (const Event& e : events) {
    failedStops += e.type == 7 && !e.isSuccess;
    if (e.type != 4) continue;
    ++updates;
    const auto record = app::journal::ParseUpdateResultExtendedInfo(e.extendedInfo);
    EXPECT_EQ(app::journal::update_event::failure_type::kInterrupted, record.failureType);
  }
  EXPECT_EQ(1u, updates);
  EXPECT_EQ(1u, failedStops);
  // The newest update row, as the main page asks for it, is the interrupted one.
  const size_t mark = gui->journal.log.Mark();
  gui->app->RequestLastJournalEvent({4, 5});
  EXPECT_EQ("last 4", gui->journal.log.WaitSince(mark, "last ", kLimit));
  const PlatformLog since = ReadPlatformLog(eventLog, logMark);
  for (const char* id : {"1 60", "2 55", "1 59", "1 54"}) {
    const auto found = since.ids.find(id);
    EXPECT_EQ(1, found == since.ids.end() ? 0 : found->second) << id;
  }
}

TEST_F(AppClientReal, RestartedServiceIsFoundAgain) {
  ClientSession* gui = ObservingGui();
  ASSERT_NE(nullptr, gui);
  ExpectRestartsResume(*backend_, *gui->sdk, *gui->app, gui->status, gui->journal);
}

// Frozen with SIGSTOP, then killed: the call waiting on it is woken with an
// error; a new service over the dead one's socket file is found.
TEST_F(AppClientReal, HungThenKilledServiceWakesCallsAndIsFoundAgain) {
  ClientSession* gui = ObservingGui();
  ASSERT_NE(nullptr, gui);
  ExpectServiceAwayWakesCallsAndIsFoundAgain(*backend_, *gui->sdk, *gui->app, gui->status);
}

}  // namespace
}  // namespace app_client_test
