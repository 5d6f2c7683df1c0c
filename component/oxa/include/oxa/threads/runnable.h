// The unit of work of the thread manager, the pools and the timer, the
// controller of a submitted task, and the shutdown of the services that run
// them.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"

namespace oxa {

class IRunnable : public IObject {
 public:
  static constexpr iid_t kIid = 0xE8305A5Du;
  // Every runner ignores the result.
  [[nodiscard]] virtual result_t Run() = 0;

 protected:
  ~IRunnable() = default;
};

class IShutdown : public IObject {
 public:
  static constexpr iid_t kIid = 0xFE614BF3u;
  // Stops accepting work, lets queued work finish and waits for the workers.
  // kErrInvalidState when called from one of the service's own tasks.
  [[nodiscard]] virtual result_t Shutdown() noexcept = 0;

 protected:
  ~IShutdown() = default;
};

// The controller of one submitted task.
class IAsyncOperationController : public IObject {
 public:
  static constexpr iid_t kIid = 0xEF80CE2Cu;
  // 0 once the task has finished or was cancelled.
  [[nodiscard]] virtual result_t Wait() noexcept = 0;
  // As Wait; kErrOperationTimeout when `ms` ran out first.
  [[nodiscard]] virtual result_t WaitFor(uint32_t ms) noexcept = 0;
  // 0 when withdrawn (or already cancelled); kErrInvalidState once a worker has
  // taken the task, which then runs to its end.
  [[nodiscard]] virtual result_t Cancel() noexcept = 0;

 protected:
  ~IAsyncOperationController() = default;
};

// Receives the unhandled exceptions of tasks (looked up in the locator by
// the owners of worker threads; no implementation in the framework).
class IUnhandledExceptionSink : public IObject {
 public:
  static constexpr iid_t kIid = 0xD7216191u;
  virtual void Reserved() noexcept = 0;
  // Called on the worker thread after a task threw.
  virtual void OnUnhandledException() noexcept = 0;

 protected:
  ~IUnhandledExceptionSink() = default;
};

namespace detail {
// A runnable over a callable, on the general heap. Its counter uses
// sequentially consistent read-modify-writes (no standalone fences), which
// thread sanitizers follow.
template <class F>
class FunctionRunnable final : public IRunnable {
 public:
  explicit FunctionRunnable(F f) : f_(std::move(f)) { ObjectModuleLock(); }
  uint32_t AddRef() noexcept override { return static_cast<uint32_t>(refs_.fetch_add(1) + 1); }
  uint32_t Release() noexcept override {
    const int32_t n = refs_.fetch_sub(1) - 1;
    if (n == 0) delete this;
    return static_cast<uint32_t>(n);
  }
  [[nodiscard]] result_t QueryInterface(iid_t iid, void** out) noexcept override {
    if (out == nullptr) return kErrInvalidArgument;
    if (iid != 0 && iid != IRunnable::kIid) {
      *out = nullptr;
      return kErrInterfaceNotSupported;
    }
    *out = static_cast<IRunnable*>(this);
    AddRef();
    return kOk;
  }
  [[nodiscard]] result_t Run() override {
    f_();
    return kOk;
  }

 private:
  ~FunctionRunnable() { ObjectModuleUnlock(); }
  std::atomic<int32_t> refs_{0};
  F f_;
};
}  // namespace detail

// A runnable calling `f()` (its result, if any, ignored).
template <class F>
intrusive_ptr<IRunnable> MakeRunnable(F f) {
  return intrusive_ptr<IRunnable>(new detail::FunctionRunnable<F>(std::move(f)));
}

// A runnable calling `(object->*fn)(args...)`; keeps a reference to `object`.
template <class T, class M, class... A>
intrusive_ptr<IRunnable> RunnableAdapter(T* object, M fn, A... args) {
  intrusive_ptr<T> keep(object);
  return MakeRunnable([keep, fn, args...]() { ((*keep).*fn)(args...); });
}

}  // namespace oxa
