// Framework threads: a body runs on a POSIX thread; a control block is
// shared by the thread and its creator, and exactly one of them frees it.
//
// Thread-safety: a control block handle is used by one creator thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <utility>

#include "oxa/posix/event.h"
#include "oxa/result_codes.h"

namespace oxa {

// The body of a framework thread (no framework interface).
class ThreadRunnableBase {
 public:
  // The thread's exit value. An exception ends the thread with exit value
  // kErrUnexpected; the body is still released.
  virtual uint32_t Run() = 0;
  // The thread no longer needs the body.
  virtual void Release() noexcept = 0;

 protected:
  ~ThreadRunnableBase() = default;
};

namespace detail {

// A body over a callable; frees itself on Release.
template <class F>
class ThreadRunnableFn final : public ThreadRunnableBase {
 public:
  explicit ThreadRunnableFn(F f) : f_(std::move(f)) {}
  uint32_t Run() override { return static_cast<uint32_t>(f_()); }
  void Release() noexcept override { delete this; }

 private:
  F f_;
};

// A body calling `(object->*fn)()`; the object is not owned.
template <class T, class R>
class ThreadRunnableMemFn final : public ThreadRunnableBase {
 public:
  ThreadRunnableMemFn(T* object, R (T::*fn)()) : object_(object), fn_(fn) {}
  uint32_t Run() override { return static_cast<uint32_t>((object_->*fn_)()); }
  void Release() noexcept override { delete this; }

 private:
  T* object_;
  R (T::*fn_)();
};

}  // namespace detail

namespace posix {

struct ThreadControlBlock {
  Event finished{false};
  ThreadRunnableBase* body = nullptr;
  // 1 while both the thread and its creator hold the block.
  std::atomic<int32_t> ownership{1};
  pthread_t handle{};
  uint8_t joinable = 0;
};

// Starts a thread running `body`. On failure `body->Release()` has been
// called exactly once and nothing is left behind.
[[nodiscard]] result_t CreateThread(ThreadControlBlock** out, ThreadRunnableBase* body) noexcept;
// Joins the thread once; later calls return 0.
[[nodiscard]] result_t JoinThread(ThreadControlBlock* block) noexcept;
// Joins, then lets go of the creator's share; frees the block when the
// thread has already let go of its own.
void ReleaseThreadHandle(ThreadControlBlock* block) noexcept;

}  // namespace posix
}  // namespace oxa
