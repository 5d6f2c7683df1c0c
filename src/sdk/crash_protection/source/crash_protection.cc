#include "zemsdk/crash_protection/crash_protection.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "oxa/posix/thread_name.h"
#include "zemsdk/utils/errors.h"
#include "zemsdk/utils/files.h"
#include "timeout_flag.h"

namespace zemsdk {
namespace crash_protection {

const char kDataFolder[] = "/srv/shared/com.quorvanta/vyl/app_data/data";
const char kCrashMarkerName[] = ".crash_protection";
const char kSafeScanMarkerName[] = ".safescan.off";

namespace {

std::atomic<bool> g_timeout_expired{false};

// A forked child's thread has another id than the parent thread it copies.
std::atomic<unsigned> g_fork_generation{0};

// The calling thread's two names ("ST-" + id while it scans, the id alone
// otherwise), made once per thread: a scan renames its thread several times
// per file, and gettid is a system call of its own.
struct ThreadNames {
  bool made = false;
  unsigned generation = 0;
  char scanning[24] = {};
  char idle[24] = {};
};

const ThreadNames& ThisThreadNames() {
  [[maybe_unused]] static const bool watched = [] {
    pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1); });
    return true;
  }();
  thread_local ThreadNames names;
  const unsigned generation = g_fork_generation.load();
  if (!names.made || names.generation != generation) {
    const long id = static_cast<long>(syscall(SYS_gettid));
    snprintf(names.scanning, sizeof(names.scanning), "ST-%ld", id);
    snprintf(names.idle, sizeof(names.idle), "%ld", id);
    names.generation = generation;
    names.made = true;
  }
  return names;
}

void NameThisThread(const char* name) { oxa::posix::SetThisThreadName(name); }

int64_t Nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The calling thread's last CPU clock reading and the monotonic time it was
// taken at.
struct CpuReading {
  clockid_t clock = 0;
  bool made = false;
  int64_t cpu = 0;
  int64_t monotonic = 0;
};

// Whole seconds of the calling thread's CPU clock `clock`: 0, or the error of
// the clock's reading. Reading a CPU clock is a system call, and a scan
// restarts its clock several times per file. A thread runs on one CPU at a
// time, so its CPU time grows no faster than the monotonic clock (read
// without a system call): while the last reading plus the monotonic time
// since (with a margin for the two clocks' rates) stays within the same
// whole second, that second is what a reading would give.
int ThreadCpuSeconds(clockid_t clock, time_t* seconds) {
  constexpr int64_t kSecond = 1000000000;
  thread_local CpuReading last;
  struct timespec now = {};
  const bool timed = clock_gettime(CLOCK_MONOTONIC, &now) == 0;
  const int64_t monotonic = timed ? Nanoseconds(now) : 0;
  if (timed && last.made && last.clock == clock && monotonic >= last.monotonic) {
    const int64_t since = monotonic - last.monotonic;
    const int64_t bound = last.cpu + since + since / 64 + 1000000;
    if (bound / kSecond == last.cpu / kSecond) {
      *seconds = static_cast<time_t>(last.cpu / kSecond);
      return 0;
    }
  }
  if (clock_gettime(clock, &now) != 0) return -1;
  *seconds = now.tv_sec;
  last.made = timed;
  last.clock = clock;
  last.cpu = Nanoseconds(now);
  last.monotonic = monotonic;
  return 0;
}

uint64_t Pack(clockid_t clock, int64_t start) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(clock)) << 32) |
         static_cast<uint32_t>(start);
}
clockid_t ClockOf(uint64_t state) { return static_cast<clockid_t>(static_cast<uint32_t>(state >> 32)); }
int64_t StartOf(uint64_t state) { return static_cast<int64_t>(static_cast<uint32_t>(state)); }

bool StartsWith(const std::string& line, const char* prefix) {
  return line.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

void Delete(const std::string& path) {
  if (unlink(path.c_str()) != 0) {
    const int error = errno;
    throw std::runtime_error("Failed to unlink '" + path + "' with errno=" + std::to_string(error));
  }
}

// Replaces the file with `count` "Scan" lines: a new file beside it, synced,
// renamed over it, and the folder synced.
void RewriteScanLines(const std::string& path, int count) {
  const std::string temporary = path + ".new";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("Failed to open '" + path + "'");
  std::string text;
  for (int i = 0; i < count; ++i) text += "Scan\n";
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    throw std::runtime_error("Failed to open '" + path + "'");
  }
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
}

}  // namespace

const std::string& GetCrashMarkerPath() {
  static const std::string path = utils::JoinPath(kDataFolder, kCrashMarkerName);
  return path;
}

int32_t CheckPreviousRun() { return CheckPreviousRun(GetCrashMarkerPath()); }

int32_t CheckPreviousRun(const std::string& marker_path) {
  int scans = 0;
  int32_t pending = kVerdictNormal;
  {
    std::ifstream in(marker_path);
    if (!in.is_open()) return kVerdictNormal;
    std::string line;
    while (std::getline(in, line)) {
      if (StartsWith(line, "Scan")) {
        ++scans;
      } else if (StartsWith(line, "BasesLoading")) {
        pending = kVerdictBasesLoading;
      } else if (StartsWith(line, "Unknown")) {
        pending = kVerdictUnknown;
      }
    }
  }
  if (scans > 2) {
    Delete(marker_path);
    return kVerdictScanCrashes;
  }
  if (pending == kVerdictBasesLoading || (pending == kVerdictUnknown && scans == 0)) {
    Delete(marker_path);
    return pending;
  }
  if (pending == kVerdictNormal) return kVerdictNormal;
  RewriteScanLines(marker_path, scans);
  return kVerdictUnknown;
}

bool IsTimeoutExpired() { return g_timeout_expired.load(); }

void internal::SetTimeoutExpired() { g_timeout_expired.store(true); }

CrashProtection& CrashProtection::Instance() {
  // Never destroyed: a walk started without waiting ends its threads on
  // their own, and the last one may unregister its consumer's supervisor
  // while the process is already running its exit destructors.
  static CrashProtection* instance = new CrashProtection(!IsSafeScanMarkerPresent(kDataFolder));
  return *instance;
}

CrashProtection::CrashProtection(bool enabled, int32_t cpu_limit_seconds)
    : enabled_(enabled), cpu_limit_seconds_(cpu_limit_seconds) {
  if (enabled_) watchdog_ = std::thread([this] { Watch(); });
}

CrashProtection::~CrashProtection() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  changed_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
  supervisors_.clear();
}

bool CrashProtection::IsSafeScanMarkerPresent(const std::string& data_folder) {
  struct stat st;
  return lstat(utils::JoinPath(data_folder, kSafeScanMarkerName).c_str(), &st) == 0;
}

void CrashProtection::Register(ScanEngineStateSupervisor* supervisor) {
  if (supervisor == nullptr) std::abort();
  if (!enabled_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    supervisors_.insert(supervisor);
  }
  changed_.notify_all();
}

void CrashProtection::Unregister(ScanEngineStateSupervisor* supervisor) {
  if (supervisor == nullptr) std::abort();
  if (!enabled_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    supervisors_.erase(supervisor);
  }
  changed_.notify_all();
}

int64_t CrashProtection::LargestElapsedLocked() const {
  int64_t largest = -1;
  for (const ScanEngineStateSupervisor* supervisor : supervisors_) {
    const int64_t elapsed = supervisor->ElapsedSeconds();
    if (elapsed > largest) largest = elapsed;
  }
  return largest;
}

void CrashProtection::Watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (running_) {
    if (supervisors_.empty()) {
      changed_.wait(lock, [this] { return !running_ || !supervisors_.empty(); });
      continue;
    }
    // A thread cannot burn CPU time faster than the wall clock runs, so no
    // scan can pass the limit before this deadline.
    const int64_t largest = LargestElapsedLocked();
    const int64_t wait = largest < 0 ? cpu_limit_seconds_ : cpu_limit_seconds_ - largest;
    const std::size_t size = supervisors_.size();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait > 0 ? wait : 0);
    bool set_changed = false;
    while (running_ && std::chrono::steady_clock::now() < deadline) {
      changed_.wait_until(lock, deadline);
      if (supervisors_.size() != size) {
        set_changed = true;
        break;
      }
    }
    if (!running_) return;
    if (set_changed) continue;
    if (LargestElapsedLocked() < cpu_limit_seconds_) continue;
    // Over the limit: name this thread as a scanning one so that the crash
    // handler records a scan crash, and end the process.
    ScanEngineStateSupervisor namer(true);
    namer.OnScanStarted();
    internal::SetTimeoutExpired();
    std::fputs("Timeout expired\n", stderr);
    std::abort();
  }
}

ScanEngineStateSupervisor::ScanEngineStateSupervisor()
    : enabled_(CrashProtection::Instance().IsEnabled()) {}

ScanEngineStateSupervisor::ScanEngineStateSupervisor(bool enabled) : enabled_(enabled) {}

void ScanEngineStateSupervisor::OnScanStarted() {
  if (!enabled_) return;
  NameThisThread(ThisThreadNames().scanning);
  clockid_t clock;
  time_t seconds = 0;
  int rc = pthread_getcpuclockid(pthread_self(), &clock);
  if (rc != 0) {
    errno = rc;
  } else {
    rc = ThreadCpuSeconds(clock, &seconds);
  }
  if (rc != 0) {
    // Throws: the text names the failed call, its result and errno.
    utils::FormatErrnoMessage(nullptr, __LINE__, "clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now)", rc, false);
  }
  state_.store(Pack(clock, seconds));
}

void ScanEngineStateSupervisor::OnScanFinished() {
  if (!enabled_) return;
  NameThisThread(ThisThreadNames().idle);
  state_.store(0);
}

int64_t ScanEngineStateSupervisor::ElapsedSeconds() const {
  const uint64_t state = state_.load();
  if (state == 0) return -1;
  struct timespec now;
  if (clock_gettime(ClockOf(state), &now) != 0) return -1;  // the thread has ended
  return static_cast<int64_t>(now.tv_sec) - StartOf(state);
}

}  // namespace crash_protection
}  // namespace zemsdk
