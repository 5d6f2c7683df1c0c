// The service's signals in a child process at the fixed folders (inside
// scripts/isolated-run): SIGTERM ends the wait and removes the relay socket,
// SIGHUP re-applies the provisioning file, and a crash signal on a named
// thread appends its line and ends the process by that signal; the next
// start reads the verdict.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/exec_wrapper.h"
#include "fakes/shell_command.h"
#include "service/core/app_config.h"
#include "service/core/paths.h"
#include "test_paths.h"
#include "zemsdk/crash_protection/crash_protection.h"

namespace {

// The signal child with its standard output read line by line.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    const std::vector<std::string> command = fakes::WrappedCommand(VYL_SIGNAL_CHILD, args);
    int fds[2];
    EXPECT_EQ(0, pipe2(fds, O_CLOEXEC));
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      fakes::ExecDyingBySignals(command);
    }
    close(fds[1]);
    fd_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(fd_);
  }
  // The next line, or "" after 20 s or at the end of the output.
  std::string Line() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  void Signal(int signal) { EXPECT_EQ(0, kill(pid_, signal)); }
  // waitpid's status (blocking).
  int Status() {
    if (status_ < 0) waitpid(pid_, &status_, 0);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = -1;
  std::string buffer_;
};

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

const std::string kRelay = std::string(service::kDataFolder) + "/.vyl_service.socket";
const std::string kMarker = std::string(service::kDataFolder) + "/.crash_protection";

TEST(ServiceSignals, TermEndsTheWaitAndRemovesTheSocket) {
  // A stale socket file of a killed run does not stop the next from binding.
  fakes::RunShell(std::string("mkdir -p ") + service::kDataFolder);
  unlink(kRelay.c_str());
  const int stale = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& socketPath = kRelay;
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(0, bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address));
  close(stale);
  Child child({"wait"});
  ASSERT_EQ("ready", child.Line());
  EXPECT_TRUE(Exists(socketPath));
  // Private, although the child (as the service) runs with umask 0.
  struct stat st {};
  ASSERT_EQ(0, lstat(socketPath.c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 07777u);
  const auto start = std::chrono::steady_clock::now();
  child.Signal(SIGTERM);
  EXPECT_EQ("stopped", child.Line());
  const int status = child.Status();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_FALSE(Exists(socketPath));
  EXPECT_FALSE(Exists(kMarker));
}

std::string Sign(const std::string& json) {
  const fakes::CommandResult r = fakes::RunShell(
      "python3 " VYL_SOURCE_DIR
      "/tests/fixtures/sdk_config/make_signed_config.py --key " VYL_SOURCE_DIR
      "/tests/fixtures/publisher_development_keys/config_signing_development_private_key.pem"
      " --json '" +
      json + "' --out " + service::kProvisioningFilePath);
  return r.status == 0 ? "" : r.output;
}

// Each SIGHUP applies the file as it is then; without a file nothing changes.
TEST(ServiceSignals, HangUpReappliesTheProvisioningFile) {
  unlink(service::kProvisioningFilePath);
  Child child({"hup"});
  ASSERT_EQ("schedule -1", child.Line());
  ASSERT_EQ("ready", child.Line());
  ASSERT_EQ("", Sign(R"({"vyl_scheduled_scan": {"period": "Weekly"}})"));
  child.Signal(SIGHUP);
  EXPECT_EQ("schedule 5", child.Line());
  ASSERT_EQ("", Sign(R"({"vyl_scheduled_scan": {"period": "Hourly"}})"));
  child.Signal(SIGHUP);
  EXPECT_EQ("schedule 1", child.Line());
  ASSERT_EQ(0, unlink(service::kProvisioningFilePath));
  child.Signal(SIGHUP);
  child.Signal(SIGTERM);
  EXPECT_EQ("stopped", child.Line());  // no change was printed before
  const int status = child.Status();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// A crash appends the line of the thread's name; the process dies by the signal.
// The next start reads the verdict (and takes the file away).
TEST(ServiceSignals, CrashesLeaveTheirLineAndDieByTheSignal) {
  using namespace zemsdk::crash_protection;
  const struct {
    std::vector<std::string> args;
    const char* line;
    int32_t verdict;
  } cases[] = {
      {{"crash", "LT"}, "BasesLoading\n", kVerdictBasesLoading},
      {{"crash", "ST"}, "Scan\n", kVerdictNormal},
      {{"crash", "ST-other"}, "Unknown\n", kVerdictUnknown},
      {{"crash", "none"}, "Unknown\n", kVerdictUnknown},
      {{"crash-worker"}, "Unknown\n", kVerdictUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    unlink(kMarker.c_str());
    Child child(c.args);
    const int status = child.Status();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(SIGSEGV, WTERMSIG(status));
    EXPECT_EQ(c.line, Read(kMarker));
    struct stat st {};
    ASSERT_EQ(0, lstat(kMarker.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(c.verdict, CheckPreviousRun(kMarker));
  }
}

}  // namespace
