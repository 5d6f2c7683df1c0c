// The SDK manager's scheduled tasks over the real SDK object and the real
// device-aware scheduler, with a hand-set clock and stand-in power watchers:
// the test delivers the wake-ups itself. Covers the tasks built from the
// settings, their reload on a setting change, scans, updates, the journal trim
// and the stay-offline reminder falling due, and postponed scans.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/counting_wake_lock.h"
#include "fakes/manual_clock.h"
#include "sdk_manager_test_support.h"
#include "service/core/sdk_manager_impl.h"
#include "service/core/settings.h"
#include "service/core/settings_trigger_store.h"
#include "zemsdk/scheduler/scheduler.h"

namespace service {
namespace sdk_manager_schedule_test {
namespace {

using namespace svctest;

// Clock steps in milliseconds, the unit of ScheduledTask::periodMs and of NextRun; for example,
// kDay is 86400000, the period the tests expect for daily tasks.
constexpr uint64_t kMinute = 60000;
constexpr uint64_t kHour = 60 * kMinute;
constexpr uint64_t kDay = 24 * kHour;
using fakes::ManualClock;

// Power watcher whose battery level is read from the fixture's atomic and whose charger state is
// always 0; ArmWakeup arms nothing, so a task falls due only when the test calls Fire.
class StandInPower : public zemsdk::IPowerWatcher {
 public:
  // Holds a reference, so the atomic must outlive the watcher; the fixture declares battery_
  // before scheduler_, so the scheduler is destroyed first.
  explicit StandInPower(std::atomic<int32_t>& battery) : battery_(battery) {}
  bool Start() override { return true; }
  void Run() override {}
  void Stop() override {}
  int32_t QueryBatteryLevel() override { return battery_.load(); }
  int32_t QueryChargerState() override { return 0; }
  void ArmWakeup(uint64_t) override {}

 private:
  std::atomic<int32_t>& battery_;
};

// Time-change watcher that never reports anything, so the scheduler sees clock jumps only through
// the ManualClock it was built with.
class StandInClockWatcher : public zemsdk::ISystemEventsWatcher {
 public:
  bool Start() override { return true; }
  void Run() override {}
  void Stop() override {}
};

// The real scheduler, with every AddTask and RemoveTask written down.
class RecordingScheduler : public zemsdk::IScheduler {
 public:
  explicit RecordingScheduler(std::unique_ptr<zemsdk::IphbSchedulerImpl> real)
      : real_(std::move(real)) {}
  // Forwards first and records after, so a line returned by Take means the real scheduler has
  // already handled the call. The line holds name, period, day of week, day of month, time of day,
  // battery level, charging flag, restore flag and arm flag, in the order the tests' expected
  // strings use.
  bool AddTask(const zemsdk::ScheduledTask& t, bool arm) override {
    const bool armed = real_->AddTask(t, arm);
    Add("add " + t.name + " " + std::to_string(t.periodMs) + " " + std::to_string(t.dayOfWeek) +
        " " + std::to_string(t.dayOfMonth) + " " + std::to_string(t.timeOfDay) + " " +
        std::to_string(t.batteryLevel) + " " + std::to_string(t.whenCharging) + " restore=" +
        std::to_string(t.restoreTrigger) + " arm=" + std::to_string(arm));
    return armed;
  }
  // Records the removal even when the real scheduler had no such task.
  bool RemoveTask(const std::string& name) override {
    const bool removed = real_->RemoveTask(name);
    Add("remove " + name);
    return removed;
  }
  void GetTasks(std::vector<std::pair<uint64_t, std::string>>& out) override {
    real_->GetTasks(out);
  }
  void AddNotification(zemsdk::scheduler::INotification* l) override { real_->AddNotification(l); }
  bool RemoveNotification(zemsdk::scheduler::INotification* l) override {
    return real_->RemoveNotification(l);
  }

  zemsdk::IphbSchedulerImpl& Real() { return *real_; }
  // Waits until `count` calls were made; gives them and forgets them.
  std::vector<std::string> Take(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kWait, [&] { return calls_.size() >= count; });
    std::vector<std::string> out;
    out.swap(calls_);
    return out;
  }
  // Milliseconds until the task runs, or nothing when it is not registered.
  std::optional<uint64_t> NextRun(const std::string& name) {
    std::vector<std::pair<uint64_t, std::string>> tasks;
    real_->GetTasks(tasks);
    for (const auto& t : tasks) {
      if (t.second == name) return t.first;
    }
    return std::nullopt;
  }

 private:
  // Notifies while still holding the lock, so a waiter in Take cannot miss a push between its
  // check and its wait.
  void Add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }
  std::unique_ptr<zemsdk::IphbSchedulerImpl> real_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

// Also records postponements (with the delay stamp the store held when the
// observer was told) and reminders.
class ScheduleObserver : public RecordingObserver {
 public:
  // Reads the stamp from the store at the moment of notification, so the recorded value proves
  // whether the manager committed kLastDelayedScanDateTime before telling its observers. Each line
  // is name, reasons, level and stamp.
  void OnTaskDelayed(const std::string& name, int32_t reasons, int32_t level) override {
    const uint64_t stamp =
        settings::GetUInt64(*OpenSettingsStore(), settings::kLastDelayedScanDateTime, 0);
    std::lock_guard<std::mutex> lock(mutex_);
    delays_.push_back(name + " " + std::to_string(reasons) + " " + std::to_string(level) + " " +
                      std::to_string(stamp));
  }
  // Atomic because the manager calls observers from its own threads while the test reads the
  // count.
  void OnStayOfflineReminder() override { ++reminders_; }
  std::vector<std::string> Delays() {
    std::lock_guard<std::mutex> lock(mutex_);
    return delays_;
  }
  int Reminders() const { return reminders_.load(); }

 private:
  std::mutex mutex_;
  std::vector<std::string> delays_;
  std::atomic<int> reminders_{0};
};

// How many of `lines` start with `prefix`.
long CountStarting(const std::vector<std::string>& lines, const std::string& prefix) {
  // rfind with position 0 can match only at the start, so this is a starts-with test.
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

class SdkManagerScheduleTest : public SdkManagerTestBase {
 protected:
  // The environment lambdas capture this rather than the current pointer, so a manager created
  // after NewScheduler replaces scheduler_ gets the new scheduler and reads the manual clock.
  void SetUp() override {
    SdkManagerTestBase::SetUp();
    NewScheduler();
    environment_.clockMs = [this] { return static_cast<int64_t>(clock_.RealtimeMs()); };
    environment_.scheduler = [this] { return scheduler_.get(); };
  }
  // The base resets manager_ first, so the manager, which reached the scheduler through
  // environment_.scheduler, is gone before the scheduler is destroyed.
  void TearDown() override {
    SdkManagerTestBase::TearDown();
    scheduler_.reset();
  }
  wake_lock::IWakeLock& WakeLock() override { return wakeLock_; }

  // A scheduler as a new process would make it.
  void NewScheduler() {
    zemsdk::SchedulerWatchers watchers;
    watchers.power = [this](zemsdk::IDbusEventListener*) {
      return std::make_unique<StandInPower>(battery_);
    };
    watchers.time = [](zemsdk::ITimeChangedListener*) {
      return std::make_unique<StandInClockWatcher>();
    };
    auto real = std::make_unique<zemsdk::IphbSchedulerImpl>(watchers, clock_);
    ASSERT_TRUE(real->Init());
    scheduler_ = std::make_unique<RecordingScheduler>(std::move(real));
  }

  // Starts with the observer and waits for the three start-up tasks.
  std::vector<std::string> StartWithSchedules() {
    Start(&observer_);
    EXPECT_TRUE(observer_.WaitFor("init"));
    return scheduler_->Take(3);
  }

  // A committed change reaches the running manager as a settings change; the reload tests rely on
  // this.
  static void Commit(const std::function<void(settings::ChangeSet&)>& edit) {
    settings::ChangeSet changes;
    edit(changes);
    changes.Commit(OpenSettingsStore());
  }

  // Time passes and the wake-up fires.
  void Fire(uint64_t ms) {
    clock_.Advance(ms);
    scheduler_->Real().OnTimer();
  }

  fakes::CountingWakeLock wakeLock_;
  ManualClock clock_;
  std::atomic<int32_t> battery_{100};  // read when a scheduler starts
  std::unique_ptr<RecordingScheduler> scheduler_;
  ScheduleObserver observer_;
};

// Weekly gives 604800000, which is 7 * kDay. The test expects the time 5662, which is 22 * 256 +
// 30, the same hour-times-256 form that the update-time case below writes as 7 * 256. Battery
// level 40 and charging 1 carry over, while the update keeps a daily period with day of month 9.
TEST_F(SdkManagerScheduleTest, StartUpRegistersTheTasksFromTheSettings) {
  Provision(true, true, [](settings::ChangeSet& c) {
    settings::SetInt(c, settings::kScanSchedule, settings::Weekly);
    settings::SetInt(c, settings::kScanScheduleDayOfWeek, 3);
    settings::SetInt(c, settings::kScanScheduleTime, settings::EncodeTimeOfDay(22, 30));
    settings::SetInt(c, settings::kScanScheduleBatteryLevel, 40);
    settings::SetBool(c, settings::kScanScheduleWhenCharging, true);
    settings::SetInt(c, settings::kUpdateScheduleDayOfMonth, 9);
  });
  EXPECT_EQ(StartWithSchedules(),
            (std::vector<std::string>{
                "add Scan 604800000 3 0 5662 40 1 restore=1 arm=1",
                "add Update 86400000 1 9 1280 -1 0 restore=1 arm=1",
                "add ClearJournal 86400000 -1 -1 -1 -1 0 restore=1 arm=1"}));
  // The triggers are kept in the settings store, where a restart finds them.
  auto store = OpenSettingsStore();
  // A task's trigger is kept under the prefix followed by the task name.
  EXPECT_TRUE(SettingsTriggerStore(store)
                  .ReadTrigger(std::string(settings::kSchedulerLastKnownRealtimeTriggerPrefix) +
                               "ClearJournal")
                  .has_value());
}

// The cases run in order on one manager, so each starts from the state the previous one left. For
// example, the battery case expects a daily period because the case before it set 13.
TEST_F(SdkManagerScheduleTest, SettingChangesReloadTheirScheduleOnce) {
  Provision(true, true);
  StartWithSchedules();
  struct Case {
    const char* what;
    std::function<void(settings::ChangeSet&)> edit;
    std::vector<std::string> calls;
  };
  // Re-adding an existing task shows as a single add with no remove, so an add replaces the
  // earlier registration of that name.
  const Case cases[] = {
      {"never removes the scan", [](auto& c) { settings::SetInt(c, settings::kScanSchedule, 0); },
       {"remove Scan"}},
      {"daily again adds it",
       [](auto& c) { settings::SetInt(c, settings::kScanSchedule, settings::Daily); },
       {"add Scan 86400000 1 0 1280 -1 0 restore=1 arm=1"}},
      {"a value outside the table is daily",
       [](auto& c) { settings::SetInt(c, settings::kScanSchedule, 13); },
       {"add Scan 86400000 1 0 1280 -1 0 restore=1 arm=1"}},
      {"the battery level re-reads all six",
       [](auto& c) { settings::SetInt(c, settings::kScanScheduleBatteryLevel, 30); },
       {"add Scan 86400000 1 0 1280 30 0 restore=1 arm=1"}},
      {"the update never takes power conditions",
       [](auto& c) {
         settings::SetInt(c, settings::kUpdateSchedule, settings::EveryThreeHours);
       },
       {"add Update 10800000 1 0 1280 -1 0 restore=1 arm=1"}},
      {"the update time",
       [](auto& c) { settings::SetInt(c, settings::kUpdateScheduleTime, 7 * 256); },
       {"add Update 10800000 1 0 1792 -1 0 restore=1 arm=1"}},
  };
  // Take(c.calls.size()) consumes exactly the expected number of calls, so an extra call from one
  // case would show up in the next case's comparison.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Commit(c.edit);
    EXPECT_EQ(scheduler_->Take(c.calls.size()), c.calls);
  }
  // Keys of no schedule change nothing.
  Commit([](auto& c) { settings::SetInt(c, settings::kUpdateIndex, 3); });
  // The interface's own calls reach the scheduler directly.
  manager_->RefreshUpdateSchedule(settings::Never, 0, 0, 0);
  // Had the kUpdateIndex commit caused a scheduler call, it would appear here ahead of the remove
  // and fail the comparison.
  EXPECT_EQ(scheduler_->Take(1), (std::vector<std::string>{"remove Update"}));
}

// Code 0 maps to -1, and 13 and -1 fall back to a day. The others range from 60000 (one minute,
// code 8) to 2419200000 (28 days, code 11).
TEST(SdkManagerSchedulePeriods, FollowTheTable) {
  const std::pair<int32_t, int64_t> cases[] = {
      {0, -1},         {1, 3600000},     {2, 10800000},     {3, 43200000},  {4, 86400000},
      {5, 604800000},  {6, 300000},      {7, 120000},       {8, 60000},     {9, 600000},
      {10, 21600000},  {11, 2419200000}, {12, 1209600000},  {13, 86400000}, {-1, 86400000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SdkManagerImpl::SchedulePeriodMs(c.first), c.second) << c.first;
  }
}

// Scans fall due every minute and updates every two minutes, so the second Fire brings both;
// online_ lets the update complete.
TEST_F(SdkManagerScheduleTest, DueScanAndUpdateRunAsScheduledAndThePendingKindIsLeftAlone) {
  Provision(true, true, [](settings::ChangeSet& c) {
    settings::SetInt(c, settings::kScanSchedule, settings::EveryMinute);
    settings::SetInt(c, settings::kUpdateSchedule, settings::EveryTwoMinutes);
  });
  online_ = true;
  StartWithSchedules();
  Fire(kMinute);
  ASSERT_TRUE(observer_.WaitFor("scan finished"));
  Fire(kMinute);
  ASSERT_TRUE(observer_.WaitFor("update finished"));
  ASSERT_TRUE(observer_.WaitFor("scan finished", 2));
  // The scheduled scan's root "/" was replaced by the configured one.
  EXPECT_EQ(observer_.Report().initiator, AppTaskInfo::Schedule);
  const std::vector<std::string> lines = observer_.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "scan started 2"), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "update started 2 0 ''"), 1);

  // While the update runs a due scan is queued; the next due scan finds it
  // pending and does not queue it again.
  {
    // With the gate shut, ScriptedUpdater::Update blocks after setting running, so the user's
    // update holds the manager busy.
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->gateOpen = false;
  }
  ASSERT_TRUE(manager_->StartUpdate(AppTaskInfo::User, nullptr));
  {
    std::unique_lock<std::mutex> lock(script_->mutex);
    // Waiting for running makes sure the update is inside the updater before any scan falls due.
    ASSERT_TRUE(script_->changed.wait_for(lock, kWait, [&] { return script_->running; }));
  }
  // The first due scan cannot run while the update is busy, so it is queued as pending.
  Fire(kMinute);
  EXPECT_TRUE(manager_->IsTaskPending(AppTaskInfo::Scan));
  // The second due scan finds the scan already pending. Opening the gate below lets the update end
  // and the queued scan run once, so the count becomes 3 rather than 4.
  Fire(kMinute);
  {
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->gateOpen = true;
    script_->changed.notify_all();
  }
  ASSERT_TRUE(observer_.WaitFor("scan finished", 3));
  // Waits until no wake lock holder remains, so every queued task has finished before the lines
  // are read.
  ASSERT_TRUE(wakeLock_.WaitForHolders(0));
  const std::vector<std::string> after = observer_.Lines();
  EXPECT_EQ(std::count(after.begin(), after.end(), "scan started 2"), 3);
}

// The scan asks for a battery level of 50; StandInPower starts at 100, and
// OnBatteryLevelChanged(20) drops it below that directly in the real scheduler.
TEST_F(SdkManagerScheduleTest, PostponedScanStampsTheDelayBeforeTellingObservers) {
  Provision(true, true, [](settings::ChangeSet& c) {
    settings::SetInt(c, settings::kScanSchedule, settings::EveryMinute);
    settings::SetInt(c, settings::kScanScheduleBatteryLevel, 50);
  });
  StartWithSchedules();
  scheduler_->Real().OnBatteryLevelChanged(20);
  Fire(kMinute);
  const std::string stamp = std::to_string(clock_.RealtimeMs());
  // The stamp the observer saw equals the clock at the firing, so the store held the new value
  // before OnTaskDelayed was called.
  EXPECT_EQ(observer_.Delays(), (std::vector<std::string>{"Scan 2 50 " + stamp}));
  EXPECT_EQ(settings::GetUInt64(*OpenSettingsStore(), settings::kLastDelayedScanDateTime, 0),
            clock_.RealtimeMs());
  const std::vector<std::string> lines = observer_.Lines();
  EXPECT_EQ(CountStarting(lines, "scan"), 0);
  // Other notice kinds are not postponements.
  manager_->Notify(2, 1, "Scan", true, 50, 0);
  // A first argument of 2 gives no postponement, whereas in the last test five calls with first
  // argument 1 give five.
  EXPECT_EQ(observer_.Delays().size(), 1u);
}

// online_ stays false, so the update ends with result -5, and that offline result registers the
// reminder task with 1209600000, that is 14 * kDay.
TEST_F(SdkManagerScheduleTest, OfflineUpdateKeepsTheReminderUntilAnUpdateSucceeds) {
  Provision(true, true, [](settings::ChangeSet& c) {
    settings::SetInt(c, settings::kScanSchedule, settings::Never);
    settings::SetInt(c, settings::kUpdateSchedule, settings::Never);
  });
  StartWithSchedules();
  ASSERT_TRUE(manager_->StartUpdate(AppTaskInfo::User, nullptr));
  ASSERT_TRUE(observer_.WaitFor("update finished 1 -5"));
  EXPECT_EQ(scheduler_->Take(1),
            (std::vector<std::string>{"add ExtendedStayOfflineNotification 1209600000 -1 -1 -1 "
                                      "-1 0 restore=1 arm=1"}));
  ASSERT_EQ(scheduler_->NextRun(kStayOfflineTaskName), 1209600000u);
  // A second offline result keeps the running period.
  Fire(kDay);
  // The journal trim fell due, under its own wake lock.
  EXPECT_TRUE(wakeLock_.WaitForName(kJournalCleanerWakeLock, 2));
  // After a day has passed, a second offline update registers the task again; Take(1) discards
  // that add line. NextRun still shows 14 days minus one day, so the running trigger was kept.
  ASSERT_TRUE(manager_->StartUpdate(AppTaskInfo::User, nullptr));
  ASSERT_TRUE(observer_.WaitFor("update finished 1 -5", 2));
  scheduler_->Take(1);
  EXPECT_EQ(scheduler_->NextRun(kStayOfflineTaskName), 1209600000u - kDay);
  EXPECT_EQ(observer_.Reminders(), 0);
  // The remaining 13 days bring the reminder due.
  Fire(14 * kDay - kDay);
  EXPECT_EQ(observer_.Reminders(), 1);
  EXPECT_TRUE(wakeLock_.WaitForName(kJournalCleanerWakeLock, 4));

  // A successful update with result 0 removes the reminder task.
  online_ = true;
  ASSERT_TRUE(manager_->StartUpdate(AppTaskInfo::User, nullptr));
  ASSERT_TRUE(observer_.WaitFor("update finished 1 0"));
  EXPECT_EQ(scheduler_->Take(1),
            (std::vector<std::string>{"remove ExtendedStayOfflineNotification"}));
  EXPECT_FALSE(scheduler_->NextRun(kStayOfflineTaskName).has_value());
}

// ClearJournal first falls due kDay after start, and its trigger is kept in the settings store.
TEST_F(SdkManagerScheduleTest, RestartKeepsTheJournalTrimPeriod) {
  Provision(true, true);
  StartWithSchedules();
  ASSERT_EQ(scheduler_->NextRun(kClearJournalTaskName), kDay);
  manager_.reset();
  // The tasks outlive the manager in the scheduler; falling due they find
  // it gone and do nothing.
  Fire(kHour);
  // The tasks fall due with the manager gone, so no wake lock is taken.
  Fire(kDay - kHour);
  EXPECT_EQ(wakeLock_.Holders(), 0);
  scheduler_.reset();
  // The clock now stands at kDay + 10 * kHour. The restored trigger was the run at kDay, so the
  // next run is at 2 * kDay, which leaves kDay - 10 * kHour.
  clock_.Advance(10 * kHour);
  NewScheduler();
  StartWithSchedules();
  // The run at a day after the first start was the last trigger.
  EXPECT_EQ(scheduler_->NextRun(kClearJournalTaskName), kDay - 10 * kHour);
}

// Scans, updates, due tasks and setting changes from several threads at
// once, and the manager destroyed right after.
TEST_F(SdkManagerScheduleTest, ScanUpdateAndScheduleFiringTogether) {
  // Both schedules are every minute. The battery thresholds committed below are 0 to 4 while
  // battery_ stays at 100, so the five delays match the five Notify calls.
  Provision(true, true, [](settings::ChangeSet& c) {
    settings::SetInt(c, settings::kScanSchedule, settings::EveryMinute);
    settings::SetInt(c, settings::kUpdateSchedule, settings::EveryMinute);
  });
  online_ = true;
  StartWithSchedules();
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    // The result is dropped because calls made while another task runs may be refused; the test
    // checks only that starts and finishes pair up.
    for (int i = 0; i < 5; ++i) static_cast<void>(manager_->StartScan(AppTaskInfo::User, {"/"}, nullptr));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 5; ++i) static_cast<void>(manager_->StartUpdate(AppTaskInfo::User, nullptr));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 5; ++i) Fire(kMinute);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 5; ++i) {
      Commit([i](auto& c) { settings::SetInt(c, settings::kScanScheduleBatteryLevel, i); });
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 5; ++i) manager_->Notify(1, 2, "Scan", false, 10, 0);
  });
  for (std::thread& t : threads) t.join();
  // Destroying the manager right after the threads join must leave no wake lock held and no
  // started task without its finished line.
  manager_.reset();
  EXPECT_EQ(wakeLock_.Holders(), 0);
  const std::vector<std::string> lines = observer_.Lines();
  EXPECT_EQ(CountStarting(lines, "scan started"), CountStarting(lines, "scan finished"));
  EXPECT_EQ(CountStarting(lines, "update started"), CountStarting(lines, "update finished"));
  EXPECT_EQ(observer_.Delays().size(), 5u);
}

}  // namespace
}  // namespace sdk_manager_schedule_test
}  // namespace service
