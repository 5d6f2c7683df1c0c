/*
 * Checks a crash handler that, once installed with a marker path, appends one line per crashing
 * process naming what the dying thread was doing. ClassifyCrash picks "Scan", "BasesLoading" or
 * "Unknown" from the thread name, the kernel thread id and a timeout flag. Each crash happens in a
 * forked child with core dumps disabled; the parent then reads the child's wait status and the
 * marker file. The tests cover appending to an existing marker, mode 0600 for a new one, eight
 * threads crashing together, crash signals sent by other processes, a marker that is a symlink,
 * and paths the handler refuses.
 */
#include "zemsdk/crash_protection/crash_marker_handler.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "crash_test_util.h"
#include "fakes/temp_dir.h"
#include "timeout_flag.h"

namespace zemsdk {
namespace crash_protection {
namespace {

using fakes::TempDir;

// Thread names embed the kernel thread id, which only the gettid syscall returns.
long Tid() { return static_cast<long>(syscall(SYS_gettid)); }

// "%" in `pattern` stands for the calling thread's id.
void NameThisThread(const std::string& pattern) {
  std::string name = pattern;
  const size_t at = name.find('%');
  // Only the first "%" is replaced. PR_SET_NAME keeps at most 15 characters of the name.
  if (at != std::string::npos) name.replace(at, 1, std::to_string(Tid()));
  prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
}

// Runs `body` in a forked child that leaves no core file; the child's wait
// status. The child exits with 0 if the body returns.
template <typename Body>
int InChild(Body body) {
  // Expectations inside the child do not reach the parent; only the wait status and the files the
  // child leaves carry results.
  const pid_t pid = fork();
  if (pid == 0) {
    struct rlimit none = {0, 0};
    // A zero core limit keeps each deliberate crash from writing a core dump.
    setrlimit(RLIMIT_CORE, &none);
    body();
    // _exit skips the atexit handlers and test teardown inherited from the parent.
    _exit(0);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

::testing::AssertionResult KilledBy(int status, int sig) {
  if (WIFSIGNALED(status) && WTERMSIG(status) == sig) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "wait status " << status << ", expected death by " << sig;
}

void Fault() {
  volatile uintptr_t address = 8;  // unmapped; kept from the optimizer
  *reinterpret_cast<volatile int*>(address) = 1;
}

TEST(CrashMarkerHandler, RecordsWhatTheDyingThreadWasDoing) {
  const struct Case {
    // "LT-%0" puts a 0 after the id, so for thread 123 the name reads LT-1230 and no longer
    // matches.
    const char* name;  // "%": the thread's id
    bool timeout;
    int signal;
    bool fault;  // a real invalid access instead of raise()
    const char* before;
    const char* after;
  } cases[] = {
      {"ST-%", false, SIGABRT, false, nullptr, "Scan\n"},
      {"LT-%", false, SIGSEGV, false, nullptr, "BasesLoading\n"},
      {"ST-1", false, SIGABRT, false, nullptr, "Unknown\n"},  // another thread's id
      {"LT-%0", false, SIGBUS, false, nullptr, "Unknown\n"},  // not the id
      {"worker", false, SIGILL, false, "Scan\n", "Scan\nUnknown\n"},
      {"worker", true, SIGFPE, false, nullptr, "Scan\n"},  // the scan timed out
      {"LT-%", false, SIGSEGV, true, "Scan\nScan\n", "Scan\nScan\nBasesLoading\n"},
  };
  TempDir tmp;
  const std::string marker = tmp / ".crash_protection";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " signal " + std::to_string(c.signal) +
                 (c.timeout ? " timeout" : "") + (c.fault ? " fault" : ""));
    // Each case starts without a marker unless before seeds one, which the handler must append to.
    std::filesystem::remove(marker);
    if (c.before != nullptr) std::ofstream(marker) << c.before;
    const int status = InChild([&] {
      InstallCrashMarkerHandler(marker);
      NameThisThread(c.name);
      if (c.timeout) internal::SetTimeoutExpired();
      if (c.fault) {
        Fault();
      } else {
        raise(c.signal);
      }
    });
    // The handler must let the signal kill the child, so the wait status shows the original
    // signal.
    EXPECT_TRUE(KilledBy(status, c.signal));
    EXPECT_EQ(ReadFile(marker), c.after);
    // Only a marker the handler created itself is checked for mode 0600; a seeded file keeps the
    // mode it was written with.
    if (c.before == nullptr) {
      struct stat st;
      ASSERT_EQ(stat(marker.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
  }
}

// Every thread crashes at once: one line, and the process still dies by the
// signal.
TEST(CrashMarkerHandler, OneLinePerProcess) {
  TempDir tmp;
  const std::string marker = tmp / ".crash_protection";
  const int status = InChild([&] {
    InstallCrashMarkerHandler(marker);
    constexpr int kThreads = 8;
    pthread_barrier_t barrier;
    // The barrier holds all eight threads until each has named itself, so their raises come as
    // close together as possible.
    pthread_barrier_init(&barrier, nullptr, kThreads);
    std::vector<pthread_t> threads(kThreads);
    for (pthread_t& thread : threads) {
      pthread_create(
          &thread, nullptr,
          [](void* arg) -> void* {
            NameThisThread("ST-%");
            pthread_barrier_wait(static_cast<pthread_barrier_t*>(arg));
            raise(SIGSEGV);
            return nullptr;
          },
          &barrier);
    }
    // The joins never return, because the first SIGSEGV ends the process.
    for (pthread_t thread : threads) pthread_join(thread, nullptr);
  });
  EXPECT_TRUE(KilledBy(status, SIGSEGV));
  // Eight crashing threads still produce exactly one line.
  EXPECT_EQ(ReadFile(marker), "Scan\n");
}

// A crash signal another process sends is no crash of a scan: no line, and
// the process still dies by it. Sent to itself, it counts.
TEST(CrashMarkerHandler, SignalsFromOtherProcessesAreNotRecorded) {
  TempDir tmp;
  const std::string marker = tmp / ".crash_protection";
  for (const bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "sigqueue" : "kill");
    // The pipe tells the parent that the handler is installed before any signal is sent.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      struct rlimit none = {0, 0};
      setrlimit(RLIMIT_CORE, &none);
      InstallCrashMarkerHandler(marker);
      NameThisThread("ST-%");
      static_cast<void>(write(ready[1], "x", 1));
      alarm(60);  // never outlives a parent that failed before sending
      for (;;) pause();
    }
    // The parent closes its write end, so if the child dies early, read returns 0 and the ASSERT
    // fails instead of blocking.
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    if (queued) {
      // Both kill and sigqueue mark the signal as sent by another process.
      ASSERT_EQ(sigqueue(pid, SIGSEGV, sigval{}), 0);
    } else {
      ASSERT_EQ(kill(pid, SIGSEGV), 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(KilledBy(status, SIGSEGV));
    // The marker file is not even created.
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
  const int status = InChild([&] {
    InstallCrashMarkerHandler(marker);
    NameThisThread("ST-%");
    // Sent to its own pid, the same signal is recorded.
    kill(getpid(), SIGBUS);
  });
  EXPECT_TRUE(KilledBy(status, SIGBUS));
  EXPECT_EQ(ReadFile(marker), "Scan\n");
}

TEST(CrashMarkerHandler, NeverWritesThroughALink) {
  TempDir tmp;
  const std::string marker = tmp / ".crash_protection";
  // The marker path is a dangling link into the temporary directory.
  std::filesystem::create_symlink(tmp / "elsewhere", marker);
  const int status = InChild([&] {
    InstallCrashMarkerHandler(marker);
    abort();
  });
  EXPECT_TRUE(KilledBy(status, SIGABRT));
  // The link target was never created through the link.
  EXPECT_FALSE(std::filesystem::exists(tmp / "elsewhere"));
}

TEST(CrashMarkerHandler, RefusesPathsItCannotHold) {
  EXPECT_THROW(InstallCrashMarkerHandler(""), std::invalid_argument);
  EXPECT_THROW(InstallCrashMarkerHandler("/" + std::string(PATH_MAX, 'a')), std::invalid_argument);
  // The 8-byte string keeps its NUL, which a C path would cut off after "/tmp/a".
  EXPECT_THROW(InstallCrashMarkerHandler(std::string("/tmp/a\0b", 8)), std::invalid_argument);
}

TEST(ClassifyCrash, ThreadNamesAndTheTimeout) {
  const struct Case {
    const char* name;
    long tid;
    bool timeout;
    const char* line;
  } cases[] = {
      {"ST-123", 123, false, "Scan"},
      {"LT-123", 123, false, "BasesLoading"},
      {"ST-1234", 123, false, "Unknown"},
      {"ST-12", 123, false, "Unknown"},
      {"ST-", 123, false, "Unknown"},
      {"", 7, false, "Unknown"},
      {"123", 123, false, "Unknown"},
      {"st-123", 123, false, "Unknown"},
      {"123", 123, true, "Scan"},
      {"ST-0", 0, false, "Scan"},
      {"LT-4194304", 4194304, true, "BasesLoading"},
  };
  // Only the exact prefix "ST-" or "LT-" followed by the decimal thread id matches, so "ST-1234"
  // and "ST-12" fail for id 123. The prefix is case sensitive. The timeout turns an otherwise
  // unknown name into "Scan" but leaves an "LT-" match as "BasesLoading", and tid 0 matches
  // "ST-0".
  for (const Case& c : cases) {
    EXPECT_STREQ(ClassifyCrash(c.name, c.tid, c.timeout), c.line)
        << c.name << " " << c.tid << " " << c.timeout;
  }
}

}  // namespace
}  // namespace crash_protection
}  // namespace zemsdk
