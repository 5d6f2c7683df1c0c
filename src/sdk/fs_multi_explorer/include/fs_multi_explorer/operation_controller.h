// Pause / resume / stop control shared by all threads of one walk.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace fs_multi_explorer {

class IFsExplorer;

namespace detail {

// The controller's interface as workers see it (also IFsExplorer's
// OperationController).
class OperationController {
 public:
  virtual ~OperationController() = default;
  // True at once when running, false at once when stopped; waits while paused
  // and then answers true on resume, false on stop. Thread-safe.
  virtual bool CanContinue() = 0;
};

// Marks are changed under the controller's mutex, so a thread that is about to
// wait for a resume cannot miss it. Thread-safe.
class OperationControllerImpl : public OperationController {
 public:
  OperationControllerImpl() = default;
  OperationControllerImpl(const OperationControllerImpl&) = delete;
  OperationControllerImpl& operator=(const OperationControllerImpl&) = delete;

  bool CanContinue() override;

  // Sets paused unless stopped.
  void Pause();
  // Clears paused unless stopped, and wakes every waiter.
  void Resume();
  // Sets stopped, clears paused, wakes every waiter. Final until Reset.
  void Stop();
  // Clears both marks (start of a run).
  void Reset();

  bool IsPaused() const { return paused_.load(); }

 private:
  std::atomic<bool> stopped_{false};
  std::atomic<bool> paused_{false};
  std::mutex mutex_;
  std::condition_variable resumed_;
};

}  // namespace detail
}  // namespace fs_multi_explorer
