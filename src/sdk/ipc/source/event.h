// A waitable flag. Auto-reset events wake one waiter and clear as it wakes;
// manual ones wake every waiter and stay set. Thread-safe.
#pragma once

#include <condition_variable>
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

}  // namespace ipc
}  // namespace zemsdk
