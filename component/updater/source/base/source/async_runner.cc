#include "varno/base/async_runner.h"

#include <new>

namespace VARNO {
namespace {

// Runs the job once; whatever it throws stays on its thread.
class JobRunnable final : public oxa::ThreadRunnableBase {
 public:
  explicit JobRunnable(std::function<void()> job) : job_(std::move(job)) {}
  uint32_t Run() override {
    try {
      job_();
    } catch (...) {
    }
    return 0;
  }
  void Release() noexcept override { delete this; }

 private:
  std::function<void()> job_;
};

}  // namespace

ThreadAsyncController::~ThreadAsyncController() {
  // ReleaseThreadHandle joins when still joinable, then gives up the share.
  oxa::posix::ReleaseThreadHandle(block_);
}

oxa::result_t ThreadAsyncController::wait() {
  if (block_ == nullptr) return oxa::kOk;
  return oxa::posix::JoinThread(block_);
}

std::unique_ptr<IAsyncController> ThreadAsyncRunner::runAsync(std::function<void()> job) {
  auto* body = new (std::nothrow) JobRunnable(std::move(job));
  if (body == nullptr) return nullptr;
  oxa::posix::ThreadControlBlock* block = nullptr;
  if (oxa::posix::CreateThread(&block, body) < 0) return nullptr;  // the body is released
  auto* controller = new (std::nothrow) ThreadAsyncController(block);
  if (controller == nullptr) oxa::posix::ReleaseThreadHandle(block);  // waits for the job
  return std::unique_ptr<IAsyncController>(controller);
}

}  // namespace VARNO
