// The clock watcher's life cycle; the machine's clock is never set here, so a
// change is not provoked (the scheduler's reaction is tested with its own
// clock).
#include "zemsdk/watchers/time_change_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace zemsdk {
namespace {

class CountingListener : public ITimeChangedListener {
 public:
  void OnTimeChanged() override { ++changes; }
  std::atomic<int> changes{0};
};

TEST(TimeChangeWatcher, StopEndsTheThreadWithoutAClockChange) {
  CountingListener listener;
  const auto start = std::chrono::steady_clock::now();
  {
    TimeChangeWatcherImpl watcher(&listener);
    ASSERT_TRUE(watcher.Start());
    watcher.Run();
    watcher.Stop();
    watcher.Stop();  // nothing closed twice
  }  // the destructor stops once more
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(listener.changes.load(), 0);
}

TEST(TimeChangeWatcher, AWatcherNeverRunCanBeDestroyed) {
  CountingListener listener;
  TimeChangeWatcherImpl started(&listener);
  ASSERT_TRUE(started.Start());
  TimeChangeWatcherImpl idle(&listener);
}

TEST(ChargerState, OnlyOnAndOffAreStates) {
  int32_t state = 7;
  EXPECT_TRUE(ParseChargerState("on", state));
  EXPECT_EQ(state, 0);
  EXPECT_TRUE(ParseChargerState("off", state));
  EXPECT_EQ(state, 1);
  for (const char* text : {"unknown", "", "On", "on "}) {
    EXPECT_FALSE(ParseChargerState(text, state)) << text;
    EXPECT_EQ(state, 1);
  }
}

}  // namespace
}  // namespace zemsdk
