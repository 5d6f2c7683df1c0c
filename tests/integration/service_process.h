// The real executable as the service ("vyl -d") at its fixed folders, for
// the tests of several processes: the process itself, and a fixture with our
// test engine's bases, a sample folder holding two threats and a signed
// provisioning file that allows anonymous clients.
// REQUIRES: the test's paths name VYL_EXECUTABLE, SCAN_TOOL and VYL_SOURCE_DIR.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/exec_wrapper.h"
#include "fakes/shell_command.h"
#include "fakes/temp_dir.h"
#include "fakes/test_tree.h"  // ShellQuote
#include "service/core/paths.h"
#include "test_paths.h"
#include "zemsdk/dbus/dbus_service.h"

namespace service_process {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

inline const std::string kEicar =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*\n";
// `count` EICAR files in `folder` (made), named as a device's downloads,
// their paths about 60 bytes long.
inline bool PutThreats(const std::string& folder, int count) {
  if (fakes::RunShell("mkdir -p " + folder).status != 0) return false;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/eicar-%05d.com", i);
    if (!(std::ofstream(folder + name) << kEicar)) return false;
  }
  return true;
}

inline const std::string kProvisioningFile =
    "/usr/share/common/com.quorvanta/vyl-config/vyl_config";

inline bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

inline std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Repeats `ready` until it holds or `limit` passes.
template <typename F>
bool Eventually(F ready, milliseconds limit = milliseconds(60000)) {
  const auto end = steady_clock::now() + limit;
  while (!ready()) {
    if (steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

// User and system time of process `pid` so far, in clock ticks.
inline long CpuTicks(pid_t pid) {
  const std::string stat = Read("/proc/" + std::to_string(pid) + "/stat");
  const size_t name = stat.rfind(')');
  if (name == std::string::npos) return -1;
  std::istringstream fields(stat.substr(name + 1));
  std::string field;
  long ticks = 0;
  for (int k = 3; k <= 15 && fields >> field; ++k) {
    if (k >= 14) ticks += std::stol(field);  // utime, stime
  }
  return ticks;
}

// Share of one core that process `pid` used over `interval`.
inline double CpuShare(pid_t pid, milliseconds interval) {
  const long before = CpuTicks(pid);
  // A measurement over a fixed interval, not a wait for an event.
  std::this_thread::sleep_for(interval);
  const long used = CpuTicks(pid) - before;
  return double(used) / double(::sysconf(_SC_CLK_TCK)) / (double(interval.count()) / 1000.0);
}

// Whether process `pid` has mapped a file whose path holds `name`
// (/proc/PID/maps). The GUI loads Qt's platform plugin (libqoffscreen.so
// here) for its application object, once its client connected and the UI
// lock was answered: it started. A read while the process maps or unmaps
// other files may miss lines: only true is sure, so ask until it is.
inline bool Mapped(pid_t pid, const std::string& name) {
  return Read("/proc/" + std::to_string(pid) + "/maps").find(name) != std::string::npos;
}

// The descriptors process `pid` holds open.
inline int OpenDescriptors(pid_t pid) {
  return std::atoi(
      fakes::RunShell("ls /proc/" + std::to_string(pid) + "/fd | wc -l").output.c_str());
}

// Whatever a sanitizer reported in the service's standard error.
inline std::string SanitizerReport(const std::string& errors) {
  const std::string text = Read(errors);
  for (const char* mark : {"runtime error", "AddressSanitizer", "LeakSanitizer"}) {
    const size_t at = text.find(mark);
    if (at != std::string::npos) return text.substr(at > 200 ? at - 200 : 0, 4000);
  }
  return "";
}

// The executable in a child process: the service by default; other
// arguments start another role (no -d: the GUI). `errorFile`, when given,
// receives the child's standard error; `descriptors`, when given, is the
// child's descriptor limit (RLIMIT_NOFILE, as `ulimit -n`); `program` is the
// path it is started from; `environment` ("NAME=value" each) is added to
// the child's.
class Service {
 public:
  explicit Service(const std::vector<std::string>& args = {"-d"}, const std::string& errorFile = "",
                   rlim_t descriptors = 0, const std::string& program = VYL_EXECUTABLE,
                   const std::vector<std::string>& environment = {}) {
    const std::vector<std::string> command = fakes::WrappedCommand(program, args);
    pid_ = fork();
    if (pid_ == 0) {
      for (const std::string& variable : environment) {
        const size_t equals = variable.find('=');
        if (equals == std::string::npos ||
            setenv(variable.substr(0, equals).c_str(), variable.c_str() + equals + 1, 1) != 0)
          _exit(127);
      }
      const rlimit limit{descriptors, descriptors};
      if (descriptors != 0 && setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
      if (!errorFile.empty()) {
        const int fd = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(127);
      }
      fakes::ExecDyingBySignals(command);
    }
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service() {
    if (status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(pidfd_);
  }
  // Listening and its token service answering: a token, or "". Good while
  // this object lives: its token client keeps the bus connection that asked
  // (the service forgets a bus name's tokens when the name leaves). This
  // process holds at most a few at a time; its oldest give way.
  std::string Token() {
    std::string token;
    Eventually([&] {
      if (!Exists(service::kIpcSocketPath)) return false;
      try {
        token = tokenClient_->GetToken();
      } catch (const std::exception&) {
        return false;
      }
      return true;
    });
    return token;
  }
  // The raw client's "daemon" checks; `scan` adds a scan.
  fakes::CommandResult Drive(bool scan, const std::string& mode = "scan") {
    const std::string first = Token();
    const std::string second = Token();
    return fakes::RunShell(std::string("python3 ") + VYL_IPC_RAW + " daemon " +
                           service::kIpcSocketPath + " " + fakes::ShellQuote(first) + " " +
                           fakes::ShellQuote(second) + (scan ? " " + mode : std::string()) +
                           " 2>&1");
  }
  void Signal(int signal) { EXPECT_EQ(0, kill(pid_, signal)); }
  // waitpid's status once the process ended within `limit`; -1 otherwise.
  int WaitExit(milliseconds limit) {
    pollfd p{pidfd_, POLLIN, 0};
    if (status_ < 0 && poll(&p, 1, static_cast<int>(limit.count())) == 1) {
      waitpid(pid_, &status_, 0);
    }
    return status_;
  }
  // SIGSTOP, then true once the whole process has stopped. A signal stops a
  // threaded process only when one of its threads takes it; until then the
  // other threads keep serving (seen under load: a call sent right after the
  // kill was answered).
  bool Suspend() {
    Signal(SIGSTOP);
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WEXITED | WNOWAIT) == 0 &&
           info.si_code == CLD_STOPPED;
  }
  // SIGTERM, then true when it exited with status 0 within `limit`.
  bool Terminate(milliseconds limit) {
    Signal(SIGTERM);
    const int status = WaitExit(limit);
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int status_ = -1;
  std::unique_ptr<zemsdk::IDBusClient> tokenClient_ = zemsdk::CreateDBusClient();
};

// A service that never ran: its application data (settings, journal, data
// folder) goes. Only inside the isolated runner, whose fixed folders are
// private overlays; cases of one run would otherwise see each other's state.
inline testing::AssertionResult ClearServiceState() {
  if (getenv("VYL_ISOLATED_RUN") == nullptr)
    return testing::AssertionFailure() << "not in the isolated runner";
  const fakes::CommandResult r =
      fakes::RunShell(std::string("rm -rf ") + service::kAppDataFolder + " 2>&1");
  if (r.status != 0) return testing::AssertionFailure() << r.output;
  return testing::AssertionSuccess();
}

// The test engine's bases, made in `work`, as the service's bases archive;
// `kind` "--make-marker-bases" turns the engine's misbehaviour markers on.
inline testing::AssertionResult InstallTestBases(const std::string& work,
                                                 const std::string& kind = "--make-test-bases") {
  const fakes::CommandResult r =
      fakes::RunShell(std::string(SCAN_TOOL) + " " + kind + " " + work + "/bases && python3 " +
                      VYL_SOURCE_DIR "/tests/fixtures/sdk/make_bases_archive.py " + work +
                      "/bases " + service::kBasesArchivePath + " 2>&1");
  if (r.status != 0) return testing::AssertionFailure() << r.output;
  return testing::AssertionSuccess();
}

// A signed provisioning file at its fixed place: anonymous clients (unless
// `anonymous` is false: then tokens only for the product's executable), no
// first-run tasks (unless `firstScan`: then the first full scan is owed and
// starts with the service), `scanRoot` as the scan's root, a scheduled scan
// of `scanPeriod` at 03:00 and `extra` keys (`"key": value, ...`; by default
// the agreement accepted).
inline testing::AssertionResult Provision(const std::string& scanRoot,
                                          const std::string& scanPeriod,
                                          const std::string& extra = R"("vyl_eula_accepted": true)",
                                          bool firstScan = false, bool anonymous = true) {
  const std::string json = std::string(R"({"vyl_anon_ipc_access": )") +
                           (anonymous ? "true" : "false") + R"(, "vyl_skip_first_scan": )" +
                           (firstScan ? "false" : "true") +
                           ","
                           R"( "vyl_skip_first_update": true, "vyl_start_scan_paths": [")" +
                           scanRoot + R"("], "vyl_scheduled_scan": {"period": ")" + scanPeriod +
                           R"(", "datetime": "03:00"})" + (extra.empty() ? "" : ", " + extra) + "}";
  const fakes::CommandResult r = fakes::RunShell(
      std::string("python3 " VYL_SOURCE_DIR "/tests/fixtures/sdk_config/make_signed_config.py "
                  "--key " VYL_SOURCE_DIR "/tests/fixtures/publisher_development_keys/"
                  "config_signing_development_private_key.pem --json ") +
      fakes::ShellQuote(json) + " --out " + kProvisioningFile + " 2>&1");
  if (r.status != 0) return testing::AssertionFailure() << r.output;
  return testing::AssertionSuccess();
}

// Our test engine's bases and a sample folder holding two threats and a
// clean file, provisioned as its scan root.
class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InstallTestBases(dir_.path()));
    ASSERT_EQ(0, fakes::RunShell("mkdir -p " + sample_ + "/inner").status);
    std::ofstream(sample_ + "/eicar.com") << kEicar;
    std::ofstream(sample_ + "/inner/eicar2.txt") << kEicar;
    std::ofstream(sample_ + "/clean.txt") << "a clean file\n";
    Provision("Daily");
  }

  void Provision(const std::string& scanPeriod,
                 const std::string& extra = R"("vyl_eula_accepted": true)") {
    ASSERT_TRUE(service_process::Provision(sample_, scanPeriod, extra));
  }

  fakes::TempDir dir_;
  const std::string sample_ = dir_ / "sample";
};

}  // namespace service_process
