/*
 * Starts the workers that run a task queue's worker loop, either as POSIX threads or as runs of
 * one shared task on a thread provider. Each worker, as it begins, takes one count from pending_
 * and starts the next worker, so a batch of pending starts is launched as a chain by the workers
 * themselves. ThreadLauncher_System counts its own references: one for the creator, one for each
 * running thread and one for each pin. ThreadLauncher_Runnable lets the shared task's reference
 * count decide when it ends. Either kind calls the end callback just before deleting itself.
 */
#include "threadpool/thread_launcher.h"

#include <pthread.h>
#include <signal.h>

#include <memory>
#include <new>

#include "oxa/posix/thread_name.h"
#include "oxa/threadpool/thread_manager.h"

namespace oxa {
namespace threadpool {

ThreadLauncher::ThreadLauncher(IServiceLocator* locator, ITaskQueue* queue) noexcept
    : queue_(queue) {
  // The lookup result is ignored, so the launcher is built even when the locator gives no tracer.
  if (locator != nullptr) static_cast<void>(locator->GetInterface(ITracer::kIid, 0, tracer_.Ref()));
}

ThreadLauncher::~ThreadLauncher() = default;

void ThreadLauncher::WorkerBody() noexcept {
  if (queue_ == nullptr) return;
  posix::SetThisThreadName("thread manager");
  WorkerState worker;
  worker.tracer = tracer_;
  worker.queue = queue_;
  // The next pending worker is started before this one enters its loop, so the chain of starts
  // does not wait for this worker's first task.
  StartPending();
  ITaskQueue* queue = queue_;
  {
    WorkerScope scope(queue);
    WorkerLoop(worker);
  }
  // OnWorkerExit is called only after the scope object has been destroyed.
  queue->OnWorkerExit(worker);
}

void ThreadLauncher::StartPending() noexcept {
  int32_t n = pending_.load();
  while (n > 0) {
    // A failed exchange reloads n with the current count and the loop checks it again. Once n
    // reaches 0, no start is taken.
    if (!pending_.compare_exchange_weak(n, n - 1)) continue;
    if (Succeeded(StartOne())) return;
    // After a failed start the remaining count is cleared so that no other worker tries.
    // OnThreadStartFailed is reported for the failed start and for each cleared one: pending 3
    // becomes 2, the start fails, exchange returns 2, and the queue hears of 3 failures.
    const int32_t rest = pending_.exchange(0);
    for (int32_t i = 0; i <= rest; ++i) queue_->OnThreadStartFailed();
    return;
  }
}

// --- system threads ---------------------------------------------------------

result_t ThreadLauncher_System::Create(IServiceLocator* locator, ITaskQueue* queue,
                                       ThreadLauncher_System** out) noexcept {
  if (out == nullptr || queue == nullptr) return kErrInvalidArgument;
  *out = new (std::nothrow) ThreadLauncher_System(locator, queue);
  return *out == nullptr ? kErrOutOfMemory : kOk;
}

void ThreadLauncher_System::Release() noexcept {
  // fetch_sub returns the old count, so 1 means this was the last reference, whether it came from
  // the creator, a pin or a running thread.
  if (refs_.fetch_sub(1) == 1) {
    CallEnd();
    delete this;
  }
}

// The flag does not matter here: the creator's reference is dropped, and whichever holder releases
// last ends the launcher.
void ThreadLauncher_System::ReleaseCreator(bool /*detached*/) noexcept { Release(); }

result_t ThreadLauncher_System::StartThread() noexcept {
  // The thread's reference is taken before pthread_create, since the thread may run and release
  // before the call returns. If the create fails, the reference is dropped again.
  refs_.fetch_add(1);
  pthread_t thread;
  const int e = pthread_create(&thread, nullptr, &ThreadMain, this);
  if (e != 0) {
    Release();
    return posix::ErrorCodeToResult(e);
  }
  return kOk;
}

void* ThreadLauncher_System::ThreadMain(void* arg) {
  auto* self = static_cast<ThreadLauncher_System*>(arg);
  // Room to report a stack overflow of a task; on the heap, since the
  // thread's own stack is what overflows.
  std::unique_ptr<char[]> alt(new (std::nothrow) char[kWorkerSignalStackSize]);
  stack_t mine{};
  mine.ss_sp = alt.get();
  mine.ss_size = kWorkerSignalStackSize;
  stack_t previous{};
  // installed is false when the buffer could not be allocated or sigaltstack refused; the worker
  // then runs without a signal stack.
  const bool installed = alt && sigaltstack(&mine, &previous) == 0;
  self->WorkerBody();
  // Release may delete the launcher, so from here on only locals are touched.
  self->Release();
  // The alternate stack is taken down before alt frees its buffer on return. The thread gets back
  // its earlier stack, or none if that one was disabled.
  if (installed) {
    if (previous.ss_flags & SS_DISABLE) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    } else {
      sigaltstack(&previous, nullptr);
    }
  }
  return nullptr;
}

// --- workers as tasks of a thread provider ----------------------------------

class ThreadLauncher_Runnable::Task final : public IRunnable {
 public:
  explicit Task(ThreadLauncher_Runnable* launcher) : launcher_(launcher) {}
  uint32_t AddRef() noexcept override { return static_cast<uint32_t>(refs_.fetch_add(1) + 1); }
  uint32_t Release() noexcept override {
    const int32_t n = refs_.fetch_sub(1) - 1;
    if (n == 0) {
      // The launcher pointer is saved first because OnTaskGone runs after the task's memory is
      // freed.
      ThreadLauncher_Runnable* l = launcher_;
      delete this;
      l->OnTaskGone();
    }
    return static_cast<uint32_t>(n);
  }
  [[nodiscard]] result_t QueryInterface(iid_t iid, void** out) noexcept override {
    // An iid of 0 is answered with IRunnable as well.
    if (iid == 0 || iid == IRunnable::kIid) {
      *out = static_cast<IRunnable*>(this);
      AddRef();
      return kOk;
    }
    *out = nullptr;
    return kErrInterfaceNotSupported;
  }
  [[nodiscard]] result_t Run() override {
    launcher_->WorkerBody();
    return kOk;
  }

 private:
  // Starts at 1 for the launcher's own reference, which ReleaseCreator drops; Pin adds more.
  std::atomic<int32_t> refs_{1};
  ThreadLauncher_Runnable* launcher_;
};

ThreadLauncher_Runnable::ThreadLauncher_Runnable(IServiceLocator* locator, ITaskQueue* queue,
                                                 IThreadProvider* provider)
    : ThreadLauncher(locator, queue), provider_(provider) {}

ThreadLauncher_Runnable::~ThreadLauncher_Runnable() = default;

result_t ThreadLauncher_Runnable::Create(IServiceLocator* locator, ITaskQueue* queue,
                                         IThreadProvider* provider,
                                         ThreadLauncher_Runnable** out) noexcept {
  if (out == nullptr || queue == nullptr || provider == nullptr) return kErrInvalidArgument;
  auto* l = new (std::nothrow) ThreadLauncher_Runnable(locator, queue, provider);
  if (l == nullptr) return kErrOutOfMemory;
  l->task_ = new (std::nothrow) Task(l);
  // The event is set up only once the task exists. On either failure both objects are freed;
  // deleting a null task does nothing.
  const result_t r = l->task_ == nullptr ? kErrOutOfMemory : l->all_tasks_gone_.InitCondition();
  if (Failed(r)) {
    delete l->task_;
    delete l;
    return r;
  }
  *out = l;
  return kOk;
}

void ThreadLauncher_Runnable::Pin() noexcept { task_->AddRef(); }
void ThreadLauncher_Runnable::Unpin() noexcept { task_->Release(); }

result_t ThreadLauncher_Runnable::StartOne() noexcept { return provider_->RunOnThread(task_); }

void ThreadLauncher_Runnable::OnTaskGone() noexcept {
  // With a detached creator nobody waits, so the last task release ends the launcher here.
  // Otherwise the waiter in ReleaseCreator is woken and ends it itself.
  if (detached_.load()) {
    provider_.reset();
    CallEnd();
    delete this;
  } else {
    // Setting an event only raises its flag and wakes waiters; it cannot fail.
    static_cast<void>(all_tasks_gone_.Set());
  }
}

void ThreadLauncher_Runnable::ReleaseCreator(bool detached) noexcept {
  if (detached) {
    // The flag is stored before the release because this release may be the last one, and
    // OnTaskGone reads the flag at once.
    detached_.store(true);
    task_->Release();  // the last run's end finishes the launcher
    return;
  }
  task_->Release();
  // The condition was made at creation, so waiting cannot fail.
  static_cast<void>(all_tasks_gone_.Wait());
  // The provider is dropped and the end callback is called only after every run has released the
  // task.
  provider_.reset();
  CallEnd();
  delete this;
}

}  // namespace threadpool
}  // namespace oxa
