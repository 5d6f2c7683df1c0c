/*
 * Tests the thread-backed runner. runAsync returns a controller whose wait joins the job and
 * returns kOk, and a second wait also returns kOk. Destroying the controller waits for the job,
 * and a throwing or empty job still gives kOk.
 */
#include "varno/base/async_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace VARNO {
namespace {

TEST(ThreadAsyncRunner, RunsTheJobAndWaits) {
  ThreadAsyncRunner runner;
  std::atomic<int> ran{0};
  auto controller = runner.runAsync([&] { ran = 1; });
  ASSERT_NE(controller, nullptr);
  EXPECT_EQ(controller->wait(), oxa::kOk);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(controller->wait(), oxa::kOk);  // second wait: nothing to join
}

TEST(ThreadAsyncRunner, JobExceptionsStayOnTheThread) {
  ThreadAsyncRunner runner;
  auto throwing = runner.runAsync([] { throw std::runtime_error("job failed"); });
  auto empty = runner.runAsync(std::function<void()>());
  ASSERT_NE(throwing, nullptr);
  ASSERT_NE(empty, nullptr);
  // A job that throws still reports kOk, so its exception never reaches the caller of wait.
  EXPECT_EQ(throwing->wait(), oxa::kOk);
  EXPECT_EQ(empty->wait(), oxa::kOk);
}

TEST(ThreadAsyncRunner, DestroyingTheControllerWaitsForTheJob) {
  ThreadAsyncRunner runner;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> finished{false};
  auto controller = runner.runAsync([&] {
    std::unique_lock<std::mutex> lock(m);
    // The 10-second bound keeps the test from hanging if the flag is never seen.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    finished = true;
  });
  ASSERT_NE(controller, nullptr);
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  // Resetting the controller must block until the job ends, so finished is already true on the
  // next line.
  controller.reset();
  EXPECT_TRUE(finished.load());
}

TEST(ThreadAsyncRunner, ManyJobsFreeTheirRecords) {
  ThreadAsyncRunner runner;
  std::atomic<int> count{0};
  for (int i = 0; i < 50; ++i) {
    auto controller = runner.runAsync([&] { ++count; });
    ASSERT_NE(controller, nullptr);
    // Odd rounds wait explicitly; even rounds rely on the controller's destruction at the end of
    // the loop body, and both must leave all 50 jobs counted.
    if (i % 2) {
      EXPECT_EQ(controller->wait(), oxa::kOk);
    }
  }
  EXPECT_EQ(count.load(), 50);
}

}  // namespace
}  // namespace VARNO
