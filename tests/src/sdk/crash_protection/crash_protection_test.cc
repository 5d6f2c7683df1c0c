/*
 * Tests the crash protection pieces. CheckPreviousRun reads a marker file of per-run state lines
 * and returns a verdict, then deletes, keeps or rewrites the file. ScanEngineStateSupervisor
 * renames the scanning thread and reports whole CPU seconds since its scan started.
 * CrashProtection registers supervisors, and the death tests show it aborting once a registered
 * scan's own thread CPU time passes the limit. Small helpers write marker files, read thread names
 * and kernel ids, and keep a thread busy.
 */
#include "zemsdk/crash_protection/crash_protection.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "crash_test_util.h"
#include "fakes/exec_wrapper.h"
#include "fakes/temp_dir.h"

namespace zemsdk {
namespace crash_protection {
namespace {

using fakes::TempDir;

// Truncating makes each case start from exactly the given text, and binary mode keeps the newlines
// byte for byte.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// pthread_getname_np needs a buffer of at least 16 bytes, and 32 covers that; the zero fill keeps
// the result terminated.
std::string ThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// The kernel thread id from gettid differs from pthread_self; the supervisor's names are built
// from the kernel id, as "ST-<tid>".
std::string TidText() { return std::to_string(static_cast<long>(syscall(SYS_gettid))); }

// Three Scan lines give 1 and delete the file, and BasesLoading as the last line gives 2. Unknown
// gives 3: the file is deleted, or rewritten to the Scan lines before it when there are any.
// Unmatched lines such as "garbage" or lowercase "scan" give 0 and leave the file untouched.
TEST(CheckPreviousRun, VerdictTable) {
  enum After { kDeleted, kKept, kRewritten };
  struct Case {
    const char* lines;
    int32_t verdict;
    After after;
    const char* rewritten;
  } cases[] = {
      {"Scan\nScan\nScan\n", 1, kDeleted, nullptr},
      {"Scan\nScan\n", 0, kKept, nullptr},
      {"", 0, kKept, nullptr},
      {"garbage\nscan\n", 0, kKept, nullptr},
      {"Unknown\nBasesLoading\n", 2, kDeleted, nullptr},
      {"BasesLoading\nUnknown\n", 3, kDeleted, nullptr},
      {"Unknown", 3, kDeleted, nullptr},
      {"Scan\nBasesLoading\n", 2, kDeleted, nullptr},
      {"Scan\nScan\nScan\nUnknown\n", 1, kDeleted, nullptr},
      {"Scan\nUnknown\n", 3, kRewritten, "Scan\n"},
      {"Scanning\n\nUnknown\nScan\n", 3, kRewritten, "Scan\nScan\n"},
  };
  TempDir tmp;
  const std::string marker = tmp / ".crash_protection";
  for (const Case& c : cases) {
    // Prints the case's lines, so a failure names its table row.
    SCOPED_TRACE(::testing::PrintToString(std::string(c.lines)));
    WriteFile(marker, c.lines);
    EXPECT_EQ(CheckPreviousRun(marker), c.verdict);
    switch (c.after) {
      case kDeleted: EXPECT_FALSE(std::filesystem::exists(marker)); break;
      case kKept: EXPECT_EQ(ReadFile(marker), c.lines); break;
      case kRewritten: EXPECT_EQ(ReadFile(marker), c.rewritten); break;
    }
  }
  std::filesystem::remove(marker);
  // A missing file and a missing directory both give 0 rather than throwing.
  EXPECT_EQ(CheckPreviousRun(marker), 0);  // no file
  EXPECT_EQ(CheckPreviousRun(tmp / "missing/.crash_protection"), 0);
}

// Scan crashes are counted across runs. The rewrite keeps one Scan, the next crash makes two (0,
// kept), and a third gives 1 and deletes the file.
TEST(CheckPreviousRun, ScanCrashesAccumulateOverStarts) {
  TempDir tmp;
  const std::string marker = tmp / ".crash_protection";
  WriteFile(marker, "Scan\nUnknown\n");
  EXPECT_EQ(CheckPreviousRun(marker), 3);
  std::ofstream(marker, std::ios::app) << "Scan\n";  // the next run crashes while scanning
  EXPECT_EQ(CheckPreviousRun(marker), 0);
  EXPECT_EQ(ReadFile(marker), "Scan\nScan\n");
  std::ofstream(marker, std::ios::app) << "Scan\n";
  EXPECT_EQ(CheckPreviousRun(marker), 1);
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The rewritten file is private.
  WriteFile(marker, "Scan\nUnknown\n");
  EXPECT_EQ(CheckPreviousRun(marker), 3);
  // Masking with 0777 drops the file type bits and keeps only the permissions.
  struct stat st;
  ASSERT_EQ(stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CheckPreviousRun, FilesThatCannotBeReplacedOrDeletedAreErrors) {
  TempDir tmp;
  const std::string marker = tmp / ".crash_protection";
  // The replacement cannot be written: a folder stands where it goes.
  WriteFile(marker, "Scan\nUnknown\n");
  // The replacement is written beside the marker as ".new", so a directory there makes the rewrite
  // fail. The error names the marker itself, and the marker's content is left as it was.
  std::filesystem::create_directory(marker + ".new");
  try {
    CheckPreviousRun(marker);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to open '" + marker + "'");
  }
  EXPECT_EQ(ReadFile(marker), "Scan\nUnknown\n");

  // A file nobody may delete, even root: the command line of a shell whose
  // first argument is three scan lines. It says "ready" once it runs and
  // ends when its input closes.
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(from_child, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    // argv[0] is set to the scan lines so that /proc/<pid>/cmdline begins with three Scan lines.
    // That verdict makes CheckPreviousRun try to unlink the file, and procfs refuses the unlink.
    execl("/bin/sh", "Scan\nScan\nScan", "-c", "echo ready; read line", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  char ready[6] = {};
  // Waiting for "ready" ensures exec has finished, so cmdline shows the shell's argv and not the
  // forked copy of this process's.
  ASSERT_EQ(read(from_child[0], ready, 5), 5);
  const std::string cmdline = "/proc/" + std::to_string(child) + "/cmdline";
  try {
    CheckPreviousRun(cmdline);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    // rfind at position 0 is a prefix test, because the errno value that follows may vary.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to unlink '" + cmdline + "' with errno=", 0), 0u) << e.what();
  }
  // Closing the write end gives `read line` end of input, so the shell exits and waitpid can reap
  // it.
  close(to_child[1]);
  close(from_child[0]);
  waitpid(child, nullptr, 0);
}

TEST(CrashProtection, MarkerPathsAndSafeScanMarker) {
  EXPECT_EQ(GetCrashMarkerPath(), "/srv/shared/com.quorvanta/vyl/app_data/data/.crash_protection");
  // The same address on both calls shows that the path is returned by reference to one stored
  // string.
  EXPECT_EQ(&GetCrashMarkerPath(), &GetCrashMarkerPath());
  TempDir tmp;
  EXPECT_FALSE(CrashProtection::IsSafeScanMarkerPresent(tmp.path()));
  std::filesystem::create_symlink("nowhere", tmp / ".safescan.off");
  EXPECT_TRUE(CrashProtection::IsSafeScanMarkerPresent(tmp.path()));  // not followed
}

// The elapsed time is now minus start, compared against the limit: 339-100 is 239, under 240,
// while 341-100 is 241, which is over.
TEST(CrashProtection, LimitIsWholeCpuSecondsSinceTheScanBegan) {
  EXPECT_FALSE(CrashProtection::IsOverLimit(0, 239, 240));
  EXPECT_TRUE(CrashProtection::IsOverLimit(0, 240, 240));
  EXPECT_FALSE(CrashProtection::IsOverLimit(100, 339, 240));
  EXPECT_TRUE(CrashProtection::IsOverLimit(100, 341, 240));
}

TEST(ScanEngineStateSupervisor, NamesTheScanningThread) {
  // The test runs on a fresh thread so that renaming never touches the main test thread's name.
  std::thread([] {
    pthread_setname_np(pthread_self(), "worker");
    ScanEngineStateSupervisor supervisor(true);
    EXPECT_EQ(supervisor.ElapsedSeconds(), -1);
    supervisor.OnScanStarted();
    EXPECT_EQ(ThreadName(), "ST-" + TidText());
    EXPECT_GE(supervisor.ElapsedSeconds(), 0);
    supervisor.OnScanFinished();
    // Finishing renames the thread to the bare tid; it does not restore "worker".
    EXPECT_EQ(ThreadName(), TidText());
    EXPECT_EQ(supervisor.ElapsedSeconds(), -1);

    // Disabled (safe-scan marker present): names are left alone.
    pthread_setname_np(pthread_self(), "worker");
    ScanEngineStateSupervisor disabled(false);
    disabled.OnScanStarted();
    EXPECT_EQ(ThreadName(), "worker");
    EXPECT_EQ(disabled.ElapsedSeconds(), -1);
    disabled.OnScanFinished();
    EXPECT_EQ(ThreadName(), "worker");
  }).join();
}

// A forked child's thread is named by its own id, not by the id of the
// parent thread it was copied from.
TEST(ScanEngineStateSupervisor, AForkedChildNamesItselfByItsOwnId) {
  // Running one scan first gives the parent thread its tid as its name. The child starts from that
  // copied name and must rename itself using its own tid.
  ScanEngineStateSupervisor supervisor(true);
  supervisor.OnScanStarted();
  supervisor.OnScanFinished();
  ASSERT_EQ(ThreadName(), TidText());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    supervisor.OnScanStarted();
    const bool scanning = ThreadName() == "ST-" + TidText();
    supervisor.OnScanFinished();
    // _exit skips atexit handlers and static destructors in the forked child; the exit code
    // carries the result back.
    _exit(scanning && ThreadName() == TidText() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The start recorded is the whole second the thread's CPU clock shows when
// the scan starts, however often scans start: across second boundaries of a
// busy thread, a scan that starts and ends within one CPU second has taken 0
// seconds.
TEST(ScanEngineStateSupervisor, StartIsTheCpuSecondOfEveryStart) {
  std::thread([] {
    ScanEngineStateSupervisor supervisor(true);
    const auto cpuNs = [] {
      struct timespec now = {};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
      return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    };
    const auto cpu = [&] { return cpuNs() / 1000000000; };
    // Up to one boundary and a little past it.
    const int64_t end = (cpu() + 1) * 1000000000 + 20000000;
    int checked = 0;
    while (cpuNs() < end) {
      const int64_t before = cpu();
      supervisor.OnScanStarted();
      const int64_t elapsed = supervisor.ElapsedSeconds();
      // If the CPU second changed between reading before and the elapsed check, elapsed could
      // rightly be 0 or 1, so that round is skipped.
      if (cpu() != before) continue;  // a second boundary passed meanwhile
      ASSERT_EQ(elapsed, 0) << before;
      ++checked;
    }
    supervisor.OnScanFinished();
    EXPECT_GT(checked, 0);
  }).join();
}

TEST(CrashProtection, RegistrationCoexistsWithTheWatchdog) {
  // The 240 second limit is never reached here. Eight threads each run 200 rounds of a double
  // Register, a scan and an Unregister, exercising registration while the watchdog runs.
  CrashProtection protection(true, 240);
  std::vector<std::unique_ptr<ScanEngineStateSupervisor>> supervisors;
  for (int i = 0; i < 8; ++i) supervisors.push_back(std::make_unique<ScanEngineStateSupervisor>(true));
  std::vector<std::thread> threads;
  for (auto& supervisor : supervisors) {
    threads.emplace_back([&protection, s = supervisor.get()] {
      for (int round = 0; round < 200; ++round) {
        protection.Register(s);
        protection.Register(s);
        s->OnScanStarted();
        s->OnScanFinished();
        protection.Unregister(s);
      }
    });
  }
  for (auto& t : threads) t.join();
  CrashProtection disabled(false);
  EXPECT_FALSE(disabled.IsEnabled());
  disabled.Register(supervisors[0].get());  // nothing happens
  disabled.Unregister(supervisors[0].get());
}

// Burns CPU on the calling thread for the given wall time; the volatile sink keeps the loop from
// being optimized away.
void SpinFor(std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  volatile uint64_t sink = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 100000; ++i) sink = sink + i;
  }
}

// Installed as the SIGABRT handler. It writes the timeout flag and the thread name to stderr, then
// restores the default action and re-raises, so the death test still sees KilledBySignal(SIGABRT).
void ReportAbort(int) {
  // What the crash handler would look at; async-signal-safe.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  const char* flag = IsTimeoutExpired() ? "flag set in " : "flag clear in ";
  if (write(2, flag, std::strlen(flag)) < 0 || write(2, name, std::strlen(name)) < 0 ||
      write(2, "\n", 1) < 0) {
    // A failed write ends with code 3, which fails the KilledBySignal expectation instead of
    // passing silently.
    _exit(3);
  }
  signal(SIGABRT, SIG_DFL);
  raise(SIGABRT);
}

class CrashProtectionDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { fakes::UseThreadsafeDeathTests(); }
};

// A scan that keeps its thread busy past the limit ends the process.
TEST_F(CrashProtectionDeathTest, BusyScanPastTheLimitAborts) {
  // With a 1 second limit and a 60 second spin, the abort must come from the watchdog. The stderr
  // pattern wants "Timeout expired" followed by the handler's line naming an ST- thread, and
  // reaching _Exit(0) fails the test.
  EXPECT_EXIT(
      {
        signal(SIGABRT, ReportAbort);
        CrashProtection protection(true, 1);
        ScanEngineStateSupervisor supervisor(true);
        protection.Register(&supervisor);
        supervisor.OnScanStarted();
        SpinFor(std::chrono::seconds(60));
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGABRT), "Timeout expired\n(.|\n)*flag set in ST-[0-9]+");
}

// Only the scanning thread's own CPU time counts: other busy threads and an
// idle scanning thread stay under the limit.
TEST_F(CrashProtectionDeathTest, OtherThreadsCpuTimeDoesNotCount) {
  // The scanning thread blocks in join, so its own CPU time stays near zero while four threads
  // spin about 12 CPU seconds in all. The exit code is 0 only if the timeout flag was never set.
  EXPECT_EXIT(
      {
        CrashProtection protection(true, 1);
        ScanEngineStateSupervisor supervisor(true);
        protection.Register(&supervisor);
        supervisor.OnScanStarted();  // this thread now waits, using no CPU
        std::vector<std::thread> busy;
        for (int i = 0; i < 4; ++i) busy.emplace_back([] { SpinFor(std::chrono::seconds(3)); });
        for (auto& t : busy) t.join();
        supervisor.OnScanFinished();
        protection.Unregister(&supervisor);
        std::_Exit(IsTimeoutExpired() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace crash_protection
}  // namespace zemsdk
