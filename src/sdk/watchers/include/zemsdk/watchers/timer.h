// Calls a callback after a delay in whole seconds, and again every such delay
// until the entry is cancelled, waiting through the IP heartbeat service so
// that the device is woken from suspend. Each armed entry has its own
// heartbeat connection. A wake-lock hold named "timer" keeps the device awake
// from Add until the entry's wait has been handed to the service.
//
// Thread safety: Add and Cancel may be called from any thread, callbacks
// included. Callbacks run one at a time on the timer's worker thread with no
// timer lock held.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "zemsdk/watchers/wake_lock.h"

namespace zemsdk {

// The heartbeat service's socket.
constexpr char kIphbSocketPath[] = "/dev/shm/iphb";
constexpr size_t kIphbRequestSize = 68;

// The 68-byte wait request (a registration when min and max are 0 and
// `wake` is false).
void BuildIphbRequest(unsigned char (&out)[kIphbRequestSize], uint32_t minSeconds,
                      uint32_t maxSeconds, pid_t pid, bool wake);

// The id after `counter` (1 after 0x7FFFFFFF; never 0), stored back.
int32_t NextTimerEntryId(std::atomic<int32_t>& counter);

class Timer {
 public:
  using Callback = std::function<void(int32_t id, void* arg)>;

  // `wakeLock` must outlive the timer. Throws std::system_error when the
  // wake-up pipe cannot be made.
  explicit Timer(wake_lock::IWakeLock& wakeLock, std::string socketPath = kIphbSocketPath);
  // Stops both threads; calls not yet started are dropped.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // -1 while stopping or when `seconds` has its top bit set; 0 when `seconds`
  // is 0 (the callback is queued at once); otherwise the new entry's id.
  int32_t Add(uint32_t seconds, Callback callback, void* arg);
  // Ignores 0, unknown ids and calls while stopping.
  void Cancel(int32_t id);

 private:
  struct Entry;
  struct QueuedCall {
    void* arg;
    int32_t id;
    Callback callback;
  };

  void WakePollThread();
  void PollLoop(int pipeRead);
  // REQUIRES: entriesMutex_ held.
  size_t WalkEntries(int epollFd);
  void OnEntryEvent(int epollFd, int32_t id, uint32_t events);
  bool ArmEntry(int epollFd, int32_t id, Entry& entry);
  void Push(QueuedCall call);
  void WorkerLoop();

  wake_lock::IWakeLock& wakeLock_;
  const std::string socketPath_;
  bool stopping_ = false;
  int pipeRead_ = -1;
  int pipeWrite_ = -1;
  std::mutex entriesMutex_;
  std::thread pollThread_;
  std::map<int32_t, std::unique_ptr<Entry>> entries_;
  bool workerStop_ = false;
  std::mutex queueMutex_;
  std::thread workerThread_;
  std::condition_variable queueReady_;
  std::deque<QueuedCall> queue_;
};

}  // namespace zemsdk
