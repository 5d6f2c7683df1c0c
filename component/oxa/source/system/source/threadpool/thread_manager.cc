/*
 * Implements the thread manager. RunOnThread hands a runnable to a parked idle worker when there
 * is one; otherwise it queues the runnable and starts a new system thread while the count stays
 * within maximum_threads_. Workers report back through the ITaskQueue hooks. OnTaskDone and
 * OnWakeUp take the next queued task under the cache lock or park the worker on the idle list, and
 * Next turns that choice into a run, timed wait or exit command. Construct must come first: task
 * and provider calls return kErrNotInitialized while factory_ is null, and Construct refuses to
 * run once it is set.
 */
#include "oxa/threadpool/thread_manager.h"

#include <new>

#include "threadpool/owners.h"
#include "threadpool/thread_cache.h"

namespace oxa {
namespace threadpool {
namespace {

// 2^24, the most threads Construct accepts; ValidatedCapacity puts the same bound on pools.
constexpr uint32_t kMaxThreads = 0x1000000u;

class ThreadManager : public object::Ifaces<IThreadManager, IThreadPoolFactory,
                                            IThreadManagerConstruct, IShutdown,
                                            IThreadPool1RedirectorLegacy>,
                      public ITaskQueue,
                      public ThreadCache {
 public:
  using interfaces = InterfaceList<IThreadManager, IThreadProvider, IThreadPoolFactory,
                                   IThreadManagerConstruct, IShutdown,
                                   IThreadPool1RedirectorLegacy>;

  explicit ThreadManager(IServiceLocator* locator) noexcept
      : ThreadCache(this, false), locator_(locator) {}

  [[nodiscard]] result_t RunOnThread(IRunnable* runnable) noexcept override;
  [[nodiscard]] result_t CreateThreadProvider(uint32_t reserved, uint32_t async,
                                              IThreadProvider** out) noexcept override {
    if (out == nullptr) return kErrInvalidArgument;
    if (factory_ == nullptr) return kErrNotInitialized;
    return threadpool::CreateThreadProvider(locator_.get(), this, factory_, reserved, async, out);
  }
  [[nodiscard]] result_t CreateThreadPool(const ThreadPoolSettings* settings,
                                          IThreadPoolContext* context,
                                          IThreadPool2** out) noexcept override {
    if (out == nullptr) return kErrInvalidArgument;
    if (factory_ == nullptr) return kErrNotInitialized;
    return CreateThreadPool2(locator_.get(), this, factory_, settings, context, out);
  }
  [[nodiscard]] result_t Construct(const ThreadManagerSettings* settings) noexcept override;
  [[nodiscard]] result_t Shutdown() noexcept override { return ShutdownCache(); }
  [[nodiscard]] result_t GetRedirect(bool* out) noexcept override {
    if (out == nullptr) return kErrInvalidArgument;
    *out = redirect_.load();
    return kOk;
  }
  [[nodiscard]] result_t SetRedirect(bool redirect) noexcept override {
    redirect_.store(redirect);
    return kOk;
  }

  // ITaskQueue
  [[nodiscard]] result_t OnWorkerStart(WorkerState& worker) noexcept override {
    InitWorker(worker);
    return kOk;
  }
  // Gives back the thread slot that ReserveThread took for a start that never happened.
  void OnThreadStartFailed() noexcept override {
    failed_starts_.fetch_add(1);
    threads_.fetch_sub(1);
  }
  void OnTaskDone(WorkerState& worker) noexcept override;
  void OnWakeUp(IdleRecord* record, WorkerState& worker) noexcept override;
  void OnIdleTimeout(IdleRecord* record, WorkerState& worker) noexcept override {
    Retire(record, worker);
  }
  void OnWaitError(IdleRecord* record, WorkerState& worker) noexcept override {
    Retire(record, worker);
  }
  void OnWorkerExit(WorkerState&) noexcept override { RecordExit(); }
  const char* GetName() noexcept override { return "ThreadManager"; }

 private:
  void Next(RunnableWaitable* task, bool idle, WorkerState& worker) noexcept;
  void Retire(IdleRecord* record, WorkerState& worker) noexcept {
    int32_t expected = kIdleWaiting;
    // Only a record still marked waiting may retire. If a dispatcher has already claimed it, the
    // exchange fails and the worker waits for the handed task instead of exiting.
    if (record != nullptr && record->state.compare_exchange_strong(expected, kIdleRetired)) {
      // The record stays in the idle list; the next dispatcher frees it.
      threads_.fetch_sub(1);
      worker.record = nullptr;
      worker.command = kCmdExit;
    } else {
      worker.command = kCmdWait;  // a dispatcher is handing a task over
    }
  }

  intrusive_ptr<IServiceLocator> locator_;
  uint32_t maximum_threads_ = 0;
  uint32_t idle_timeout_ = 0;
  std::atomic<bool> redirect_{false};
};

result_t ThreadManager::Construct(const ThreadManagerSettings* settings) noexcept {
  if (settings == nullptr) return kErrInvalidArgument;
  // The limits are checked before anything changes, so a refused call leaves the manager unbuilt.
  if (settings->maximumThreads > kMaxThreads) return kErrInsufficientResources;
  if (factory_ != nullptr) return kErrInvalidState;
  result_t r = InitCache(locator_.get(), nullptr);
  if (Failed(r)) return r;
  ThreadLauncher_System* launcher = nullptr;
  r = ThreadLauncher_System::Create(locator_.get(), this, &launcher);
  if (Failed(r)) return r;
  launcher_ = launcher;
  maximum_threads_ = settings->maximumThreads;
  idle_timeout_ = settings->idleTimeout;
  return kOk;
}

result_t ThreadManager::RunOnThread(IRunnable* runnable) noexcept {
  if (runnable == nullptr) return kErrInvalidArgument;
  if (factory_ == nullptr) return kErrNotInitialized;
  RunnableWaitable* w = nullptr;
  result_t r = factory_->CreateWaitable(false, &w);
  if (Failed(r)) return r;
  // The waitable is prepared before the lock is taken; only the list and counter work below needs
  // the lock.
  w->Arm(runnable, factory_, sink_.get());
  Lock();
  // Checked under the lock that guards the idle and task lists, so the check and the queuing
  // happen as one step.
  if (shutdown_.load()) {
    Unlock();
    w->Release();
    return kErrInvalidState;
  }
  IdleRecord* record = ClaimIdleRecord();
  bool reserved = false;
  // An idle worker is preferred; a new thread is reserved only when none is parked, and
  // ReserveThread fails once maximum_threads_ are counted. The added reference belongs to
  // task_list_.
  if (record == nullptr && ReserveThread(maximum_threads_)) {
    reserved = true;
    w->AddRef();
    task_list_.push_back(w);
  }
  ThreadLauncher* launcher = launcher_;
  // Pinned inside the lock because a shutdown may drop the creator's reference to launcher_ once
  // the lock is released.
  if (reserved) launcher->Pin();
  Unlock();
  if (record != nullptr) {
    HandOffTask(record, w);
    r = kOk;
  } else if (reserved) {
    // The start runs outside the lock. The new worker takes its work from task_list_, which may or
    // may not give it w.
    r = launcher->StartOne();
    launcher->Unpin();
    if (Failed(r)) {
      // Gives back the reserved slot. If Cancel fails, a worker has already taken w and will run
      // it, so the call reports success.
      threads_.fetch_sub(1);
      // Withdraw the task unless a running worker already took it.
      Lock();
      const bool withdrawn = Succeeded(w->Cancel());
      if (withdrawn) {
        task_list_.erase(w);
        w->Release();
      }
      Unlock();
      if (!withdrawn) r = kOk;
    }
  } else {
    r = kErrInsufficientResources;
  }
  // Drops the reference from CreateWaitable; the list keeps the one added under the lock.
  w->Release();
  return r;
}

void ThreadManager::Next(RunnableWaitable* task, bool idle, WorkerState& worker) noexcept {
  // Example with idle_timeout_ 5000: with no task and an idle worker, the worker waits up to 5000.
  // With no task and no idle state, the worker frees its slot and record and exits.
  if (task != nullptr) {
    worker.current = task;
    worker.command = kCmdRun;
  } else if (!idle) {
    // Not idle means shutdown or no idle record, so the worker leaves and gives back its thread
    // slot.
    threads_.fetch_sub(1);
    FreeRecord(worker);
    worker.command = kCmdExit;
  } else {
    worker.timeout = idle_timeout_;
    worker.command = kCmdTimedWait;
  }
}

void ThreadManager::OnTaskDone(WorkerState& worker) noexcept {
  // The record is made before the lock because idle requires worker.record to be non-null.
  EnsureIdleRecord(worker);
  int32_t skipped = 0;
  Lock();
  RunnableWaitable* task = TakeQueued(&skipped);
  const bool idle = task == nullptr && !shutdown_.load() && worker.record != nullptr;
  if (idle) PushIdle(worker.record);
  Unlock();
  // The finished task is signalled outside the lock, after this worker's next step has been
  // chosen.
  if (worker.current != nullptr) {
    worker.current->NotifyDone();
    worker.current->Release();
    worker.current = nullptr;
  }
  Next(task, idle, worker);
}

void ThreadManager::OnWakeUp(IdleRecord* record, WorkerState& worker) noexcept {
  // A task that a dispatcher handed over through the record is taken directly, skipping the queue.
  if (TakeHanded(record, worker)) return;
  int32_t skipped = 0;
  Lock();
  RunnableWaitable* task = TakeQueued(&skipped);
  const bool idle = task == nullptr && !shutdown_.load() && record != nullptr;
  if (idle) PushIdle(record);
  Unlock();
  Next(task, idle, worker);
}

}  // namespace

result_t CreateThreadManagerInstance(IServiceLocator* locator, iid_t iid, void** out) noexcept {
  if (out == nullptr) return kErrInvalidArgument;
  *out = nullptr;
  const result_t services = RequireFrameworkServices(locator);
  if (Failed(services)) return services;
  auto* object = new (std::nothrow) CacheOwnerObject<ThreadManager>(locator);
  if (object == nullptr) return kErrOutOfMemory;
  // InitRefCount(1) keeps the object alive through QueryInterface; the Release afterwards drops
  // that starting reference, so the object lives only through what the query handed out.
  object->InitRefCount(1);
  const result_t r = object->QueryInterface(iid, out);
  object->Release();
  return r;
}

}  // namespace threadpool
}  // namespace oxa
