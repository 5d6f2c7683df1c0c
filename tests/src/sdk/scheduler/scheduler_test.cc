// The scheduler's decisions with a hand-set clock, an in-memory trigger store
// and stand-in watchers: the test delivers wake-ups and power events itself.
#include "zemsdk/scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/manual_clock.h"
#include "fakes/memory_trigger_store.h"

namespace zemsdk {
namespace {

constexpr uint64_t kHour = 3600000;
constexpr uint64_t kDay = 24 * kHour;
// The first record written equals kSunday0500, so the manual clock's wall time starts there.
constexpr uint64_t kSunday0500 = fakes::kSunday0500Ms;
using fakes::ManualClock;

// Shared by reference between the fixture and every power watcher the scheduler builds, so tests
// change battery, charger and start result at any point. armed keeps each wake-up delay the
// scheduler asked for, newest last.
struct PowerState {
  bool startOk = true;
  int32_t battery = 100;
  int32_t charger = 0;
  std::vector<uint64_t> armed;
};

// Answers power queries from PowerState and never calls back, so the test drives OnTimer and power
// events by hand.
class StandInPower : public IPowerWatcher {
 public:
  explicit StandInPower(PowerState& state) : state_(state) {}
  bool Start() override { return state_.startOk; }
  void Run() override {}
  void Stop() override {}
  int32_t QueryBatteryLevel() override { return state_.battery; }
  int32_t QueryChargerState() override { return state_.charger; }
  void ArmWakeup(uint64_t ms) override { state_.armed.push_back(ms); }

 private:
  PowerState& state_;
};

// Starts and stays silent; tests report wall-clock changes by calling OnTimeChanged themselves.
class StandInClockWatcher : public ISystemEventsWatcher {
 public:
  bool Start() override { return true; }
  void Run() override {}
  void Stop() override {}
};

struct Notice {
  int32_t kind, reasons;
  std::string name;
  bool whenCharging;
  int32_t battery;
  uint64_t msUntilNextRun;
};

// Keeps every notice in got, in order, so tests count and inspect them.
class Notices : public scheduler::INotification {
 public:
  void Notify(int32_t kind, int32_t reasons, const std::string& name, bool whenCharging,
              int32_t battery, uint64_t ms) override {
    got.push_back({kind, reasons, name, whenCharging, battery, ms});
  }
  std::vector<Notice> got;
};

class Scheduler : public testing::Test {
 protected:
  // The factories ignore the listener they are given; each scheduler gets watchers bound to the
  // fixture's power state and the shared manual clock.
  std::unique_ptr<IphbSchedulerImpl> Make() {
    SchedulerWatchers watchers;
    watchers.power = [this](IDbusEventListener*) { return std::make_unique<StandInPower>(power); };
    watchers.time = [](ITimeChangedListener*) { return std::make_unique<StandInClockWatcher>(); };
    auto s = std::make_unique<IphbSchedulerImpl>(watchers, clock);
    EXPECT_TRUE(s->Init());
    return s;
  }
  // restore defaults to true, and day of week and day of month stay unset. The action counts runs
  // under the task's name.
  ScheduledTask Task(const std::string& name, uint64_t period, int32_t timeOfDay = -1,
                     int32_t battery = -1, bool charging = false, bool restore = true) {
    return ScheduledTask(name, store, [this, name] { ++runs[name]; }, period, restore, -1, -1,
                         timeOfDay, battery, charging);
  }
  // Reads the record under the key the task uses; 0 when there is none.
  uint64_t Record(const std::string& name) {
    return store->ReadTrigger("Scheduler_lastKnownRealtimeTrigger_" + name).value_or(0);
  }
  // GetTasks yields pairs of milliseconds until the next run and the name. An unknown name fails
  // the test and gives 0.
  uint64_t NextRun(IphbSchedulerImpl& s, const std::string& name) {
    std::vector<std::pair<uint64_t, std::string>> tasks;
    s.GetTasks(tasks);
    for (auto& t : tasks) {
      if (t.second == name) return t.first;
    }
    ADD_FAILURE() << name << " is not registered";
    return 0;
  }

  ManualClock clock;
  PowerState power;
  // Outlives each scheduler, so records survive the restart made by building a second scheduler.
  std::shared_ptr<fakes::MemoryTriggerStore> store = std::make_shared<fakes::MemoryTriggerStore>();
  std::map<std::string, int> runs;
};

TEST_F(Scheduler, ANewTaskStartsItsPeriodAndKeepsItsPhaseAcrossARestart) {
  {
    auto s = Make();
    ASSERT_TRUE(s->AddTask(Task("Update", kHour), true));
    // With no record, the record takes the current wall time, and the first run is a full period
    // away and armed so.
    EXPECT_EQ(Record("Update"), kSunday0500);
    EXPECT_EQ(NextRun(*s, "Update"), kHour);
    EXPECT_EQ(power.armed.back(), kHour);
    clock.Advance(20 * 60000);
  }
  // A restart 20 minutes on: the stored phase holds.
  auto s = Make();
  ASSERT_TRUE(s->AddTask(Task("Update", kHour), true));
  EXPECT_EQ(Record("Update"), kSunday0500);
  // 60 - 20 = 40 minutes: the phase comes from the stored record, not from the restart.
  EXPECT_EQ(NextRun(*s, "Update"), 40 * 60000u);
  clock.Advance(40 * 60000);
  s->OnTimer();
  EXPECT_EQ(runs["Update"], 1);
  // The record moves to the run's time, one hour after the old one.
  EXPECT_EQ(Record("Update"), kSunday0500 + kHour);
  EXPECT_EQ(power.armed.back(), kHour);

  // Without restoreTrigger the period starts at the moment of adding.
  clock.Advance(10 * 60000);
  // With restore off, the existing record is overwritten with the current time.
  ASSERT_TRUE(s->AddTask(Task("Update", kHour, -1, -1, false, false), true));
  EXPECT_EQ(Record("Update"), clock.real.load());
}

TEST_F(Scheduler, TheTaskDueFirstIsArmedAndOnlyDueTasksRun) {
  auto s = Make();
  ASSERT_TRUE(s->AddTask(Task("ClearJournal", kDay), true));
  ASSERT_TRUE(s->AddTask(Task("Update", kHour), true));
  // Only the nearer due time is armed: an hour, not a day.
  EXPECT_EQ(power.armed.back(), kHour);
  clock.Advance(kHour - 400);  // under the slack: due
  s->OnTimer();
  EXPECT_EQ(runs["Update"], 1);
  EXPECT_EQ(runs["ClearJournal"], 0);
  // Re-armed a full hour from the run, still ahead of ClearJournal's day.
  EXPECT_EQ(power.armed.back(), kHour);
}

TEST_F(Scheduler, ABatteryBoundTaskWaitsForPowerAndRunsOnceWithOneNotice) {
  power.battery = 12;
  power.charger = 1;
  auto s = Make();
  Notices notices;
  s->AddNotification(&notices);
  s->AddNotification(&notices);  // present already: ignored
  // Daily at 05:00, at least 20 %, charger on.
  store->WriteTrigger("Scheduler_lastKnownRealtimeTrigger_Scan", kSunday0500 - kDay);
  // A record one day back makes the 05:00 slot already due at the start.
  ASSERT_TRUE(s->AddTask(Task("Scan", kDay, 0x500, 20, true), true));
  clock.Advance(30000);
  // Due, but battery 12 is under 20 and charger state 1 does not count, so there is no run and one
  // notice with reasons 3.
  s->OnTimer();
  EXPECT_EQ(runs["Scan"], 0);
  ASSERT_EQ(notices.got.size(), 1u);
  const Notice& n = notices.got[0];
  EXPECT_EQ(n.kind, 1);
  EXPECT_EQ(n.reasons, 3);
  EXPECT_EQ(n.name, "Scan");
  EXPECT_TRUE(n.whenCharging);
  EXPECT_EQ(n.battery, 20);
  // The next slot is tomorrow's 05:00, kDay - 30000 ms from now.
  EXPECT_EQ(n.msUntilNextRun, kDay - 30000);
  // Postponing moves the record to the current time, 30000 ms past the slot.
  EXPECT_EQ(Record("Scan"), kSunday0500 + 30000);

  // Charger state 0 meets the charger condition, but 19 is still under 20.
  s->OnChargerStateChanged(0);  // the charger alone is not enough
  s->OnBatteryLevelChanged(19);
  EXPECT_EQ(runs["Scan"], 0);
  clock.Advance(60000);
  // Reaching 20 runs the postponed task at once, without OnTimer, and the record moves to 90000 ms
  // past 05:00.
  s->OnBatteryLevelChanged(20);
  EXPECT_EQ(runs["Scan"], 1);
  EXPECT_EQ(Record("Scan"), kSunday0500 + 90000);
  // Already run: a further rise in level neither reruns nor notifies.
  s->OnBatteryLevelChanged(25);
  EXPECT_EQ(runs["Scan"], 1);
  EXPECT_EQ(notices.got.size(), 1u);

  // Still postponed at its next due time: a new notice, one run later.
  s->OnBatteryLevelChanged(5);
  clock.Advance(kDay);
  s->OnTimer();
  ASSERT_EQ(notices.got.size(), 2u);
  // Only the battery is short now, so reasons drops from 3 to 2.
  EXPECT_EQ(notices.got[1].reasons, 2);
  // A postponement notifies once, not on every timer.
  s->OnTimer();  // not due again
  EXPECT_EQ(notices.got.size(), 2u);
  s->OnBatteryLevelChanged(50);
  EXPECT_EQ(runs["Scan"], 2);
  EXPECT_TRUE(s->RemoveNotification(&notices));
  EXPECT_FALSE(s->RemoveNotification(&notices));
}

// A listener removed while notices go out (here by the listener told before
// it) is not told afterwards, and one removing itself is fine.
TEST_F(Scheduler, ARemovedListenerIsNotToldAnyMore) {
  power.battery = 12;
  auto s = Make();
  // Each listener removes both listeners from inside its own Notify.
  struct Remover : Notices {
    IphbSchedulerImpl* scheduler = nullptr;
    std::vector<scheduler::INotification*> remove;
    void Notify(int32_t kind, int32_t reasons, const std::string& name, bool whenCharging,
                int32_t battery, uint64_t ms) override {
      Notices::Notify(kind, reasons, name, whenCharging, battery, ms);
      for (auto* listener : remove) scheduler->RemoveNotification(listener);
    }
  } first, second;
  first.scheduler = second.scheduler = s.get();
  first.remove = {&first, &second};
  second.remove = {&first, &second};
  s->AddNotification(&first);
  s->AddNotification(&second);
  store->WriteTrigger("Scheduler_lastKnownRealtimeTrigger_Scan", kSunday0500 - kDay);
  ASSERT_TRUE(s->AddTask(Task("Scan", kDay, 0x500, 20, false), true));
  clock.Advance(30000);
  s->OnTimer();
  EXPECT_EQ(runs["Scan"], 0);
  // Whichever was told first removed both.
  EXPECT_EQ(first.got.size() + second.got.size(), 1u);
  EXPECT_FALSE(s->RemoveNotification(&first));
  EXPECT_FALSE(s->RemoveNotification(&second));
}

TEST_F(Scheduler, RemovingWritesTheRemovedMarkAndReaddingRestartsThePeriod) {
  auto s = Make();
  ASSERT_TRUE(s->AddTask(Task("Update", kHour), true));
  clock.Advance(15 * 60000);
  EXPECT_TRUE(s->RemoveTask("Update"));
  // Removing writes UINT64_MAX in place of the record.
  EXPECT_EQ(Record("Update"), UINT64_MAX);
  EXPECT_FALSE(s->RemoveTask("Update"));
  std::vector<std::pair<uint64_t, std::string>> tasks;
  s->GetTasks(tasks);
  EXPECT_TRUE(tasks.empty());
  // Re-adding with restore ignores the removed mark: the record becomes the current time and the
  // period restarts.
  ASSERT_TRUE(s->AddTask(Task("Update", kHour), true));
  EXPECT_EQ(Record("Update"), clock.real.load());
  EXPECT_EQ(NextRun(*s, "Update"), kHour);
}

TEST_F(Scheduler, ASetWallClockKeepsIntervalsOnTheBootClock) {
  auto s = Make();
  store->WriteTrigger("Scheduler_lastKnownRealtimeTrigger_Scan", kSunday0500 - 60000);
  ASSERT_TRUE(s->AddTask(Task("Update", kHour), true));
  ASSERT_TRUE(s->AddTask(Task("Scan", kDay, 0x500), true));
  clock.Advance(10 * 60000);
  // Only the wall clock moves back; the boot clock keeps its value.
  clock.real -= kDay;  // the user sets the clock back by a day
  s->OnTimeChanged();
  // Intervals follow the boot clock: 60 - 10 = 50 minutes, untouched by the jump.
  EXPECT_EQ(NextRun(*s, "Update"), 50 * 60000u);
  // Scan's record now lies after the wall clock, which gives NoNextRun, as in the calendar table.
  EXPECT_EQ(NextRun(*s, "Scan"), NoNextRun);  // until the clock passes its record
  clock.Advance(40 * 60000);
  // Advance moves the boot clock too: 50 - 40 leaves 10 minutes.
  EXPECT_EQ(NextRun(*s, "Update"), 10 * 60000u);
}

TEST_F(Scheduler, ImmediateRunsAndFailedStarts) {
  auto s = Make();
  ASSERT_TRUE(s->AddTask(Task("Update", 1000), true));
  clock.Advance(300);
  s->OnTimer();  // 700 ms left: not due, armed under a second (an immediate call)
  EXPECT_EQ(runs["Update"], 0);
  EXPECT_EQ(power.armed.back(), 700u);
  clock.Advance(250);
  // 1000 - 550 = 450 ms left falls within the slack, where 700 ms did not.
  s->OnTimer();  // under the slack: due
  EXPECT_EQ(runs["Update"], 1);
  power.startOk = false;
  SchedulerWatchers watchers;
  watchers.power = [this](IDbusEventListener*) { return std::make_unique<StandInPower>(power); };
  watchers.time = [](ITimeChangedListener*) { return std::make_unique<StandInClockWatcher>(); };
  IphbSchedulerImpl failing(watchers, clock);
  // A power watcher whose Start fails makes Init fail.
  EXPECT_FALSE(failing.Init());
}

// The device's power watcher may still deliver after Stop, until it is
// destroyed (a signal already read from the bus, a queued wake-up). This one
// delivers from its own thread until then, and once more from its destructor.
class LateEventsPower : public IPowerWatcher {
 public:
  explicit LateEventsPower(IDbusEventListener* listener) : listener_(listener) {}
  // Sends a battery event and a timer while the scheduler is being torn down, then stops and joins
  // the loop, which may be mid-delivery.
  ~LateEventsPower() override {
    listener_->OnBatteryLevelChanged(50);
    listener_->OnTimer();
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool Start() override { return true; }
  // Loops until the destructor sets stop_. Each round counts one delivery under the mutex and
  // wakes any waiter.
  void Run() override {
    thread_ = std::thread([this] {
      while (!stop_) {
        listener_->OnChargerStateChanged(0);
        listener_->OnTimer();
        {
          std::lock_guard<std::mutex> lock(mutex_);
          ++delivered_;
        }
        deliveredOne_.notify_all();
      }
    });
  }
  void Stop() override {}
  int32_t QueryBatteryLevel() override { return 100; }
  int32_t QueryChargerState() override { return 0; }
  // The scheduler may call this from the loop's thread or the test's, so the count is kept under
  // the mutex.
  void ArmWakeup(uint64_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++armed_;
  }
  void WaitForDeliveries(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    deliveredOne_.wait(lock, [&] { return delivered_ >= count; });
  }

 private:
  IDbusEventListener* listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable deliveredOne_;
  int delivered_ = 0;
  int armed_ = 0;
};

TEST_F(Scheduler, EventsDeliveredWhileTheSchedulerGoesReachNothingThatIsGone) {
  // Twenty rounds vary where teardown lands against the delivery loop.
  for (int round = 0; round < 20; ++round) {
    LateEventsPower* watcher = nullptr;
    SchedulerWatchers watchers;
    // The factory keeps a plain pointer to the watcher it builds so the test can wait on it.
    watchers.power = [&watcher](IDbusEventListener* listener) {
      auto made = std::make_unique<LateEventsPower>(listener);
      watcher = made.get();
      return made;
    };
    watchers.time = [](ITimeChangedListener*) { return std::make_unique<StandInClockWatcher>(); };
    auto s = std::make_unique<IphbSchedulerImpl>(watchers, clock);
    ASSERT_TRUE(s->Init());
    // A task, so that each event arms the next wake-up through the watcher.
    ASSERT_TRUE(s->AddTask(Task("Update", kHour), true));
    // Two delivered rounds show the loop is live and calling into the scheduler before teardown
    // starts.
    watcher->WaitForDeliveries(2);
    // Teardown happens while the loop is still delivering, and the watcher's destructor then sends
    // its last events.
    s.reset();
  }
  // No clock time passes, so no delivered timer finds Update due.
  EXPECT_EQ(runs["Update"], 0);
}

TEST_F(Scheduler, AnActionThatThrowsDoesNotStopTheOthers) {
  auto s = Make();
  ASSERT_TRUE(s->AddTask(ScheduledTask("Bad", store, [] { throw 1; }, kHour, true), true));
  ASSERT_TRUE(s->AddTask(Task("Update", kHour), true));
  clock.Advance(kHour);
  s->OnTimer();
  // Update still runs although Bad throws in the same timer pass.
  EXPECT_EQ(runs["Update"], 1);
}

}  // namespace
}  // namespace zemsdk
