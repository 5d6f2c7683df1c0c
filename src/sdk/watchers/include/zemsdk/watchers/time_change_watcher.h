// Tells its listener, on a thread of its own, whenever the wall clock is set
// discontinuously (a cancel-on-set timer descriptor that never expires).
//
// Thread safety: Start, Run and Stop are called by the owner's thread, in that
// order; OnTimeChanged runs on the watcher's thread.
#pragma once

#include <thread>

#include "zemsdk/watchers/system_events.h"

namespace zemsdk {

class TimeChangeWatcherImpl : public ISystemEventsWatcher {
 public:
  // `listener` must outlive the watcher. Throws std::runtime_error
  // ("Failed to create pipe with errno=<n>") when the stop pipe cannot be made.
  explicit TimeChangeWatcherImpl(ITimeChangedListener* listener);
  ~TimeChangeWatcherImpl() override;
  TimeChangeWatcherImpl(const TimeChangeWatcherImpl&) = delete;
  TimeChangeWatcherImpl& operator=(const TimeChangeWatcherImpl&) = delete;

  bool Start() override;
  void Run() override;
  void Stop() override;

 private:
  bool ArmClockTimer();
  bool WaitStep();

  int epollFd_ = -1;
  int timerFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::thread thread_;
  ITimeChangedListener* listener_;
};

}  // namespace zemsdk
