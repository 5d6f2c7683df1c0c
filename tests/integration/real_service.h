// The real executable as the service ("vyl -d") at its fixed folders, for
// the tests that run inside scripts/isolated-run: our test engine's bases at
// the bases archive's place, a signed provisioning file that allows
// anonymous clients, and the process itself, started, signalled and waited
// for. The including target names VYL_EXECUTABLE and SCAN_TOOL.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fakes/exec_wrapper.h"
#include "fakes/shell_command.h"
#include "fakes/test_tree.h"
#include "service/core/paths.h"
#include "test_paths.h"

namespace realservice {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

const std::string kEicar =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*\n";
const std::string kProvisioningFile = "/usr/share/common/com.quorvanta/vyl-config/vyl_config";

inline bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Repeats `ready` until it holds or `limit` passes (for states of another
// process that nothing announces).
template <typename F>
bool Eventually(F ready, milliseconds limit = milliseconds(60000)) {
  const auto end = steady_clock::now() + limit;
  while (!ready()) {
    if (steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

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

// The test engine's bases, made in `work`, as the service's bases archive.
inline testing::AssertionResult InstallTestBases(const std::string& work) {
  const fakes::CommandResult r =
      fakes::RunShell(std::string(SCAN_TOOL) + " --make-test-bases " + work + "/bases && python3 " +
                      VYL_SOURCE_DIR "/tests/fixtures/sdk/make_bases_archive.py " + work +
                      "/bases " + service::kBasesArchivePath + " 2>&1");
  if (r.status != 0) return testing::AssertionFailure() << r.output;
  return testing::AssertionSuccess();
}

// A signed provisioning file at its fixed place: anonymous clients, the
// wizard done, no first-run tasks, `scanRoot` as the scan's root and a
// scheduled scan of `scanPeriod` at 03:00.
inline testing::AssertionResult Provision(const std::string& scanRoot,
                                          const std::string& scanPeriod) {
  const std::string json =
      R"({"vyl_anon_ipc_access": true, "vyl_eula_accepted": true, "vyl_skip_first_scan": true,)"
      R"( "vyl_skip_first_update": true, "vyl_start_scan_paths": [")" +
      scanRoot + R"("], "vyl_scheduled_scan": {"period": ")" + scanPeriod +
      R"(", "datetime": "03:00"}})";
  const fakes::CommandResult r = fakes::RunShell(
      std::string("python3 " VYL_SOURCE_DIR "/tests/fixtures/sdk_config/make_signed_config.py "
                  "--key " VYL_SOURCE_DIR "/tests/fixtures/publisher_development_keys/"
                  "config_signing_development_private_key.pem --json ") +
      fakes::ShellQuote(json) + " --out " + kProvisioningFile + " 2>&1");
  if (r.status != 0) return testing::AssertionFailure() << r.output;
  return testing::AssertionSuccess();
}

// One run of "vyl -d"; killed when destroyed before it ended.
class ServiceProcess {
 public:
  ServiceProcess() {
    const std::vector<std::string> command = fakes::WrappedCommand(VYL_EXECUTABLE, {"-d"});
    pid_ = fork();
    if (pid_ == 0) {
      fakes::ExecDyingBySignals(command);
    }
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  }
  ~ServiceProcess() {
    if (status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(pidfd_);
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Listening and its token service answering: a token, or "".
  std::string Token() {
    std::string token;
    Eventually([&] {
      if (!Exists(service::kIpcSocketPath)) return false;
      const fakes::CommandResult r = fakes::RunShell(
          "gdbus call --session --dest com.quorvanta.vyl --object-path /com/quorvanta/vyl "
          "--method com.quorvanta.vyl.GetToken 2>/dev/null");
      const size_t open = r.output.find("('");
      const size_t close = r.output.rfind("',)");
      if (r.status != 0 || open == std::string::npos || close == std::string::npos) return false;
      token = r.output.substr(open + 2, close - open - 2);
      return true;
    });
    return token;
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
};

}  // namespace realservice
