/*
 * Runs runnables on a bounded pool of ThreadCache workers. AddTask wraps each runnable in a
 * waitable and either hands it to a claimed idle worker or queues it, possibly reserving and
 * starting a new worker through the pinned launcher. Workers report through the ITaskQueue
 * callbacks, and OnTaskDone and OnWakeUp both funnel into Ask, which under the lock chooses the
 * worker's next command: run, wait, timed wait or exit. Limits are atomics that SetSettings stores
 * under Lock while other paths read them, and CreateThreadPool2 calls Init before handing the
 * object out.
 */
#include "oxa/threadpool/thread_pool2.h"

#include <new>

#include "threadpool/owners.h"
#include "threadpool/thread_cache.h"

namespace oxa {
namespace threadpool {
namespace {

class ThreadPool2 : public object::Ifaces<IThreadPool2, IThreadPool2Settings, IShutdown>,
                    public ITaskQueue,
                    public ThreadCache {
 public:
  ThreadPool2() noexcept : ThreadCache(this, true) {}

  [[nodiscard]] result_t Init(IServiceLocator* locator, IThreadManager* manager,
                              SyncObjectFactory* factory, const ThreadPoolSettings& settings,
                              IThreadPoolContext* context) noexcept;

  [[nodiscard]] result_t AddTask(IRunnable* runnable,
                                 IAsyncOperationController** controller) noexcept override;
  [[nodiscard]] result_t WaitAll() noexcept override { return WaitAllTasks(); }
  [[nodiscard]] result_t CancelAll() noexcept override {
    CancelAllQueued();
    return kOk;
  }
  [[nodiscard]] result_t SetSettings(const ThreadPoolSettings* settings) noexcept override;
  [[nodiscard]] result_t GetSettings(ThreadPoolSettings* out) noexcept override {
    if (out == nullptr) return kErrInvalidArgument;
    Lock();
    *out = settings_;
    Unlock();
    return kOk;
  }
  [[nodiscard]] result_t Shutdown() noexcept override { return ShutdownCache(); }

  // ITaskQueue
  [[nodiscard]] result_t OnWorkerStart(WorkerState& worker) noexcept override {
    InitWorker(worker);
    // Every worker starts with the context given to Init, which may be null.
    return StartWithContext(worker, generator_.get());
  }
  void OnThreadStartFailed() noexcept override { CountFailedStart(); }
  // With done set, Ask takes the finished waitable from worker.current, completes and releases it,
  // and counts it off.
  void OnTaskDone(WorkerState& worker) noexcept override { Ask(nullptr, worker, true); }
  void OnWakeUp(IdleRecord* record, WorkerState& worker) noexcept override {
    // A task handed over by HandOffTask is taken directly; otherwise the worker asks again with
    // its record, as if freshly woken.
    if (!TakeHanded(record, worker)) Ask(record, worker, false);
  }
  void OnIdleTimeout(IdleRecord* record, WorkerState& worker) noexcept override {
    IdleEnd(record, worker, minimum_);
  }
  void OnWaitError(IdleRecord* record, WorkerState& worker) noexcept override {
    IdleEnd(record, worker, 0);
  }
  void OnWorkerExit(WorkerState&) noexcept override {}
  const char* GetName() noexcept override { return "ThreadPool2"; }

 private:
  void Ask(IdleRecord* record, WorkerState& worker, bool done) noexcept;

  intrusive_ptr<IThreadPoolContext> generator_;
  // Not atomic: SetSettings refuses any change of minimumThreads, so it keeps the value Init
  // stored.
  uint32_t minimum_ = 0;
  // Atomic because some readers load these without the lock that SetSettings stores them under.
  std::atomic<uint32_t> maximum_{0};
  std::atomic<uint32_t> capacity_{0};
  std::atomic<uint32_t> idle_timeout_{0};
  ThreadPoolSettings settings_;
};

result_t ThreadPool2::Init(IServiceLocator* locator, IThreadManager* manager,
                           SyncObjectFactory* factory, const ThreadPoolSettings& s,
                           IThreadPoolContext* context) noexcept {
  // ValidatedCapacity returns 0 for settings it rejects; a nonzero result becomes the limit
  // AddTask passes to ReservePlace.
  const uint32_t capacity =
      ValidatedCapacity(s.minimumThreads, s.maximumThreads, s.taskQueueMaxLength);
  if (capacity == 0) return kErrInvalidArgument;
  minimum_ = s.minimumThreads;
  maximum_.store(s.maximumThreads);
  capacity_.store(capacity);
  idle_timeout_.store(s.idleTimeout);
  settings_ = s;
  // ReserveWorkers runs last, after launcher_ and generator_ are set, so any worker started from
  // there finds generator_ ready for OnWorkerStart.
  result_t r = InitCache(locator, factory);
  if (Failed(r)) return r;
  ThreadLauncher_Runnable* launcher = nullptr;
  r = ThreadLauncher_Runnable::Create(locator, this, manager, &launcher);
  if (Failed(r)) return r;
  launcher_ = launcher;
  generator_ = context;
  return ReserveWorkers(s.minimumThreads, s.asyncReservation);
}

result_t ThreadPool2::AddTask(IRunnable* runnable, IAsyncOperationController** controller) noexcept {
  if (runnable == nullptr) return kErrInvalidArgument;
  // A worker started below may run a task that drops the caller's last
  // reference while this call still settles the start.
  const intrusive_ptr<IThreadPool2> keep(this);
  // capacity_ is read without the lock, so a concurrent SetSettings decides whether the old or the
  // new limit applies to this call.
  if (!ReservePlace(capacity_.load())) return kErrInsufficientResources;
  RunnableWaitable* w = nullptr;
  result_t r = factory_->CreateWaitable(true, &w);
  if (Failed(r)) {
    SubTasks(1);
    return r;
  }
  w->Arm(runnable, factory_, sink_.get());
  Lock();
  // Shutdown is checked under the same lock as the claim and queueing below, so a task passing
  // this check is queued or claimed before the lock is released.
  if (shutdown_.load()) {
    Unlock();
    w->Release();
    SubTasks(1);
    return kErrInvalidState;
  }
  // A claimed worker beyond the current maximum still runs this task and
  // retires afterwards.
  IdleRecord* record = ClaimIdleRecord();
  bool reserved = false;
  ThreadLauncher* launcher = nullptr;
  if (record == nullptr) {
    if (!ReserveOrFindWorker(maximum_.load(), &reserved)) return RefuseUnqueued(w);
    w->AddRef();  // the task list's reference
    task_list_.push_back(w);
    if (reserved) {
      launcher = launcher_;
      launcher->Pin();
    }
  }
  Unlock();
  if (record != nullptr) {
    HandOffTask(record, w);
  } else if (reserved && Failed(StartWorkerFor(launcher, w, true))) {
    w->Release();
    return kErrInsufficientResources;
  }
  if (controller != nullptr)
    *controller = w;  // the local reference becomes the caller's
  else
    w->Release();
  return kOk;
}

result_t ThreadPool2::SetSettings(const ThreadPoolSettings* s) noexcept {
  if (s == nullptr) return kErrInvalidArgument;
  const uint32_t capacity =
      ValidatedCapacity(s->minimumThreads, s->maximumThreads, s->taskQueueMaxLength);
  if (capacity == 0) return kErrInvalidArgument;
  Lock();
  // minimumThreads and asyncReservation are fixed at Init; a request changing either returns
  // kErrNotSupported and changes nothing.
  if (s->minimumThreads != settings_.minimumThreads ||
      s->asyncReservation != settings_.asyncReservation) {
    Unlock();
    return kErrNotSupported;
  }
  settings_ = *s;
  idle_timeout_.store(s->idleTimeout);
  maximum_.store(s->maximumThreads);
  capacity_.store(capacity);
  const int32_t threads = threads_.load();
  const int32_t tasks = tasks_.load();
  ThreadLauncher* launcher = launcher_;
  if (launcher != nullptr) launcher->Pin();
  // E.g. 6 threads and a new maximum of 4: up to 2 idle records are claimed, and each is woken
  // with a null task.
  if (threads > static_cast<int32_t>(s->maximumThreads)) {
    // Idle workers beyond the new maximum leave; busy ones after their task.
    for (int32_t k = threads - static_cast<int32_t>(s->maximumThreads); k > 0; --k) {
      IdleRecord* record = ClaimIdleRecord();
      if (record == nullptr) break;
      HandOff(record, nullptr);
    }
  }
  Unlock();
  if (launcher == nullptr) return kOk;
  // With 10 tasks and maximum 4 the target is 4; with 2 tasks it is 2, so raising the limit starts
  // no more threads than there is work.
  const uint32_t target =
      static_cast<uint32_t>(tasks) < s->maximumThreads ? static_cast<uint32_t>(tasks)
                                                       : s->maximumThreads;
  while (ReserveThread(target)) {
    AddTasks(1);
    // A failed start gives back the threads_ slot and the task count taken for it, and growth
    // stops.
    if (Failed(launcher->StartOne())) {
      threads_.fetch_sub(1);
      SubTasks(1);
      break;
    }
  }
  launcher->Unpin();
  return kOk;
}

void ThreadPool2::Ask(IdleRecord* record, WorkerState& worker, bool done) noexcept {
  RunnableWaitable* previous = nullptr;
  if (done) {
    EnsureIdleRecord(worker);
    record = worker.record;
    previous = worker.current;
    worker.current = nullptr;
  }
  int32_t skipped = 0;
  RunnableWaitable* task = nullptr;
  bool idle = false;
  Lock();
  // Checked before any task is taken, so a worker above a lowered maximum exits even with tasks
  // queued; its threads_ decrement is then skipped below.
  const bool retire = RetireAbove(maximum_.load());
  if (!retire) {
    task = TakeQueued(&skipped);
    // A worker is parked only with no task, no shutdown and a record; a wake-up with a null record
    // exits instead.
    idle = task == nullptr && !shutdown_.load() && record != nullptr;
    if (idle) PushIdle(record);
  }
  Unlock();
  if (previous != nullptr) {
    previous->NotifyDone();
    previous->Release();
  }
  // skipped counts queued entries that TakeQueued passed over; e.g. a finished task with 2 skipped
  // gives SubTasks(3).
  SubTasks(skipped + (done ? 1 : 0));
  if (task != nullptr) {
    worker.current = task;
    worker.command = kCmdRun;
  } else if (!idle) {
    if (!retire) threads_.fetch_sub(1);
    FreeRecord(worker);
    worker.command = kCmdExit;
  } else if (static_cast<uint32_t>(threads_.load()) > minimum_) {
    worker.timeout = idle_timeout_.load();
    worker.command = kCmdTimedWait;
  } else {
    worker.command = kCmdWait;
  }
}

}  // namespace

// The caller gets the one initial reference; if Init fails, the object is released and *out stays
// null.
result_t CreateThreadPool2(IServiceLocator* locator, IThreadManager* manager,
                           SyncObjectFactory* factory, const ThreadPoolSettings* settings,
                           IThreadPoolContext* context, IThreadPool2** out) noexcept {
  if (manager == nullptr || settings == nullptr || out == nullptr) return kErrInvalidArgument;
  *out = nullptr;
  const result_t services = RequireFrameworkServices(locator);
  if (Failed(services)) return services;
  auto* object = new (std::nothrow) CacheOwnerObject<ThreadPool2>();
  if (object == nullptr) return kErrOutOfMemory;
  object->InitRefCount(1);
  const result_t r = object->Init(locator, manager, factory, *settings, context);
  if (Failed(r)) {
    object->Release();
    return r;
  }
  *out = object;
  return kOk;
}

}  // namespace threadpool
}  // namespace oxa
