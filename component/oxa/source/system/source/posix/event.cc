/*
 * Builds an event on pthreads: a flag guarded by a mutex, plus a monotonic-clock condition that
 * waiters sleep on, in auto-reset or manual-reset mode. The constructor sets up only the mutex.
 * While the flag is clear, waits fail with an invalid-argument result until InitCondition
 * succeeds. Errors map to result codes through ErrorCodeToResult.
 */
#include "oxa/posix/event.h"

#include <errno.h>

namespace oxa {
namespace posix {

result_t ErrorCodeToResult(int error) noexcept {
  return error == 0 ? kOk : ErrnoToResultCode(static_cast<unsigned>(error));
}

// Needs now.tv_nsec below one second, so a single carry is enough. Example: 5 s 800000000 ns plus
// 1500 ms gives 6 s 1300000000 ns, which carries to 7 s 300000000 ns.
timespec DeadlineAfter(const timespec& now, uint32_t ms) noexcept {
  timespec t = now;
  t.tv_sec += static_cast<time_t>(ms / 1000u);
  t.tv_nsec += static_cast<long>(ms % 1000u) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

result_t DestroyCondition(pthread_cond_t* cond) noexcept {
  if (cond == nullptr) return kOk;
  return ErrorCodeToResult(pthread_cond_destroy(cond));
}

Event::Event(bool auto_reset) noexcept : auto_reset_(auto_reset ? 1 : 0) {
  pthread_mutex_init(&mutex_, nullptr);
}

Event::~Event() {
  // A destructor cannot report; nobody waits on the condition any more.
  if (cond_ != nullptr) static_cast<void>(DestroyCondition(cond_));
  pthread_mutex_destroy(&mutex_);
}

// The monotonic clock must match the clock that TimedWait reads for its deadline. If setting the
// clock fails, the existing condition stays as it was.
result_t Event::InitCondition() noexcept {
  pthread_condattr_t attr;
  int e = pthread_condattr_init(&attr);
  if (e != 0) return ErrorCodeToResult(e);
  e = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (e == 0) {
    if (cond_ != nullptr) {
      // Replaced at once; destroying an unused condition cannot fail.
      static_cast<void>(DestroyCondition(cond_));
      cond_ = nullptr;
    }
    e = pthread_cond_init(&cond_storage_, &attr);
    if (e == 0) cond_ = &cond_storage_;
  }
  pthread_condattr_destroy(&attr);
  return ErrorCodeToResult(e);
}

result_t Event::Set() noexcept {
  pthread_mutex_lock(&mutex_);
  signalled_ = 1;
  // Without a condition nobody can be waiting: the flag is all there is.
  int e = 0;
  // Auto-reset wakes one waiter, since that waiter consumes the flag. Manual reset wakes all of
  // them.
  if (cond_ != nullptr) e = auto_reset_ ? pthread_cond_signal(cond_) : pthread_cond_broadcast(cond_);
  pthread_mutex_unlock(&mutex_);
  return ErrorCodeToResult(e);
}

void Event::Reset() noexcept {
  pthread_mutex_lock(&mutex_);
  signalled_ = 0;
  pthread_mutex_unlock(&mutex_);
}

result_t Event::Wait() noexcept {
  pthread_mutex_lock(&mutex_);
  // The loop absorbs spurious wakeups. A flag that is already raised returns at once, even when no
  // condition exists.
  while (!signalled_) {
    const int e = cond_ != nullptr ? pthread_cond_wait(cond_, &mutex_) : EINVAL;
    if (e != 0) {
      pthread_mutex_unlock(&mutex_);
      return ErrorCodeToResult(e);
    }
  }
  if (auto_reset_) signalled_ = 0;
  pthread_mutex_unlock(&mutex_);
  return kOk;
}

result_t Event::TimedWait(uint32_t ms) noexcept {
  timespec now{};
  // errno is saved right away because later calls may overwrite it. The failure is reported only
  // if the flag is still clear under the lock.
  const bool clock_failed = clock_gettime(CLOCK_MONOTONIC, &now) != 0;
  const int clock_errno = clock_failed ? errno : 0;
  const timespec deadline = DeadlineAfter(now, ms);
  pthread_mutex_lock(&mutex_);
  while (!signalled_) {
    if (clock_failed || cond_ == nullptr) {
      pthread_mutex_unlock(&mutex_);
      return ErrorCodeToResult(clock_failed ? clock_errno : EINVAL);
    }
    const int e = pthread_cond_timedwait(cond_, &mutex_, &deadline);
    if (e == ETIMEDOUT) {
      // A Set that raced with the timeout still counts.
      if (signalled_) break;
      pthread_mutex_unlock(&mutex_);
      // Timeout is reported as MakeResult(1) rather than kOk, so callers can tell it from a signal
      // by the value.
      return MakeResult(1);
    }
    if (e != 0) {
      pthread_mutex_unlock(&mutex_);
      return ErrorCodeToResult(e);
    }
  }
  if (auto_reset_) signalled_ = 0;
  pthread_mutex_unlock(&mutex_);
  return kOk;
}

}  // namespace posix

namespace detail {
result_t InitMutex(pthread_mutex_t* mutex, int type) noexcept {
  pthread_mutexattr_t attr;
  int e = pthread_mutexattr_init(&attr);
  if (e != 0) return posix::ErrorCodeToResult(e);
  // Type 1 asks for a recursive mutex; any other value gets the default type.
  e = pthread_mutexattr_settype(&attr, type == 1 ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_DEFAULT);
  if (e == 0) e = pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return posix::ErrorCodeToResult(e);
}
}  // namespace detail
}  // namespace oxa
