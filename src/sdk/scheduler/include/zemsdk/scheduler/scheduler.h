// The device-aware scheduler: named periodic tasks, run when due on a device
// wake-up (one armed at a time, for the task due first), postponed while their
// power conditions fail and run at the first battery or charger event that
// meets them. Each task's last trigger is kept in its trigger store and moved
// along the boot clock when the wall clock is set.
//
// Thread safety: every member may be called from any thread. Actions, notices
// and the arming of wake-ups run outside the scheduler's mutex; actions run on
// the thread that delivered the event and must return promptly.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zemsdk/scheduler/scheduled_task.h"
#include "zemsdk/watchers/system_events.h"

namespace zemsdk {
namespace scheduler {

class INotification {
 public:
  virtual ~INotification() = default;
  // kind 1: a due task was postponed; reasons bit 0: charger needed and off,
  // bit 1: battery below the minimum.
  virtual void Notify(int32_t kind, int32_t reasons, const std::string& name, bool whenCharging,
                      int32_t batteryLevel, uint64_t msUntilNextRun) = 0;
};

constexpr int32_t kTaskPostponed = 1;
constexpr int32_t kReasonCharger = 1;
constexpr int32_t kReasonBattery = 2;

}  // namespace scheduler

class IScheduler {
 public:
  virtual ~IScheduler() = default;
  // Registers (or replaces) the task by name; with `arm` the next wake-up is
  // armed, and its failure gives false.
  virtual bool AddTask(const ScheduledTask& task, bool arm) = 0;
  // Writes the removed mark into the task's record; false when not registered.
  virtual bool RemoveTask(const std::string& name) = 0;
  virtual void GetTasks(std::vector<std::pair<uint64_t, std::string>>& out) = 0;
  virtual void AddNotification(scheduler::INotification* listener) = 0;
  virtual bool RemoveNotification(scheduler::INotification* listener) = 0;
};

// Makes the two watchers, given the scheduler's listener faces.
struct SchedulerWatchers {
  std::function<std::unique_ptr<IPowerWatcher>(IDbusEventListener*)> power;
  std::function<std::unique_ptr<ISystemEventsWatcher>(ITimeChangedListener*)> time;
};

// The device's own watchers (MCE over D-Bus, the heartbeat timer, timerfd).
SchedulerWatchers DeviceWatchers();

class IphbSchedulerImpl : public IScheduler,
                          public IDbusEventListener,
                          public ITimeChangedListener {
 public:
  explicit IphbSchedulerImpl(const SchedulerWatchers& watchers = DeviceWatchers(),
                             const IClock& clock = SystemClock());
  ~IphbSchedulerImpl() override;
  IphbSchedulerImpl(const IphbSchedulerImpl&) = delete;
  IphbSchedulerImpl& operator=(const IphbSchedulerImpl&) = delete;

  // Starts both watchers and reads the power state; false when a watcher
  // cannot start.
  bool Init();

  bool AddTask(const ScheduledTask& task, bool arm) override;
  bool RemoveTask(const std::string& name) override;
  void GetTasks(std::vector<std::pair<uint64_t, std::string>>& out) override;
  void AddNotification(scheduler::INotification* listener) override;
  bool RemoveNotification(scheduler::INotification* listener) override;

  void OnTimer() override;
  void OnBatteryLevelChanged(int32_t percent) override;
  void OnChargerStateChanged(int32_t state) override;
  void OnTimeChanged() override;

 private:
  struct Notice {
    int32_t reasons;
    std::string name;
    bool whenCharging;
    int32_t batteryLevel;
    uint64_t msUntilNextRun;
  };

  // REQUIRES: mutex_ held.
  void EraseByName(const std::string& name);
  void PushTask(const ScheduledTask& task);
  std::vector<ScheduledTask> CollectDueTasks(std::vector<Notice>& notices);

  bool ArmNext();
  bool RunPostponed();

  // Admits one of the watchers' callbacks while the scheduler is not being
  // destroyed, and counts it until it returns.
  class CallbackScope {
   public:
    explicit CallbackScope(IphbSchedulerImpl& scheduler);
    ~CallbackScope();
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;
    bool admitted() const { return admitted_; }

   private:
    IphbSchedulerImpl& scheduler_;
    bool admitted_;
  };

  const IClock& clock_;
  std::unique_ptr<IPowerWatcher> dbusWatcher_;
  std::unique_ptr<ISystemEventsWatcher> timeWatcher_;
  std::atomic<int32_t> chargerOff_{1};
  std::atomic<int32_t> batteryLevel_{100};
  std::mutex mutex_;
  std::vector<ScheduledTask> tasks_;
  std::map<std::string, ScheduledTask> postponed_;
  // Held while notices go out, so a listener removed is never called after
  // RemoveNotification returns (recursive: a listener may add or remove one).
  std::recursive_mutex listenersMutex_;
  std::set<scheduler::INotification*> listeners_;
  // The watchers may call back until they are destroyed: the destructor
  // closes the door and waits for the callbacks inside before they go.
  std::mutex callbacksMutex_;
  std::condition_variable callbacksDone_;
  int callbacksRunning_ = 0;
  bool closing_ = false;
};

}  // namespace zemsdk
