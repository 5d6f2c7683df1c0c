/*
 * Lets worker threads check for a stop and block while paused. CanContinue reads the atomics
 * without locking and takes the mutex only to wait while paused. Pause, Resume, Stop and Reset
 * change the flags under that same mutex, so a waiter cannot miss a wake.
 */
#include "fs_multi_explorer/operation_controller.h"

namespace fs_multi_explorer {
namespace detail {

bool OperationControllerImpl::CanContinue() {
  if (stopped_.load()) return false;
  if (!paused_.load()) return true;
  std::unique_lock<std::mutex> lock(mutex_);
  resumed_.wait(lock, [this] { return !paused_.load(); });
  // Stop clears paused too, so a woken waiter returns false here.
  return !stopped_.load();
}

void OperationControllerImpl::Pause() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stopped_.load()) paused_.store(true);
}

void OperationControllerImpl::Resume() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_.load()) return;
  paused_.store(false);
  resumed_.notify_all();
}

void OperationControllerImpl::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_.store(true);
  paused_.store(false);
  resumed_.notify_all();
}

void OperationControllerImpl::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_.store(false);
  paused_.store(false);
  resumed_.notify_all();
}

}  // namespace detail
}  // namespace fs_multi_explorer
