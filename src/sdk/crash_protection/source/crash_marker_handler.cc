#include "zemsdk/crash_protection/crash_marker_handler.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "zemsdk/crash_protection/crash_protection.h"

namespace zemsdk {
namespace crash_protection {

const char kCrashLineScan[] = "Scan";
const char kCrashLineBasesLoading[] = "BasesLoading";
const char kCrashLineUnknown[] = "Unknown";

namespace {

constexpr int kCrashSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE};

// The handler reads the path only while `g_path_ready` is set; installation
// clears it while it copies a new one in.
char g_marker_path[PATH_MAX];
std::atomic<bool> g_path_ready{false};
// Set by the first thread that records a crash.
std::atomic<bool> g_recording{false};

static_assert(std::atomic<bool>::is_always_lock_free, "read in a signal handler");

// `name` is `prefix` followed by the decimal `tid`.
bool IsPrefixAndTid(const char* name, const char* prefix, long tid) {
  const size_t length = std::strlen(prefix);
  if (std::strncmp(name, prefix, length) != 0 || tid < 0) return false;
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + tid % 10);
    tid /= 10;
  } while (tid != 0);
  const char* p = name + length;
  while (n > 0) {
    if (*p++ != digits[--n]) return false;
  }
  return *p == '\0';
}

void AppendLine(const char* line) {
  if (!g_path_ready.load()) return;
  const int fd = open(g_marker_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  char text[32];
  const size_t length = std::strlen(line);
  std::memcpy(text, line, length);
  text[length] = '\n';
  // One write: appends of concurrent processes never interleave inside it.
  while (write(fd, text, length + 1) < 0 && errno == EINTR) {
  }
  close(fd);
}

void DieBy(int sig) {
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(sig, &fallback, nullptr);
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, sig);
  pthread_sigmask(SIG_UNBLOCK, &mask, nullptr);
  raise(sig);
  // A fault returns to the faulting instruction and faults again, now fatally.
}

// A fault, or a signal this process sent itself (abort, raise, kill of its
// own id). One another process sent says nothing of what this one was doing.
bool RaisedHere(const siginfo_t* info) {
  return info == nullptr || info->si_code > 0 || info->si_pid == getpid();
}

void OnCrashSignal(int sig, siginfo_t* info, void*) {
  if (!RaisedHere(info)) {
    DieBy(sig);
    return;
  }
  if (g_recording.exchange(true)) {
    // Another thread is recording; it ends the process. Should it never do
    // so, die by this signal after a while.
    struct timespec pause = {0, 100 * 1000 * 1000};
    for (int i = 0; i < 100; ++i) nanosleep(&pause, nullptr);
    DieBy(sig);
    return;
  }
  char name[16] = {};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  AppendLine(ClassifyCrash(name, static_cast<long>(syscall(SYS_gettid)), IsTimeoutExpired()));
  DieBy(sig);
}

}  // namespace

const char* ClassifyCrash(const char* thread_name, long tid, bool timeout_expired) {
  if (IsPrefixAndTid(thread_name, "LT-", tid)) return kCrashLineBasesLoading;
  if (timeout_expired || IsPrefixAndTid(thread_name, "ST-", tid)) return kCrashLineScan;
  return kCrashLineUnknown;
}

void InstallCrashMarkerHandler() { InstallCrashMarkerHandler(GetCrashMarkerPath()); }

void InstallCrashMarkerHandler(const std::string& marker_path) {
  if (marker_path.empty() || marker_path.size() >= sizeof(g_marker_path) ||
      marker_path.find('\0') != std::string::npos) {
    throw std::invalid_argument("Bad crash-marker path '" + marker_path + "'");
  }
  g_path_ready.store(false);
  std::memcpy(g_marker_path, marker_path.c_str(), marker_path.size() + 1);
  g_path_ready.store(true);

  struct sigaction action = {};
  action.sa_sigaction = OnCrashSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // A second crash signal on the recording thread is held back (a fault
  // there is fatal at once), so the handler never runs twice on one thread.
  sigemptyset(&action.sa_mask);
  for (int sig : kCrashSignals) sigaddset(&action.sa_mask, sig);
  for (int sig : kCrashSignals) {
    if (sigaction(sig, &action, nullptr) != 0) {
      throw std::system_error(errno, std::generic_category(), "sigaction");
    }
  }
}

}  // namespace crash_protection
}  // namespace zemsdk
