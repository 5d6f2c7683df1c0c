// The device watchers, wake locks, heartbeat timer and scheduler against the
// platform fakes on private buses.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/counting_wake_lock.h"
#include "fakes/memory_trigger_store.h"
#include "line_stream.h"
#include "platform_control.h"
#include "oxa/object/factory.h"
#include "zemsdk/locator/locator_factory.h"
#include "zemsdk/locator/service_locator.h"
#include "zemsdk/scheduler/scheduler.h"
#include "zemsdk/scheduler/scheduler_holder.h"
#include "zemsdk/watchers/dbus_watcher.h"
#include "zemsdk/watchers/network.h"
#include "zemsdk/watchers/timer.h"
#include "zemsdk/watchers/wake_lock.h"

namespace zemsdk {
namespace {

using fakes::Control;
using std::chrono::milliseconds;
using std::chrono::seconds;

class Watchers : public testing::Test {
 protected:
  void SetUp() override { Control("Reset"); }
};

// What an event-driven component reported, waited for with a time limit.
template <typename T>
class Inbox {
 public:
  void Put(T value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      values_.push_back(std::move(value));
    }
    changed_.notify_all();
  }
  std::optional<T> Take(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, limit, [this] { return !values_.empty(); })) return std::nullopt;
    T value = std::move(values_.front());
    values_.erase(values_.begin());
    return value;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> values_;
};

// --- wake locks ---------------------------------------------------------

TEST_F(Watchers, AHeldWakeLockKeepsOneKeepAliveRenewedUntilTheLastRelease) {
  // A keep-alive period of 1 makes renewals come quickly enough that a second period/start pair
  // shows up well inside the 10 s limits.
  Control("SetKeepalivePeriod", "1");
  // The monitor records method calls on the request interface. Next returns each call as one line
  // (member name, then arguments) or an empty string when its limit passes.
  fakes::CallMonitor calls("type=method_call,interface=com.nokia.mce.request");
  wake_lock::DBusWakeLockImpl lock;
  // Two holders with different names produce a single period/start pair, so the keep-alive is
  // shared across holders rather than issued per name.
  lock.Acquire("vyl_sched_scan");
  lock.Acquire("vyl_sched_update");
  EXPECT_EQ(calls.Next(seconds(10)),
            "req_cpu_keepalive_period    string \"quorvnta_staying_alive_1\"");
  EXPECT_EQ(calls.Next(seconds(10)),
            "req_cpu_keepalive_start    string \"quorvnta_staying_alive_1\"");
  // Renewals every period keep the name.
  EXPECT_EQ(calls.Next(seconds(10)),
            "req_cpu_keepalive_period    string \"quorvnta_staying_alive_1\"");
  EXPECT_EQ(calls.Next(seconds(10)),
            "req_cpu_keepalive_start    string \"quorvnta_staying_alive_1\"");
  // The stop is expected only after both holders are gone, including when Adjust is given a
  // negative amount larger than the single acquisition of that name.
  lock.Release("vyl_sched_scan");
  lock.Adjust(-5, "vyl_sched_update");
  std::string line;
  // Renewals still in flight are skipped. An empty line means the limit passed, which ends the
  // loop so the expectation below fails instead of the test hanging.
  do {
    line = calls.Next(seconds(10));
  } while (line.find("req_cpu_keepalive_stop") == std::string::npos && !line.empty());
  EXPECT_EQ(line, "req_cpu_keepalive_stop    string \"quorvnta_staying_alive_1\"");
  // Acquiring again after the stop starts a fresh keep-alive whose name ends in 2 instead of
  // reusing 1.
  lock.Acquire("timer");
  EXPECT_EQ(calls.Next(seconds(10)),
            "req_cpu_keepalive_period    string \"quorvnta_staying_alive_2\"");
}

TEST_F(Watchers, ANonPositivePeriodRenewsAboutEveryMinute) {
  // With period 0 from the fake, the first renewal must not come within 3 s of the start.
  Control("SetKeepalivePeriod", "0");
  fakes::CallMonitor calls("type=method_call,interface=com.nokia.mce.request");
  wake_lock::DBusWakeLockImpl lock;
  lock.Acquire("vyl_sched_scan");
  EXPECT_EQ(calls.Next(seconds(10)),
            "req_cpu_keepalive_period    string \"quorvnta_staying_alive_1\"");
  EXPECT_EQ(calls.Next(seconds(10)),
            "req_cpu_keepalive_start    string \"quorvnta_staying_alive_1\"");
  // An empty string here means nothing arrived within the three seconds.
  EXPECT_EQ(calls.Next(seconds(3)), "");  // no renewal at once
  lock.Release("vyl_sched_scan");
  EXPECT_EQ(calls.Next(seconds(10)),
            "req_cpu_keepalive_stop    string \"quorvnta_staying_alive_1\"");
}

TEST_F(Watchers, WithoutMceTheWakeLockAsksTheBusEveryTwoSeconds) {
  // With mce reported absent, the monitor widens to every method call so the name-owner queries
  // are visible.
  Control("SetPresent", "mce false");
  fakes::CallMonitor calls("type=method_call");
  wake_lock::DBusWakeLockImpl lock;
  lock.Acquire("vyl_sched_scan");
  std::vector<std::chrono::steady_clock::time_point> asked;
  // Three GetNameOwner queries are collected. Any keep-alive request while mce is absent, or any
  // 10 s silence, aborts the test through ASSERT.
  while (asked.size() < 3) {
    const std::string line = calls.Next(seconds(10));
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.find("req_cpu_keepalive"), std::string::npos) << line;
    if (line == "GetNameOwner    string \"com.nokia.mce\"") {
      asked.push_back(std::chrono::steady_clock::now());
    }
  }
  // Gaps between consecutive queries must fall between 1.5 and 3.5 s, a tolerance around the
  // two-second poll.
  for (size_t i = 1; i < asked.size(); ++i) {
    EXPECT_GE(asked[i] - asked[i - 1], milliseconds(1500));
    EXPECT_LE(asked[i] - asked[i - 1], milliseconds(3500));
  }
  // Once mce appears, the lock acquired earlier must start its keep-alive, still with suffix 1
  // since none was issued while mce was away.
  Control("SetPresent", "mce true");
  std::string line;
  do {
    line = calls.Next(seconds(10));
  } while (line.find("req_cpu_keepalive_start") == std::string::npos && !line.empty());
  EXPECT_EQ(line, "req_cpu_keepalive_start    string \"quorvnta_staying_alive_1\"");
}

// --- network ------------------------------------------------------------

TEST_F(Watchers, NetworkStatesGiveTheirAnswers) {
  // Only offline and idle count as unavailable; every other listed state answers true.
  const std::map<std::string, bool> states = {
      {"offline", false}, {"idle", false},         {"ready", true},
      {"online", true},   {"association", true}, {"configuration", true}};
  for (const auto& state : states) {
    Control("SetNetworkState", state.first);
    EXPECT_EQ(IsNetworkAvailable(), state.second) << state.first;
  }
  struct Failure {
    const char* control;
    const char* argument;
    const char* text;
  };
  // Each setup must make IsNetworkAvailable throw runtime_error with exactly this text. The first
  // passes a quoted empty string so the fake reports an empty state.
  const Failure failures[] = {
      {"SetNetworkState", "''", "Failed to get network state from ConnMan"},
      {"SetPresent", "connman false", "Failed to call ConnMan command"},
  };
  // No reset runs between the entries, so the second one runs with the network state still empty.
  for (const Failure& f : failures) {
    Control(f.control, f.argument);
    try {
      IsNetworkAvailable();
      // Reached only when the call returned instead of throwing.
      ADD_FAILURE() << "no failure for " << f.argument;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), f.text);
    }
  }
}

// --- battery and charger ------------------------------------------------

class PowerEvents : public IDbusEventListener {
 public:
  // All three callbacks feed one Inbox as text, so the test can check the order across battery and
  // charger signals.
  void OnTimer() override { events.Put("timer"); }
  void OnBatteryLevelChanged(int32_t percent) override {
    events.Put("battery " + std::to_string(percent));
  }
  void OnChargerStateChanged(int32_t state) override {
    events.Put("charger " + std::to_string(state));
  }
  Inbox<std::string> events;
};

TEST_F(Watchers, BatteryAndChargerSignalsAndQueries) {
  PowerEvents listener;
  fakes::CountingWakeLock wakeLock;
  DbusWatcherImpl watcher(&listener, wakeLock);
  ASSERT_TRUE(watcher.Start());
  // After Start, the queries return the fake's values left by Reset: battery 80 and charger state
  // 1.
  EXPECT_EQ(watcher.QueryBatteryLevel(), 80);
  EXPECT_EQ(watcher.QueryChargerState(), 1);
  // Five changes are sent back to back but only four events are expected. "on" maps to 0 and "off"
  // to 1, and of the "unknown"/"off" pair only one "charger 1" event arrives.
  const std::pair<const char*, const char*> controls[] = {
      {"SetBatteryLevel", "42"}, {"SetChargerState", "on"},  {"SetChargerState", "unknown"},
      {"SetChargerState", "off"}, {"SetBatteryLevel", "7"}};
  for (const auto& c : controls) Control(c.first, c.second);
  for (const char* expected : {"battery 42", "charger 0", "charger 1", "battery 7"}) {
    EXPECT_EQ(listener.events.Take(seconds(10)).value_or("nothing"), expected);
  }
  EXPECT_EQ(watcher.QueryBatteryLevel(), 7);
  // The watcher reports the change as an event, and a direct query afterwards agrees with it.
  Control("SetChargerState", "on");
  EXPECT_EQ(listener.events.Take(seconds(10)).value_or("nothing"), "charger 0");
  EXPECT_EQ(watcher.QueryChargerState(), 0);
  Control("SetChargerState", "off");
  EXPECT_EQ(listener.events.Take(seconds(10)).value_or("nothing"), "charger 1");

  // When mce is absent, the queries give 100 and 0 instead of failing.
  Control("SetPresent", "mce false");
  EXPECT_EQ(watcher.QueryBatteryLevel(), 100);
  EXPECT_EQ(watcher.QueryChargerState(), 0);
}

// --- heartbeat timer ----------------------------------------------------

std::string IphbLog() { return std::string(getenv("VYL_ISOLATED_RUN")) + "/iphb.log"; }

TEST_F(Watchers, TheTimerRegistersEachConnectionAndRenewsItsWait) {
  // Following the log from its first line with -F keeps reading even if the file is recreated.
  // WaitFor returns the next line containing the given word, or an empty string on timeout.
  fakes::LineStream log("exec tail -n +1 -F " + IphbLog() + " 2>/dev/null");
  fakes::CountingWakeLock wakeLock;
  Inbox<int32_t> calls;
  const std::string pid = std::to_string(getpid());
  // A registration record carries all zeros. The wait for a 60 s entry asks for a window from 60
  // to 61 with wake set.
  auto registration = "record pid=" + pid + " command=0 min=0 max=0 wake=0 version=0 tail=zero";
  auto wait = "record pid=" + pid + " command=0 min=60 max=61 wake=1 version=1 tail=zero";
  {
    // The timer is scoped so that the closing of its remaining connection on destruction can be
    // checked after the block.
    Timer timer(wakeLock);
    const int32_t first = timer.Add(
        60, [&](int32_t id, void*) { calls.Put(id); }, nullptr);
    // Ids are positive, and the next Add returns the previous id plus one.
    ASSERT_GT(first, 0);
    // Each Add opens its own connection, which logs connected, then a registration, then a wait.
    EXPECT_EQ(log.WaitFor("connected", seconds(10)), "connected");
    EXPECT_EQ(log.WaitFor("record", seconds(10)), registration);
    EXPECT_EQ(log.WaitFor("record", seconds(10)), wait);
    // The counting wake lock is expected to have no holders once the entry is armed.
    EXPECT_EQ(wakeLock.Holders(), 0);  // released once armed

    // Waking the fake service calls the entry's callback with its id, after which the same wait is
    // sent again.
    EXPECT_EQ(Control("WakeIphb"), "(uint32 1,)\n");
    EXPECT_EQ(calls.Take(seconds(10)).value_or(-1), first);
    EXPECT_EQ(log.WaitFor("record", seconds(10)), wait);  // periodic until cancelled

    const int32_t second = timer.Add(
        5, [&](int32_t id, void*) { calls.Put(id); }, nullptr);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(log.WaitFor("connected", seconds(10)), "connected");
    EXPECT_EQ(log.WaitFor("record", seconds(10)), registration);
    // A 5 s entry asks for a window from 5 to 6.
    EXPECT_NE(log.WaitFor("record", seconds(10)).find("min=5 max=6 wake=1"), std::string::npos);
    // Cancelling the first entry closes only its connection. The second still fires on its own
    // schedule, hence the 15 s limit.
    timer.Cancel(first);
    EXPECT_NE(log.WaitFor("closed", seconds(10)), "");
    // The second entry is called on its own after five seconds.
    EXPECT_EQ(calls.Take(seconds(15)).value_or(-1), second);
  }
  EXPECT_NE(log.WaitFor("closed", seconds(10)), "");
}

// --- scheduler ----------------------------------------------------------

class Notices : public scheduler::INotification {
 public:
  // Only the task name and the reasons value are recorded; the other arguments are ignored.
  void Notify(int32_t, int32_t reasons, const std::string& name, bool, int32_t,
              uint64_t) override {
    got.Put(name + " " + std::to_string(reasons));
  }
  Inbox<std::string> got;
};

TEST_F(Watchers, TheSchedulerRunsDueTasksOnTheDevicesEvents) {
  // Battery 12 with no charger is set before Init, so the scheduler starts out seeing those
  // values.
  Control("SetBatteryLevel", "12");
  Control("SetChargerState", "off");
  auto store = std::make_shared<fakes::MemoryTriggerStore>();
  Inbox<std::string> runs;
  IphbSchedulerImpl s;
  ASSERT_TRUE(s.Init());
  Notices notices;
  s.AddNotification(&notices);
  // An immediate task runs at once, through an immediate wake-up.
  store->WriteTrigger("Scheduler_lastKnownRealtimeTrigger_Update", 1);
  ASSERT_TRUE(s.AddTask(ScheduledTask("Update", store, [&] { runs.Put("Update"); }, 3600000, true),
                        true));
  EXPECT_EQ(runs.Take(seconds(10)).value_or("nothing"), "Update");

  // A battery-bound scan falls due at 12 % without charger: postponed.
  store->WriteTrigger("Scheduler_lastKnownRealtimeTrigger_Scan", 1);
  // The scan is given 20 as its battery threshold along with further arguments. At 12 % without a
  // charger it is postponed, which Notify reports with reasons 3.
  ASSERT_TRUE(s.AddTask(ScheduledTask("Scan", store, [&] { runs.Put("Scan"); }, 86400000, true,
                                      -1, -1, 0x500, 20, true),
                        true));
  EXPECT_EQ(notices.got.Take(seconds(10)).value_or("nothing"), "Scan 3");
  // Charger on and battery 20 lift the postponement, so the scan runs, and no further notice
  // follows within 200 ms.
  Control("SetChargerState", "on");
  Control("SetBatteryLevel", "20");
  EXPECT_EQ(runs.Take(seconds(10)).value_or("nothing"), "Scan");
  EXPECT_FALSE(notices.got.Take(milliseconds(200)).has_value());
  // The scheduler was given a raw pointer to notices. Removing it first keeps the scheduler from
  // notifying it after notices is destroyed, since notices is declared after s.
  s.RemoveNotification(&notices);
}

TEST_F(Watchers, TheHolderServesOneStartedSchedulerByItsIds) {
  // A locator is created through its factory and the holder's static factory is registered with
  // it, so the holder can be created by class id.
  oxa::intrusive_ptr<oxa::IObjectFactory> locatorFactory;
  ASSERT_EQ(GetSdkLocatorObjectFactory(nullptr, kSdkLocatorClassId, locatorFactory.Ref()),
            oxa::kOk);
  oxa::intrusive_ptr<oxa::IServiceLocator> locator;
  ASSERT_EQ(locatorFactory->CreateInstance(nullptr, oxa::IServiceLocator::kIid, locator.Ref()),
            oxa::kOk);
  ASSERT_EQ(zemsdk_helpers::RegisterStaticFactory(locator.get(), kSchedulerHolderClassId,
                                                  &GetSchedulerHolderObjectFactory),
            oxa::kOk);
  {
    oxa::intrusive_ptr<ISchedulerHolder> holder;
    ASSERT_EQ(oxa::CreateObjectInstance(locator.get(), kSchedulerHolderClassId, holder),
              oxa::kOk);
    // Different ids return the same scheduler instance, and it accepts tasks.
    IScheduler* scheduler = holder->GetScheduler(0);
    ASSERT_NE(scheduler, nullptr);
    EXPECT_EQ(holder->GetScheduler(7), scheduler);
    auto store = std::make_shared<fakes::MemoryTriggerStore>();
    EXPECT_TRUE(scheduler->AddTask(ScheduledTask("ClearJournal", store, [] {}, 86400000, true), true));
    oxa::intrusive_ptr<oxa::IObject> other;
    // Asking the holder class for an interface it does not implement fails with
    // kErrInterfaceNotSupported.
    EXPECT_EQ(oxa::CreateObjectInstance(locator.get(), kSchedulerHolderClassId, 0x1234u,
                                        other.Ref()),
              oxa::kErrInterfaceNotSupported);
  }
  oxa::intrusive_ptr<oxa::IObjectFactory> none;
  // The holder's factory function refuses an unknown class id with kErrNotImplemented.
  EXPECT_EQ(GetSchedulerHolderObjectFactory(nullptr, 0x1234u, none.Ref()), oxa::kErrNotImplemented);
  // The locator is shut down last, after the holder's scope has ended. Its result is discarded.
  static_cast<void>(zemsdk_helpers::ShutdownLocator(locator.get()));
}

}  // namespace
}  // namespace zemsdk
