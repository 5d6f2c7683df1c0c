// Event: a mutex and a condition variable on the monotonic clock with an
// auto-reset or manual-reset flag; the wake-up primitive of the thread layer
// and the timer.
//
// Thread-safety: Set, Wait, TimedWait and Reset may be called from any
// thread; the flags are guarded by the event's own mutex.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstdint>

#include "oxa/result_codes.h"

namespace oxa {
namespace posix {

// 0 for 0, otherwise the errno mapping of the result codes.
[[nodiscard]] result_t ErrorCodeToResult(int error) noexcept;

// Deadline `ms` milliseconds after `now`, nanoseconds carried into seconds.
timespec DeadlineAfter(const timespec& now, uint32_t ms) noexcept;

class Event {
 public:
  // The mutex is ready at once; the condition only after InitCondition.
  explicit Event(bool auto_reset = false) noexcept;
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Creates the condition on CLOCK_MONOTONIC, replacing any earlier one.
  [[nodiscard]] result_t InitCondition() noexcept;

  // Auto-reset: wakes one waiter; manual-reset: wakes all, flag stays set.
  // Without a condition (InitCondition failed) only the flag is set.
  [[nodiscard]] result_t Set() noexcept;
  // Blocks until signalled; auto-reset consumes the signal. Without a
  // condition an unsignalled wait fails with the code of EINVAL.
  [[nodiscard]] result_t Wait() noexcept;
  // 0 when signalled, 1 when `ms` ran out, or a failure code (as Wait
  // without a condition).
  [[nodiscard]] result_t TimedWait(uint32_t ms) noexcept;
  // Clears the signalled flag.
  void Reset() noexcept;

 private:
  pthread_mutex_t mutex_;
  pthread_cond_t cond_storage_;
  pthread_cond_t* cond_ = nullptr;
  uint8_t auto_reset_;
  uint8_t signalled_ = 0;
};

// Destroys the condition (null is accepted).
[[nodiscard]] result_t DestroyCondition(pthread_cond_t* cond) noexcept;

}  // namespace posix

namespace detail {
// Initialises `mutex` with PTHREAD_MUTEX_DEFAULT (0) or RECURSIVE (1).
[[nodiscard]] result_t InitMutex(pthread_mutex_t* mutex, int type) noexcept;

// Scoped lock of a POSIX mutex.
class MutexLock {
 public:
  explicit MutexLock(pthread_mutex_t* m) noexcept : m_(m) { pthread_mutex_lock(m_); }
  ~MutexLock() { pthread_mutex_unlock(m_); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  pthread_mutex_t* m_;
};
}  // namespace detail
}  // namespace oxa
