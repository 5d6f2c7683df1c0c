/*
 * Tests the second thread pool (IThreadPool2) and the thread provider on top of a thread manager
 * fixture. Covered are task controllers, reports to the exception sink, FIFO order and capacity,
 * settings checks, workers whose context fails, retiring workers, shutdown and failing worker
 * starts. Each test builds its own ManagerFixture and makes its pools through it. Workers are kept
 * busy by tasks parked in Gate::Pass until Gate::Open, so that queued work can be inspected.
 * Counter::WaitFor and Eventually wait for worker threads, and live workers are counted by the
 * thread name "thread manager".
 */
#include "oxa/threadpool/thread_pool2.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "thread_test_support.h"

namespace oxa {
// Named, so that its helpers stay apart from the other test files built with it.
namespace thread_pool2_test {
namespace {

using namespace testing_threads;

// Idle timeout and asynchronous reservation have defaults, so most tests give only the thread
// bounds and the queue length.
ThreadPoolSettings Settings(uint32_t min, uint32_t max, uint32_t queue, uint32_t idle = 100,
                            bool async = false) {
  ThreadPoolSettings s;
  s.minimumThreads = min;
  s.maximumThreads = max;
  s.taskQueueMaxLength = queue;
  s.idleTimeout = idle;
  s.asyncReservation = async;
  return s;
}

// Counts the calls of the exception sink.
class CountingSink : public object::Ifaces<IUnhandledExceptionSink> {
 public:
  void Reserved() noexcept override {}
  // The sink is called from a worker thread, so the call count is a Counter the test can wait on
  // rather than a plain int.
  void OnUnhandledException() noexcept override { calls.Add(); }
  Counter calls;
};

// With one worker busy in `hold`, both later tasks queue. `queued` is cancelled, so only `later`
// runs the shared `task`, and ran ends at 1, not 2.
TEST(ThreadPool2Test, ControllerWaitsCancelsAndTimesOut) {
  ManagerFixture f;
  auto pool = f.MakePool2(Settings(0, 1, 10));
  Gate gate;
  Counter started;
  auto hold = MakeRunnable([&] {
    started.Add();
    gate.Pass();
  });
  Counter ran;
  auto task = MakeRunnable([&] { ran.Add(); });
  intrusive_ptr<IAsyncOperationController> running, queued, later;
  ASSERT_EQ(kOk, pool->AddTask(hold.get(), running.Ref()));
  ASSERT_TRUE(started.WaitFor(1));
  ASSERT_EQ(kOk, pool->AddTask(task.get(), queued.Ref()));
  ASSERT_EQ(kOk, pool->AddTask(task.get(), later.Ref()));

  // A zero wait only polls: the held task is still inside gate.Pass, so it times out at once.
  EXPECT_EQ(kErrOperationTimeout, running->WaitFor(0));
  // A task that is already running cannot be cancelled; only a queued one can be withdrawn.
  EXPECT_EQ(kErrInvalidState, running->Cancel());
  EXPECT_EQ(kOk, queued->Cancel());
  EXPECT_EQ(kOk, queued->Cancel());  // already cancelled
  EXPECT_EQ(kOk, queued->Wait());    // cancelled counts as finished
  gate.Open();
  EXPECT_EQ(kOk, running->Wait());
  // After the gate opens, `later` runs on the freed worker, so a bounded wait succeeds and a later
  // zero wait sees it already finished.
  EXPECT_EQ(kOk, later->WaitFor(10000));
  EXPECT_EQ(kOk, later->WaitFor(0));
  ASSERT_EQ(kOk, pool->WaitAll());
  EXPECT_EQ(1, ran.value());

  // The controller answers its own IID, refuses an unknown one and rejects a null out pointer.
  intrusive_ptr<IObject> same;
  EXPECT_EQ(kOk, later->QueryInterface(IAsyncOperationController::kIid, same.Ref()));
  EXPECT_EQ(kErrInterfaceNotSupported, later->QueryInterface(0x1234u, same.Ref()));
  EXPECT_EQ(kErrInvalidArgument, later->QueryInterface(0, nullptr));
}

// Four threads block on one controller; each must get kOk once the task ends, so completion wakes
// every waiter, not only one.
TEST(ThreadPool2Test, ManyWaitersOnOneTaskAllWake) {
  ManagerFixture f;
  auto pool = f.MakePool2(Settings(0, 2, 10));
  Gate gate;
  auto hold = MakeRunnable([&] { gate.Pass(); });
  intrusive_ptr<IAsyncOperationController> c;
  ASSERT_EQ(kOk, pool->AddTask(hold.get(), c.Ref()));
  std::vector<std::thread> waiters;
  std::atomic<int> woken{0};
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      if (c->Wait() == kOk) ++woken;
    });
  gate.Open();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(4, woken.load());
}

// The sink is registered in the locator before the pool is made. A task that throws still reports
// kOk through its controller. With one worker allowed, `after` running on the same thread id shows
// that the worker lived on.
TEST(ThreadPool2Test, ThrowingTaskTellsSinkAndWorkerSurvives) {
  ManagerFixture f;
  auto sink = MakeTestObject<CountingSink>();
  f.locator->Add(IUnhandledExceptionSink::kIid, sink.get());
  auto pool = f.MakePool2(Settings(0, 1, 10));
  std::thread::id first, second;
  auto thrower = MakeRunnable([&] {
    first = std::this_thread::get_id();
    throw 42;
  });
  auto after = MakeRunnable([&] { second = std::this_thread::get_id(); });
  intrusive_ptr<IAsyncOperationController> a, b;
  ASSERT_EQ(kOk, pool->AddTask(thrower.get(), a.Ref()));
  ASSERT_EQ(kOk, pool->AddTask(after.get(), b.Ref()));
  EXPECT_EQ(kOk, a->Wait());
  EXPECT_EQ(kOk, b->Wait());
  EXPECT_TRUE(sink->calls.WaitFor(1));
  EXPECT_EQ(first, second);
}

// One worker holds `hold` and the queue of 3 takes tasks 0 to 2, so the capacity is 1 + 3 = 4 and
// a fifth AddTask is refused.
TEST(ThreadPool2Test, FifoOrderAndCapacity) {
  ManagerFixture f;
  auto pool = f.MakePool2(Settings(0, 1, 3));  // capacity 4
  Gate gate;
  Counter started;
  auto hold = MakeRunnable([&] {
    started.Add();
    gate.Pass();
  });
  ASSERT_EQ(kOk, pool->AddTask(hold.get(), nullptr));
  ASSERT_TRUE(started.WaitFor(1));
  std::mutex m;
  std::vector<int> order;
  std::vector<intrusive_ptr<IRunnable>> tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.push_back(MakeRunnable([&, i] {
      std::lock_guard<std::mutex> lock(m);
      order.push_back(i);
    }));
    ASSERT_EQ(kOk, pool->AddTask(tasks.back().get(), nullptr));
  }
  EXPECT_EQ(kErrInsufficientResources, pool->AddTask(tasks[0].get(), nullptr));
  // A null runnable is rejected as an argument before any capacity check matters.
  EXPECT_EQ(kErrInvalidArgument, pool->AddTask(nullptr, nullptr));
  gate.Open();
  ASSERT_EQ(kOk, pool->WaitAll());
  // One worker takes the queued tasks in turn, so they finish in submission order.
  EXPECT_EQ((std::vector<int>{0, 1, 2}), order);
}

// With synchronous reservation, all four minimum threads already exist when MakePool2 returns.
// SetSettings refuses to change the minimum or the reservation mode. It rejects a maximum below
// the minimum and a null pointer, and it takes a new maximum, queue length and idle timeout.
TEST(ThreadPool2Test, SynchronousReservationStartsMinimumAndSettingsGuardIt) {
  ManagerFixture f(100, 60000);
  const auto before = ThreadsNamed("thread manager");
  auto pool = f.MakePool2(Settings(4, 8, 10));
  EXPECT_EQ(4, CountNewThreadsNamed("thread manager", before));  // all started on return
  auto settings = QueryInterfaceT<IThreadPool2Settings>(pool.get());
  ThreadPoolSettings s;
  ASSERT_EQ(kOk, settings->GetSettings(&s));
  EXPECT_EQ(4u, s.minimumThreads);
  ThreadPoolSettings changed = Settings(3, 8, 10);
  EXPECT_EQ(kErrNotSupported, settings->SetSettings(&changed));
  ThreadPoolSettings async = Settings(4, 8, 10, 100, true);
  EXPECT_EQ(kErrNotSupported, settings->SetSettings(&async));
  ThreadPoolSettings bad = Settings(4, 2, 10);
  EXPECT_EQ(kErrInvalidArgument, settings->SetSettings(&bad));
  EXPECT_EQ(kErrInvalidArgument, settings->SetSettings(nullptr));
  ThreadPoolSettings ok = Settings(4, 6, 20, 50);
  EXPECT_EQ(kOk, settings->SetSettings(&ok));
  ASSERT_EQ(kOk, settings->GetSettings(&s));
  EXPECT_EQ(6u, s.maximumThreads);
  EXPECT_EQ(20u, s.taskQueueMaxLength);

  ThreadPoolSettings invalid = Settings(0, 0, 10);
  // A pool whose maximum is 0 cannot be created; the second argument is the result creation is
  // expected to give.
  f.MakePool2(invalid, kErrInvalidArgument);
}

// A thread context whose creation fails (by code or by throwing).
class FailingContext : public object::Ifaces<IThreadPoolContext> {
 public:
  explicit FailingContext(bool throwing) : throwing_(throwing) {}
  [[nodiscard]] result_t CreateThreadContext(uint32_t* out) noexcept override {
    *out = 5;
    if (!throwing_) return kErrOutOfMemory;
    // The throwing variant catches its own exception and returns kErrUnexpected, because the
    // method is noexcept.
    try {
      throw std::runtime_error("no context");
    } catch (...) {
      return kErrUnexpected;
    }
  }
  [[nodiscard]] result_t DestroyThreadContext(uint32_t) noexcept override {
    destroyed.Add();
    return kOk;
  }
  Counter destroyed;

 private:
  const bool throwing_;
};

// Each pass uses minimum 2 and maximum 3, and all five tasks must run on workers that have no
// context.
TEST(ThreadPool2Test, WorkersWhoseContextFailsStillServeThePool) {
  // Reserved workers that ended at once would leave the synchronous
  // reservation waiting for them forever.
  for (const bool throwing : {false, true}) {
    ManagerFixture f;
    auto context = MakeTestObject<FailingContext>(throwing);
    auto factory = QueryInterfaceT<IThreadPoolFactory>(f.manager.get());
    intrusive_ptr<IThreadPool2> pool;
    const ThreadPoolSettings s = Settings(2, 3, 10);
    ASSERT_EQ(kOk, factory->CreateThreadPool(&s, context.get(), pool.Ref()));
    Counter ran;
    auto task = MakeRunnable([&] { ran.Add(); });
    for (int i = 0; i < 5; ++i) ASSERT_EQ(kOk, pool->AddTask(task.get(), nullptr));
    ASSERT_TRUE(ran.WaitFor(5)) << throwing;
    EXPECT_EQ(kOk, pool->WaitAll());
    pool.reset();
    // No destroy call follows a failed creation, even though the out value was set to 5.
    EXPECT_EQ(0, context->destroyed.value());  // nothing was made
  }
}

// The test starts four workers: two are held and two run a quick task and then idle. Their 60000
// idle timeout keeps the idle ones alive. Lowering the maximum to 1 must therefore retire the idle
// workers at once and the held ones after they finish, which leaves one thread.
TEST(ThreadPool2Test, LoweringMaximumRetiresIdleAndBusyWorkers) {
  ManagerFixture f(100, 20);
  const auto before = ThreadsNamed("thread manager");
  auto pool = f.MakePool2(Settings(0, 4, 10, 60000));
  Gate gate;
  Counter running;
  auto hold = MakeRunnable([&] {
    running.Add();
    gate.Pass();
  });
  auto quick = MakeRunnable([&] { running.Add(); });
  std::thread([&] {
    // An unnamed submitter lets the workers keep the "thread manager" name that the counts look
    // for.
    pthread_setname_np(pthread_self(), "");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(kOk, pool->AddTask(hold.get(), nullptr));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(kOk, pool->AddTask(quick.get(), nullptr));
  }).join();
  ASSERT_TRUE(running.WaitFor(4));
  auto settings = QueryInterfaceT<IThreadPool2Settings>(pool.get());
  ThreadPoolSettings one = Settings(0, 1, 10, 60000);
  // The quick workers idle with a 60 s timeout: only the lowered maximum
  // makes them leave now.
  ASSERT_TRUE(Eventually([&] { return CountNewThreadsNamed("thread manager", before) >= 2; }));
  EXPECT_EQ(kOk, settings->SetSettings(&one));
  gate.Open();
  ASSERT_EQ(kOk, pool->WaitAll());
  // Once the held tasks end, only the single worker the new maximum allows may remain.
  ASSERT_TRUE(Eventually([&] { return CountNewThreadsNamed("thread manager", before) == 1; }));
}

// Shutdown returns only after all 20 queued tasks have run, and afterwards the pool refuses new
// tasks with kErrInvalidState.
TEST(ThreadPool2Test, ShutdownDrainsAndRefuses) {
  ManagerFixture f;
  auto pool = f.MakePool2(Settings(2, 2, 100));
  Counter ran;
  auto task = MakeRunnable([&] { ran.Add(); });
  for (int i = 0; i < 20; ++i) ASSERT_EQ(kOk, pool->AddTask(task.get(), nullptr));
  auto shutdown = QueryInterfaceT<IShutdown>(pool.get());
  EXPECT_EQ(kOk, shutdown->Shutdown());
  EXPECT_EQ(20, ran.value());
  EXPECT_EQ(kErrInvalidState, pool->AddTask(task.get(), nullptr));
}

TEST(ThreadProviderTest, RunsEachTaskOnItsOwnThreadAndKeepsReserve) {
  ManagerFixture f(100, 20);
  intrusive_ptr<IThreadProvider> provider;
  // An oversized reserve is refused for lack of resources, while a null out pointer is an argument
  // error.
  EXPECT_EQ(kErrInsufficientResources, f.manager->CreateThreadProvider(0x1000001u, 0, provider.Ref()));
  EXPECT_EQ(kErrInvalidArgument, f.manager->CreateThreadProvider(1, 0, nullptr));
  const auto before = ThreadsNamed("thread manager");
  ASSERT_EQ(kOk, f.manager->CreateThreadProvider(2, 0, provider.Ref()));
  // The reserve of 2 threads is started before CreateThreadProvider returns.
  EXPECT_EQ(2, CountNewThreadsNamed("thread manager", before));
  Gate gate;
  Counter running;
  auto hold = MakeRunnable([&] {
    running.Add();
    gate.Pass();
  });
  for (int i = 0; i < 5; ++i) ASSERT_EQ(kOk, provider->RunOnThread(hold.get()));
  // Five held tasks run at once, so the provider starts threads beyond its reserve of 2 instead of
  // queueing.
  ASSERT_TRUE(running.WaitFor(5));  // five at once: one thread each
  gate.Open();
  // Threads beyond the reserve leave; the reserve stays.
  ASSERT_TRUE(Eventually([&] { return CountNewThreadsNamed("thread manager", before) == 2; }));
  auto shutdown = QueryInterfaceT<IShutdown>(provider.get());
  EXPECT_EQ(kOk, shutdown->Shutdown());
  // After shutdown the provider refuses work with kErrInvalidState.
  EXPECT_EQ(kErrInvalidState, provider->RunOnThread(hold.get()));
}

TEST(ThreadPool2Test, WorkerStartFailureGivesPlaceBack) {
  // A manager allowing one thread, held by another task: the pool's worker
  // cannot start, so its task is refused and the pool stays usable.
  ManagerFixture f(1);
  Gate gate;
  Counter started;
  auto hold = MakeRunnable([&] {
    started.Add();
    gate.Pass();
  });
  ASSERT_EQ(kOk, f.manager->RunOnThread(hold.get()));
  ASSERT_TRUE(started.WaitFor(1));
  // Maximum 2 plus queue 0 gives capacity 2. A third refusal still reads
  // kErrInsufficientResources, and WaitAll finds nothing pending, so failed starts keep no place.
  auto pool = f.MakePool2(Settings(0, 2, 0));  // capacity 2
  Counter ran;
  auto task = MakeRunnable([&] { ran.Add(); });
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(kErrInsufficientResources, pool->AddTask(task.get(), nullptr));
  EXPECT_EQ(kOk, pool->WaitAll());  // nothing left behind to wait for
  gate.Open();
  // Retried, because the manager's only thread becomes free only after `hold` has returned.
  ASSERT_TRUE(Eventually([&] { return pool->AddTask(task.get(), nullptr) == kOk; }));
  EXPECT_EQ(kOk, pool->WaitAll());
  EXPECT_EQ(1, ran.value());

  // The same for the priority pool.
  intrusive_ptr<IThreadPool> pool1 = f.MakePool(Params(0, 2, 0));
  Counter started1;
  Counter passed1;
  Gate gate1;
  auto hold1 = MakeRunnable([&] {
    started1.Add();
    gate1.Pass();
    passed1.Add();
  });
  // Retried until the manager's one thread is free again for the second holder.
  ASSERT_TRUE(Eventually([&] { return f.manager->RunOnThread(hold1.get()) == kOk; }));
  ASSERT_TRUE(started1.WaitFor(1));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(kErrInsufficientResources, pool1->AddTask(task.get(), 0));
  EXPECT_EQ(kOk, pool1->WaitAll());
  gate1.Open();
  // The held task still reads the gate: it must be done before the gate goes.
  ASSERT_TRUE(passed1.WaitFor(1));
}

}  // namespace
}  // namespace thread_pool2_test
}  // namespace oxa
