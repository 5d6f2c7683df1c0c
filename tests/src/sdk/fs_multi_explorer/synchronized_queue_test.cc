/*
 * Exercises a bounded blocking queue of ints with room for 300. Pop blocks until an element
 * arrives, and Push blocks while the queue is full. Interrupt releases both, but Pop still drains
 * what is left before throwing SyncQueueInterruptedException. Reset clears the interrupted state,
 * Clear empties the queue and frees blocked pushers, and a constructor level lets a blocked push
 * go on once the queue drains to it. Each check across threads waits at most kTimeout, so a missed
 * wake shows as a failure rather than a hang.
 */
#include "synchronized_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <vector>
#include <thread>

namespace fs_multi_explorer {
namespace {

using Queue = SynchronizedQueue<int, 300, false>;
constexpr auto kTimeout = std::chrono::seconds(10);

// Pushes 0 to count-1 in order, so later pops can check FIFO order by value.
void Fill(Queue& queue, int count) {
  for (int i = 0; i < count; ++i) queue.Push(i);
}

TEST(SynchronizedQueue, PopWaitsForPushAndFailsOnceInterruptedAndEmpty) {
  Queue queue;
  auto popped = std::async(std::launch::async, [&] { return queue.Pop(); });
  queue.Push(7);
  ASSERT_EQ(popped.wait_for(kTimeout), std::future_status::ready);
  EXPECT_EQ(popped.get(), 7);

  auto interrupted = std::async(std::launch::async, [&] { return queue.Pop(); });
  queue.Interrupt();
  ASSERT_EQ(interrupted.wait_for(kTimeout), std::future_status::ready);
  EXPECT_THROW(interrupted.get(), SyncQueueInterruptedException);

  // Reset makes Pop wait again.
  queue.Reset();
  auto again = std::async(std::launch::async, [&] { return queue.Pop(); });
  queue.Push(8);
  ASSERT_EQ(again.wait_for(kTimeout), std::future_status::ready);
  EXPECT_EQ(again.get(), 8);
}

TEST(SynchronizedQueue, InterruptedQueueDrainsBeforeFailing) {
  Queue queue;
  Fill(queue, 3);
  queue.Interrupt();
  // With 3 of 300 slots used the push needs no wait, so being interrupted does not refuse it.
  queue.Push(3);  // room left: accepted even when interrupted
  for (int i = 0; i < 4; ++i) EXPECT_EQ(queue.Pop(), i);
  // Once the four queued values are gone, the interrupted flag makes Pop throw instead of waiting.
  EXPECT_THROW(queue.Pop(), SyncQueueInterruptedException);
  int out = -1;
  EXPECT_FALSE(queue.TryPop(out));
  EXPECT_TRUE(queue.IsEmpty());
}

TEST(SynchronizedQueue, FullQueueBlocksPushUntilPopClearOrInterrupt) {
  Queue queue;
  Fill(queue, 300);
  auto pushed = std::async(std::launch::async, [&] { queue.Push(300); });
  EXPECT_EQ(queue.Pop(), 0);
  ASSERT_EQ(pushed.wait_for(kTimeout), std::future_status::ready);
  pushed.get();
  // Popping 0 and then pushing 300 leaves 299 + 1 = 300 elements, full again.
  EXPECT_EQ(queue.Size(), 300u);

  auto after_clear = std::async(std::launch::async, [&] { queue.Push(1000); });
  // Clear must wake the pusher blocked on the full queue, which then leaves 1000 as the only
  // element.
  queue.Clear();
  ASSERT_EQ(after_clear.wait_for(kTimeout), std::future_status::ready);
  after_clear.get();
  EXPECT_EQ(queue.Pop(), 1000);

  Fill(queue, 300);
  auto interrupted = std::async(std::launch::async, [&] { queue.Push(1); });
  queue.Interrupt();
  ASSERT_EQ(interrupted.wait_for(kTimeout), std::future_status::ready);
  EXPECT_THROW(interrupted.get(), SyncQueueInterruptedException);
  // Already interrupted and full: fails at once instead of waiting.
  EXPECT_THROW(queue.Push(2), SyncQueueInterruptedException);
}

// With a resume level, a push blocked on the full queue goes on once the
// queue is down to that level, with no further pop.
TEST(SynchronizedQueue, BlockedPushGoesOnAtTheResumeLevel) {
  for (std::size_t level : {std::size_t{150}, std::size_t{0}, std::size_t{299}, std::size_t{1000}}) {
    SCOPED_TRACE(level);
    Queue queue(level);
    Fill(queue, 300);
    auto pushed = std::async(std::launch::async, [&] { queue.Push(300); });
    // The expected level is capped at 299. For 150 the pusher goes on after 300 - 150 = 150 pops,
    // for 0 after all 300, and for 299 after one; 1000 behaves like 299.
    const std::size_t resume = std::min<std::size_t>(level, 299);
    for (std::size_t i = 0; i < 300 - resume; ++i) EXPECT_EQ(queue.Pop(), static_cast<int>(i));
    ASSERT_EQ(pushed.wait_for(kTimeout), std::future_status::ready);
    pushed.get();
    // The pushed element joins the remainder: for level 150 the size is 151.
    EXPECT_EQ(queue.Size(), resume + 1);
  }
}

TEST(SynchronizedQueue, TryPushStopsAtCapacityAndTryPopKeepsOrder) {
  Queue queue;
  Fill(queue, 299);
  EXPECT_TRUE(queue.TryPush(299));
  EXPECT_FALSE(queue.TryPush(300));
  EXPECT_EQ(queue.Size(), 300u);
  // PushUnbounded goes past the capacity where TryPush refused, so 301 elements come out in order.
  queue.PushUnbounded(300);
  EXPECT_EQ(queue.Size(), 301u);
  int out = -1;
  for (int i = 0; i <= 300; ++i) {
    ASSERT_TRUE(queue.TryPop(out));
    EXPECT_EQ(out, i);
  }
  EXPECT_FALSE(queue.TryPop(out));
}

TEST(SynchronizedQueue, ManyProducersAndConsumersMoveEveryElementOnce) {
  Queue queue;
  constexpr int kPerProducer = 5000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      // Each producer pushes its own range from p*5000 to p*5000+4999, so the union must be
      // exactly 0 to 19999.
      for (int i = 0; i < kPerProducer; ++i) queue.Push(p * kPerProducer + i);
    });
  }
  std::vector<std::vector<int>> taken(4);
  std::vector<std::thread> consumers;
  for (int c = 0; c < 4; ++c) {
    consumers.emplace_back([&, c] {
      try {
        for (;;) taken[c].push_back(queue.Pop());
      } catch (const SyncQueueInterruptedException&) {
      }
    });
  }
  for (auto& t : producers) t.join();
  // Interrupt comes only after every producer has finished, so consumers drain the rest before
  // leaving on the exception.
  queue.Interrupt();
  for (auto& t : consumers) t.join();
  std::vector<int> all;
  for (auto& v : taken) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), 4u * kPerProducer);
  // After sorting, every value must sit at its own index, which rules out both duplicates and
  // losses.
  for (int i = 0; i < 4 * kPerProducer; ++i) ASSERT_EQ(all[i], i);
}

}  // namespace
}  // namespace fs_multi_explorer

namespace fs_multi_explorer {
namespace {

// Waiters are woken one at a time; each passes the wake on while there is
// room (or there are elements) for the next, so none stays blocked when it
// could go on, however few operations follow.
TEST(SynchronizedQueue, EveryBlockedWaiterGoesOnOnceItCan) {
  Queue queue;
  Fill(queue, 300);
  std::vector<std::future<void>> pushes;
  for (int i = 0; i < 4; ++i) pushes.push_back(std::async(std::launch::async, [&, i] { queue.Push(1000 + i); }));
  // Room for all four at once: no further pop follows.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(queue.Pop(), i);
  for (auto& push : pushes) ASSERT_EQ(push.wait_for(kTimeout), std::future_status::ready);
  // 300 - 4 popped + 4 pushed = 300.
  EXPECT_EQ(queue.Size(), 300u);
  queue.Clear();

  std::vector<std::future<int>> pops;
  // Four poppers wait on an empty queue; four pushes must release all of them.
  for (int i = 0; i < 4; ++i) pops.push_back(std::async(std::launch::async, [&] { return queue.Pop(); }));
  for (int i = 0; i < 4; ++i) queue.Push(i);
  int sum = 0;
  for (auto& pop : pops) {
    ASSERT_EQ(pop.wait_for(kTimeout), std::future_status::ready);
    sum += pop.get();
  }
  // The four results must add up to the values pushed, whichever thread took which.
  EXPECT_EQ(sum, 0 + 1 + 2 + 3);
}

}  // namespace
}  // namespace fs_multi_explorer
