/*
 * Runs the device-aware scheduler. Tasks live in a vector kept as a heap with the soonest run at
 * the front, and ArmNext arms one wake-up for that front task. On a wake-up, OnTimer collects each
 * due task under mutex_ and stamps it triggered; it then either queues the task to run or files it
 * in postponed_ with a notice. Notices, re-arming and actions all happen after mutex_ is released.
 * Battery and charger events update the atomics and run the postponed tasks that now qualify. Each
 * watcher callback enters through CallbackScope so the destructor can wait for it before the
 * watchers go.
 */
#include <algorithm>
#include <exception>

#include "zemsdk/scheduler/scheduler.h"

namespace zemsdk {
namespace {

// The heap keeps the task with the least time until its next run first, all
// read at one moment of the wall clock.
auto LaterFirst(uint64_t now) {
  // The standard heap functions put the greatest element first, so reversing the order puts the
  // least time left at the front. The order reflects the store as it was when the heap was last
  // built or pushed.
  return [now](const ScheduledTask& a, const ScheduledTask& b) {
    return b.TimeUntilNextRun(now) < a.TimeUntilNextRun(now);
  };
}

}  // namespace

IphbSchedulerImpl::IphbSchedulerImpl(const SchedulerWatchers& watchers, const IClock& clock)
    : clock_(clock),
      dbusWatcher_(watchers.power(this)),
      timeWatcher_(watchers.time(this)) {}

IphbSchedulerImpl::~IphbSchedulerImpl() {
  {
    // A stopped watcher may still deliver a signal or a wake-up until it is
    // destroyed, and a callback reaches the watchers (ArmNext): none may run
    // once they start to go.
    std::unique_lock<std::mutex> lock(callbacksMutex_);
    closing_ = true;
    // After closing_ is set, CallbackScope refuses new callbacks, so the count can only fall to
    // zero.
    callbacksDone_.wait(lock, [this] { return callbacksRunning_ == 0; });
  }
  dbusWatcher_->Stop();
  timeWatcher_->Stop();
  dbusWatcher_.reset();
  timeWatcher_.reset();
}

IphbSchedulerImpl::CallbackScope::CallbackScope(IphbSchedulerImpl& scheduler)
    : scheduler_(scheduler) {
  std::lock_guard<std::mutex> lock(scheduler_.callbacksMutex_);
  // A refused callback is not counted, and its destructor skips the decrement.
  admitted_ = !scheduler_.closing_;
  if (admitted_) ++scheduler_.callbacksRunning_;
}

IphbSchedulerImpl::CallbackScope::~CallbackScope() {
  if (!admitted_) return;
  std::lock_guard<std::mutex> lock(scheduler_.callbacksMutex_);
  // Only the last callback to leave wakes the waiting destructor.
  if (--scheduler_.callbacksRunning_ == 0) scheduler_.callbacksDone_.notify_all();
}

bool IphbSchedulerImpl::Init() {
  // If the D-Bus watcher fails to start, the time watcher is never started.
  if (!dbusWatcher_->Start() || !timeWatcher_->Start()) return false;
  dbusWatcher_->Run();
  // The queried power state goes through the same handlers as live events. A charger state of 0
  // counts as charging, and any other value counts as off.
  OnBatteryLevelChanged(dbusWatcher_->QueryBatteryLevel());
  OnChargerStateChanged(dbusWatcher_->QueryChargerState());
  timeWatcher_->Run();
  return true;
}

void IphbSchedulerImpl::EraseByName(const std::string& name) {
  auto it = std::find_if(tasks_.begin(), tasks_.end(),
                         [&](const ScheduledTask& t) { return t.name == name; });
  if (it == tasks_.end()) return;
  tasks_.erase(it);
  // Erasing from the middle breaks the heap, so it is rebuilt with the current wall time.
  std::make_heap(tasks_.begin(), tasks_.end(), LaterFirst(clock_.RealtimeMs()));
}

void IphbSchedulerImpl::PushTask(const ScheduledTask& task) {
  tasks_.push_back(task);
  std::push_heap(tasks_.begin(), tasks_.end(), LaterFirst(clock_.RealtimeMs()));
}

bool IphbSchedulerImpl::ArmNext() {
  uint64_t msUntilNextRun = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // With no tasks, nothing is armed and the call reports success.
    if (tasks_.empty()) return true;
    msUntilNextRun = tasks_.front().TimeUntilNextRun(clock_.RealtimeMs());
  }
  try {
    // An std::exception from arming turns into false; any other exception propagates.
    dbusWatcher_->ArmWakeup(msUntilNextRun);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

bool IphbSchedulerImpl::AddTask(const ScheduledTask& task, bool arm) {
  ScheduledTask added = task;
  // Runs before the lock because it reads and may write the store. A task with no usable trigger,
  // or with restoreTrigger false, is stamped as triggered now.
  added.RestoreTrigger(clock_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    EraseByName(added.name);
    // A postponed run of the replaced task is dropped.
    postponed_.erase(added.name);
    PushTask(added);
  }
  return arm ? ArmNext() : true;
}

bool IphbSchedulerImpl::RemoveTask(const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bool found = false;
    // Writes UINT64_MAX as the trigger. Later, TimeUntilNextRun sees now < last and returns
    // NoNextRun for any copy that still reads this key.
    for (ScheduledTask& task : tasks_) {
      if (task.name != name) continue;
      task.ClearTrigger();
      found = true;
    }
    if (!found) return false;
    EraseByName(name);
  }
  return ArmNext();
}

void IphbSchedulerImpl::GetTasks(std::vector<std::pair<uint64_t, std::string>>& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t now = clock_.RealtimeMs();
  // Entries come out in heap order, not sorted, and show NoNextRun for tasks without a usable
  // trigger.
  for (const ScheduledTask& task : tasks_) out.emplace_back(task.TimeUntilNextRun(now), task.name);
}

void IphbSchedulerImpl::AddNotification(scheduler::INotification* listener) {
  std::lock_guard<std::recursive_mutex> lock(listenersMutex_);
  // Null is ignored, and the set stores a repeated listener only once.
  if (listener != nullptr) listeners_.insert(listener);
}

bool IphbSchedulerImpl::RemoveNotification(scheduler::INotification* listener) {
  std::lock_guard<std::recursive_mutex> lock(listenersMutex_);
  return listeners_.erase(listener) != 0;
}

std::vector<ScheduledTask> IphbSchedulerImpl::CollectDueTasks(std::vector<Notice>& notices) {
  const bool chargerOff = chargerOff_.load() != 0;
  const int32_t level = batteryLevel_.load();
  const uint64_t now = clock_.RealtimeMs();
  std::vector<ScheduledTask> triggered;
  std::vector<ScheduledTask> toRun;
  // Each due task drops any older postponed copy and is stamped triggered, which restarts its
  // period, before the power check.
  for (ScheduledTask& task : tasks_) {
    if (!task.IsDue(now)) continue;
    postponed_.erase(task.name);
    task.MarkTriggered(clock_);
    triggered.push_back(task);
    if (task.CanRunOnPower(level, !chargerOff)) {
      toRun.push_back(task);
      continue;
    }
    // Example: whenCharging with the charger off and level 20 under a minimum of 30 gives reasons
    // 1 | 2 = 3.
    int32_t reasons = task.whenCharging && chargerOff ? scheduler::kReasonCharger : 0;
    if (level < task.batteryLevel) reasons |= scheduler::kReasonBattery;
    // Computed after MarkTriggered, so this is the time until the task's next period, not zero.
    notices.push_back({reasons, task.name, task.whenCharging, task.batteryLevel,
                       task.TimeUntilNextRun(clock_.RealtimeMs())});
    postponed_.emplace(task.name, task);
  }
  // Triggering changed these tasks' keys, so each is reinserted to restore heap order.
  for (const ScheduledTask& task : triggered) {
    EraseByName(task.name);
    PushTask(task);
  }
  return toRun;
}

void IphbSchedulerImpl::OnTimer() {
  const CallbackScope scope(*this);
  if (!scope.admitted()) return;
  std::vector<Notice> notices;
  std::vector<ScheduledTask> toRun;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // With no tasks, no wake-up is re-armed.
    if (tasks_.empty()) return;
    toRun = CollectDueTasks(notices);
  }
  if (!notices.empty()) {
    std::lock_guard<std::recursive_mutex> lock(listenersMutex_);
    // A copy: a listener may add or remove one while it is told.
    const std::set<scheduler::INotification*> listeners = listeners_;
    for (const Notice& n : notices) {
      for (scheduler::INotification* listener : listeners) {
        // Skips a listener that an earlier Notify in this round removed.
        if (listeners_.count(listener) == 0) continue;
        listener->Notify(scheduler::kTaskPostponed, n.reasons, n.name, n.whenCharging,
                         n.batteryLevel, n.msUntilNextRun);
      }
    }
  }
  // The next wake-up is armed before actions run; its failure is not reported here.
  ArmNext();
  // Actions run outside mutex_, so an action may call AddTask or RemoveTask.
  for (const ScheduledTask& task : toRun) task.Run();
}

bool IphbSchedulerImpl::RunPostponed() {
  const bool charging = chargerOff_.load() == 0;
  const int32_t level = batteryLevel_.load();
  std::vector<ScheduledTask> toRun;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = postponed_.begin(); it != postponed_.end();) {
      if (!it->second.CanRunOnPower(level, charging)) {
        ++it;
        continue;
      }
      // The write goes through the store that all copies share, so the heap's copy of this task
      // also reads the new trigger.
      it->second.MarkTriggered(clock_);
      toRun.push_back(std::move(it->second));
      it = postponed_.erase(it);
    }
  }
  for (const ScheduledTask& task : toRun) task.Run();
  // Re-arms afterwards because the new trigger may change when the front task is due.
  return ArmNext();
}

void IphbSchedulerImpl::OnBatteryLevelChanged(int32_t percent) {
  const CallbackScope scope(*this);
  if (!scope.admitted()) return;
  batteryLevel_.store(percent);
  RunPostponed();
}

void IphbSchedulerImpl::OnChargerStateChanged(int32_t state) {
  const CallbackScope scope(*this);
  if (!scope.admitted()) return;
  // The state is stored as given; only 0 is read as charging.
  chargerOff_.store(state);
  RunPostponed();
}

void IphbSchedulerImpl::OnTimeChanged() {
  const CallbackScope scope(*this);
  if (!scope.admitted()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Only tasks that are not calendar-anchored have their stored trigger moved; the heap is not
  // rebuilt here.
  for (ScheduledTask& task : tasks_) task.AdjustToClockChange(clock_);
}

}  // namespace zemsdk
