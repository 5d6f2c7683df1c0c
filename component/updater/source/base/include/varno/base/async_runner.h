// Background jobs of the updater core: IAsyncRunner starts a job and hands
// back a controller to wait for it. ThreadAsyncRunner gives every job a
// thread of its own; the product may supply a pooled runner instead.
//
// A job's exceptions are caught and dropped on its thread. A controller is
// used by one thread; destroying it waits for the job. The thread and the
// controller share the framework's thread record and whichever lets go last
// frees it.
#pragma once

#include <functional>
#include <memory>

#include "oxa/posix/thread.h"
#include "oxa/result_codes.h"

namespace VARNO {

class IAsyncController {
 public:
  virtual ~IAsyncController() = default;
  // Waits for the job; a framework result code.
  [[nodiscard]] virtual oxa::result_t wait() = 0;
};

class IAsyncRunner {
 public:
  virtual ~IAsyncRunner() = default;
  // The job's controller, or null when the job could not be started.
  virtual std::unique_ptr<IAsyncController> runAsync(std::function<void()> job) = 0;
};

class ThreadAsyncController : public IAsyncController {
 public:
  explicit ThreadAsyncController(oxa::posix::ThreadControlBlock* block) noexcept : block_(block) {}
  ThreadAsyncController(const ThreadAsyncController&) = delete;
  ThreadAsyncController& operator=(const ThreadAsyncController&) = delete;
  // Waits, then gives up the controller's share of the thread record.
  ~ThreadAsyncController() override;
  // Joins the first time; later calls answer 0.
  [[nodiscard]] oxa::result_t wait() override;

 private:
  oxa::posix::ThreadControlBlock* block_;
};

class ThreadAsyncRunner : public IAsyncRunner {
 public:
  std::unique_ptr<IAsyncController> runAsync(std::function<void()> job) override;
};

}  // namespace VARNO
