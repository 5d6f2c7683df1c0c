// Thread launchers start the workers of an owner's worker loop: system
// threads for the thread manager, tasks on a thread provider for the pools.
// Each new worker starts the next pending one.
//
// Ownership: the owner holds the creation reference; a system launcher is
// also held by each of its running threads, a runnable launcher outlives
// every run of its shared task. When the launcher ends it calls its end
// callback (the owner's all-workers-gone handler).
#pragma once

#include <atomic>
#include <cstdint>

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "oxa/posix/event.h"
#include "oxa/threadpool/thread_manager.h"
#include "threadpool/task_queue.h"

namespace oxa {
namespace threadpool {

class ThreadLauncher {
 public:
  using EndCallback = void (*)(void*);

  void SetEndCallback(EndCallback cb, void* arg) noexcept {
    end_cb_ = cb;
    end_arg_ = arg;
  }
  void AddPending(int32_t n) noexcept { pending_.fetch_add(n); }
  int32_t TakePending() noexcept { return pending_.exchange(0); }
  // Starts one worker.
  [[nodiscard]] virtual result_t StartOne() noexcept = 0;
  // Drops the creator's reference; with `detached` the caller does not wait
  // for the workers (the end callback runs on the last of them).
  virtual void ReleaseCreator(bool detached) noexcept = 0;
  // Keeps the launcher usable for one StartOne outside the owner's lock
  // (a concurrent shutdown may drop the creator's reference meanwhile).
  virtual void Pin() noexcept = 0;
  virtual void Unpin() noexcept = 0;

 protected:
  ThreadLauncher(IServiceLocator* locator, ITaskQueue* queue) noexcept;
  virtual ~ThreadLauncher();
  // The body every worker runs.
  void WorkerBody() noexcept;
  void StartPending() noexcept;
  void CallEnd() noexcept {
    if (end_cb_ != nullptr) end_cb_(end_arg_);
  }

  intrusive_ptr<ITracer> tracer_;
  ITaskQueue* queue_;
  EndCallback end_cb_ = nullptr;
  void* end_arg_ = nullptr;
  std::atomic<int32_t> pending_{0};
};

class ThreadLauncher_System final : public ThreadLauncher {
 public:
  // kErrInvalidArgument for a null out or queue; kErrOutOfMemory without memory.
  [[nodiscard]] static result_t Create(IServiceLocator* locator, ITaskQueue* queue,
                                       ThreadLauncher_System** out) noexcept;
  [[nodiscard]] result_t StartOne() noexcept override { return StartThread(); }
  [[nodiscard]] result_t StartThread() noexcept;
  void ReleaseCreator(bool detached) noexcept override;
  void Pin() noexcept override { refs_.fetch_add(1); }
  void Unpin() noexcept override { Release(); }

 private:
  using ThreadLauncher::ThreadLauncher;
  static void* ThreadMain(void* arg);
  void Release() noexcept;

  std::atomic<int32_t> refs_{1};
};

class ThreadLauncher_Runnable final : public ThreadLauncher {
 public:
  // kErrInvalidArgument for a null out, queue or provider.
  [[nodiscard]] static result_t Create(IServiceLocator* locator, ITaskQueue* queue,
                                       IThreadProvider* provider,
                                       ThreadLauncher_Runnable** out) noexcept;
  [[nodiscard]] result_t StartOne() noexcept override;
  void ReleaseCreator(bool detached) noexcept override;
  void Pin() noexcept override;
  void Unpin() noexcept override;

 private:
  class Task;
  ThreadLauncher_Runnable(IServiceLocator* locator, ITaskQueue* queue, IThreadProvider* provider);
  ~ThreadLauncher_Runnable() override;
  void OnTaskGone() noexcept;

  intrusive_ptr<IThreadProvider> provider_;
  Task* task_ = nullptr;
  posix::Event all_tasks_gone_{true};
  std::atomic<bool> detached_{false};
};

}  // namespace threadpool
}  // namespace oxa
