// The status observer set: start-up result for late observers, changes during
// a notification, removals that wait for a running call, and concurrent
// changes during notifications (run under TSan too).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "service/core/sdk_manager.h"

namespace sdk_manager_base_test {
namespace {

using namespace service;

class NullObserver : public ISdkManager::IStatusObserver {
 public:
  void OnInitResult(const ISdkManager::InitResult* result) override {
    initResults.fetch_add(1);
    sdkCode = result->sdk.code;
  }
  void OnScanStarted(AppTaskInfo::EventInitiator) override { onAction(this); }
  void OnScanProgress(unsigned int) override { progress.fetch_add(1); }
  void OnScanFinished(const ISdkManager::ScanReport&) override {}
  void OnThreatProcessed(const ISdkManager::ThreatInfo&) override {}
  void OnThreatDetected(const ISdkManager::ThreatInfo&) override {}
  void OnUpdateStarted(AppTaskInfo::EventInitiator, int32_t, const std::string&) override {}
  void OnUpdateFinished(const ISdkManager::UpdateReport&) override {}
  void OnUpdateProgress(int32_t) override {}
  void OnTaskDelayed(const std::string&, int32_t, int32_t) override {}
  void OnStayOfflineReminder() override {}

  std::atomic<int> initResults{0};
  std::atomic<int> progress{0};
  int sdkCode = 0;
  std::function<void(NullObserver*)> onAction = [](NullObserver*) {};
};

// The base with the service side's hooks opened for the test; the other
// operations are not exercised.
class TestManager : public SdkManagerBase {
 public:
  using SdkManagerBase::EditInitResult;
  using SdkManagerBase::PublishInitResult;
  using SdkManagerBase::SetInitialised;
  void Progress() {
    NotifyStatusObservers([](IStatusObserver* o) { o->OnScanProgress(1); });
  }
  void Started() {
    NotifyStatusObservers([](IStatusObserver* o) { o->OnScanStarted(AppTaskInfo::User); });
  }
  void SetJournalObserver(IJournalEventsObserver*) override {}
  bool StartScan(AppTaskInfo::EventInitiator, const std::vector<std::string>&,
                 scanner::IScannerObserver*) override {
    return false;
  }
  void StopScan() override {}
  bool IsTaskPending(AppTaskInfo::TaskType) override { return false; }
  ScanReport GetLastScanReport() override { return {}; }
  oxa::IServiceLocator* GetServiceLocator() override { return nullptr; }
  bool StartUpdate(AppTaskInfo::EventInitiator, zemsdk::IUpdateEventsListener*) override {
    return false;
  }
  void StopUpdate() override {}
  SdkState GetState() override { return SdkState::Init; }
  int32_t VerifyFileSignature(const std::string&) override { return 0; }
  int32_t GetVerificationResult(int32_t, std::string&) override { return 0; }
  void RefreshScanSchedule(settings::Schedule, int32_t, int32_t, int32_t, int32_t, bool) override {}
  void RefreshUpdateSchedule(settings::Schedule, int32_t, int32_t, int32_t) override {}
  void FetchJournalEvents(uint64_t, uint64_t) override {}
  void RequestJournalRowsCount() override {}
  void RequestLastJournalEvent(const std::vector<uint32_t>&) override {}
  void Reserved() override {}
  int32_t LockFile() override { return 0; }
  bool IsAnonymousIpcAllowed() override { return false; }
};

TEST(SdkManagerBaseTest, InitIsNotSupportedOnTheBase) {
  TestManager manager;
  try {
    manager.Init();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("not supported", e.what());
  }
}

TEST(SdkManagerBaseTest, LateObserverGetsTheStartUpResultFirst) {
  TestManager manager;
  NullObserver early;
  manager.AddStatusObserver(&early);
  EXPECT_EQ(0, early.initResults.load());
  manager.EditInitResult([](ISdkManager::InitResult& r) { r.sdk.code = -60; });
  manager.SetInitialised();
  NullObserver late;
  manager.AddStatusObserver(&late);
  EXPECT_EQ(1, late.initResults.load());
  EXPECT_EQ(-60, late.sdkCode);
  manager.Progress();
  EXPECT_EQ(1, early.progress.load());
  EXPECT_EQ(1, late.progress.load());
  // Removing an unknown observer changes nothing; removing twice is harmless.
  NullObserver stranger;
  manager.RemoveStatusObserver(&stranger);
  manager.RemoveStatusObserver(&late);
  manager.RemoveStatusObserver(&late);
  manager.Progress();
  EXPECT_EQ(2, early.progress.load());
  EXPECT_EQ(1, late.progress.load());
}

// Whoever runs first in the pass removes the other, and adds a third: the
// removed one is not called once its removal returned, and the added one
// joins from the next pass on.
TEST(SdkManagerBaseTest, ChangesDuringAPassApplyFromTheirReturn) {
  TestManager manager;
  NullObserver a;
  NullObserver b;
  NullObserver added;
  int starts[2] = {0, 0};
  auto act = [&](NullObserver* self) {
    NullObserver* other = self == &a ? &b : &a;
    ++starts[self == &a ? 0 : 1];
    manager.RemoveStatusObserver(other);
    manager.AddStatusObserver(&added);
  };
  a.onAction = act;
  b.onAction = act;
  int addedStarts = 0;
  added.onAction = [&](NullObserver*) { ++addedStarts; };
  manager.AddStatusObserver(&a);
  manager.AddStatusObserver(&b);
  manager.Started();
  EXPECT_EQ(1, starts[0] + starts[1]);
  NullObserver& first = starts[0] == 1 ? a : b;
  NullObserver& second = starts[0] == 1 ? b : a;
  manager.Progress();
  EXPECT_EQ(0, addedStarts);
  EXPECT_EQ(1, first.progress.load());
  EXPECT_EQ(0, second.progress.load());
  EXPECT_EQ(1, added.progress.load());
}

// A removal waits for a call to that observer running on another thread, and
// once it has returned the observer is called no more: its owner may destroy
// it. A call to another observer is not waited for.
TEST(SdkManagerBaseTest, RemovalWaitsForTheRunningCallToThatObserver) {
  TestManager manager;
  NullObserver held;
  NullObserver other;
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;
  bool release = false;
  held.onAction = [&](NullObserver*) {
    std::unique_lock<std::mutex> lock(mutex);
    inside = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  };
  manager.AddStatusObserver(&held);
  manager.AddStatusObserver(&other);
  std::thread notifier([&] { manager.Started(); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return inside; });
  }
  manager.RemoveStatusObserver(&other);  // not the one being called: at once
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    manager.RemoveStatusObserver(&held);
    removed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(removed.load());
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  remover.join();
  notifier.join();
  EXPECT_TRUE(removed.load());
  manager.Progress();
  EXPECT_EQ(0, held.progress.load());
  EXPECT_EQ(0, other.progress.load());
}

// Observers added while start-up ends get its result exactly once: from
// the publication or, added after it, when they are added.
TEST(SdkManagerBaseTest, ObserversAddedWhileStartUpEndsGetItsResultOnce) {
  for (int round = 0; round < 200; ++round) {
    TestManager manager;
    std::vector<NullObserver> observers(8);
    std::thread adder([&] {
      for (NullObserver& o : observers) manager.AddStatusObserver(&o);
    });
    manager.PublishInitResult();
    adder.join();
    for (const NullObserver& o : observers) ASSERT_EQ(1, o.initResults.load()) << round;
  }
}

TEST(SdkManagerBaseTest, ConcurrentChangesAndNotifications) {
  TestManager manager;
  manager.SetInitialised();
  NullObserver steady;
  manager.AddStatusObserver(&steady);
  std::atomic<bool> stop{false};
  std::vector<std::thread> notifiers;
  for (int i = 0; i < 2; ++i) {
    notifiers.emplace_back([&] {
      while (!stop.load()) manager.Progress();
    });
  }
  std::vector<NullObserver> churn(8);
  for (int round = 0; round < 200; ++round) {
    for (NullObserver& o : churn) manager.AddStatusObserver(&o);
    for (NullObserver& o : churn) manager.RemoveStatusObserver(&o);
  }
  stop = true;
  for (std::thread& t : notifiers) t.join();
  const int seen = steady.progress.load();
  manager.Progress();
  EXPECT_EQ(seen + 1, steady.progress.load());
  for (NullObserver& o : churn) EXPECT_EQ(200, o.initResults.load());
}

}  // namespace
}  // namespace sdk_manager_base_test
