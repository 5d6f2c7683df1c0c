// The protocol between a worker loop and the owner of its thread (the
// manager, a pool or a provider): idle records for hand-offs, the worker's
// state, and the owner's ITaskQueue that decides what a worker does next.
#pragma once

#include <atomic>
#include <cstdint>

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "oxa/posix/event.h"
#include "oxa/threadpool/thread_pool2.h"
#include "threadpool/intrusive_list.h"
#include "threadpool/runnable_waitable.h"

namespace oxa {
namespace threadpool {

class SyncObjectFactory;
class ITaskQueue;

enum IdleState : int32_t {
  kIdleRetired = 0,
  kIdleWaiting = 1,
  kIdleClaimed = 2,
  kIdleSignalled = 3,
};

// An idle worker's place in its owner's idle list. A dispatcher claims it
// (1 -> 2) and hands a task over (2 -> 3, Set); a timing-out worker retires
// it (1 -> 0). Exactly one of them wins.
struct IdleRecord : ListLink {
  RunnableWaitable* handed = nullptr;
  posix::Event* event = nullptr;
  std::atomic<int32_t> state{kIdleSignalled};
};

enum WorkerCommand : int32_t {
  kCmdExit = 0,
  kCmdWait = 1,
  kCmdTimedWait = 2,
  kCmdAsk = 3,
  kCmdRun = 4,
};

// One per worker, on the worker's stack.
struct WorkerState {
  intrusive_ptr<ITracer> tracer;
  SyncObjectFactory* factory = nullptr;  // counted
  IThreadPoolContext* generator = nullptr;  // counted
  posix::Event* event = nullptr;
  RunnableWaitable* current = nullptr;  // counted
  ITaskQueue* queue = nullptr;
  IdleRecord* record = nullptr;
  uint32_t context = 0;
  uint32_t timeout = 0;
  int32_t command = kCmdAsk;
};

// Sets the worker's context generator, destroying the old context value and
// creating a new one; kErrUnexpected when either throws. A generator whose
// creation fails is not kept (its Destroy is not called for value 0).
[[nodiscard]] result_t SetThreadContextGenerator(WorkerState& worker,
                                                 IThreadPoolContext* generator) noexcept;
// OnWorkerStart of the pools: gives the worker `generator`'s context; a
// context that cannot be made leaves the worker without one (value 0).
[[nodiscard]] result_t StartWithContext(WorkerState& worker,
                                        IThreadPoolContext* generator) noexcept;

class ITaskQueue {
 public:
  // A negative result ends the worker at once.
  [[nodiscard]] virtual result_t OnWorkerStart(WorkerState& worker) noexcept = 0;
  virtual void OnThreadStartFailed() noexcept = 0;
  virtual void OnTaskDone(WorkerState& worker) noexcept = 0;
  virtual void OnWakeUp(IdleRecord* record, WorkerState& worker) noexcept = 0;
  virtual void OnIdleTimeout(IdleRecord* record, WorkerState& worker) noexcept = 0;
  virtual void OnWaitError(IdleRecord* record, WorkerState& worker) noexcept = 0;
  virtual void OnWorkerExit(WorkerState& worker) noexcept = 0;
  virtual const char* GetName() noexcept = 0;

 protected:
  ~ITaskQueue() = default;
};

// Runs the worker's commands until it is told to exit.
void WorkerLoop(WorkerState& worker) noexcept;

// True when the calling thread is a worker (at any nesting depth) of `queue`.
bool IsWorkerOf(const ITaskQueue* queue) noexcept;

// Marks the calling thread as a worker of `queue` for its lifetime.
class WorkerScope {
 public:
  explicit WorkerScope(const ITaskQueue* queue) noexcept;
  ~WorkerScope();
  WorkerScope(const WorkerScope&) = delete;
  WorkerScope& operator=(const WorkerScope&) = delete;

 private:
  friend bool IsWorkerOf(const ITaskQueue* queue) noexcept;
  const ITaskQueue* queue_;
  WorkerScope* prev_;
};

}  // namespace threadpool
}  // namespace oxa
