/*
 * Wraps a submitted task so that a pool worker can run it and others can cancel it or wait on it.
 * Its state moves by compare-and-swap from armed to taken to running to done and then notified, or
 * from armed to cancelled, so Take, Execute and Cancel can each succeed for only one caller.
 * Waiters share a manual-reset event created on the first wait. The object is reference counted
 * and goes back to its factory when the count reaches zero. While a task runs, the worker thread
 * carries the submitter's captured name.
 */
#include "threadpool/runnable_waitable.h"

#include <pthread.h>

#include <cstring>

#include "oxa/posix/thread_name.h"
#include "threadpool/sync_object_factory.h"

namespace oxa {
namespace threadpool {
namespace {

// The innermost waitable running on this thread. Nested Execute calls save and restore it so that
// WaitImpl can spot a wait on itself.
thread_local const RunnableWaitable* t_current_waitable = nullptr;

// The worker's own name while it runs tasks under their submitters' names.
// It is given back lazily (before the worker waits or leaves, or runs a task
// without a name), so a stream of tasks from one submitter costs no system
// call per task.
struct WorkerName {
  bool renamed = false;
  char own[16] = {};
  char current[16] = {};
};
thread_local WorkerName t_name;

void TakeSubmitterName(const RunnableWaitable& w) noexcept {
  if (!w.name_captured) {
    RestoreWorkerName();
    return;
  }
  // A run of tasks from one submitter renames the thread only once: the second task with the same
  // name returns here without a system call.
  if (t_name.renamed && std::strncmp(t_name.current, w.origin_name, sizeof t_name.current) == 0)
    return;
  // The worker's own name is saved only before the first rename. If it cannot be read, no rename
  // is made, so there is always a name to restore.
  if (!t_name.renamed && pthread_getname_np(pthread_self(), t_name.own, sizeof t_name.own) != 0)
    return;
  if (posix::SetThisThreadName(w.origin_name) != 0) return;
  std::memcpy(t_name.current, w.origin_name, sizeof t_name.current);
  t_name.renamed = true;
}

}  // namespace

void RestoreWorkerName() noexcept {
  if (!t_name.renamed) return;
  posix::SetThisThreadName(t_name.own);
  t_name.renamed = false;
}

RunnableWaitable::~RunnableWaitable() {
  if (task_ != nullptr) task_->Release();
  // The event is created only by a wait, so it may still be null here.
  delete event_.load();
  if (factory_ != nullptr) factory_->Release();
}

uint32_t RunnableWaitable::AddRef() noexcept { return static_cast<uint32_t>(refs_.fetch_add(1) + 1); }

uint32_t RunnableWaitable::Release() noexcept {
  const int32_t n = refs_.fetch_sub(1) - 1;
  if (n == 0) {
    // With a factory, the last release hands the object to the factory instead of deleting it.
    if (factory_ != nullptr)
      factory_->DestroyWaitable(this);
    else
      delete this;
  }
  return static_cast<uint32_t>(n);
}

result_t RunnableWaitable::QueryInterface(iid_t iid, void** out) noexcept {
  if (out == nullptr) return kErrInvalidArgument;
  // An iid of 0 is answered with the same interface.
  if (iid == 0 || iid == IAsyncOperationController::kIid) {
    *out = static_cast<IAsyncOperationController*>(this);
    AddRef();
    return kOk;
  }
  *out = nullptr;
  return kErrInterfaceNotSupported;
}

void RunnableWaitable::Arm(IRunnable* task, SyncObjectFactory* factory,
                           IUnhandledExceptionSink* sink) noexcept {
  state_.store(kWaitableArmed);
  task->AddRef();
  task_ = task;
  identity_.store(task);
  // The new factory is referenced before the old one is released, so rearming with the same
  // factory never drops its last reference.
  if (factory != nullptr) factory->AddRef();
  if (factory_ != nullptr) factory_->Release();
  factory_ = factory;
  sink_ = sink;
}

bool RunnableWaitable::Take() noexcept {
  int32_t expected = kWaitableArmed;
  // Only one caller can move the state from armed to taken; a concurrent Cancel or a second Take
  // then fails.
  return state_.compare_exchange_strong(expected, kWaitableTaken);
}

result_t RunnableWaitable::Execute(uint32_t /*context_value*/) noexcept {
  int32_t expected = kWaitableTaken;
  if (!state_.compare_exchange_strong(expected, kWaitableRunning)) return kErrInvalidState;
  // The extra reference keeps this object alive through the run even if every other holder
  // releases it meanwhile.
  AddRef();
  IRunnable* task = task_;
  task_ = nullptr;
  result_t result = kOk;
  if (task != nullptr) {
    const RunnableWaitable* outer = t_current_waitable;
    t_current_waitable = this;
    TakeSubmitterName(*this);
    try {
      // The task's own result is ignored; only an exception changes what Execute returns.
      static_cast<void>(task->Run());
    } catch (...) {
      if (sink_ != nullptr) sink_->OnUnhandledException();
      result = kErrUnexpected;
    }
    t_current_waitable = outer;
    task->Release();
  }
  identity_.store(nullptr);
  state_.store(kWaitableDone);
  Release();
  return result;
}

void RunnableWaitable::NotifyDone() noexcept {
  int32_t expected = kWaitableDone;
  const bool was_done = state_.compare_exchange_strong(expected, kWaitableNotified);
  // Waiters are woken on the move from done to notified, or when the task was cancelled; in any
  // other state nothing happens.
  if (!was_done && expected != kWaitableCancelled) return;
  posix::Event* e = event_.load();
  // Setting an event only raises its flag and wakes waiters; it cannot fail.
  if (e != nullptr) static_cast<void>(e->Set());
}

result_t RunnableWaitable::Cancel() noexcept {
  int32_t expected = kWaitableArmed;
  if (!state_.compare_exchange_strong(expected, kWaitableCancelled))
    return expected == kWaitableCancelled ? kOk : kErrInvalidState;
  IRunnable* task = task_;
  task_ = nullptr;
  identity_.store(nullptr);
  posix::Event* e = event_.load();
  // Setting an event only raises its flag and wakes waiters; it cannot fail.
  if (e != nullptr) static_cast<void>(e->Set());
  if (task != nullptr) task->Release();
  return kOk;
}

result_t RunnableWaitable::WaitImpl(bool timed, uint32_t ms) noexcept {
  // Values above 4 are final states, so there is nothing to wait for.
  if (state_.load() > 4) return kOk;
  // Waiting for the task that runs on this very thread would never end.
  if (t_current_waitable == this) return kErrInvalidState;
  posix::Event* e = event_.load();
  if (e == nullptr) {
    posix::Event* mine = nullptr;
    const result_t r = factory_ != nullptr ? factory_->CreateManualResetEvent(&mine)
                                           : kErrOutOfMemory;
    if (Failed(r)) return r;
    posix::Event* expected = nullptr;
    // Two first waiters may race to install an event; the loser deletes its own and waits on the
    // winner's.
    if (event_.compare_exchange_strong(expected, mine)) {
      e = mine;
    } else {
      delete mine;
      e = expected;
    }
  }
  // Rechecked once the event exists: a finish that came before the event was installed found
  // nothing to set, and waiting now would never end.
  if (state_.load() > 4) return kOk;
  if (!timed) return e->Wait();
  const result_t r = e->TimedWait(ms);
  // A TimedWait result of 1 becomes kErrOperationTimeout.
  return r == 1 ? kErrOperationTimeout : r;
}

result_t RunnableWaitable::Wait() noexcept { return WaitImpl(false, 0); }
result_t RunnableWaitable::WaitFor(uint32_t ms) noexcept { return WaitImpl(true, ms); }

}  // namespace threadpool
}  // namespace oxa
