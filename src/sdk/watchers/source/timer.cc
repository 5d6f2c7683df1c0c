/*
 * Runs repeating timer entries whose waits are handed to the heartbeat service, with one Unix
 * socket connection per entry. Add and Cancel only change entries_ under entriesMutex_ and write a
 * byte to a pipe. The poll thread then walks the map: it connects new entries, drops cancelled
 * ones, releases wake-lock holds, and epolls all connections. When a connection delivers a
 * wake-up, the poll thread queues a copy of the entry's callback and asks for the next wait. The
 * worker thread runs queued calls one at a time with no timer lock held.
 */
#include "zemsdk/watchers/timer.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "fd_util.h"

namespace zemsdk {
namespace {

// Entry events carry their id zero-extended from 32 bits, which never equals this value.
constexpr uint64_t kPipeData = UINT64_MAX;
// An entry whose heartbeat connection failed is tried again this often.
constexpr int kRetryMs = 2000;
constexpr int kMaxEvents = 32;

// Shared by every Timer in the process, so ids are unique across instances until the counter
// wraps.
std::atomic<int32_t> g_lastEntryId{0};

// Bytes waiting on the socket, read and dropped; -1 when that fails.
int DrainSocket(int fd) {
  int pending = 0;
  if (ioctl(fd, FIONREAD, &pending) != 0) return -1;
  if (pending > 0) {
    std::vector<char> scratch(static_cast<size_t>(pending));
    const ssize_t n = recv(fd, scratch.data(), scratch.size(), MSG_WAITALL);
    if (n != pending) return -1;
  }
  return pending;
}

bool SendAll(int fd, const unsigned char* data, size_t size, int flags) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. A zero-byte send or any
    // error other than EINTR gives false, with the rest unsent.
    const ssize_t n = send(fd, data, size, flags | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool SendWaitRequest(int fd, uint32_t minSeconds, uint32_t maxSeconds) {
  // Stale bytes, such as an earlier wake-up, are drained first so the next readable event belongs
  // to this wait.
  if (minSeconds > maxSeconds || DrainSocket(fd) < 0) return false;
  unsigned char request[kIphbRequestSize];
  BuildIphbRequest(request, minSeconds, maxSeconds, getpid(), true);
  return SendAll(fd, request, sizeof(request), MSG_DONTWAIT);
}

// A registered connection to the heartbeat service, or -1.
int ConnectIphb(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is zero-filled and must keep room for a terminating NUL, so a path of exactly
  // sizeof(sun_path) bytes is refused.
  if (path.size() >= sizeof(address.sun_path)) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  unsigned char registration[kIphbRequestSize];
  BuildIphbRequest(registration, 0, 0, getpid(), false);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      DrainSocket(fd) != 0 || !SendAll(fd, registration, sizeof(registration), 0)) {
    CloseFd(fd);
  }
  return fd;
}

template <typename T>
void Put(unsigned char* out, size_t offset, T value) {
  std::memcpy(out + offset, &value, sizeof(value));
}

}  // namespace

void BuildIphbRequest(unsigned char (&out)[kIphbRequestSize], uint32_t minSeconds,
                      uint32_t maxSeconds, pid_t pid, bool wake) {
  // Seconds are split into 16-bit halves. For example, minSeconds 70000 writes 4464 at offset 4
  // and 1 at offset 14. Every byte not written here stays zero.
  std::memset(out, 0, sizeof(out));
  Put<uint32_t>(out, 0, 0);  // command: wait
  Put<uint16_t>(out, 4, static_cast<uint16_t>(minSeconds & 0xFFFF));
  Put<uint16_t>(out, 6, static_cast<uint16_t>(maxSeconds & 0xFFFF));
  Put<int32_t>(out, 8, static_cast<int32_t>(pid));
  out[12] = wake ? 1 : 0;
  out[13] = wake ? 1 : 0;  // request version
  Put<uint16_t>(out, 14, static_cast<uint16_t>(minSeconds >> 16));
  Put<uint16_t>(out, 16, static_cast<uint16_t>(maxSeconds >> 16));
}

int32_t NextTimerEntryId(std::atomic<int32_t>& counter) {
  int32_t current = counter.load();
  int32_t next = 0;
  do {
    // Retries until no other thread moved the counter in between. From 0 the first id is 1, and
    // INT32_MAX wraps to 1.
    next = current == INT32_MAX ? 1 : current + 1;
  } while (!counter.compare_exchange_weak(current, next));
  return next;
}

struct Timer::Entry {
  void* arg;
  Callback callback;
  int32_t seconds;  // -1: cancelled
  int fd = -1;      // the armed heartbeat connection, registered in epoll
  bool holding = true;  // this entry's "timer" hold is still taken
};

Timer::Timer(wake_lock::IWakeLock& wakeLock, std::string socketPath)
    : wakeLock_(wakeLock), socketPath_(std::move(socketPath)) {
  int fds[2];
  // Non-blocking, so WakePollThread never blocks under entriesMutex_ when the pipe is full.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "timer pipe");
  }
  pipeRead_ = fds[0];
  pipeWrite_ = fds[1];
  // The poll thread gets the read end by value; the destructor closes pipeRead_ only after joining
  // it.
  pollThread_ = std::thread(&Timer::PollLoop, this, pipeRead_);
  workerThread_ = std::thread(&Timer::WorkerLoop, this);
}

Timer::~Timer() {
  // The worker stops first: once Add refuses, no queued call starts any more.
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    workerStop_ = true;
  }
  queueReady_.notify_all();
  {
    std::lock_guard<std::mutex> lock(entriesMutex_);
    // stopping_ and the closed write end change together under entriesMutex_, the lock Add and
    // Cancel hold while writing, so no write reaches a closed descriptor; the hang-up then ends
    // PollLoop.
    stopping_ = true;
    CloseFd(pipeWrite_);
  }
  pollThread_.join();
  workerThread_.join();
  CloseFd(pipeRead_);
  size_t held = 0;
  // Entries that no walk has attempted yet still hold their "timer" hold; all of those are
  // returned in one Adjust.
  for (auto& entry : entries_) {
    CloseFd(entry.second->fd);
    held += entry.second->holding ? 1 : 0;
  }
  if (held > 0) wakeLock_.Adjust(-static_cast<int32_t>(held), "timer");
}

void Timer::WakePollThread() {
  const char byte = 0;
  // A full pipe already holds a wake-up for the poll thread.
  while (write(pipeWrite_, &byte, 1) < 0 && errno == EINTR) {
  }
}

int32_t Timer::Add(uint32_t seconds, Callback callback, void* arg) {
  std::unique_lock<std::mutex> lock(entriesMutex_);
  // The top bit is refused because seconds is stored as int32_t, where -1 marks a cancelled entry.
  if (stopping_ || (seconds & 0x80000000u) != 0) return -1;
  // A zero delay creates no entry and takes no hold: the callback goes straight to the worker with
  // id 0, and an empty callback is dropped.
  if (seconds == 0) {
    lock.unlock();
    if (callback) Push({arg, 0, std::move(callback)});
    return 0;
  }
  const int32_t id = NextTimerEntryId(g_lastEntryId);
  auto entry = std::make_unique<Entry>();
  entry->arg = arg;
  entry->callback = std::move(callback);
  entry->seconds = static_cast<int32_t>(seconds);
  entries_[id] = std::move(entry);
  // Returned by the poll thread after its first attempt to arm this entry, or by the destructor.
  wakeLock_.Acquire("timer");
  WakePollThread();
  return id;
}

void Timer::Cancel(int32_t id) {
  std::lock_guard<std::mutex> lock(entriesMutex_);
  if (stopping_ || id == 0) return;
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // Only marked here; the poll thread later closes the connection, erases the entry and returns
  // its hold. A call already queued still runs.
  it->second->seconds = -1;
  WakePollThread();
}

bool Timer::ArmEntry(int epollFd, int32_t id, Entry& entry) {
  // Closing the previous connection also removes it from the epoll set, so the same id can be
  // registered again.
  CloseFd(entry.fd);
  int fd = ConnectIphb(socketPath_);
  if (fd < 0) return false;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLERR | EPOLLHUP;
  event.data.u64 = static_cast<uint32_t>(id);
  const uint32_t seconds = static_cast<uint32_t>(entry.seconds);
  if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) != 0 ||
      !SendWaitRequest(fd, seconds, seconds + 1)) {
    CloseFd(fd);  // closing also leaves epoll
    return false;
  }
  entry.fd = fd;
  return true;
}

// Returns how many live entries are still without a connection; while that is above zero, PollLoop
// walks again every kRetryMs.
size_t Timer::WalkEntries(int epollFd) {
  int32_t released = 0;
  size_t unarmed = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& entry = *it->second;
    if (entry.seconds == -1) {
      CloseFd(entry.fd);
      released += entry.holding ? 1 : 0;
      it = entries_.erase(it);
      continue;
    }
    if (entry.fd < 0) {
      if (!ArmEntry(epollFd, it->first, entry)) ++unarmed;
      // One attempt ends the entry's own hold, armed or not.
      released += entry.holding ? 1 : 0;
      entry.holding = false;
    }
    ++it;
  }
  if (released > 0) wakeLock_.Adjust(-released, "timer");
  return unarmed;
}

void Timer::OnEntryEvent(int epollFd, int32_t id, uint32_t events) {
  QueuedCall call{nullptr, id, Callback()};
  {
    std::lock_guard<std::mutex> lock(entriesMutex_);
    auto it = entries_.find(id);
    // Events for an entry that was erased, is cancelled or is between connections are ignored.
    if (it == entries_.end() || it->second->seconds == -1 || it->second->fd < 0) return;
    Entry& entry = *it->second;
    const uint32_t seconds = static_cast<uint32_t>(entry.seconds);
    // A wake-up brings bytes; readable with nothing to read is a hang-up.
    const int pending = (events & EPOLLIN) != 0 ? DrainSocket(entry.fd) : -1;
    // On a wake-up, the callback is copied so that it runs after the lock is dropped, even if the
    // entry is erased meanwhile. The same connection then asks for the next wait and is replaced
    // only if that send fails.
    if (pending > 0) {
      call.arg = entry.arg;
      call.callback = entry.callback;
      if (!SendWaitRequest(entry.fd, seconds, seconds + 1)) ArmEntry(epollFd, id, entry);
    } else {
      // An error, a hang-up or a readable socket with nothing to read reconnects the entry without
      // a call.
      ArmEntry(epollFd, id, entry);
    }
  }
  if (call.callback) Push(std::move(call));
}

void Timer::PollLoop(int pipeRead) {
  const int epollFd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event pipeEvent{};
  pipeEvent.events = EPOLLIN | EPOLLHUP;
  pipeEvent.data.u64 = kPipeData;
  // If setup fails, the poll thread ends at once and no entry is ever armed.
  if (epollFd < 0 || epoll_ctl(epollFd, EPOLL_CTL_ADD, pipeRead, &pipeEvent) != 0) {
    if (epollFd >= 0) close(epollFd);
    return;
  }
  epoll_event events[kMaxEvents];
  size_t unarmed = 0;
  for (;;) {
    // Waits with no limit unless the last walk left entries unarmed; a timeout then walks again to
    // retry them.
    const int n = epoll_wait(epollFd, events, kMaxEvents, unarmed > 0 ? kRetryMs : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      std::lock_guard<std::mutex> lock(entriesMutex_);
      unarmed = WalkEntries(epollFd);
      continue;
    }
    bool hungUp = false;
    for (int i = 0; i < n && !hungUp; ++i) {
      if (events[i].data.u64 != kPipeData) {
        OnEntryEvent(epollFd, static_cast<int32_t>(events[i].data.u64), events[i].events);
        continue;
      }
      // A hang-up without data means the destructor closed the write end; the rest of this batch
      // is skipped.
      if ((events[i].events & EPOLLIN) == 0) {
        hungUp = true;
        continue;
      }
      char bytes[64];
      // At most 64 bytes are read; any left keep the pipe readable, so one walk can cover many Add
      // or Cancel calls.
      while (read(pipeRead, bytes, sizeof(bytes)) < 0 && errno == EINTR) {
      }
      std::lock_guard<std::mutex> lock(entriesMutex_);
      unarmed = WalkEntries(epollFd);
    }
    if (hungUp) break;
  }
  close(epollFd);
}

void Timer::Push(QueuedCall call) {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue_.push_back(std::move(call));
  }
  queueReady_.notify_all();
}

void Timer::WorkerLoop() {
  std::unique_lock<std::mutex> lock(queueMutex_);
  for (;;) {
    // Checked before each pop, so stopping drops whatever is still queued.
    if (workerStop_) return;
    if (queue_.empty()) {
      queueReady_.wait(lock);
      continue;
    }
    QueuedCall call = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      // Runs without queueMutex_, so a callback may itself call Add or Cancel, which can push more
      // calls.
      call.callback(call.id, call.arg);
    } catch (...) {  // nothing may leave the worker thread
    }
    // Destroys the callback's captured state before the queue lock is taken again.
    call.callback = nullptr;
    lock.lock();
  }
}

}  // namespace zemsdk
