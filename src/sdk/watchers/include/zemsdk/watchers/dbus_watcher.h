// Battery level and charger state from MCE on the system bus (signals and
// direct queries), and the scheduler's single armed wake-up on the heartbeat
// timer that this watcher owns.
//
// Thread safety: signals reach the listener on the D-Bus main-loop thread,
// wake-ups on the timer's worker thread; queries and ArmWakeup may be called
// from any thread. Start blocks until the main loop runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "zemsdk/dbus/main_loop.h"
#include "zemsdk/watchers/system_events.h"
#include "zemsdk/watchers/timer.h"
#include "zemsdk/watchers/wake_lock.h"

struct DBusConnection;

namespace zemsdk {

class DbusWatcherImpl : public IPowerWatcher, public GlobalDefaultMainLoop::IDBusListener {
 public:
  // `listener` and `wakeLock` must outlive the watcher.
  explicit DbusWatcherImpl(IDbusEventListener* listener,
                           wake_lock::IWakeLock& wakeLock = wake_lock::DBusWakeLockImpl::Instance(),
                           const std::string& iphbSocket = kIphbSocketPath);
  ~DbusWatcherImpl() override;

  bool Start() override;
  void Run() override {}
  void Stop() override;

  int32_t QueryBatteryLevel() override;
  int32_t QueryChargerState() override;
  void ArmWakeup(uint64_t msUntilNextRun) override;

  void OnMainLoopStarted() override;

  // Called from the connection's message filter on the loop thread.
  void OnSignal(const char* member, int type, const void* value);

 private:
  static void OnWakeup(int32_t id, void* watcher);

  std::atomic<int32_t> wakeupId_{-1};
  IDbusEventListener* listener_;
  DBusConnection* connection_ = nullptr;
  std::mutex loopMutex_;
  std::condition_variable loopStarted_;
  bool loopReady_ = false;
  Timer timer_;
};

}  // namespace zemsdk
