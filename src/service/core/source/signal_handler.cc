#include "service/core/signal_handler.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "oxa/posix/thread_name.h"
#include "oxa/threadpool/thread_manager.h"
#include "service/core/app_config.h"
#include "service/core/paths.h"
#include "service/core/settings.h"
#include "zemsdk/crash_protection/crash_marker_handler.h"
#include "zemsdk/crash_protection/crash_protection.h"

namespace service {

namespace {

// In installation order; the first five are the crash signals.
constexpr int kSignals[] = {SIGABRT, SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGHUP, SIGTERM};
// 8 KiB would not hold a sanitizer build's frames nor the register state of
// current processors; the same as the framework's worker threads get.
constexpr size_t kAltStackSize = oxa::kWorkerSignalStackSize;
// A sender gives up on an answer after this long; a crash is then re-raised
// without its line rather than hang.
constexpr int kAnswerSeconds = 5;
// Only the service itself sends to the relay.
constexpr mode_t kRelaySocketMode = 0600;

// What the asynchronous handler reads; written before it is installed.
struct sigaction g_previous[64];
sockaddr_un g_relay;
char g_markerPath[PATH_MAX];
std::atomic<long> g_workerTid{0};

std::runtime_error Errno(const char* call) {
  return std::runtime_error(std::string(call) + ", errno=" + std::to_string(errno));
}

long ThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }

bool IsCrashSignal(int signal) { return signal != SIGHUP && signal != SIGTERM; }

// One write so that lines of concurrent writers never interleave. Never
// through a link; created private. Async-signal-safe.
void AppendMarkerLine(const char* path, const char* word) {
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  char line[32];
  const size_t length = std::strlen(word);
  std::memcpy(line, word, length);
  line[length] = '\n';
  while (::write(fd, line, length + 1) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

// The sender's abstract name: a zero byte, the process id's digits and then
// the thread id's, each least significant first.
void SenderAddress(sockaddr_un& address, long pid, long tid) {
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  size_t at = 1;
  for (long value : {pid, tid}) {
    do {
      address.sun_path[at++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 && at < 31);
  }
}

void DieBy(int signal) {
  ::sigaction(signal, &g_previous[signal], nullptr);
  ::raise(signal);  // taken once the handler returns and the mask is restored
}

void OnSignal(int signal) {
  const int savedErrno = errno;
  const long tid = ThreadId();
  if (tid == g_workerTid.load()) {
    // Nobody could answer the worker: it writes its own line.
    char name[17] = {};
    ::prctl(PR_GET_NAME, name, 0, 0, 0);
    AppendMarkerLine(g_markerPath, zemsdk::crash_protection::ClassifyCrash(
                                       name, tid, zemsdk::crash_protection::IsTimeoutExpired()));
    DieBy(signal);
    errno = savedErrno;
    return;
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    sockaddr_un self;
    SenderAddress(self, static_cast<long>(::getpid()), tid);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof(self)) == 0) {
      const timeval limit{kAnswerSeconds, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
      const uint32_t words[3] = {static_cast<uint32_t>(::pthread_self()),
                                 static_cast<uint32_t>(tid), static_cast<uint32_t>(signal)};
      if (::sendto(fd, words, sizeof(words), 0, reinterpret_cast<const sockaddr*>(&g_relay),
                   sizeof(g_relay)) == static_cast<ssize_t>(sizeof(words))) {
        char answer;
        while (::recvfrom(fd, &answer, 1, 0, nullptr, nullptr) < 0 && errno == EINTR) {
        }
      }
    }
    ::close(fd);
  }
  if (IsCrashSignal(signal)) DieBy(signal);
  errno = savedErrno;
}

// The thread's name as the kernel keeps it, by thread id.
std::string ThreadName(int threadId) {
  std::ifstream comm("/proc/self/task/" + std::to_string(threadId) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

void MakeFolders(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

class AlternateStack {
 public:
  AlternateStack() : memory_(kAltStackSize, 0) {
    stack_t stack{};
    stack.ss_sp = memory_.data();
    stack.ss_size = memory_.size();
    if (::sigaltstack(&stack, nullptr) != 0) throw Errno("sigaltstack()");
  }
  ~AlternateStack() {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
  }

 private:
  std::vector<char> memory_;
};

}  // namespace

void UseAlternateSignalStack() { thread_local AlternateStack stack; }

void ReloadAppConfig(const std::string& path) {
  if (GetSettingsFilePath().empty()) return;
  const std::shared_ptr<hux::Preferences> store = OpenSettingsStore();
  if (!store) return;
  const std::unique_ptr<IAppConfig> config = CreateAppConfig(path);
  settings::ChangeSet changes;
  config->Apply(changes);  // nothing unless the file was read whole and verified
  changes.CommitAsync(store);
}

SignalHandler*& SignalHandler::Built() {
  static SignalHandler* built = nullptr;
  return built;
}

SignalHandler& SignalHandler::Install(const SignalPaths& paths) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  if (Built() == nullptr) {
    static std::unique_ptr<SignalHandler> handler;
    handler.reset(new SignalHandler(paths));
    Built() = handler.get();
  }
  return *Built();
}

SignalHandler& SignalHandler::Instance() {
  return Install({kDataFolder, zemsdk::crash_protection::GetCrashMarkerPath(), std::string()});
}

void SignalHandler::Wait() {
  SignalHandler& handler = Instance();
  if (handler.worker_.joinable()) handler.worker_.join();
}

SignalHandler::SignalHandler(const SignalPaths& paths)
    : paths_(paths), relayPath_(paths.dataFolder + kSignalRelaySocketName) {
  if (relayPath_.size() >= sizeof(g_relay.sun_path) || paths.markerFile.size() >= PATH_MAX)
    throw std::runtime_error("path too long for the signal relay: " + relayPath_);
  struct stat st {};
  if (::lstat(paths.dataFolder.c_str(), &st) != 0) MakeFolders(paths.dataFolder);
  UseAlternateSignalStack();

  std::memset(&g_relay, 0, sizeof(g_relay));
  g_relay.sun_family = AF_UNIX;
  std::memcpy(g_relay.sun_path, relayPath_.c_str(), relayPath_.size());
  std::memcpy(g_markerPath, paths.markerFile.c_str(), paths.markerFile.size() + 1);
  for (struct sigaction& previous : g_previous) {
    previous = {};
    previous.sa_handler = SIG_DFL;
    if (sigemptyset(&previous.sa_mask) != 0) throw Errno("sigemptyset()");
  }
  sigset_t mask;
  if (sigemptyset(&mask) != 0) throw Errno("sigemptyset()");
  for (int signal : kSignals) {
    if (sigaddset(&mask, signal) != 0) throw Errno("sigaddset()");
  }

  // The socket is bound here so that a failure reaches the caller; a stale
  // socket file of a killed run is removed first.
  ::unlink(relayPath_.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Errno("socket()");
  // The socket file takes the socket's own mode: private, whatever the umask.
  if (::fchmod(fd, kRelaySocketMode) != 0) {
    const std::runtime_error error = Errno("fchmod()");
    ::close(fd);
    throw error;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&g_relay), sizeof(g_relay)) != 0) {
    const std::runtime_error error = Errno("bind()");
    ::close(fd);
    throw error;
  }
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    const std::runtime_error error(std::string("Failed to create pipe with errno=") +
                                   std::to_string(errno));
    ::close(fd);
    ::unlink(relayPath_.c_str());
    throw error;
  }

  // The worker is born with SIGTERM and SIGHUP blocked.
  sigset_t relayed, old;
  sigemptyset(&relayed);
  sigaddset(&relayed, SIGTERM);
  sigaddset(&relayed, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &relayed, &old);
  std::atomic<bool> started{false};
  worker_ = std::thread([this, fd, &started] {
    UseAlternateSignalStack();
    oxa::posix::SetThisThreadName(kSignalWorkerName);
    g_workerTid.store(ThreadId());
    started.store(true);
    WorkThread(fd);
  });
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  while (!started.load()) std::this_thread::yield();

  struct sigaction action {};
  action.sa_handler = OnSignal;
  action.sa_mask = mask;
  action.sa_flags = SA_ONSTACK | SA_RESTART;
  for (int signal : kSignals) {
    if (::sigaction(signal, &action, &g_previous[signal]) == 0) continue;
    const std::runtime_error error = Errno("sigaction()");
    // No destructor runs for a handler that was not built: end the worker here.
    for (int installed : kSignals) {
      if (installed == signal) break;
      ::sigaction(installed, &g_previous[installed], nullptr);
    }
    ::close(stopPipe_[1]);
    worker_.join();
    ::close(stopPipe_[0]);
    throw error;
  }
}

SignalHandler::~SignalHandler() {
  if (stopPipe_[1] >= 0) ::close(stopPipe_[1]);  // the worker sees the hang-up
  if (worker_.joinable()) worker_.join();
  if (stopPipe_[0] >= 0) ::close(stopPipe_[0]);
}

void SignalHandler::WorkThread(int socket) {
  pollfd entries[2] = {{stopPipe_[0], POLLHUP, 0}, {socket, POLLIN | POLLRDHUP, 0}};
  bool stop = false;
  while (!stop) {
    const int ready = ::poll(entries, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    if (entries[0].revents != 0) stop = true;
    if (entries[1].revents == 0) continue;
    if ((entries[1].revents & POLLIN) == 0) break;
    if (!Answer(socket, true)) stop = true;
  }
  g_workerTid.store(0);
  ::unlink(relayPath_.c_str());
  // Senders that reached the socket before it went still get their answer
  // (a crash its line) instead of waiting for one in vain.
  while (Answer(socket, false)) {
  }
  ::close(socket);
}

bool SignalHandler::Answer(int socket, bool running) {
  uint32_t words[3] = {0, 0, 0};
  sockaddr_un sender{};
  socklen_t senderLength = sizeof(sender);
  const ssize_t got = ::recvfrom(socket, words, sizeof(words), 0,
                                 reinterpret_cast<sockaddr*>(&sender), &senderLength);
  if (got < 0) return running;  // nothing after all
  const int signal = static_cast<int>(words[2]);
  bool keepRunning = running;
  if (running || IsCrashSignal(signal)) {
    try {
      keepRunning = HandleSignal(signal, static_cast<int>(words[1])) && running;
    } catch (const std::exception&) {
      // A reload that failed changes nothing; the sender is answered all the same.
    }
  }
  const char answer = 1;
  ::sendto(socket, &answer, 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender), senderLength);
  return running ? keepRunning : true;
}

bool SignalHandler::HandleSignal(int signal, int threadId) {
  if (signal == SIGHUP) {
    ReloadAppConfig(paths_.provisioningFile);
    return true;
  }
  if (signal == SIGTERM) return false;
  const char* word = zemsdk::crash_protection::ClassifyCrash(
      ThreadName(threadId).c_str(), threadId, zemsdk::crash_protection::IsTimeoutExpired());
  AppendMarkerLine(g_markerPath, word);
  return std::strcmp(word, zemsdk::crash_protection::kCrashLineUnknown) == 0;
}

}  // namespace service
