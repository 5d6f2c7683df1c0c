// A waitable flag. Auto-reset events wake one waiter and clear as it wakes;
// manual ones wake every waiter and stay set. Thread-safe.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zemsdk {
namespace ipc {

class Event {
 public:
  explicit Event(bool auto_reset) : auto_reset_(auto_reset) {}
  void Set() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
    if (auto_reset_) {
      cv_.notify_one();
    } else {
      cv_.notify_all();
    }
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return signalled_; });
    if (auto_reset_) signalled_ = false;
  }
  bool IsSet() {
    std::lock_guard<std::mutex> lock(mutex_);
    return signalled_;
  }

 private:
  const bool auto_reset_;
  std::mutex mutex_;
  std::condition_variable cv_;  // steady clock: waits never depend on wall time
  bool signalled_ = false;
};

// A flag set once and waited for by one thread at a time, on a bare futex:
// the wait is one system call and the set one more only while someone
// sleeps (a mutex and condition variable cost up to five per hand-off, the
// woken thread bumping into the mutex the setter still holds).
class OneShotEvent {
 public:
  void Set() {
    if (state_.exchange(kSet, std::memory_order_acq_rel) == kSleeping) {
      static_cast<void>(
          ::syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0));
    }
  }
  void Wait() {
    uint32_t seen = kClear;
    if (!state_.compare_exchange_strong(seen, kSleeping, std::memory_order_acquire) &&
        seen == kSet) {
      return;
    }
    while (state_.load(std::memory_order_acquire) == kSleeping) {
      // EAGAIN (already set) and EINTR only send the loop round again.
      static_cast<void>(
          ::syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0));
    }
  }
  bool IsSet() const { return state_.load(std::memory_order_acquire) == kSet; }

 private:
  static constexpr uint32_t kClear = 0;
  static constexpr uint32_t kSet = 1;
  static constexpr uint32_t kSleeping = 2;  // not set, and a waiter sleeps or is about to
  std::atomic<uint32_t> state_{kClear};
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word");
};

}  // namespace ipc
}  // namespace zemsdk
