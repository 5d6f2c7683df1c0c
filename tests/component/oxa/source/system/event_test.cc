/*
 * Tests the POSIX event and thread helpers: the deadline arithmetic behind timed waits, auto-reset
 * and manual-reset signalling, an event whose condition was never made, and thread creation,
 * joining and handle release. A TimedWait result of 1 marks a wait that ran out, and kOk marks a
 * signal. An event without InitCondition fails its waits unless the flag is already set. Each
 * thread test hands a heap-allocated runnable to CreateThread and ends with ReleaseThreadHandle,
 * so the control block's finished event, handle and joinable flag are shared between the test and
 * the thread.
 */
#include "oxa/posix/event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "oxa/posix/thread.h"

namespace oxa {
// Named, so that its helpers stay apart from the other test files built with it.
namespace event_test {
namespace {

using namespace std::chrono_literals;

// Worked example for the first case: 600000000 ns plus the 500000000 ns left from 1500 ms gives
// 1100000000, which carries one second, so 10 + 1 + 1 = 12 s and 100000000 ns. The third case adds
// nothing to the largest valid nanosecond count, so no carry may appear.
TEST(EventTest, DeadlineCarriesNanosecondsIntoSeconds) {
  struct Case {
    timespec now;
    uint32_t ms;
    timespec expected;
  };
  const Case cases[] = {
      {{10, 600000000}, 1500, {12, 100000000}},
      {{10, 0}, 999, {10, 999000000}},
      {{10, 999999999}, 0, {10, 999999999}},
      {{0, 1}, 1000, {1, 1}},
  };
  for (const Case& c : cases) {
    const timespec t = posix::DeadlineAfter(c.now, c.ms);
    EXPECT_EQ(c.expected.tv_sec, t.tv_sec) << c.ms;
    EXPECT_EQ(c.expected.tv_nsec, t.tv_nsec) << c.ms;
  }
}

TEST(EventTest, AutoResetConsumesOneSignalManualResetKeepsIt) {
  posix::Event autoe(true);
  ASSERT_EQ(kOk, autoe.InitCondition());
  // Nothing is set yet, so a zero-length wait reports a timeout at once.
  EXPECT_EQ(1, autoe.TimedWait(0));
  ASSERT_EQ(kOk, autoe.Set());
  EXPECT_EQ(kOk, autoe.TimedWait(0));
  EXPECT_EQ(1, autoe.TimedWait(0));  // consumed

  posix::Event manual(false);
  ASSERT_EQ(kOk, manual.InitCondition());
  ASSERT_EQ(kOk, manual.Set());
  EXPECT_EQ(kOk, manual.TimedWait(0));
  EXPECT_EQ(kOk, manual.Wait());  // still set
  // A manual-reset event stays set through any number of waits until Reset clears it.
  manual.Reset();
  EXPECT_EQ(1, manual.TimedWait(0));
}

TEST(EventTest, WithoutConditionSetKeepsTheFlagAndWaitsFail) {
  // The state an event is left in when its condition could not be made:
  // a timer's destruction still sets it.
  posix::Event e(true);
  EXPECT_EQ(kErrInvalidArgument, e.Wait());
  EXPECT_EQ(kErrInvalidArgument, e.TimedWait(0));
  EXPECT_EQ(kOk, e.Set());
  // The flag set by Set is consumed by this auto-reset wait, so the next wait falls back to the
  // missing condition and fails.
  EXPECT_EQ(kOk, e.TimedWait(0));  // the signal is there without waiting
  EXPECT_EQ(kErrInvalidArgument, e.TimedWait(0));
}

TEST(EventTest, ManualResetWakesEveryWaiter) {
  posix::Event e(false);
  ASSERT_EQ(kOk, e.InitCondition());
  std::atomic<int> woken{0};
  // Both threads block on the same manual-reset event; the long timeout only bounds a hang,
  // because one Set must release both.
  std::thread a([&] { if (e.TimedWait(10000) == kOk) ++woken; });
  std::thread b([&] { if (e.TimedWait(10000) == kOk) ++woken; });
  ASSERT_EQ(kOk, e.Set());
  a.join();
  b.join();
  EXPECT_EQ(2, woken.load());
}

TEST(EventTest, TimedWaitRunsOutAfterItsTime) {
  posix::Event e(true);
  ASSERT_EQ(kOk, e.InitCondition());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(1, e.TimedWait(50));
  // The elapsed time is measured on the steady clock, so the wait may not end before the full 50
  // ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(ThreadTest, RunsBodyAndEitherSideFreesTheBlock) {
  // Release of the handle after the thread finished, and before.
  for (bool wait_first : {true, false}) {
    std::atomic<int> ran{0};
    posix::Event go(false);
    ASSERT_EQ(kOk, go.InitCondition());
    // The body is allocated here and handed to CreateThread; the test never deletes it itself.
    auto* body = new detail::ThreadRunnableFn<std::function<uint32_t()>>([&]() -> uint32_t {
      EXPECT_EQ(kOk, go.Wait());
      ++ran;
      return 7;
    });
    posix::ThreadControlBlock* block = nullptr;
    ASSERT_EQ(kOk, posix::CreateThread(&block, body));
    // The body blocks on go, so the thread cannot finish before this Set.
    EXPECT_EQ(kOk, go.Set());
    if (wait_first) {
      ASSERT_EQ(kOk, block->finished.Wait());
    }
    posix::ReleaseThreadHandle(block);  // joins; ASan reports a double free or leak
    EXPECT_EQ(1, ran.load());
  }
}

TEST(ThreadTest, ThrowingBodyEndsOnlyItsThread) {
  std::atomic<int> released{0};
  struct Body final : ThreadRunnableBase {
    explicit Body(std::atomic<int>* r) : released(r) {}
    // The exception leaves Run inside the new thread; the test shows it ends only that thread,
    // with an error code as exit value.
    uint32_t Run() override { throw std::runtime_error("body failure"); }
    void Release() noexcept override {
      ++*released;
      delete this;
    }
    std::atomic<int>* released;
  };
  posix::ThreadControlBlock* block = nullptr;
  ASSERT_EQ(kOk, posix::CreateThread(&block, new Body(&released)));
  ASSERT_EQ(kOk, block->finished.TimedWait(10000));
  void* exit_value = nullptr;
  ASSERT_EQ(0, pthread_join(block->handle, &exit_value));
  // The thread was joined by hand just above, and a pthread may be joined only once, so the block
  // is marked as no longer joinable before it is released.
  block->joinable = 0;
  EXPECT_EQ(static_cast<uintptr_t>(static_cast<uint32_t>(kErrUnexpected)),
            reinterpret_cast<uintptr_t>(exit_value));
  EXPECT_EQ(1, released.load());
  posix::ReleaseThreadHandle(block);
}

TEST(ThreadTest, JoinTwiceIsHarmless) {
  auto* body = new detail::ThreadRunnableFn<std::function<uint32_t()>>([]() -> uint32_t { return 0; });
  posix::ThreadControlBlock* block = nullptr;
  ASSERT_EQ(kOk, posix::CreateThread(&block, body));
  EXPECT_EQ(kOk, posix::JoinThread(block));
  // The second join must also report kOk.
  EXPECT_EQ(kOk, posix::JoinThread(block));
  posix::ReleaseThreadHandle(block);
}

}  // namespace
}  // namespace event_test
}  // namespace oxa
