#include "oxa/timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "thread_test_support.h"

namespace oxa {
// Named, so that its helpers stay apart from the other test files built with it.
namespace timer_test {
namespace {

using namespace testing_threads;

// Forwards to a pool and counts the tasks handed to it.
class RecordingPool : public object::Ifaces<IThreadPool> {
 public:
  explicit RecordingPool(IThreadPool* pool) : pool_(pool) {}
  [[nodiscard]] result_t Initialize(const ThreadPoolParams* p,
                                    ITPThreadContext* c) noexcept override {
    return pool_->Initialize(p, c);
  }
  [[nodiscard]] result_t GetParams(ThreadPoolParams* out) noexcept override {
    return pool_->GetParams(out);
  }
  [[nodiscard]] result_t SetParams(const ThreadPoolParams* p) noexcept override {
    return pool_->SetParams(p);
  }
  [[nodiscard]] result_t AddTask(IRunnable* r, int32_t priority) noexcept override {
    const result_t result = pool_->AddTask(r, priority);
    added.Add();
    return result;
  }
  [[nodiscard]] result_t AddUniqueTask(IRunnable* r, int32_t priority) noexcept override {
    return pool_->AddUniqueTask(r, priority);
  }
  [[nodiscard]] result_t WaitTask(IRunnable* r) noexcept override { return pool_->WaitTask(r); }
  [[nodiscard]] result_t CancelTask(IRunnable* r) noexcept override { return pool_->CancelTask(r); }
  [[nodiscard]] result_t GetTaskState(IRunnable* r, uint32_t* out) noexcept override {
    return pool_->GetTaskState(r, out);
  }
  [[nodiscard]] result_t WaitAll() noexcept override { return pool_->WaitAll(); }
  [[nodiscard]] result_t CancelAllAndWait() noexcept override { return pool_->CancelAllAndWait(); }
  Counter added;

 private:
  intrusive_ptr<IThreadPool> pool_;
};

class TimerTest : public ::testing::Test {
 protected:
  // A timer on the locator's pool (one worker unless asked otherwise).
  // Its workers are started beforehand and stay, so that posting an
  // occurrence never waits for a thread to be created.
  intrusive_ptr<ITimer> LocatorTimer(uint32_t workers = 1) {
    pool = f.MakePool(Params(workers, workers, 100, 1000));
    Gate gate;
    Counter started;
    auto warm = MakeRunnable([&] {
      started.Add();
      gate.Pass();
    });
    for (uint32_t i = 0; i < workers; ++i) EXPECT_EQ(kOk, pool->AddTask(warm.get(), 0));
    EXPECT_TRUE(started.WaitFor(static_cast<int>(workers)));
    gate.Open();
    EXPECT_EQ(kOk, pool->WaitAll());
    recorder = MakeTestObject<RecordingPool>(pool.get());
    f.locator->Add(IThreadPool::kIid, recorder.get());
    intrusive_ptr<ITimer> timer;
    EXPECT_EQ(kOk, services::CreateTimerWithServiceLocatorThreadPool(f.locator.get(),
                                                                     ITimer::kIid, timer.Ref()));
    return timer;
  }
  intrusive_ptr<ITimer> OwnPoolTimer() {
    intrusive_ptr<ITimer> timer;
    EXPECT_EQ(kOk, services::CreateTimerWithOwnThreadPool(f.locator.get(), ITimer::kIid,
                                                          timer.Ref()));
    return timer;
  }

  ManagerFixture f;
  intrusive_ptr<IThreadPool> pool;
  intrusive_ptr<TestObject<RecordingPool>> recorder;
};

TEST_F(TimerTest, OnceWithoutDelayRunsAtOnceAndIsForgotten) {
  auto timer = OwnPoolTimer();
  Counter ran;
  auto task = MakeRunnable([&] { ran.Add(); });
  ASSERT_EQ(kOk, timer->ScheduleOnce(task.get(), 0));
  ASSERT_TRUE(ran.WaitFor(1));
  EXPECT_EQ(1, timer->Cancel(task.get()));  // no longer scheduled
}

TEST(TimerCreationTest, MissingPoolOrManagerFailsWithTheLocatorsCode) {
  auto empty = MakeTestObject<MiniLocator>();
  intrusive_ptr<ITimer> timer;
  EXPECT_EQ(kErrInterfaceNotSupported, services::CreateTimerWithServiceLocatorThreadPool(
                                           empty.get(), ITimer::kIid, timer.Ref()));
  EXPECT_EQ(kErrInterfaceNotSupported,
            services::CreateTimerWithOwnThreadPool(empty.get(), ITimer::kIid, timer.Ref()));
  EXPECT_EQ(nullptr, timer.get());
  EXPECT_EQ(kErrInvalidArgument,
            services::CreateTimerWithOwnThreadPool(empty.get(), ITimer::kIid, nullptr));
}

TEST(TimerCreationTest, OwnPoolFailureIsTracedWithItsMessage) {
  // Allocator and tracer, but no thread manager for the private pool.
  auto locator = MakeTestObject<MiniLocator>();
  auto tracer = MakeObject<fakes::RecordingTracer>();
  locator->Add(IAllocator::kIid, MakeObject<services::Allocator>().get());
  locator->Add(ITracer::kIid, tracer.get());
  intrusive_ptr<ITimer> timer;
  EXPECT_EQ(kErrInterfaceNotSupported,
            services::CreateTimerWithOwnThreadPool(locator.get(), ITimer::kIid, timer.Ref()));
  EXPECT_EQ(nullptr, timer.get());
  EXPECT_TRUE(tracer->Contains("Exception during object construction: "));
  EXPECT_TRUE(tracer->Contains("failed to construct ThreadPool1 instance"));
  EXPECT_TRUE(tracer->Contains("system/source/timer"));
  locator->Clear();
}

TEST_F(TimerTest, InvalidSchedulesChangeNothing) {
  auto timer = OwnPoolTimer();
  auto task = MakeRunnable([] {});
  EXPECT_EQ(kErrInvalidArgument, timer->SchedulePeriodic(task.get(), 0));
  EXPECT_EQ(kErrInvalidArgument, timer->SchedulePeriodicUntil(task.get(), 0, 10));
  EXPECT_EQ(1, timer->Cancel(task.get()));
  EXPECT_EQ(1, timer->CancelAndWait(task.get()));
  intrusive_ptr<IObject> none;
  EXPECT_EQ(kErrInterfaceNotSupported, timer->QueryInterface(0x1234u, none.Ref()));
  EXPECT_EQ(kErrInvalidArgument, timer->QueryInterface(ITimer::kIid, nullptr));
  EXPECT_EQ(kErrInvalidArgument, task->QueryInterface(IRunnable::kIid, nullptr));
}

// Occurrences fall every period while before the limit, then one last at
// it. One due while the previous run is still queued or running merges
// with it (the last one runs once more after it), so a slow pool runs
// fewer: at least the first and the last, never more than the occurrences.
// The timer lets go of the task once the last run is over.
TEST_F(TimerTest, PeriodicUntilFiresOncePerPeriodUpToTheLimit) {
  auto timer = LocatorTimer();
  struct Case {
    uint32_t period, until;
    int occurrences;
  };
  for (const Case c : {Case{100, 500, 5}, Case{30, 0, 1}, Case{60, 150, 2}}) {
    SCOPED_TRACE(::testing::Message() << c.period << "/" << c.until);
    // Tells when the timer dropped its last reference to the task. The
    // counters outlive the task even when the test gives up early.
    struct Released {
      std::shared_ptr<Counter> counter;
      ~Released() { counter->Add(); }
    };
    const auto ran = std::make_shared<Counter>();
    const auto released = std::make_shared<Counter>();
    const auto start = std::chrono::steady_clock::now();
    {
      std::shared_ptr<Released> watch(new Released{released});
      auto task = MakeRunnable([ran, watch] { ran->Add(); });
      watch.reset();
      ASSERT_EQ(kOk, timer->SchedulePeriodicUntil(task.get(), c.period, c.until));
    }
    ASSERT_TRUE(released->WaitFor(1, std::chrono::seconds(60)));
    // The last occurrence was not before its time.
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(c.period * static_cast<uint32_t>(c.occurrences)));
    EXPECT_GE(ran->value(), std::min(2, c.occurrences));
    EXPECT_LE(ran->value(), c.occurrences);
    EXPECT_EQ(kOk, pool->WaitAll());
  }
}

TEST_F(TimerTest, PeriodicRunsUntilCancelled) {
  auto timer = OwnPoolTimer();
  Counter ran;
  auto task = MakeRunnable([&] { ran.Add(); });
  ASSERT_EQ(kOk, timer->SchedulePeriodic(task.get(), 5));
  ASSERT_TRUE(ran.WaitFor(3));
  EXPECT_EQ(kOk, timer->Cancel(task.get()));
  EXPECT_EQ(1, timer->Cancel(task.get()));
  // A run already in the pool goes on: it ends before the counter does.
  static_cast<void>(timer->CancelAndWait(task.get()));
}

TEST_F(TimerTest, RescheduleMovesTheOccurrence) {
  auto timer = OwnPoolTimer();
  Counter ran;
  auto task = MakeRunnable([&] { ran.Add(); });
  ASSERT_EQ(kOk, timer->ScheduleOnce(task.get(), 600000));
  ASSERT_EQ(kOk, timer->ScheduleOnce(task.get(), 0));
  ASSERT_TRUE(ran.WaitFor(1));
  EXPECT_EQ(1, timer->Cancel(task.get()));  // the far occurrence is gone too
}

TEST_F(TimerTest, OccurrenceDuringRunIsSkippedButFinalOneRunsAgain) {
  auto timer = LocatorTimer(4);
  Gate gate;
  Counter started;
  auto task = MakeRunnable([&] {
    started.Add();
    gate.Pass();
  });
  ASSERT_EQ(kOk, timer->ScheduleOnce(task.get(), 0));
  ASSERT_TRUE(started.WaitFor(1));
  // Two more occurrences while the first run blocks: the periodic one is
  // merged, the final one (once) makes the task run once more afterwards.
  ASSERT_EQ(kOk, timer->SchedulePeriodicUntil(task.get(), 5, 12));
  std::this_thread::sleep_for(100ms);  // both occurrences come due meanwhile
  EXPECT_EQ(1, started.value());      // never two runs at once
  gate.Open();
  ASSERT_TRUE(started.WaitFor(2));
  EXPECT_EQ(kOk, pool->WaitAll());
  EXPECT_EQ(2, started.value());
}

TEST_F(TimerTest, CancelAndWaitWithdrawsQueuedRunOrWaitsForRunningOne) {
  auto timer = LocatorTimer(1);
  // Withdraw: the pool's only worker is busy, the occurrence is queued.
  Gate busy;
  Counter busy_started;
  auto hold = MakeRunnable([&] {
    busy_started.Add();
    busy.Pass();
  });
  ASSERT_EQ(kOk, pool->AddTask(hold.get(), 0));
  ASSERT_TRUE(busy_started.WaitFor(1));
  Counter ran;
  auto task = MakeRunnable([&] { ran.Add(); });
  const int posted = recorder->added.value();
  ASSERT_EQ(kOk, timer->SchedulePeriodic(task.get(), 1));
  ASSERT_TRUE(recorder->added.WaitFor(posted + 1));  // the first occurrence is queued
  EXPECT_EQ(kOk, timer->CancelAndWait(task.get()));
  // Cancel alone leaves an occurrence that is already in the pool alone.
  Counter ran_once;
  auto once = MakeRunnable([&] { ran_once.Add(); });
  const int before_once = recorder->added.value();
  ASSERT_EQ(kOk, timer->ScheduleOnce(once.get(), 0));
  ASSERT_TRUE(recorder->added.WaitFor(before_once + 1));
  EXPECT_EQ(1, timer->Cancel(once.get()));  // fired: no longer scheduled
  busy.Open();
  ASSERT_EQ(kOk, pool->WaitAll());
  EXPECT_EQ(0, ran.value());
  EXPECT_EQ(1, ran_once.value());

  // Wait: the run is executing; CancelAndWait returns after it ended.
  Gate gate;
  Counter started;
  std::atomic<bool> finished{false};
  auto slow = MakeRunnable([&] {
    started.Add();
    gate.Pass();
    finished = true;
  });
  ASSERT_EQ(kOk, timer->ScheduleOnce(slow.get(), 0));
  ASSERT_TRUE(started.WaitFor(1));
  std::thread opener([&] {
    std::this_thread::sleep_for(30ms);
    gate.Open();
  });
  EXPECT_EQ(1, timer->CancelAndWait(slow.get()));
  EXPECT_TRUE(finished.load());
  opener.join();
}

TEST_F(TimerTest, IdleTimerThreadDoesNotWakeUp) {
  // The timer's thread is the one that appears when the timer is made.
  pool = f.MakePool(Params(1, 1, 10));
  f.locator->Add(IThreadPool::kIid, pool.get());
  const std::set<std::string> before = ThreadIds();
  intrusive_ptr<ITimer> timer;
  ASSERT_EQ(kOk, services::CreateTimerWithServiceLocatorThreadPool(f.locator.get(), ITimer::kIid,
                                                                   timer.Ref()));
  std::string timer_thread;
  for (const std::string& id : ThreadIds())
    if (before.count(id) == 0) timer_thread = id;
  ASSERT_FALSE(timer_thread.empty());
  auto far = MakeRunnable([] {});
  for (bool with_far_task : {false, true}) {
    if (with_far_task) {
      ASSERT_EQ(kOk, timer->ScheduleOnce(far.get(), 3600000));
    }
    // Settled: asleep in its wait, with no switch across the look. A quiet
    // spell alone is no sign: a thread that waits for a CPU shows no switches
    // either, and runs (and sleeps) once it gets one.
    long switches = -1;
    ASSERT_TRUE(Eventually([&] {
      const long before = ThreadSwitches(timer_thread);
      const bool asleep = AsleepInFutexWait(timer_thread);
      switches = ThreadSwitches(timer_thread);
      return asleep && switches > 0 && switches == before;
    }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(switches, ThreadSwitches(timer_thread)) << with_far_task;
  }
}

TEST_F(TimerTest, ReleaseDropsScheduledTasksWithoutRunningThem) {
  auto task = MakeRunnable([] { ADD_FAILURE() << "ran"; });
  auto refs = [&] {
    task->AddRef();
    return task->Release();
  };
  {
    auto timer = OwnPoolTimer();
    ASSERT_EQ(kOk, timer->SchedulePeriodic(task.get(), 600000));
    EXPECT_EQ(2u, refs());
  }
  EXPECT_EQ(1u, refs());
}

TEST_F(TimerTest, OwnTaskMayCancelItselfAndReleaseTheTimer) {
  auto timer = OwnPoolTimer();
  Counter done;
  result_t cancel_self = kOk;
  ITimer* raw = timer.Detach();
  intrusive_ptr<IRunnable> task;
  task = MakeRunnable([&] {
    cancel_self = raw->CancelAndWait(task.get());  // must not wait for itself
    raw->Release();                                 // the last reference
    done.Add();
  });
  ASSERT_EQ(kOk, raw->SchedulePeriodic(task.get(), 1));
  ASSERT_TRUE(done.WaitFor(1));
  EXPECT_EQ(1, cancel_self);
  // The timer, its pool and its wrappers go once the run has ended.
  ASSERT_TRUE(Eventually([&] {
    const uint32_t n = task->AddRef();
    task->Release();
    return n == 2;  // only the test's reference is left
  }));
  EXPECT_EQ(1, done.value());
}

}  // namespace
}  // namespace timer_test
}  // namespace oxa
