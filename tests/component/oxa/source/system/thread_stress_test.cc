// Bounded random stress of the manager, both pools and the timer: many
// producers, cancels and shutdowns at once. It must never hang, lose or
// run twice a task, and must stay clean under the sanitizers.
// VYL_STRESS_SECONDS (1-60, default 2) sets its length.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <vector>

#include "oxa/timer.h"
#include "thread_test_support.h"

namespace oxa {
// Named, so that its helpers stay apart from the other test files built with it.
namespace thread_stress_test {
namespace {

using namespace testing_threads;

// atoi gives 0 for a non-number, which the clamp turns into 1; "90" becomes 60, and an unset
// variable gives 2.
int StressSeconds() {
  const char* v = std::getenv("VYL_STRESS_SECONDS");
  const int n = v != nullptr ? std::atoi(v) : 2;
  return n < 1 ? 1 : (n > 60 ? 60 : n);
}

TEST(ThreadStressTest, ProducersCancelsAndShutdownsNeverHangOrLoseTasks) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(StressSeconds());
  std::random_device rd;
  const unsigned seed = rd();
  // Every failure message carries the seed that drove this run's mix of operations.
  SCOPED_TRACE(seed);
  std::mt19937 master(seed);
  int rounds = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    ++rounds;
    // Each round gets a fresh manager capped at 64 threads, with a 10 ms idle time.
    ManagerFixture f(64, 10);
    auto pool1 = f.MakePool(Params(0, 4, 64, 5));
    auto pool2 = f.MakePool2(Settings2(1, 3, 32, 5));
    // The timer made on even rounds takes its pool from the locator, so its occurrences go to
    // pool1.
    f.locator->Add(IThreadPool::kIid, pool1.get());
    intrusive_ptr<ITimer> timer;
    // rounds is 1 on the first pass, so odd rounds give the timer its own pool and even rounds use
    // pool1.
    ASSERT_EQ(kOk, (rounds % 2 ? services::CreateTimerWithOwnThreadPool
                               : services::CreateTimerWithServiceLocatorThreadPool)(
                       f.locator.get(), ITimer::kIid, timer.Ref()));

    std::atomic<int> accepted1{0}, withdrawn1{0}, accepted2{0};
    std::mutex controllers_mutex;
    std::vector<intrusive_ptr<IAsyncOperationController>> controllers;
    std::atomic<int> ran1{0}, ran2{0}, timer_runs{0};
    std::vector<intrusive_ptr<IRunnable>> tasks1, tasks2, timed;
    for (int i = 0; i < 8; ++i) {
      tasks1.push_back(MakeRunnable([&ran1, i] {
        ++ran1;
        // Task 7 throws on each run, and ran1 is raised before the throw, so the count check below
        // needs a failing run to count like any other.
        if (i == 7) throw std::runtime_error("task failure");
      }));
      tasks2.push_back(MakeRunnable([&ran2] { ++ran2; }));
      timed.push_back(MakeRunnable([&timer_runs] { ++timer_runs; }));
    }
    intrusive_ptr<IThreadProvider> provider;
    ASSERT_EQ(kOk, f.manager->CreateThreadProvider(1, 1, provider.Ref()));
    std::atomic<int> accepted3{0}, ran3{0};
    auto own_thread = MakeRunnable([&ran3] { ++ran3; });
    auto shutdown1 = QueryInterfaceT<IShutdown>(pool1.get());
    auto shutdown2 = QueryInterfaceT<IShutdown>(pool2.get());
    const auto round_end = std::chrono::steady_clock::now() + 60ms;
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
      // Each producer seeds its own generator from master, so no two threads share one generator.
      const unsigned pseed = master();
      producers.emplace_back([&, pseed, p] {
        std::mt19937 rng(pseed);
        while (std::chrono::steady_clock::now() < round_end) {
          // Cases 0-1 and 5-6 each take two of the 14 codes, so plain adds come twice as often as
          // any single other operation.
          const int op = static_cast<int>(rng() % 14);
          IRunnable* t1 = tasks1[rng() % tasks1.size()].get();
          IRunnable* t2 = tasks2[rng() % tasks2.size()].get();
          IRunnable* tt = timed[rng() % timed.size()].get();
          switch (op) {
            case 0:
            case 1:
              if (pool1->AddTask(t1, static_cast<int32_t>(rng() % 5)) == kOk) ++accepted1;
              break;
            case 2:
              if (pool1->AddUniqueTask(t1, 1) == kOk) ++accepted1;
              break;
            case 3:
              if (pool1->CancelTask(t1) == kOk) ++withdrawn1;
              break;
            case 4:
              static_cast<void>(pool1->WaitTask(t1));
              break;
            case 5:
            case 6: {
              intrusive_ptr<IAsyncOperationController> c;
              if (pool2->AddTask(t2, c.Ref()) != kOk) break;
              ++accepted2;
              // About one controller in three is cancelled at once, and about one in four is
              // waited on for 0 or 1.
              if (rng() % 3 == 0) static_cast<void>(c->Cancel());
              if (rng() % 4 == 0) static_cast<void>(c->WaitFor(rng() % 2));
              // Four producers append at once, so the vector needs the mutex.
              std::lock_guard<std::mutex> lock(controllers_mutex);
              controllers.push_back(c);
              break;
            }
            case 7:
              static_cast<void>(timer->ScheduleOnce(tt, rng() % 3));
              break;
            case 8:
              static_cast<void>(timer->SchedulePeriodicUntil(tt, 1 + rng() % 3, rng() % 10));
              break;
            case 9:
              static_cast<void>(timer->Cancel(tt));
              break;
            case 10:
              static_cast<void>(timer->CancelAndWait(tt));
              break;
            case 11:
              // Shutdowns are rare: 1 in 50 of producer 0's picks of case 11 and 1 in 80 of
              // producer 1's. So most of a round runs on live pools, and the rest checks that
              // refused adds are never counted as accepted.
              if (p == 0 && rng() % 50 == 0) {
                EXPECT_EQ(kOk, shutdown1->Shutdown());
              }
              if (p == 1 && rng() % 80 == 0) {
                EXPECT_EQ(kOk, shutdown2->Shutdown());
              }
              break;
            case 12:
              if (provider->RunOnThread(own_thread.get()) == kOk) ++accepted3;
              break;
            case 13:
              static_cast<void>(pool2->CancelAll());
              break;
          }
        }
      });
    }
    for (auto& t : producers) t.join();
    // Each timed task is cancelled and waited for, and the timer is released, before the pools
    // shut down.
    for (auto& t : timed) static_cast<void>(timer->CancelAndWait(t.get()));
    timer.reset();
    EXPECT_EQ(kOk, shutdown1->Shutdown());
    EXPECT_EQ(kOk, shutdown2->Shutdown());
    EXPECT_EQ(kOk, QueryInterfaceT<IShutdown>(provider.get())->Shutdown());
    // Every task pool1 accepted must have run or been withdrawn; 30 accepted with 4 withdrawn
    // needs 26 runs, and a lost or doubled run breaks the sum.
    EXPECT_EQ(accepted1.load(), ran1.load() + withdrawn1.load());
    // Every controller ends finished (Cancel refused) or cancelled (Cancel 0).
    int cancelled2 = 0;
    for (auto& c : controllers) {
      // Waiting first means no controller is still in progress when Cancel tests how it ended.
      EXPECT_EQ(kOk, c->Wait());
      if (c->Cancel() == kOk) ++cancelled2;
    }
    EXPECT_EQ(accepted2.load(), ran2.load() + cancelled2);
    // Each run the one-thread provider accepted must have run by the time it is shut down.
    EXPECT_EQ(accepted3.load(), ran3.load());
    f.locator->Clear();
  }
  // Even a one-second run must finish at least one whole round.
  EXPECT_GT(rounds, 0);
}

// Once the manager is shut down no pool can get a thread: every add is
// refused, however many adders race, and WaitAll returns at once.
TEST(ThreadStressTest, AddsAfterManagerShutdownAreRefusedUnderConcurrency) {
  for (int round = 0; round < 10; ++round) {
    ManagerFixture f;
    // Both pools are made while the manager is live; only the manager is shut down after that.
    auto pool1 = f.MakePool(Params(0, 2, 1000, 50));
    auto pool2 = f.MakePool2(Settings2(0, 2, 1000, 50));
    ASSERT_TRUE(pool1 && pool2);
    ASSERT_EQ(kOk, QueryInterfaceT<IShutdown>(f.manager.get())->Shutdown());

    Counter ran;
    auto task = MakeRunnable([&] { ran.Add(); });
    std::atomic<int> accepted{0}, other_codes{0};
    Gate start;
    std::vector<std::thread> adders;
    for (int t = 0; t < 6; ++t) {
      adders.emplace_back([&, t] {
        // The gate releases all six adders together so that their adds race. A pass that times out
        // after 10 s is ignored.
        start.Pass();
        for (int i = 0; i < 50; ++i) {
          // Even-numbered threads add to pool2 and odd-numbered ones to pool1: three threads × 50
          // adds per pool.
          const result_t r = t % 2 == 0 ? pool2->AddTask(task.get(), nullptr) : pool1->AddTask(task.get(), 0);
          if (r == kOk) {
            ++accepted;
          } else if (r != kErrInsufficientResources) {
            ++other_codes;
          }
        }
      });
    }
    start.Open();
    for (auto& a : adders) a.join();
    ASSERT_EQ(0, accepted.load()) << "round " << round;
    EXPECT_EQ(0, other_codes.load());
    // With nothing accepted, WaitAll has nothing to wait for on either pool.
    EXPECT_EQ(kOk, pool1->WaitAll());
    EXPECT_EQ(kOk, pool2->WaitAll());
    EXPECT_EQ(0, ran.value());
  }
}

}  // namespace
}  // namespace thread_stress_test
}  // namespace oxa
