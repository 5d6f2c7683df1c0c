// The real executable as the service ("vyl -d") at its fixed folders, with
// our test engine's bases and a signed provisioning file that allows
// anonymous clients, driven from another process by the raw client
// (tests/tools/ipc_raw.py) with tokens of its D-Bus token service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "fakes/shell_command.h"
#include "fakes/test_tree.h"
#include "service/core/paths.h"
#include "service_process.h"
#include "test_paths.h"

namespace service_entry_test {
namespace {

using namespace service_process;

const std::string kMarkerFile = std::string(service::kDataFolder) + "/.crash_protection";
// How long a signalled service may take to end: its stop is awaited as an
// event (the pidfd), and a loaded machine (load 20 and more on 8 cores) took
// more than the few seconds an idle one needs.
constexpr milliseconds kExitLimit(120000);

class ServiceEntry : public ServiceFixture {
 protected:
  // The stored scan schedule, read by another process.
  std::string StoredScanSchedule() {
    return fakes::RunShell(std::string(SETTINGS_CHILD) + " " + service::kSettingsFolder +
                           " get scan_schedule")
        .output;
  }
};

TEST_F(ServiceEntry, ServesTheRootScansAndStopsOnSigterm) {
  Service service;
  const fakes::CommandResult r = service.Drive(true);
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_NE(r.output.find("scan finished"), std::string::npos) << r.output;
  EXPECT_FALSE(Exists(sample_ + "/eicar.com"));
  EXPECT_FALSE(Exists(sample_ + "/inner/eicar2.txt"));
  EXPECT_TRUE(Exists(sample_ + "/clean.txt"));
  struct stat st {};
  ASSERT_EQ(0, lstat(service::kIpcSocketPath, &st));
  EXPECT_EQ(0666u, st.st_mode & 0777);

  service.Signal(SIGTERM);
  const int status = service.WaitExit(kExitLimit);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_FALSE(Exists(service::kIpcSocketPath));
}

// GUIs connecting, subscribing and leaving while a scan runs leave the
// service whole (the TSan stage runs this too): the scan ends, its threats
// are deleted, and SIGTERM still ends the service cleanly.
TEST_F(ServiceEntry, ClientsComingAndGoingDuringAScan) {
  ASSERT_EQ(0, fakes::RunShell("cd " + fakes::ShellQuote(sample_) +
                               " && mkdir bulk && cd bulk && seq 3000 | xargs touch")
                   .status);
  Service service;
  const fakes::CommandResult started = service.Drive(true, "start");
  ASSERT_EQ(0, started.status) << started.output;
  // The subscriptions' own checks may see a scan notification first: only
  // the service's health counts here.
  for (int i = 0; i < 3; ++i) static_cast<void>(service.Drive(false));
  const auto deadline = steady_clock::now() + std::chrono::seconds(120);
  while ((Exists(sample_ + "/eicar.com") || Exists(sample_ + "/inner/eicar2.txt")) &&
         steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_FALSE(Exists(sample_ + "/eicar.com"));
  EXPECT_FALSE(Exists(sample_ + "/inner/eicar2.txt"));
  EXPECT_TRUE(Exists(sample_ + "/clean.txt"));
  service.Signal(SIGTERM);
  const int status = service.WaitExit(kExitLimit);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST_F(ServiceEntry, SighupAppliesTheReplacedProvisioningFile) {
  Service service;
  ASSERT_FALSE(service.Token().empty());
  const std::string daily = StoredScanSchedule();
  ASSERT_NE(daily.find_first_of("0123456789"), std::string::npos) << daily;
  Provision("Weekly");
  service.Signal(SIGHUP);
  EXPECT_TRUE(Eventually([&] { return StoredScanSchedule() != daily; })) << daily;
  const std::string weekly = StoredScanSchedule();
  // Still serving.
  const fakes::CommandResult r = service.Drive(false);
  EXPECT_EQ(0, r.status) << r.output;
  // With no file, nothing changes.
  ASSERT_EQ(0, unlink(kProvisioningFile.c_str()));
  service.Signal(SIGHUP);
  EXPECT_EQ(0, service.Drive(false).status);
  EXPECT_EQ(weekly, StoredScanSchedule());
  service.Signal(SIGTERM);
  EXPECT_EQ(0, service.WaitExit(kExitLimit));
}

// Waits, checking often, until `path` exists; false after a minute.
bool AppearsSoon(const std::string& path) {
  const auto end = steady_clock::now() + std::chrono::seconds(60);
  while (!Exists(path)) {
    if (steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

// A SIGTERM at any moment of the start, from the service's first file (its
// lock) to its socket, ends in the orderly stop: status 0, the socket gone.
TEST_F(ServiceEntry, SigtermEarlyInTheStartEndsInTheOrderlyStop) {
  const char* const moments[] = {service::kServiceLockPath, service::kIpcSocketPath};
  for (int run = 0; run < 16; ++run) {
    ASSERT_TRUE(ClearServiceState());
    const std::string moment = moments[run % 2];
    SCOPED_TRACE("SIGTERM " + std::to_string(run / 2 % 4) + " ms after " + moment + " appeared");
    Service service;
    ASSERT_TRUE(AppearsSoon(moment));
    std::this_thread::sleep_for(milliseconds(run / 2 % 4));  // moves the moment, waits for nothing
    service.Signal(SIGTERM);
    const int status = service.WaitExit(kExitLimit);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_FALSE(Exists(service::kIpcSocketPath));
  }
}

// A thread of `pid` whose name starts with `prefix`; 0 when none. (The
// attribution of "ST-" and "LT-" threads is the signal tests' subject.)
pid_t ThreadNamed(pid_t pid, const std::string& prefix) {
  const std::string p = std::to_string(pid);
  const fakes::CommandResult r = fakes::RunShell(
      "for t in /proc/" + p + "/task/*; do n=${t##*/}; c=$(cat $t/comm); [ $n != " + p +
      " ] && [ \"${c#" + prefix + "}\" != \"$c\" ] && { echo $n; break; }; done");
  return static_cast<pid_t>(std::atoi(r.output.c_str()));
}

// Crashes the first thread whose name starts with `prefix` once one runs;
// expects the death by the signal and returns the marker file's text.
std::string CrashThread(Service& service, const std::string& prefix) {
  pid_t tid = 0;
  EXPECT_TRUE(Eventually([&] { return (tid = ThreadNamed(service.Pid(), prefix)) > 0; }));
  if (tid <= 0) return "";
  EXPECT_EQ(0, syscall(SYS_tgkill, service.Pid(), tid, SIGSEGV));
  const int status = service.WaitExit(kExitLimit);
  EXPECT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(SIGSEGV, WTERMSIG(status));
  return Read(kMarkerFile);
}

TEST_F(ServiceEntry, CrashSignalsLeaveTheirMarkerForTheNextStart) {
  {
    Service service;
    ASSERT_FALSE(service.Token().empty());
    // The IPC host thread does no attributed work.
    EXPECT_EQ("Unknown\n", CrashThread(service, "vyl-ipc"));
  }
  // The next start reads the verdict: the lone unattributed crash is
  // handled and its marker goes.
  Service service;
  EXPECT_EQ(0, service.Drive(false).status);
  EXPECT_TRUE(Eventually([] { return !Exists(kMarkerFile); }));
  service.Signal(SIGTERM);
  EXPECT_EQ(0, service.WaitExit(kExitLimit));
}

// A start beside an earlier service that hangs holding the D-Bus name gets
// no token to hand out; it says so on its standard error rather than stay
// silent (or refuses to start at all, which says so too).
TEST_F(ServiceEntry, StartBesideAHungServiceDoesNotStaySilent) {
  Service first;
  ASSERT_NE("", first.Token());
  ASSERT_TRUE(first.Suspend());
  const std::string errors = dir_ / "second.err";
  Service second({"-d"}, errors);
  EXPECT_TRUE(Eventually([&] {
    std::ifstream in(errors);
    std::string line;
    return static_cast<bool>(std::getline(in, line)) && !line.empty();
  })) << "no line in "
      << errors;
}

}  // namespace
}  // namespace service_entry_test
