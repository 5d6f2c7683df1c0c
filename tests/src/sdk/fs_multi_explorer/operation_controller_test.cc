/*
 * Checks a run, pause and stop controller from outside. CanContinue returns true while running and
 * false once stopped, until Reset. While paused, CanContinue blocks until Resume or Stop releases
 * it. Threads started with std::async call CanContinue while the main thread changes the state.
 * Every wait is capped by kTimeout, so a lost wake fails the test instead of hanging it.
 */
#include "fs_multi_explorer/operation_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace fs_multi_explorer {
namespace detail {
namespace {

constexpr auto kTimeout = std::chrono::seconds(10);

TEST(OperationController, RunningStoppedAndReset) {
  OperationControllerImpl controller;
  EXPECT_TRUE(controller.CanContinue());
  controller.Stop();
  EXPECT_FALSE(controller.CanContinue());
  controller.Pause();  // ignored once stopped
  EXPECT_FALSE(controller.IsPaused());
  controller.Resume();
  EXPECT_FALSE(controller.CanContinue());
  controller.Reset();
  EXPECT_TRUE(controller.CanContinue());
}

TEST(OperationController, PausedThreadsWaitForResumeOrStop) {
  OperationControllerImpl controller;
  controller.Pause();
  // The waiter may not have reached its wait before Resume runs; either way it must return true.
  auto resumed = std::async(std::launch::async, [&] { return controller.CanContinue(); });
  controller.Resume();
  ASSERT_EQ(resumed.wait_for(kTimeout), std::future_status::ready);
  EXPECT_TRUE(resumed.get());

  controller.Pause();
  auto stopped = std::async(std::launch::async, [&] { return controller.CanContinue(); });
  controller.Stop();
  ASSERT_EQ(stopped.wait_for(kTimeout), std::future_status::ready);
  EXPECT_FALSE(stopped.get());
  EXPECT_FALSE(controller.IsPaused());
}

// A resume sent while a thread is between its paused test and its wait must
// not be lost.
TEST(OperationController, NoResumeIsLost) {
  OperationControllerImpl controller;
  // Two thousand rounds give the race between the waiter's paused check and its wait many chances
  // to occur.
  for (int i = 0; i < 2000; ++i) {
    controller.Pause();
    auto waiter = std::async(std::launch::async, [&] { return controller.CanContinue(); });
    controller.Resume();
    ASSERT_EQ(waiter.wait_for(kTimeout), std::future_status::ready) << "round " << i;
    ASSERT_TRUE(waiter.get());
  }
}

}  // namespace
}  // namespace detail
}  // namespace fs_multi_explorer
