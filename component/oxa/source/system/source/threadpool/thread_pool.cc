/*
 * Implements the older thread pool interface on top of ThreadCache, running its workers as tasks
 * on the thread manager's provider through ThreadLauncher_Runnable. Initialize, directly or
 * through Construct, moves init_state_ once from kNew to kReady or kFailed, and every task call
 * needs kReady. Add counts the task against capacity_; it then either gives the task to an idle
 * worker on running_list_ or inserts it into task_list_ by priority and starts a worker. Workers
 * report through OnTaskDone and OnWakeUp, which move queued tasks to the running list, give back
 * task counts and choose to run, wait, time out or exit. Waiting with no timeout is kept for the
 * first minimum_ threads. Find, WaitTask, CancelTask and GetTaskState search both lists by
 * identity under the lock.
 */
#include "oxa/threadpool/thread_pool.h"

#include <new>

#include "oxa/object/factory.h"
#include "oxa/threadpool/thread_manager.h"
#include "oxa/threadpool/thread_pool2.h"
#include "threadpool/owners.h"
#include "threadpool/thread_cache.h"

namespace oxa {
namespace services {
namespace {

using threadpool::IdleRecord;
using threadpool::RunnableWaitable;
using threadpool::WorkerState;

// kInitialising is held only while one Initialize call runs; kFailed is final, like kReady.
enum InitState : int32_t { kNew = 0, kInitialising = 1, kReady = 2, kFailed = 3 };

// Turns the caller's plain context hooks into the workers' context generator.
class ThreadPool1ContextGenerator : public object::Ifaces<IThreadPoolContext> {
 public:
  explicit ThreadPool1ContextGenerator(ITPThreadContext* context) : context_(context) {}
  // Exceptions from the caller's hooks become kErrUnexpected, because they must not escape these
  // noexcept methods.
  [[nodiscard]] result_t CreateThreadContext(uint32_t* out) noexcept override {
    if (out == nullptr) return kErrInvalidArgument;
    try {
      *out = context_->Create();
    } catch (...) {
      return kErrUnexpected;
    }
    return kOk;
  }
  [[nodiscard]] result_t DestroyThreadContext(uint32_t value) noexcept override {
    try {
      context_->Destroy(value);
    } catch (...) {
      return kErrUnexpected;
    }
    return kOk;
  }

 private:
  ITPThreadContext* context_;
};

// The context of pools built through Construct when no redirection applies.
class ThreadpoolContextNoWow64FsRedirection final : public ITPThreadContext {
 public:
  uint32_t Create() override { return 0; }
  void Destroy(uint32_t) override {}
  void OnIdle(uint32_t) override {}
};
// Shared by every pool that Construct builds without redirection; its hooks do nothing, and it
// lives for the whole program.
ThreadpoolContextNoWow64FsRedirection g_no_redirection;

class ThreadPool : public object::Ifaces<IThreadPool, IShutdown, IThreadPool1Construct>,
                   public threadpool::ITaskQueue,
                   public threadpool::ThreadCache {
 public:
  explicit ThreadPool(IServiceLocator* locator) noexcept
      : ThreadCache(this, true), locator_(locator) {}

  [[nodiscard]] result_t Initialize(const ThreadPoolParams* params,
                                    ITPThreadContext* context) noexcept override;
  [[nodiscard]] result_t Construct(const ThreadPoolParams* params) noexcept override;
  [[nodiscard]] result_t GetParams(ThreadPoolParams* out) noexcept override;
  [[nodiscard]] result_t SetParams(const ThreadPoolParams* params) noexcept override;
  [[nodiscard]] result_t AddTask(IRunnable* runnable, int32_t priority) noexcept override {
    return Add(runnable, priority, false);
  }
  [[nodiscard]] result_t AddUniqueTask(IRunnable* runnable, int32_t priority) noexcept override {
    return Add(runnable, priority, true);
  }
  [[nodiscard]] result_t WaitTask(IRunnable* runnable) noexcept override;
  [[nodiscard]] result_t CancelTask(IRunnable* runnable) noexcept override;
  [[nodiscard]] result_t GetTaskState(IRunnable* runnable, uint32_t* out) noexcept override;
  [[nodiscard]] result_t WaitAll() noexcept override {
    if (init_state_.load() != kReady) return kErrNotInitialized;
    return WaitAllTasks();
  }
  [[nodiscard]] result_t CancelAllAndWait() noexcept override {
    if (init_state_.load() != kReady) return kErrNotInitialized;
    // Refused on a thread that IsWorkerOf reports for this pool. Otherwise queued tasks are
    // cancelled before the wait for the rest.
    if (threadpool::IsWorkerOf(this)) return kErrInvalidState;
    CancelAllQueued();
    return WaitAllTasks();
  }
  [[nodiscard]] result_t Shutdown() noexcept override { return ShutdownCache(); }

  // ITaskQueue
  [[nodiscard]] result_t OnWorkerStart(WorkerState& worker) noexcept override {
    InitWorker(worker);
    // Each worker asks generator_ for a context; generator_ stays null when Initialize got no
    // context.
    return threadpool::StartWithContext(worker, generator_.get());
  }
  void OnThreadStartFailed() noexcept override { CountFailedStart(); }
  void OnTaskDone(WorkerState& worker) noexcept override;
  void OnWakeUp(IdleRecord* record, WorkerState& worker) noexcept override;
  void OnIdleTimeout(IdleRecord* record, WorkerState& worker) noexcept override {
    // A timeout passes minimum_ to IdleEnd, while a wait error passes 0.
    IdleEnd(record, worker, minimum_);
  }
  void OnWaitError(IdleRecord* record, WorkerState& worker) noexcept override {
    IdleEnd(record, worker, 0);
  }
  void OnWorkerExit(WorkerState&) noexcept override {}
  const char* GetName() noexcept override { return "ThreadPool1"; }

 private:
  [[nodiscard]] result_t Add(IRunnable* runnable, int32_t priority, bool unique) noexcept;
  RunnableWaitable* Find(IRunnable* runnable, bool queued_only) noexcept;
  void Next(RunnableWaitable* task, bool idle, bool call_on_idle, WorkerState& worker) noexcept;
  [[nodiscard]] result_t Store(const ThreadPoolParams& params) noexcept;

  intrusive_ptr<IServiceLocator> locator_;
  intrusive_ptr<IThreadPoolContext> generator_;
  ITPThreadContext* context_ = nullptr;
  std::atomic<uint32_t> minimum_{0};
  // Until params are stored, the pool allows up to 8 threads and uses the 2^24 limit as capacity.
  std::atomic<uint32_t> maximum_{8};
  std::atomic<uint32_t> capacity_{0x1000000u};
  // A plain field, unlike its neighbours; SetParams writes it and GetParams reads it under the
  // lock.
  int32_t priority_ = 0;
  std::atomic<uint32_t> idle_timeout_{0};
  std::atomic<int32_t> init_state_{kNew};
};

result_t ThreadPool::Store(const ThreadPoolParams& p) noexcept {
  // AllowTerminating is refused, which is why GetParams always reports it as false.
  if (p.AllowTerminating) return kErrInvalidArgument;
  const uint32_t capacity =
      threadpool::ValidatedCapacity(p.MinimumThreads, p.MaximumThreads, p.TasksQueueMaxLen);
  // ValidatedCapacity returns 0 for any bad set of limits, and nothing is stored then.
  if (capacity == 0) return kErrInvalidArgument;
  minimum_.store(p.MinimumThreads);
  maximum_.store(p.MaximumThreads);
  capacity_.store(capacity);
  priority_ = p.DefaultThreadPriority;
  idle_timeout_.store(p.MaxIdleTimeout);
  return kOk;
}

result_t ThreadPool::Initialize(const ThreadPoolParams* params, ITPThreadContext* context) noexcept {
  int32_t expected = kNew;
  // Only the first call gets past kNew; any later call gets kErrInvalidState, even after a failure
  // has left kFailed.
  if (!init_state_.compare_exchange_strong(expected, kInitialising)) return kErrInvalidState;
  // Null params keep the defaults set on the fields.
  result_t r = params != nullptr ? Store(*params) : kOk;
  intrusive_ptr<IThreadManager> manager;
  if (Succeeded(r)) {
    // The thread manager from the locator becomes the provider on which the launcher runs the
    // workers.
    r = locator_ != nullptr ? locator_->GetInterface(IThreadManager::kIid, 0, manager.Ref())
                            : kErrInterfaceNotSupported;
  }
  if (Succeeded(r)) {
    context_ = context;
    if (context != nullptr) {
      // A generator is made only for a non-null context, so pools without one start workers with
      // no context hooks.
      auto* g = new (std::nothrow) Object<ThreadPool1ContextGenerator>(context);
      if (g == nullptr)
        r = kErrOutOfMemory;
      else
        generator_ = intrusive_ptr<IThreadPoolContext>(g);
    }
  }
  if (Succeeded(r)) r = InitCache(locator_.get(), nullptr);
  if (Succeeded(r)) {
    threadpool::ThreadLauncher_Runnable* launcher = nullptr;
    r = threadpool::ThreadLauncher_Runnable::Create(locator_.get(), this, manager.get(), &launcher);
    if (Succeeded(r)) launcher_ = launcher;
  }
  init_state_.store(Succeeded(r) ? kReady : kFailed);
  return Succeeded(r) ? kOk : r;
}

result_t ThreadPool::Construct(const ThreadPoolParams* params) noexcept {
  // Redirection is assumed unless the manager's legacy interface says otherwise. With redirection
  // the pool gets no context; without it, the shared do-nothing context.
  bool redirect = true;
  intrusive_ptr<IThreadManager> manager;
  if (locator_ != nullptr &&
      Succeeded(locator_->GetInterface(IThreadManager::kIid, 0, manager.Ref()))) {
    auto legacy = QueryInterfaceT<IThreadPool1RedirectorLegacy>(manager.get());
    // A missing interface or a failed query keeps redirect true.
    if (legacy == nullptr || Failed(legacy->GetRedirect(&redirect))) redirect = true;
  }
  return Initialize(params, redirect ? nullptr : &g_no_redirection);
}

result_t ThreadPool::GetParams(ThreadPoolParams* out) noexcept {
  if (out == nullptr) return kErrInvalidArgument;
  Lock();
  out->MinimumThreads = minimum_.load();
  out->MaximumThreads = maximum_.load();
  out->DefaultThreadPriority = priority_;
  out->AllowTerminating = false;
  out->TerminateTimeout = 0;
  out->YieldTimeout = 0;
  out->TasksQueueMaxLen = capacity_.load();
  out->MaxIdleTimeout = idle_timeout_.load();
  Unlock();
  return kOk;
}

result_t ThreadPool::SetParams(const ThreadPoolParams* params) noexcept {
  if (params == nullptr) return kErrInvalidArgument;
  // Store runs under the lock, so GetParams, which reads under the same lock, never returns a mix
  // of old and new values.
  if (init_state_.load() != kReady) return kErrNotInitialized;
  Lock();
  const result_t r = Store(*params);
  Unlock();
  return r;
}

result_t ThreadPool::Add(IRunnable* runnable, int32_t priority, bool unique) noexcept {
  if (runnable == nullptr) return kErrInvalidArgument;
  if (init_state_.load() != kReady) return kErrNotInitialized;
  // A worker started below may run a task that drops the caller's last
  // reference while this call still settles the start.
  const intrusive_ptr<IThreadPool> keep(this);
  // ReservePlace counts the task against capacity_. Each failure path below gives the place back
  // with SubTasks(1).
  if (!ReservePlace(capacity_.load())) return kErrInsufficientResources;
  RunnableWaitable* w = nullptr;
  result_t r = factory_->CreateWaitable(true, &w);
  if (Failed(r)) {
    SubTasks(1);
    return r;
  }
  w->Arm(runnable, factory_, sink_.get());
  w->priority = priority;
  Lock();
  if (shutdown_.load()) {
    Unlock();
    w->Release();
    SubTasks(1);
    return kErrInvalidState;
  }
  // With unique set, a runnable already queued or running is not added again, and MakeResult(1) is
  // returned instead.
  if (unique && Find(runnable, false) != nullptr) {
    Unlock();
    w->Release();
    SubTasks(1);
    return MakeResult(1);
  }
  IdleRecord* record = ClaimIdleRecord();
  bool reserved = false;
  threadpool::ThreadLauncher* launcher = nullptr;
  // An idle worker takes the task at once, so it goes straight onto the running list.
  if (record != nullptr) {
    running_list_.push_back(w);
  } else {
    // When this succeeds without setting reserved, the task is queued but no worker is started
    // from this call.
    if (!ReserveOrFindWorker(maximum_.load(), &reserved)) return RefuseUnqueued(w);
    w->AddRef();  // the task list's reference
    // After the last task of the same or a higher priority; searched from
    // the back, so a queue of equal priorities takes constant time.
    RunnableWaitable* pos = task_list_.back();
    while (pos != nullptr && pos->priority < priority) pos = task_list_.prev_of(pos);
    // Example: with queued priorities 5, 3, 3, a new 3 goes after the last 3. A new 4 walks past
    // both 3s, stops at 5 and goes right after it.
    task_list_.insert_after(pos, w);
    if (reserved) {
      launcher = launcher_;
      // Pinned inside the lock, as in the thread manager, so a concurrent shutdown cannot end the
      // launcher before the start.
      launcher->Pin();
    }
  }
  Unlock();
  r = kOk;
  if (record != nullptr) {
    HandOffTask(record, w);
  } else if (reserved && Failed(StartWorkerFor(launcher, w, true))) {
    r = kErrInsufficientResources;
  }
  // Drops the reference from CreateWaitable; the list holding the task keeps its own.
  w->Release();
  return r;
}

// Every caller holds the lock. queued_only limits the search to tasks that can still be withdrawn.
RunnableWaitable* ThreadPool::Find(IRunnable* runnable, bool queued_only) noexcept {
  for (RunnableWaitable* w = task_list_.front(); w != nullptr; w = task_list_.next_of(w))
    if (w->identity() == runnable) return w;
  if (queued_only) return nullptr;
  for (RunnableWaitable* w = running_list_.front(); w != nullptr; w = running_list_.next_of(w))
    if (w->identity() == runnable) return w;
  return nullptr;
}

result_t ThreadPool::WaitTask(IRunnable* runnable) noexcept {
  Lock();
  RunnableWaitable* w = Find(runnable, false);
  // The reference is taken under the lock so the task survives after a worker removes it from the
  // lists.
  if (w != nullptr) w->AddRef();
  Unlock();
  // A runnable in neither list is not waited for, and the call succeeds.
  if (w == nullptr) return kOk;
  const result_t r = w->Wait();
  w->Release();
  return r;
}

result_t ThreadPool::CancelTask(IRunnable* runnable) noexcept {
  Lock();
  RunnableWaitable* w = Find(runnable, true);
  // Only a queued task can be cancelled; a running one gets MakeResult(1).
  const bool withdrawn = w != nullptr && Succeeded(w->Cancel());
  if (withdrawn) task_list_.erase(w);
  Unlock();
  if (!withdrawn) return MakeResult(1);
  // Drops the task list's reference and gives back the task's place in capacity_.
  w->Release();
  SubTasks(1);
  return kOk;
}

result_t ThreadPool::GetTaskState(IRunnable* runnable, uint32_t* out) noexcept {
  if (runnable == nullptr || out == nullptr) return kErrInvalidArgument;
  Lock();
  *out = 2;
  for (RunnableWaitable* w = task_list_.front(); w != nullptr; w = task_list_.next_of(w))
    if (w->identity() == runnable) *out = 0;
  if (*out == 2) {
    for (RunnableWaitable* w = running_list_.front(); w != nullptr; w = running_list_.next_of(w))
      if (w->identity() == runnable) *out = 1;
  }
  Unlock();
  return kOk;
}

void ThreadPool::Next(RunnableWaitable* task, bool idle, bool call_on_idle,
                      WorkerState& worker) noexcept {
  if (task != nullptr) {
    worker.current = task;
    worker.command = threadpool::kCmdRun;
  } else if (!idle) {
    threads_.fetch_sub(1);
    FreeRecord(worker);
    worker.command = threadpool::kCmdExit;
  } else {
    // The idle hook runs only after finishing a task (OnTaskDone passes true), not after a wake-up
    // with nothing to do.
    if (call_on_idle && context_ != nullptr) {
      try {
        context_->OnIdle(worker.context);
      } catch (...) {  // the caller's hook must not end the worker
      }
    }
    // Example with minimum_ 2: with 3 threads counted the worker waits with a timeout and may end;
    // with 2 it waits without one.
    if (static_cast<uint32_t>(threads_.load()) > minimum_.load()) {
      worker.timeout = idle_timeout_.load();
      worker.command = threadpool::kCmdTimedWait;
    } else {
      worker.command = threadpool::kCmdWait;
    }
  }
}

void ThreadPool::OnTaskDone(WorkerState& worker) noexcept {
  EnsureIdleRecord(worker);
  int32_t skipped = 0;
  // The finished task is taken off the worker before the lock so the worker can be given the next
  // one.
  RunnableWaitable* previous = worker.current;
  worker.current = nullptr;
  Lock();
  RunnableWaitable* task = TakeQueued(&skipped);
  if (task != nullptr) running_list_.push_back(task);
  const bool idle = task == nullptr && !shutdown_.load() && worker.record != nullptr;
  if (idle) PushIdle(worker.record);
  // The finished task is taken off the running list only if it is still linked.
  if (previous != nullptr && previous->linked()) running_list_.erase(previous);
  Unlock();
  if (previous != nullptr) {
    previous->NotifyDone();
    previous->Release();
  }
  // The finished task and each entry that TakeQueued skipped give back their places; one finished
  // and two skipped frees 3.
  SubTasks(skipped + 1);
  Next(task, idle, true, worker);
}

void ThreadPool::OnWakeUp(IdleRecord* record, WorkerState& worker) noexcept {
  if (TakeHanded(record, worker)) return;
  int32_t skipped = 0;
  Lock();
  RunnableWaitable* task = TakeQueued(&skipped);
  if (task != nullptr) running_list_.push_back(task);
  const bool idle = task == nullptr && !shutdown_.load() && record != nullptr;
  if (idle) PushIdle(record);
  Unlock();
  // Nothing finished on a wake-up, so only the skipped entries are given back.
  SubTasks(skipped);
  Next(task, idle, false, worker);
}

}  // namespace

result_t CreateThreadPoolInstance(IServiceLocator* locator, iid_t iid, void** out) noexcept {
  if (out == nullptr) return kErrInvalidArgument;
  *out = nullptr;
  const result_t services = threadpool::RequireFrameworkServices(locator);
  if (Failed(services)) return services;
  auto* object = new (std::nothrow) threadpool::CacheOwnerObject<ThreadPool>(locator);
  if (object == nullptr) return kErrOutOfMemory;
  object->InitRefCount(1);
  // Same reference pattern as the thread manager: the starting reference is dropped after the
  // query.
  const result_t r = object->QueryInterface(iid, out);
  object->Release();
  return r;
}

result_t CreateConstructedThreadPool(IServiceLocator* locator, const ThreadPoolParams& params,
                                     intrusive_ptr<IThreadPool>* out, ThreadPoolCreationStep* failed) noexcept {
  // step records the stage reached, so on failure the caller learns which one failed. out is
  // written only on success.
  ThreadPoolCreationStep step = ThreadPoolCreationStep::kFactory;
  intrusive_ptr<IObjectFactory> factory;
  result_t r = GenericObjectFactory<ThreadPoolCreator, ThreadPoolCreator>::Make(locator, factory.Ref());
  intrusive_ptr<IThreadPool> pool;
  intrusive_ptr<IThreadPool1Construct> construct;
  if (Succeeded(r)) {
    step = ThreadPoolCreationStep::kInstance;
    r = factory->CreateInstance(locator, IThreadPool::kIid, pool.Ref());
  }
  if (Succeeded(r)) {
    step = ThreadPoolCreationStep::kConstructInterface;
    r = pool->QueryInterface(IThreadPool1Construct::kIid, construct.Ref());
  }
  if (Succeeded(r)) {
    step = ThreadPoolCreationStep::kConstruct;
    r = construct->Construct(&params);
  }
  if (Failed(r)) {
    if (failed != nullptr) *failed = step;
    return r;
  }
  *out = std::move(pool);
  return kOk;
}

}  // namespace services

namespace threadpool {

// Returns maximum plus queue length, capped at 2^24, or 0 for bad limits. A queue of 0xFFFFFFFF
// means the limit itself. Example: maximum 8 and queue 100 give 108; maximum 8 with 0xFFFFFFFF
// gives 2^24 + 8, capped to 2^24; maximum 0 gives 0.
uint32_t ValidatedCapacity(uint32_t minimum, uint32_t maximum, uint32_t queue) noexcept {
  constexpr uint32_t kLimit = 0x1000000u;
  if (maximum < minimum || maximum == 0 || maximum > kLimit) return 0;
  if (queue == 0xFFFFFFFFu) queue = kLimit;
  if (queue > kLimit) return 0;
  const uint32_t sum = maximum + queue;  // both at most 2^24: no overflow
  return sum < kLimit ? sum : kLimit;
}

}  // namespace threadpool
}  // namespace oxa
