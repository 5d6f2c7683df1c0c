// A blocking FIFO of tasks. Pop waits for work; Interrupt drops everything
// queued and makes one waiter return false. Thread-safe.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "event.h"
#include "object_array_impl.h"

namespace zemsdk {
namespace ipc {

// A request handed over for later: its reply channel (null when no reply is
// wanted) and its arguments.
struct HostTask {
  std::unique_ptr<IObject> reply;
  std::unique_ptr<ObjectArrayImpl> args;
};

template <class T>
class SyncQueue {
 public:
  bool Push(T&& task) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(task));
    event_.Set();
    return true;
  }
  bool Pop(T& out) {
    event_.Wait();
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) return false;
    out = std::move(queue_.front());
    queue_.pop_front();
    if (!queue_.empty()) event_.Set();  // more work for the next waiter
    return true;
  }
  void Interrupt() {
    std::deque<T> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      event_.Reset();
      dropped.swap(queue_);
      event_.Set();
    }
  }

 private:
  std::mutex mutex_;  // taken before the event's own
  std::deque<T> queue_;
  Event event_{true};
};

using TasksQueue = SyncQueue<HostTask>;

}  // namespace ipc
}  // namespace zemsdk
