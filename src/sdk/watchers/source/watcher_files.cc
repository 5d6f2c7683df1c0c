/*
 * Watches paths with inotify and passes each event to the registered listeners on a separate
 * dispatch thread. The constructor starts a reader thread that waits in epoll on the inotify
 * descriptor and the stop pipe. The reader reads events under watchMutex_, so each watch
 * descriptor maps to the path that added it, and appends them to pending_ under listenerMutex_.
 * The dispatch thread takes pending_ in one swap and calls the listeners with no lock held. The
 * destructor wakes both threads and joins them before closing the descriptors.
 */
#include "zemsdk/watchers/watcher_files.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

namespace watcher_files {
namespace {

constexpr size_t kMaxName = 256;
// Room for ten events with the longest names.
constexpr size_t kBufferSize = 10 * (sizeof(inotify_event) + kMaxName + 16);

}  // namespace

std::unique_ptr<IWatcherFiles> CreateWatcherFiles() {
  return std::make_unique<WatcherFilesImpl>();
}

WatcherFilesImpl::WatcherFilesImpl() {
  // With IN_NONBLOCK, a read after a wake-up that finds nothing returns EAGAIN instead of
  // blocking, and ReadEvents treats that as a reason to go on.
  inotifyFd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotifyFd_ < 0 || pipe2(stopPipe_, O_CLOEXEC) != 0) {
    // errno is saved before close, because close could change it.
    const int error = errno;
    if (inotifyFd_ >= 0) close(inotifyFd_);
    throw std::system_error(error, std::generic_category(), "file watcher");
  }
  // The threads start only after both descriptors exist, so neither sees a half-built object.
  readerThread_ = std::thread(&WatcherFilesImpl::ReadLoop, this, stopPipe_[0]);
  dispatchThread_ = std::thread(&WatcherFilesImpl::DispatchLoop, this);
}

WatcherFilesImpl::~WatcherFilesImpl() {
  // Closing the write end makes the read end hang up, which wakes epoll_wait and ends the reader
  // loop.
  close(stopPipe_[1]);
  {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    // stopping_ is set under the lock, so the dispatch thread cannot check it and then miss this
    // notify while starting to wait.
    stopping_ = true;
  }
  batchReady_.notify_all();
  dispatchThread_.join();
  readerThread_.join();
  // The read end is closed only after the reader thread, which polls it, has joined.
  close(stopPipe_[0]);
  close(inotifyFd_);
}

bool WatcherFilesImpl::AddWatch(const std::string& path, uint32_t mask) {
  std::lock_guard<std::mutex> lock(watchMutex_);
  // A path that is already watched is refused before anything reaches the kernel.
  if (pathToWatch_.count(path) != 0) return false;
  const int wd = inotify_add_watch(inotifyFd_, path.c_str(), mask);
  if (wd < 0) return false;
  // The kernel gives a path that names an inode already watched the same
  // descriptor: the first path keeps it.
  if (watchToPath_.count(wd) != 0) return false;
  // If the second insert throws, the first is undone, so the two maps stay in step.
  try {
    pathToWatch_[path] = wd;
    watchToPath_[wd] = path;
  } catch (...) {
    pathToWatch_.erase(path);
    return false;
  }
  return true;
}

void WatcherFilesImpl::RemoveWatch(const std::string& path) {
  std::lock_guard<std::mutex> lock(watchMutex_);
  auto it = pathToWatch_.find(path);
  if (it == pathToWatch_.end()) return;
  // Fails when the kernel dropped the watch already (its folder went); the
  // path may be watched again either way.
  static_cast<void>(inotify_rm_watch(inotifyFd_, it->second));
  watchToPath_.erase(it->second);
  pathToWatch_.erase(it);
}

bool WatcherFilesImpl::AddListener(Listener* listener) {
  if (listener == nullptr) return false;
  std::lock_guard<std::mutex> lock(listenerMutex_);
  return listeners_.insert(listener).second;
}

void WatcherFilesImpl::RemoveListener(Listener* listener) {
  if (listener == nullptr) return;
  std::lock_guard<std::mutex> lock(listenerMutex_);
  listeners_.erase(listener);
}

bool WatcherFilesImpl::ReadEvents(std::vector<Event>& batch) {
  alignas(inotify_event) char buffer[kBufferSize];
  std::lock_guard<std::mutex> lock(watchMutex_);
  const ssize_t n = read(inotifyFd_, buffer, sizeof(buffer));
  // A read error other than EINTR or EAGAIN returns false, which ends the reader loop.
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  size_t offset = 0;
  // A 16-byte header with len 16 is followed by 16 name bytes, so the next event starts at offset
  // 32.
  while (offset + sizeof(inotify_event) <= static_cast<size_t>(n)) {
    inotify_event header;
    std::memcpy(&header, buffer + offset, sizeof(header));
    const size_t end = offset + sizeof(header) + header.len;
    if (header.len > kMaxName || end > static_cast<size_t>(n)) std::abort();  // kernel broke its format
    // Events whose descriptor no longer maps to a path, because it was removed meanwhile, are
    // skipped.
    auto it = watchToPath_.find(header.wd);
    if (it != watchToPath_.end()) {
      std::string path = it->second;
      // The name is NUL-padded to its length.
      const std::string name(buffer + offset + sizeof(header),
                             strnlen(buffer + offset + sizeof(header), header.len));
      // An empty name means the event concerns the watched path itself.
      if (!name.empty()) {
        if (path.empty() || path.back() != '/') path += '/';
        path += name;
      }
      batch.push_back({header.mask, std::move(path)});
    }
    offset = end;
  }
  return true;
}

void WatcherFilesImpl::ReadLoop(int pipeRead) {
  const int epollFd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event pipeEvent{};
  pipeEvent.events = EPOLLIN | EPOLLHUP;
  pipeEvent.data.fd = pipeRead;
  epoll_event inotifyEvent{};
  inotifyEvent.events = EPOLLIN;
  inotifyEvent.data.fd = inotifyFd_;
  if (epollFd < 0 || epoll_ctl(epollFd, EPOLL_CTL_ADD, pipeRead, &pipeEvent) != 0 ||
      epoll_ctl(epollFd, EPOLL_CTL_ADD, inotifyFd_, &inotifyEvent) != 0) {
    if (epollFd >= 0) close(epollFd);
    return;
  }
  for (;;) {
    epoll_event events[2];
    // There are two slots, one for each registered descriptor.
    const int n = epoll_wait(epollFd, events, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || events[0].data.fd != inotifyFd_) break;  // the stop pipe hung up
    std::vector<Event> batch;
    if (!ReadEvents(batch)) break;
    if (batch.empty()) continue;
    {
      std::lock_guard<std::mutex> lock(listenerMutex_);
      // Appended, not replaced: a batch not yet taken is still delivered.
      for (Event& event : batch) pending_.push_back(std::move(event));
    }
    batchReady_.notify_all();
  }
  close(epollFd);
}

void WatcherFilesImpl::DispatchLoop() {
  std::unique_lock<std::mutex> lock(listenerMutex_);
  for (;;) {
    // stopping_ is checked before pending_, so events still queued at shutdown are not delivered.
    if (stopping_) return;
    if (pending_.empty()) {
      batchReady_.wait(lock);
      continue;
    }
    std::vector<Event> batch;
    batch.swap(pending_);
    // Because listeners are copied, one removed during a dispatch can still receive the rest of
    // the current batch.
    const std::vector<Listener*> listeners(listeners_.begin(), listeners_.end());
    lock.unlock();
    for (const Event& event : batch) {
      for (Listener* listener : listeners) listener->OnFileEvent(event.path, event.mask);
    }
    lock.lock();
  }
}

}  // namespace watcher_files
