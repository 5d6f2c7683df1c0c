/*
 * Runs each worker thread's command loop and keeps the bookkeeping that the thread manager, the
 * pools and the provider share. A worker repeatedly performs its current command: exit, wait,
 * timed wait, ask or run; the owner's ITaskQueue callbacks choose the next command. Dispatchers
 * claim idle records and hand tasks over through each record's event. `tasks_` counts queued and
 * running tasks plus unsettled worker starts, and WaitAllTasks sleeps on `zero_` until that
 * counter drops to 0. Shutdown wakes every idle worker with no task and waits for the launcher's
 * end callback; when a worker of the owner itself triggers destruction, the deletion is left to
 * the last worker that leaves.
 */
#include "threadpool/thread_cache.h"

#include "oxa/object/factory.h"
#include "oxa/object/service_strategy.h"

namespace oxa {
namespace threadpool {
namespace {
// Innermost scope of the calling thread; each scope links to the enclosing one, so a thread can be
// found as a worker of several nested owners.
thread_local WorkerScope* t_scope = nullptr;
}  // namespace

result_t RequireFrameworkServices(IServiceLocator* locator) noexcept {
  if (locator == nullptr) return kErrInvalidArgument;
  try {
    // Each service is fetched and released at once, because only its presence matters. A throw for
    // either service becomes the traced construction failure.
    for (iid_t iid : {IAllocator::kIid, ITracer::kIid})
      static_cast<IObject*>(oxa::detail::GetServiceOrThrow(locator, iid))->Release();
  } catch (...) {
    return oxa::detail::TraceConstructionFailure(locator, kObjectConstructionFailedText);
  }
  return kOk;
}

// Scopes live on the stack and must end in reverse order, because the destructor restores
// whichever scope was current when this one began.
WorkerScope::WorkerScope(const ITaskQueue* queue) noexcept : queue_(queue), prev_(t_scope) {
  t_scope = this;
}
WorkerScope::~WorkerScope() { t_scope = prev_; }

bool IsWorkerOf(const ITaskQueue* queue) noexcept {
  for (WorkerScope* s = t_scope; s != nullptr; s = s->prev_)
    if (s->queue_ == queue) return true;
  return false;
}

result_t SetThreadContextGenerator(WorkerState& worker, IThreadPoolContext* generator) noexcept {
  // Passing the current generator keeps the existing context untouched. For example, switching
  // from A to B destroys A's context and releases A, then asks B for a new one; if B fails, the
  // worker keeps no generator and context 0, and B's error is returned.
  if (worker.generator == generator) return kOk;
  result_t r = kOk;
  if (worker.generator != nullptr) {
    try {
      r = worker.generator->DestroyThreadContext(worker.context);
    } catch (...) {
      r = kErrUnexpected;
    }
    // The old context is gone either way; a failed destroy is still reported.
    if (Succeeded(r)) r = kOk;
    worker.generator->Release();
    worker.generator = nullptr;
  }
  worker.context = 0;
  if (generator != nullptr) {
    result_t c;
    try {
      c = generator->CreateThreadContext(&worker.context);
    } catch (...) {
      c = kErrUnexpected;
    }
    if (Succeeded(c)) {
      generator->AddRef();
      worker.generator = generator;
    } else {
      worker.context = 0;  // nothing was made, so nothing is destroyed
      r = c;
    }
  }
  return r;
}

result_t StartWithContext(WorkerState& worker, IThreadPoolContext* generator) noexcept {
  // Ending the worker here would strand its thread slot, its start in the
  // task counter and the tasks it was started for (WaitAll would never
  // return): it runs with context value 0 instead.
  static_cast<void>(SetThreadContextGenerator(worker, generator));
  return kOk;
}

void WorkerLoop(WorkerState& worker) noexcept {
  ITaskQueue* queue = worker.queue;
  // A negative result from OnWorkerStart skips all work and goes straight to the exit teardown.
  if (Failed(queue->OnWorkerStart(worker))) worker.command = kCmdExit;
  for (;;) {
    if (worker.command != kCmdAsk && worker.command != kCmdRun) RestoreWorkerName();
    switch (worker.command) {
      case kCmdExit:
        // The factory reference is dropped last, because destroying the event above needs the
        // factory.
        if (worker.event != nullptr && worker.factory != nullptr)
          worker.factory->DestroyEvent(worker.event);
        worker.event = nullptr;
        worker.queue = nullptr;
        worker.record = nullptr;
        static_cast<void>(SetThreadContextGenerator(worker, nullptr));
        if (worker.current != nullptr) {
          worker.current->Release();
          worker.current = nullptr;
        }
        if (worker.factory != nullptr) worker.factory->Release();
        worker.factory = nullptr;
        return;
      case kCmdWait:
        if (Succeeded(worker.event->Wait()))
          queue->OnWakeUp(worker.record, worker);
        else
          queue->OnWaitError(worker.record, worker);
        break;
      case kCmdTimedWait: {
        // A result of 0 is a wake-up and 1 is a timeout that lets the owner retire the worker;
        // anything else counts as a wait error.
        const result_t r = worker.event->TimedWait(worker.timeout);
        if (r == kOk)
          queue->OnWakeUp(worker.record, worker);
        else if (r == 1)
          queue->OnIdleTimeout(worker.record, worker);
        else
          queue->OnWaitError(worker.record, worker);
        break;
      }
      case kCmdAsk:
        queue->OnTaskDone(worker);
        break;
      case kCmdRun:
        // The result of Execute is ignored. The command is set to ask before OnTaskDone, so if the
        // queue leaves the command alone the worker asks for more work instead of running the same
        // task again.
        static_cast<void>(worker.current->Execute(worker.context));
        worker.command = kCmdAsk;
        queue->OnTaskDone(worker);
        break;
      default:
        worker.command = kCmdExit;
        break;
    }
  }
}

ThreadCache::ThreadCache(ITaskQueue* self, bool counted) noexcept : self_(self), counted_(counted) {
  static_cast<void>(detail::InitMutex(&queue_mutex_, 1));
  static_cast<void>(detail::InitMutex(&wait_mutex_, 1));
  static_cast<void>(detail::InitMutex(&shutdown_mutex_, 1));
  pthread_cond_init(&starts_settled_, nullptr);
}

// This cleanup only runs on what is left if the owner is destroyed without a full shutdown.
ThreadCache::~ThreadCache() {
  // Whatever is still queued never ran: cancel it.
  RunnableWaitable* w;
  while ((w = task_list_.pop_front()) != nullptr) {
    static_cast<void>(w->Cancel());
    w->Release();
  }
  // Running-list entries are owned by their workers.
  while (running_list_.pop_front() != nullptr) {
  }
  IdleRecord* r;
  while ((r = idle_list_.pop_front()) != nullptr) {
    if (factory_ != nullptr) factory_->DestroyIdleRecord(r);
  }
  if (launcher_ != nullptr) launcher_->ReleaseCreator(false);
  if (factory_ != nullptr) factory_->Release();
  pthread_mutex_destroy(&queue_mutex_);
  pthread_mutex_destroy(&wait_mutex_);
  pthread_mutex_destroy(&shutdown_mutex_);
  pthread_cond_destroy(&starts_settled_);
}

result_t ThreadCache::InitCache(IServiceLocator* locator, SyncObjectFactory* factory) noexcept {
  // Both events are initialised before any factory reference is taken, so a failure here leaves
  // nothing to release. A failed sink lookup is ignored and leaves `sink_` empty.
  result_t r = workers_gone_.InitCondition();
  if (Succeeded(r)) r = zero_.InitCondition();
  if (Failed(r)) return r;
  if (factory != nullptr) {
    factory->AddRef();
    factory_ = factory;
  } else {
    r = SyncObjectFactory::Create(locator, &factory_);
    if (Failed(r)) return r;
  }
  if (locator != nullptr)
    static_cast<void>(locator->GetInterface(IUnhandledExceptionSink::kIid, 0, sink_.Ref()));
  self_destroy_.store(false);
  shutdown_.store(false);
  return kOk;
}

IdleRecord* ThreadCache::ClaimIdleRecord() noexcept {
  IdleRecord* r;
  while ((r = idle_list_.pop_front()) != nullptr) {
    int32_t expected = kIdleWaiting;
    // A record that is no longer waiting was retired by its worker in IdleEnd and left in the
    // list, so it is freed here. The compare-and-swap decides the race with that retirement.
    if (r->state.compare_exchange_strong(expected, kIdleClaimed)) return r;
    factory_->DestroyIdleRecord(r);  // retired: its worker is gone
  }
  return nullptr;
}

RunnableWaitable* ThreadCache::TakeQueued(int32_t* skipped) noexcept {
  RunnableWaitable* w;
  while ((w = task_list_.pop_front()) != nullptr) {
    // Take fails only for a task that was cancelled while queued. The list's reference is dropped,
    // and the task is counted in `*skipped` so that the caller can give back its place.
    if (w->Take()) return w;
    w->Release();  // cancelled while queued
    ++*skipped;
  }
  return nullptr;
}

void ThreadCache::PushIdle(IdleRecord* record) noexcept {
  record->state.store(kIdleWaiting);
  // Records are pushed to the front, and claims pop from the front, so the most recently idle
  // worker is claimed first.
  idle_list_.push_front(record);
}

void ThreadCache::HandOff(IdleRecord* record, RunnableWaitable* waitable) noexcept {
  // `handed` is written before the state change, so the woken worker finds it. If the record was
  // not claimed, the event is left unset. A null waitable wakes the worker without a task.
  record->handed = waitable;
  int32_t expected = kIdleClaimed;
  posix::Event* e = record->event;
  // Setting an event only raises its flag and wakes waiters; it cannot fail.
  if (record->state.compare_exchange_strong(expected, kIdleSignalled)) static_cast<void>(e->Set());
}

void ThreadCache::HandOffTask(IdleRecord* record, RunnableWaitable* waitable) noexcept {
  waitable->AddRef();  // the worker's reference
  static_cast<void>(waitable->Take());
  HandOff(record, waitable);
}

bool ThreadCache::TakeHanded(IdleRecord* record, WorkerState& worker) noexcept {
  if (record == nullptr || record->handed == nullptr) return false;
  // `handed` is cleared so that a later wake-up cannot run the same task twice.
  worker.current = record->handed;
  record->handed = nullptr;
  worker.command = kCmdRun;
  return true;
}

result_t ThreadCache::StartWorkerFor(ThreadLauncher* launcher, RunnableWaitable* waitable,
                                     bool only_without_workers) noexcept {
  // Example: with `tasks_` at 3 this raises it to 4 for the start. After a failed start with two
  // stranded tasks and a withdrawn task, `gone` becomes 1 + 2 + 1 = 4, and SubTasks(4) brings the
  // counter back to 0.
  AddTasks(1);
  const result_t started = launcher->StartOne();
  launcher->Unpin();
  Lock();
  --starting_;
  if (Failed(started)) {
    threads_.fetch_sub(1);
    // The lender of threads refuses for good once it was shut down.
    if (started == kErrInvalidState) source_closed_ = true;
  }
  // Wakes adders in ReserveOrFindWorker that are waiting for under-way starts to settle, after
  // both success and failure.
  pthread_cond_broadcast(&starts_settled_);
  if (Succeeded(started)) {
    Unlock();
    return kOk;
  }
  // With no worker left nobody would ever take the task: withdraw it so
  // that WaitAll cannot hang and its place is not lost. With the source
  // closed it is withdrawn whenever it is still queued: no new worker comes.
  const bool withdraw = (source_closed_ || !only_without_workers || threads_.load() == 0) &&
                        waitable->linked() && Succeeded(waitable->Cancel());
  if (withdraw) task_list_.erase(waitable);
  // Tasks queued behind starts that all failed can never run either.
  IntrusiveList<RunnableWaitable> stranded;
  if (source_closed_ && threads_.load() == 0) task_list_.move_to(stranded);
  Unlock();
  int32_t gone = 1;  // the start's count
  RunnableWaitable* w;
  while ((w = stranded.pop_front()) != nullptr) {
    static_cast<void>(w->Cancel());
    w->Release();
    ++gone;
  }
  if (withdraw) {
    waitable->Release();  // the task list's reference
    ++gone;
  }
  SubTasks(gone);
  return withdraw ? started : kOk;
}

void ThreadCache::CountFailedStart() noexcept {
  failed_starts_.fetch_add(1);
  SubTasks(1);
  threads_.fetch_sub(1);
}

bool ThreadCache::ReserveThread(uint32_t maximum) noexcept {
  int32_t n = threads_.load();
  while (static_cast<uint32_t>(n) < maximum) {
    // A failed weak exchange reloads `n`, so the bound is checked again. For example, with maximum
    // 4, a count of 3 becomes 4 and succeeds, while a count of 4 fails.
    if (threads_.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

bool ThreadCache::ReserveStart(uint32_t maximum) noexcept {
  if (!ReserveThread(maximum)) return false;
  ++starting_;
  return true;
}

bool ThreadCache::ReserveOrFindWorker(uint32_t maximum, bool* reserved) noexcept {
  *reserved = false;
  for (;;) {
    if (source_closed_ || shutdown_.load()) return false;
    if (ReserveStart(maximum)) {
      *reserved = true;
      return true;
    }
    // Example: with maximum 2, `threads_` at 2 and `starting_` at 2, it waits. If one start then
    // fails, `threads_` and `starting_` are both 1, and the next pass reserves the freed slot.
    if (threads_.load() > starting_) return true;  // a started worker asks for work
    if (starting_ == 0) return false;               // no slot at all
    pthread_cond_wait(&starts_settled_, &queue_mutex_);
  }
}

result_t ThreadCache::RefuseUnqueued(RunnableWaitable* waitable) noexcept {
  // The mutex is released first; SubTasks(1) returns the one count the caller took for this task.
  Unlock();
  waitable->Release();
  SubTasks(1);
  return kErrInsufficientResources;
}

bool ThreadCache::RetireAbove(uint32_t minimum) noexcept {
  int32_t n = threads_.load();
  // Example: with minimum 2, a count of 3 drops to 2 and succeeds, while a count of 2 fails. The
  // count never goes below 0.
  while (n > 0 && static_cast<uint32_t>(n) > minimum) {
    if (threads_.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

void ThreadCache::InitWorker(WorkerState& worker) noexcept {
  factory_->AddRef();
  worker.factory = factory_;
}

void ThreadCache::EnsureIdleRecord(WorkerState& worker) noexcept {
  if (worker.event == nullptr) {
    if (Failed(factory_->CreateAutoResetEvent(&worker.event))) worker.event = nullptr;
  } else {
    // A reused event is reset so that a stale Set cannot end the next idle wait at once.
    worker.event->Reset();
  }
  if (worker.event == nullptr) return;  // no record: the worker will leave
  if (worker.record == nullptr && Failed(factory_->CreateIdleRecord(&worker.record)))
    worker.record = nullptr;
  if (worker.record == nullptr) return;
  worker.record->event = worker.event;
  worker.record->handed = nullptr;
  // The record is reused across idle periods, so its hand-off and state start fresh here.
  worker.record->state.store(kIdleWaiting);
}

void ThreadCache::IdleEnd(IdleRecord* record, WorkerState& worker, uint32_t minimum) noexcept {
  Lock();
  int32_t expected = kIdleWaiting;
  worker.command = kCmdWait;
  // During shutdown a record that has already been claimed is about to be woken, so the worker
  // keeps waiting for that wake-up instead of retiring.
  if (shutdown_.load()) {
    if (record->state.compare_exchange_strong(expected, kIdleRetired)) {
      threads_.fetch_sub(1);
      worker.record = nullptr;
      worker.command = kCmdExit;
    }
  } else if (RetireAbove(minimum)) {
    if (record->state.compare_exchange_strong(expected, kIdleRetired)) {
      // The record stays in the idle list; the next dispatcher frees it.
      worker.record = nullptr;
      worker.command = kCmdExit;
    } else {
      threads_.fetch_add(1);  // claimed meanwhile: a task is on its way
    }
  }
  Unlock();
}

result_t ThreadCache::ReserveWorkers(uint32_t n, bool async) noexcept {
  if (n == 0) return kOk;
  // Example: for n = 3, three tasks and three threads are counted and two starts are queued behind
  // the first. If the first start fails, all of that is undone.
  AddTasks(static_cast<int32_t>(n));
  threads_.fetch_add(static_cast<int32_t>(n));
  launcher_->AddPending(static_cast<int32_t>(n) - 1);
  const result_t r = launcher_->StartOne();
  if (Failed(r)) {
    static_cast<void>(launcher_->TakePending());
    threads_.fetch_sub(static_cast<int32_t>(n));
    SubTasks(static_cast<int32_t>(n));
    return r;
  }
  if (async) return kOk;
  // Each start holds one count until it settles, so a zero counter means every one of the `n`
  // starts has either begun or failed.
  const result_t w = WaitAllTasks();
  if (Failed(w)) return w;
  return failed_starts_.load() > 0 ? kErrInsufficientResources : kOk;
}

void ThreadCache::FreeRecord(WorkerState& worker) noexcept {
  if (worker.record != nullptr) factory_->DestroyIdleRecord(worker.record);
  worker.record = nullptr;
}

bool ThreadCache::ReservePlace(uint32_t capacity) noexcept {
  int32_t n = tasks_.load();
  // Example: with capacity 8, a count of 7 becomes 8 and succeeds, while a count of 8 refuses.
  while (static_cast<uint32_t>(n) < capacity) {
    if (tasks_.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

void ThreadCache::SubTasks(int32_t n) noexcept {
  if (n == 0) return;
  // Setting an event only raises its flag and wakes waiters; it cannot fail.
  if (tasks_.fetch_sub(n) == n && waiters_.load() > 0) static_cast<void>(zero_.Set());
}

result_t ThreadCache::WaitAllTasks() noexcept {
  // On an own worker, the wait would include the worker itself and could never end.
  if (IsWorkerOf(self_)) return kErrInvalidState;
  // `wait_mutex_` serialises waiters, so one waiter's Reset cannot discard a Set meant for
  // another.
  detail::MutexLock lock(&wait_mutex_);
  if (tasks_.load() == 0) return kOk;
  zero_.Reset();
  waiters_.fetch_add(1);
  result_t r = kOk;
  while (tasks_.load() != 0 && Succeeded(r)) r = zero_.Wait();
  waiters_.fetch_sub(1);
  return r;
}

void ThreadCache::CancelAllQueued() noexcept {
  IntrusiveList<RunnableWaitable> aside;
  Lock();
  // The tasks are moved out under the lock and cancelled without it, and the counter is lowered
  // once for all of them.
  task_list_.move_to(aside);
  Unlock();
  int32_t n = 0;
  RunnableWaitable* w;
  while ((w = aside.pop_front()) != nullptr) {
    static_cast<void>(w->Cancel());
    w->Release();
    ++n;
  }
  SubTasks(n);
}

void ThreadCache::StopAccepting() noexcept {
  Lock();
  shutdown_.store(true);
  IdleRecord* r;
  while ((r = ClaimIdleRecord()) != nullptr) HandOff(r, nullptr);
  Unlock();
}

result_t ThreadCache::ShutdownCache() noexcept {
  if (IsWorkerOf(self_)) return kErrInvalidState;
  detail::MutexLock lock(&shutdown_mutex_);
  // A repeated shutdown returns kOk at once. Clearing `launcher_` means only one caller releases
  // the launcher and waits for its end callback.
  if (shutdown_.load()) return kOk;
  self_destroy_.store(false);
  StopAccepting();
  ThreadLauncher* launcher = launcher_;
  launcher_ = nullptr;
  if (launcher == nullptr) return kOk;
  launcher->SetEndCallback(&WorkersGone, this);
  launcher->ReleaseCreator(false);
  // Waits until the WorkersGone callback sets the event, then joins the last thread that exited.
  static_cast<void>(workers_gone_.Wait());
  JoinLastExited();
  return kOk;
}

bool ThreadCache::ShutdownForDestroy(DestroyFn destroy, void* arg) noexcept {
  if (!IsWorkerOf(self_)) {
    static_cast<void>(ShutdownCache());
    return true;
  }
  // Released by one of our own workers: waiting here would wait for the
  // caller itself. Stop, and let the last worker to leave finish the job.
  detail::MutexLock lock(&shutdown_mutex_);
  destroy_ = destroy;
  destroy_arg_ = arg;
  self_destroy_.store(true);
  StopAccepting();
  ThreadLauncher* launcher = launcher_;
  launcher_ = nullptr;
  if (launcher == nullptr) return true;
  launcher->SetEndCallback(&SelfDestroyEnd, this);
  launcher->ReleaseCreator(true);
  return false;
}

void ThreadCache::WorkersGone(void* cache) noexcept {
  // Setting an event only raises its flag and wakes waiters; it cannot fail.
  static_cast<void>(static_cast<ThreadCache*>(cache)->workers_gone_.Set());
}

void ThreadCache::SelfDestroyEnd(void* cache) noexcept {
  auto* self = static_cast<ThreadCache*>(cache);
  const pthread_t last = self->last_exited_.exchange(0);
  // Runs after the last worker has left, so the final exited thread is detached and then the owner
  // is deleted through `destroy_`.
  if (last != 0) pthread_detach(last);  // nobody is left to join it
  self->destroy_(self->destroy_arg_);
}

void ThreadCache::JoinLastExited() noexcept {
  const pthread_t last = last_exited_.exchange(0);
  if (last != 0) pthread_join(last, nullptr);
}

void ThreadCache::RecordExit() noexcept {
  // Each exiting thread joins, or during self-destruction detaches, the thread that exited before
  // it, so at most one exited thread is left unjoined.
  const pthread_t previous = last_exited_.exchange(pthread_self());
  if (previous == 0) return;
  if (self_destroy_.load())
    pthread_detach(previous);
  else
    pthread_join(previous, nullptr);
}

}  // namespace threadpool
}  // namespace oxa
