// The machinery shared by the thread manager, the pools and the provider:
// task list, idle list, counters, hand-off to idle workers, waiting for all
// tasks and the shutdown that drains the queue and waits for the workers.
//
// Thread-safety: the lists and the shutdown flag are guarded by the
// recursive queue mutex, never held while a task runs or a worker starts;
// counters and record states are atomic.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "oxa/posix/event.h"
#include "oxa/threads/runnable.h"
#include "threadpool/intrusive_list.h"
#include "threadpool/runnable_waitable.h"
#include "threadpool/sync_object_factory.h"
#include "threadpool/task_queue.h"
#include "threadpool/thread_launcher.h"

namespace oxa {
namespace threadpool {

// Owners take their allocator and tracer from the creating locator: 0 when
// it offers both; otherwise the missing service's failure, traced as a
// failed object construction (kErrInvalidArgument for a null locator).
[[nodiscard]] result_t RequireFrameworkServices(IServiceLocator* locator) noexcept;

class ThreadCache {
 public:
  using DestroyFn = void (*)(void*);

  // For the owner's destruction: true when the workers are gone and the
  // owner may be deleted now; false when the caller is one of the owner's
  // own workers, in which case `destroy(arg)` runs once the last worker has
  // left.
  bool ShutdownForDestroy(DestroyFn destroy, void* arg) noexcept;

 protected:
  // `counted`: keep the task counter and its zero event (pools, provider).
  ThreadCache(ITaskQueue* self, bool counted) noexcept;
  ~ThreadCache();

  // Creates the events; `factory` is shared (counted) or created afresh.
  [[nodiscard]] result_t InitCache(IServiceLocator* locator, SyncObjectFactory* factory) noexcept;

  // --- under the queue mutex ---
  IdleRecord* ClaimIdleRecord() noexcept;
  RunnableWaitable* TakeQueued(int32_t* skipped) noexcept;
  void PushIdle(IdleRecord* record) noexcept;

  static void HandOff(IdleRecord* record, RunnableWaitable* waitable) noexcept;
  // Hands a freshly armed `waitable` (a reference added for the worker) to
  // the claimed `record`.
  static void HandOffTask(IdleRecord* record, RunnableWaitable* waitable) noexcept;
  // A woken worker whose record holds a handed task takes it (command 4).
  static bool TakeHanded(IdleRecord* record, WorkerState& worker) noexcept;
  // A reserved worker slot: starts a worker for the queued `waitable` (the
  // start counts as a task until the worker first asks for work). When the
  // start fails and the task can still be withdrawn (with
  // `only_without_workers`: only when no worker is left to take it), the
  // task is unlinked and its place given back, and the start's code is
  // returned; otherwise 0. `launcher` was pinned by the caller.
  [[nodiscard]] result_t StartWorkerFor(ThreadLauncher* launcher, RunnableWaitable* waitable,
                                        bool only_without_workers) noexcept;
  // OnThreadStartFailed of the counted owners.
  void CountFailedStart() noexcept;
  bool ReserveThread(uint32_t maximum) noexcept;
  // ReserveThread for a worker that the adder starts with StartWorkerFor;
  // the start counts as under way until StartWorkerFor settles it.
  bool ReserveStart(uint32_t maximum) noexcept;
  // For a task that found no idle worker: a thread slot for a worker that
  // the adder starts (`*reserved` set), or else true when a worker that
  // has been started will take the task from the queue. While every
  // counted worker is still being started it waits (the queue mutex
  // released, so it must be held exactly once) until those starts settle.
  // False when no worker can come: the thread source was shut down, or
  // this cache was.
  [[nodiscard]] bool ReserveOrFindWorker(uint32_t maximum, bool* reserved) noexcept;
  // Refuses the armed, unqueued `waitable`: unlocks, releases it and gives
  // its place back. REQUIRES: the queue mutex held once.
  [[nodiscard]] result_t RefuseUnqueued(RunnableWaitable* waitable) noexcept;
  // Set once a worker start was refused because the thread source (the
  // manager or provider that lends the threads) was shut down: no worker
  // can ever start again, so adds are refused.
  bool SourceClosed() const noexcept { return source_closed_; }
  bool RetireAbove(uint32_t minimum) noexcept;
  void EnsureIdleRecord(WorkerState& worker) noexcept;
  void FreeRecord(WorkerState& worker) noexcept;
  void InitWorker(WorkerState& worker) noexcept;
  // An idle worker's wait ended without a task: it retires when more than
  // `minimum` workers exist and no dispatcher has claimed it, else waits.
  void IdleEnd(IdleRecord* record, WorkerState& worker, uint32_t minimum) noexcept;
  // Starts `n` reserved workers (each starts the next); unless `async`,
  // waits until all have started: kErrInsufficientResources when any failed.
  [[nodiscard]] result_t ReserveWorkers(uint32_t n, bool async) noexcept;

  // Task counter (counted owners).
  bool ReservePlace(uint32_t capacity) noexcept;
  void AddTasks(int32_t n) noexcept { tasks_.fetch_add(n); }
  void SubTasks(int32_t n) noexcept;
  // Waits until the task counter is 0; kErrInvalidState on an own worker.
  [[nodiscard]] result_t WaitAllTasks() noexcept;
  // Cancels and releases every queued task.
  void CancelAllQueued() noexcept;
  // The common shutdown; kErrInvalidState on an own worker.
  [[nodiscard]] result_t ShutdownCache() noexcept;
  void JoinLastExited() noexcept;
  void RecordExit() noexcept;

  void Lock() noexcept { pthread_mutex_lock(&queue_mutex_); }
  void Unlock() noexcept { pthread_mutex_unlock(&queue_mutex_); }

  ITaskQueue* self_;
  const bool counted_;
  std::atomic<int32_t> tasks_{0};
  std::atomic<int32_t> waiters_{0};
  posix::Event zero_{true};
  std::atomic<int32_t> threads_{0};
  IntrusiveList<RunnableWaitable> task_list_;
  IntrusiveList<IdleRecord> idle_list_;
  IntrusiveList<RunnableWaitable> running_list_;
  SyncObjectFactory* factory_ = nullptr;
  ThreadLauncher* launcher_ = nullptr;
  pthread_mutex_t queue_mutex_;
  pthread_cond_t starts_settled_;  // with the queue mutex
  int32_t starting_ = 0;           // under the queue mutex
  bool source_closed_ = false;     // under the queue mutex
  pthread_mutex_t wait_mutex_;
  pthread_mutex_t shutdown_mutex_;
  posix::Event workers_gone_{true};
  std::atomic<pthread_t> last_exited_{0};
  std::atomic<bool> self_destroy_{false};
  std::atomic<bool> shutdown_{false};
  std::atomic<int32_t> failed_starts_{0};
  intrusive_ptr<IUnhandledExceptionSink> sink_;

 private:
  static void WorkersGone(void* cache) noexcept;
  static void SelfDestroyEnd(void* cache) noexcept;
  void StopAccepting() noexcept;

  DestroyFn destroy_ = nullptr;
  void* destroy_arg_ = nullptr;
};

// The final class of an owner of worker threads: a framework object whose
// last Release shuts the owner down (or, from one of its own workers, hands
// the deletion to the last worker that leaves). The counter uses
// sequentially consistent read-modify-writes only, which thread sanitizers
// follow across the worker threads that often drop the last reference.
template <class T>
class CacheOwnerObject final : public ObjectModuleAutoLockTyped<T>, public T {
 public:
  using interfaces = typename T::interfaces;

  template <class... A>
  explicit CacheOwnerObject(A&&... args) : T(std::forward<A>(args)...) {}
  CacheOwnerObject(const CacheOwnerObject&) = delete;
  CacheOwnerObject& operator=(const CacheOwnerObject&) = delete;

  uint32_t AddRef() noexcept override { return static_cast<uint32_t>(refs_.fetch_add(1) + 1); }
  uint32_t Release() noexcept override {
    const int32_t n = refs_.fetch_sub(1) - 1;
    if (n == 0 && this->ShutdownForDestroy(&Finish, this)) delete this;
    return static_cast<uint32_t>(n);
  }
  [[nodiscard]] result_t QueryInterface(iid_t iid, void** out) noexcept override {
    if (out == nullptr) return kErrInvalidArgument;
    void* p = oxa::detail::InterfaceMap<CacheOwnerObject, interfaces>::Find(this, iid);
    *out = p;
    if (p == nullptr) return kErrInterfaceNotSupported;
    refs_.fetch_add(1);
    return kOk;
  }
  void InitRefCount(int32_t n) noexcept { refs_.store(n); }

 private:
  ~CacheOwnerObject() = default;
  static void Finish(void* object) noexcept { delete static_cast<CacheOwnerObject*>(object); }

  std::atomic<int32_t> refs_{0};
};

}  // namespace threadpool
}  // namespace oxa
