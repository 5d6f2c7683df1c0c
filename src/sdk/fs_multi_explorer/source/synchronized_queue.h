// Bounded first-in first-out queues that hand work between the walk's
// threads. Every operation holds the queue's mutex; blocking operations release
// it while they wait. Interruption ends a walk: blocked pops fail once the
// queue is empty, blocked pushes fail at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

namespace fs_multi_explorer {

// Thrown by a blocking operation of an interrupted queue.
class SyncQueueInterruptedException : public std::exception {};

template <typename T, std::size_t Capacity, bool Unused>
class BaseQueue {
 public:
  virtual ~BaseQueue() = default;

  // Takes the front element, waiting while the queue is empty. An interrupted
  // queue keeps handing out what it holds and throws
  // SyncQueueInterruptedException once it is empty.
  virtual T Pop() = 0;
  virtual bool TryPop(T& out) = 0;
  virtual bool IsEmpty() = 0;
  // Marks the queue interrupted and wakes every waiter.
  virtual void Interrupt() = 0;
  // Clears the interrupted mark.
  virtual void Reset() = 0;
  // Drops every element and wakes blocked pushes.
  virtual void Clear() = 0;
};

template <typename T, std::size_t Capacity, bool Unused>
class SynchronizedQueue : public BaseQueue<T, Capacity, Unused> {
 public:
  // `resume_pushes_at`: a push blocked on the full queue is woken once the
  // queue holds at most that many elements (at most Capacity - 1). The
  // default wakes it as soon as there is room; a lower level lets a fast
  // pusher refill in one go instead of waking for every single place.
  explicit SynchronizedQueue(std::size_t resume_pushes_at = Capacity - 1)
      : resume_pushes_at_(resume_pushes_at < Capacity ? resume_pushes_at : Capacity - 1) {}
  SynchronizedQueue(const SynchronizedQueue&) = delete;
  SynchronizedQueue& operator=(const SynchronizedQueue&) = delete;

  T Pop() override {
    std::unique_lock<std::mutex> lock(mutex_);
    while (storage_.empty()) {
      if (interrupted_) throw SyncQueueInterruptedException();
      Wait(not_empty_, pops_, lock);
    }
    T value = std::move(storage_.front());
    storage_.pop_front();
    WakeAfterChange(lock);
    return value;
  }

  bool TryPop(T& out) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (storage_.empty()) return false;
    out = std::move(storage_.front());
    storage_.pop_front();
    WakeAfterChange(lock);
    return true;
  }

  bool IsEmpty() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return storage_.empty();
  }

  void Interrupt() override {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupted_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  void Reset() override {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupted_ = false;
  }

  void Clear() override {
    std::deque<T> old;
    std::lock_guard<std::mutex> lock(mutex_);
    old.swap(storage_);
    not_full_.notify_all();
  }

  // Appends, waiting while the queue holds Capacity elements (once it waited,
  // until the queue is down to the resume level). Throws
  // SyncQueueInterruptedException when the queue is (or becomes) interrupted
  // while full; a push into an interrupted queue with room succeeds.
  void Push(T value) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (storage_.size() >= Capacity) {
      if (interrupted_) throw SyncQueueInterruptedException();
      Wait(not_full_, pushes_, lock);
      if (interrupted_) throw SyncQueueInterruptedException();
    }
    storage_.push_back(std::move(value));
    WakeAfterChange(lock);
  }

  // Appends unless the queue is full; never blocks and wakes nobody.
  bool TryPush(const T& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (storage_.size() >= Capacity) return false;
    storage_.push_back(value);
    return true;
  }

  bool TryPush(T&& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (storage_.size() >= Capacity) return false;
    storage_.push_back(std::move(value));
    return true;
  }

  // Appends regardless of the bound (initial filling before a run's threads
  // exist); wakes nobody.
  void PushUnbounded(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    storage_.push_back(std::move(value));
  }

  std::size_t Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return storage_.size();
  }

 private:
  // Threads waiting on one condition, and whether one of them was woken and
  // has not run yet.
  struct Waiters {
    std::size_t count = 0;
    bool woken = false;
  };

  // REQUIRES: lock holds mutex_.
  static void Wait(std::condition_variable& condition, Waiters& waiters, std::unique_lock<std::mutex>& lock) {
    ++waiters.count;
    condition.wait(lock);
    --waiters.count;
    waiters.woken = false;
  }

  // After a push or pop: wakes one waiting pop while elements are left and
  // one waiting push while room is left, unless one is already on its way
  // (it finds what the operations made meanwhile left for it, and passes the
  // wake on if there is more). Waking a waiter per element made blocked
  // producers wake for one place each, and the C library's condition
  // variables then blocked the signalling consumers too.
  // REQUIRES: lock holds mutex_; releases it.
  void WakeAfterChange(std::unique_lock<std::mutex>& lock) {
    const bool pop = TakeWake(pops_, !storage_.empty());
    const bool push = TakeWake(pushes_, storage_.size() <= resume_pushes_at_);
    lock.unlock();
    if (pop) not_empty_.notify_one();
    if (push) not_full_.notify_one();
  }

  static bool TakeWake(Waiters& waiters, bool ready) {
    if (!ready || waiters.count == 0 || waiters.woken) return false;
    waiters.woken = true;
    return true;
  }

  const std::size_t resume_pushes_at_;
  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> storage_;
  bool interrupted_ = false;
  Waiters pops_;
  Waiters pushes_;
};

}  // namespace fs_multi_explorer
