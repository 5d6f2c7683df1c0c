// A submitted task: the runnable, its state and its completion event, and
// the controller handed to the submitter. It sits in at most one task list
// of its owner.
//
// Thread-safety: the controller operations may be called from any thread;
// Arm, Execute and NotifyDone follow the owner's protocol (one worker at a
// time, the state changed by compare-and-swap).
#pragma once

#include <atomic>
#include <cstdint>

#include "oxa/posix/event.h"
#include "oxa/threads/runnable.h"
#include "threadpool/intrusive_list.h"

namespace oxa {
namespace threadpool {

class SyncObjectFactory;

enum WaitableState : int32_t {
  kWaitableArmed = 0,
  kWaitableTaken = 1,
  kWaitableRunning = 2,
  kWaitableDone = 3,
  kWaitableCancelled = 5,
  kWaitableNotified = 6,
};

class RunnableWaitable final : public IAsyncOperationController, public ListLink {
 public:
  RunnableWaitable() = default;

  uint32_t AddRef() noexcept override;
  uint32_t Release() noexcept override;
  [[nodiscard]] result_t QueryInterface(iid_t iid, void** out) noexcept override;
  [[nodiscard]] result_t Wait() noexcept override;
  [[nodiscard]] result_t WaitFor(uint32_t ms) noexcept override;
  [[nodiscard]] result_t Cancel() noexcept override;

  // State 0; counted task; the factory (counted) and the sink (plain).
  void Arm(IRunnable* task, SyncObjectFactory* factory, IUnhandledExceptionSink* sink) noexcept;
  // Runs the task on the calling worker; kErrInvalidState unless taken (1).
  [[nodiscard]] result_t Execute(uint32_t context_value) noexcept;
  // 3 -> 6 and wakes the waiters.
  void NotifyDone() noexcept;
  // 0 -> 1: a worker (or an idle thread) has been handed the task.
  bool Take() noexcept;

  int32_t state() const noexcept { return state_.load(); }
  const void* identity() const noexcept { return identity_.load(); }
  int32_t priority = 0;
  char origin_name[16] = {};
  uint8_t name_captured = 0;

 private:
  friend class SyncObjectFactory;
  ~RunnableWaitable();
  [[nodiscard]] result_t WaitImpl(bool timed, uint32_t ms) noexcept;

  IRunnable* task_ = nullptr;
  std::atomic<const void*> identity_{nullptr};
  SyncObjectFactory* factory_ = nullptr;
  std::atomic<posix::Event*> event_{nullptr};
  std::atomic<int32_t> state_{kWaitableArmed};
  std::atomic<int32_t> refs_{1};
  IUnhandledExceptionSink* sink_ = nullptr;
};

// Gives a worker that runs tasks under their submitters' names its own name
// back (the worker loop calls it before waiting and before leaving).
void RestoreWorkerName() noexcept;

}  // namespace threadpool
}  // namespace oxa
