/*
 * Watches for discontinuous sets of the realtime clock with a cancel-on-set timerfd whose absolute
 * expiry lies far ahead. The timerfd is waited on through epoll together with the read end of a
 * stop pipe. Start builds the epoll set and Run starts a thread that loops WaitStep. Stop closes
 * the pipe's write end, which wakes that thread with a hang-up, then joins the thread and closes
 * the descriptors.
 */
#include "zemsdk/watchers/time_change_watcher.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "fd_util.h"

namespace zemsdk {
namespace {

constexpr uint64_t kClockData = 1;
constexpr uint64_t kStopData = 2;

}  // namespace

TimeChangeWatcherImpl::TimeChangeWatcherImpl(ITimeChangedListener* listener)
    : listener_(listener) {
  if (pipe2(stopPipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("Failed to create pipe with errno=" + std::to_string(errno));
  }
}

TimeChangeWatcherImpl::~TimeChangeWatcherImpl() {
  Stop();
  CloseFd(stopPipe_[0]);
}

bool TimeChangeWatcherImpl::Start() {
  if (epollFd_ >= 0) return true;
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) return false;
  epoll_event event{};
  // Closing the write end in Stop is the only signal sent on this pipe, so hang-up alone is asked
  // for.
  event.events = EPOLLHUP;
  event.data.u64 = kStopData;
  return epoll_ctl(epollFd_, EPOLL_CTL_ADD, stopPipe_[0], &event) == 0 && ArmClockTimer();
}

bool TimeChangeWatcherImpl::ArmClockTimer() {
  // Closing the old timerfd also drops it from the epoll set, so the rearm registers the new one
  // afresh.
  CloseFd(timerFd_);
  timerFd_ = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timerFd_ < 0) return false;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kClockData;
  itimerspec never{};
  never.it_value.tv_sec = 0x7FFFFFFF;
  // Never expires, but turns readable whenever the wall clock is set.
  return epoll_ctl(epollFd_, EPOLL_CTL_ADD, timerFd_, &event) == 0 &&
         timerfd_settime(timerFd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &never,
                         nullptr) == 0;
}

void TimeChangeWatcherImpl::Run() {
  if (thread_.joinable()) std::abort();
  thread_ = std::thread([this] {
    while (WaitStep()) {
    }
  });
}

bool TimeChangeWatcherImpl::WaitStep() {
  epoll_event event{};
  const int n = epoll_wait(epollFd_, &event, 1, -1);
  if (n < 0) return errno == EINTR;
  if (n == 0) return true;
  if (event.data.u64 == kStopData) return false;
  if (event.data.u64 == kClockData && listener_ != nullptr) {
    // A fresh descriptor clears the cancelled state without a read.
    if (!ArmClockTimer()) return false;
    listener_->OnTimeChanged();
  }
  return true;
}

void TimeChangeWatcherImpl::Stop() {
  // The join comes before closing the epoll and timer descriptors the thread waits on. CloseFd
  // marks each one -1, so the destructor's second Stop closes nothing twice.
  CloseFd(stopPipe_[1]);
  if (thread_.joinable()) thread_.join();
  CloseFd(epollFd_);
  CloseFd(timerFd_);
}

}  // namespace zemsdk
