/*
 * Gives each runnable passed to RunOnThread a ThreadCache worker, either a claimed idle one or a
 * newly reserved start, with no capacity check beyond kMaxReserve. Workers report through the same
 * ITaskQueue callbacks as ThreadPool2, and Ask decides their next command: run a queued task,
 * park, or exit. reserve_ is the count Ask passes to RetireAbove and the one IdleEnd gets on
 * timeout. CreateThreadProvider caps the reserve and calls Init before returning the object.
 */
#include <new>

#include "oxa/threadpool/thread_manager.h"
#include "threadpool/owners.h"
#include "threadpool/thread_cache.h"

namespace oxa {
namespace threadpool {
namespace {

// This is the cap on the reserve that CreateThreadProvider accepts and the limit RunOnThread
// passes to ReserveStart.
constexpr uint32_t kMaxReserve = 0x1000000u;

// Runs each runnable on a thread of its own and keeps a reserve of idle
// threads that never time out.
class ThreadProvider : public object::Ifaces<IThreadProvider, IShutdown>,
                       public ITaskQueue,
                       public ThreadCache {
 public:
  ThreadProvider() noexcept : ThreadCache(this, true) {}

  [[nodiscard]] result_t Init(IServiceLocator* locator, IThreadManager* manager,
                              SyncObjectFactory* factory, uint32_t reserved, bool async) noexcept {
    reserve_ = reserved;
    result_t r = InitCache(locator, factory);
    if (Failed(r)) return r;
    ThreadLauncher_Runnable* launcher = nullptr;
    r = ThreadLauncher_Runnable::Create(locator, this, manager, &launcher);
    if (Failed(r)) return r;
    launcher_ = launcher;
    // ReserveWorkers runs last, once reserve_ and launcher_ are set.
    return ReserveWorkers(reserved, async);
  }

  [[nodiscard]] result_t RunOnThread(IRunnable* runnable) noexcept override;
  [[nodiscard]] result_t Shutdown() noexcept override { return ShutdownCache(); }

  [[nodiscard]] result_t OnWorkerStart(WorkerState& worker) noexcept override {
    InitWorker(worker);
    // Unlike ThreadPool2, workers start with no context.
    return kOk;
  }
  void OnThreadStartFailed() noexcept override { CountFailedStart(); }
  void OnTaskDone(WorkerState& worker) noexcept override { Ask(nullptr, worker, true); }
  void OnWakeUp(IdleRecord* record, WorkerState& worker) noexcept override {
    if (!TakeHanded(record, worker)) Ask(record, worker, false);
  }
  void OnIdleTimeout(IdleRecord* record, WorkerState& worker) noexcept override {
    IdleEnd(record, worker, reserve_);
  }
  void OnWaitError(IdleRecord* record, WorkerState& worker) noexcept override {
    IdleEnd(record, worker, 0);
  }
  void OnWorkerExit(WorkerState&) noexcept override {}
  const char* GetName() noexcept override { return "ThreadProvider"; }

 private:
  void Ask(IdleRecord* record, WorkerState& worker, bool done) noexcept;

  uint32_t reserve_ = 0;
};

result_t ThreadProvider::RunOnThread(IRunnable* runnable) noexcept {
  if (runnable == nullptr) return kErrInvalidArgument;
  // A worker started below may run a task that drops the caller's last
  // reference while this call still settles the start.
  const intrusive_ptr<IThreadProvider> keep(this);
  RunnableWaitable* w = nullptr;
  // The task count is added only after the waitable exists, so a failed create needs no rollback.
  result_t r = factory_->CreateWaitable(false, &w);
  if (Failed(r)) return r;
  w->Arm(runnable, factory_, sink_.get());
  AddTasks(1);
  Lock();
  if (shutdown_.load()) {
    Unlock();
    SubTasks(1);
    w->Release();
    return kErrInvalidState;
  }
  IdleRecord* record = ClaimIdleRecord();
  bool reserved = false;
  ThreadLauncher* launcher = nullptr;
  if (record == nullptr) {
    // The task is queued only when a start is reserved, so a refused call leaves nothing in
    // task_list_.
    reserved = !SourceClosed() && ReserveStart(kMaxReserve);
    if (reserved) {
      w->AddRef();
      task_list_.push_back(w);
      launcher = launcher_;
      launcher->Pin();
    }
  }
  Unlock();
  r = kOk;
  if (record != nullptr) {
    HandOffTask(record, w);
  } else if (!reserved) {
    SubTasks(1);
    r = kErrInsufficientResources;
  } else {
    r = StartWorkerFor(launcher, w, false);
  }
  // The creation reference is dropped on every path after the lock; a queued waitable still has
  // the task list's reference taken above.
  w->Release();
  return r;
}

// Unlike ThreadPool2::Ask, a queued task is always taken first, and RetireAbove(reserve_) is
// consulted only when the worker would otherwise go idle; parked workers always wait without a
// timeout.
void ThreadProvider::Ask(IdleRecord* record, WorkerState& worker, bool done) noexcept {
  RunnableWaitable* previous = nullptr;
  if (done) {
    EnsureIdleRecord(worker);
    record = worker.record;
    previous = worker.current;
    worker.current = nullptr;
  }
  int32_t skipped = 0;
  bool idle = false;
  bool retired = false;
  Lock();
  RunnableWaitable* task = TakeQueued(&skipped);
  if (task == nullptr && !shutdown_.load() && record != nullptr) {
    retired = RetireAbove(reserve_);
    idle = !retired;
    if (idle) PushIdle(record);
  }
  Unlock();
  // The finished waitable is notified and released after Unlock, so the lock isn't held across
  // NotifyDone or a final Release.
  if (previous != nullptr) {
    previous->NotifyDone();
    previous->Release();
  }
  SubTasks(skipped + (done ? 1 : 0));
  if (task != nullptr) {
    worker.current = task;
    worker.command = kCmdRun;
  } else if (!idle) {
    // A worker retired by RetireAbove is not counted off threads_ again.
    if (!retired) threads_.fetch_sub(1);
    FreeRecord(worker);
    worker.command = kCmdExit;
  } else {
    worker.command = kCmdWait;
  }
}

}  // namespace

result_t CreateThreadProvider(IServiceLocator* locator, IThreadManager* manager,
                              SyncObjectFactory* factory, uint32_t reserved, uint32_t async,
                              IThreadProvider** out) noexcept {
  if (manager == nullptr || out == nullptr) return kErrInvalidArgument;
  *out = nullptr;
  // A reserve that is too large is refused before anything is created.
  if (reserved > kMaxReserve) return kErrInsufficientResources;
  const result_t services = RequireFrameworkServices(locator);
  if (Failed(services)) return services;
  auto* object = new (std::nothrow) CacheOwnerObject<ThreadProvider>();
  if (object == nullptr) return kErrOutOfMemory;
  object->InitRefCount(1);
  // async is cut to its low byte: 0x100 passes false and 0x101 passes true.
  const result_t r = object->Init(locator, manager, factory, reserved, (async & 0xFFu) != 0);
  if (Failed(r)) {
    object->Release();
    return r;
  }
  *out = object;
  return kOk;
}

}  // namespace threadpool
}  // namespace oxa
