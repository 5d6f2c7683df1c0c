/*
 * Tests the priority thread pool (IThreadPool): parameter checks and reported capacity,
 * initialization, priority order, refusal when full, unique tasks and task states, cancelling,
 * shutdown, thread names, idle retirement, per-worker context hooks, throwing tasks and calls a
 * task makes on its own pool. The ThreadPoolTest fixture owns a ManagerFixture, a pool and a Gate.
 * StartBlocked parks the pool's only worker in a blocking task so that later tasks stay queued.
 * GetTaskState reads 0 for queued, 1 for running and 2 for finished or dropped.
 */
#include "oxa/threadpool/thread_pool.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "thread_test_support.h"

namespace oxa {
// Named, so that its helpers stay apart from the other test files built with it.
namespace thread_pool_test {
namespace {

using namespace testing_threads;

class ThreadPoolTest : public ::testing::Test {
 protected:
  // A pool whose only worker is held by a blocking task.
  void StartBlocked(uint32_t queue = 100) {
    // The maximum of 1 is what lets the blocker hold up every later task.
    pool = f.MakePool(Params(0, 1, queue));
    blocker = MakeRunnable([this] {
      started.Add();
      gate.Pass();
    });
    ASSERT_EQ(kOk, pool->AddTask(blocker.get(), 0));
    // Waiting until the blocker has started keeps later tasks from racing it for the worker.
    ASSERT_TRUE(started.WaitFor(1));
  }
  void TearDown() override {
    // Opening the gate first lets a blocker still waiting in gate.Pass return before the pool is
    // released.
    gate.Open();
    pool.reset();
  }

  ManagerFixture f;
  intrusive_ptr<IThreadPool> pool;
  Gate gate;
  Counter started;
  intrusive_ptr<IRunnable> blocker;
};

// An uninitialized pool answers kErrNotInitialized, and Initialize succeeds only once. The
// reported TasksQueueMaxLen is the maximum thread count plus the queue length: Params(0, 2, 1)
// gives 3 and Params(2, 2, 0) gives 2. A queue of 0xFFFFFFFF is accepted and reported as
// 0x1000000, while 0x1000001 is refused. Also refused are AllowTerminating, a minimum above the
// maximum, a maximum of 0 and a maximum above 0x1000000.
TEST_F(ThreadPoolTest, ParamsAreValidatedAndCapacityReported) {
  intrusive_ptr<IThreadPool> p;
  ASSERT_EQ(kOk, services::CreateThreadPoolInstance(f.locator.get(), IThreadPool::kIid, p.Ref()));
  ThreadPoolParams out;
  EXPECT_EQ(kErrNotInitialized, p->SetParams(&out));
  EXPECT_EQ(kErrNotInitialized, p->AddTask(MakeRunnable([] {}).get(), 0));
  EXPECT_EQ(kErrNotInitialized, p->WaitAll());
  ASSERT_EQ(kOk, p->Initialize(nullptr, nullptr));
  EXPECT_EQ(kErrInvalidState, p->Initialize(nullptr, nullptr));

  struct Case {
    ThreadPoolParams params;
    result_t expected;
    uint32_t capacity;
  };
  ThreadPoolParams terminating = Params(0, 8, 10);
  terminating.AllowTerminating = true;
  const Case cases[] = {
      {Params(0, 8, 0xFFFFFFFFu), kOk, 0x1000000u},
      {Params(0, 2, 1), kOk, 3},
      {Params(2, 2, 0), kOk, 2},
      {Params(0, 0x1000000u, 0), kOk, 0x1000000u},
      {terminating, kErrInvalidArgument, 0},
      {Params(3, 2, 1), kErrInvalidArgument, 0},
      {Params(0, 0, 1), kErrInvalidArgument, 0},
      {Params(0, 0x1000001u, 1), kErrInvalidArgument, 0},
      {Params(0, 8, 0x1000001u), kErrInvalidArgument, 0},
  };
  for (const Case& c : cases) {
    // Printing the maximum tells which case failed.
    EXPECT_EQ(c.expected, p->SetParams(&c.params)) << c.params.MaximumThreads;
    if (c.expected != kOk) continue;
    ASSERT_EQ(kOk, p->GetParams(&out));
    EXPECT_EQ(c.capacity, out.TasksQueueMaxLen);
    EXPECT_EQ(c.params.MaximumThreads, out.MaximumThreads);
  }
  EXPECT_EQ(kErrInvalidArgument, p->GetParams(nullptr));
}

// Without a thread manager, Initialize fails but still counts as done: a second call gives
// kErrInvalidState, and tasks keep getting kErrNotInitialized.
TEST(ThreadPoolInitTest, LocatorWithoutManagerLeavesPoolUnusable) {
  auto locator = MakeTestObject<MiniLocator>();
  locator->AddFrameworkServices();
  intrusive_ptr<IThreadPool> p;
  ASSERT_EQ(kOk, services::CreateThreadPoolInstance(locator.get(), IThreadPool::kIid, p.Ref()));
  EXPECT_EQ(kErrInterfaceNotSupported, p->Initialize(nullptr, nullptr));
  EXPECT_EQ(kErrInvalidState, p->Initialize(nullptr, nullptr));
  EXPECT_EQ(kErrNotInitialized, p->AddTask(MakeRunnable([] {}).get(), 0));
}

TEST_F(ThreadPoolTest, HigherPriorityFirstEqualPrioritiesInOrder) {
  StartBlocked();
  std::mutex m;
  std::vector<int> order;
  std::vector<intrusive_ptr<IRunnable>> tasks;
  const int priorities[] = {5, 1, 5, 3};
  for (int i = 0; i < 4; ++i) {
    tasks.push_back(MakeRunnable([&, i] {
      std::lock_guard<std::mutex> lock(m);
      order.push_back(i);
    }));
    ASSERT_EQ(kOk, pool->AddTask(tasks.back().get(), priorities[i]));
  }
  gate.Open();
  ASSERT_EQ(kOk, pool->WaitAll());
  // Priorities {5, 1, 5, 3} run as tasks 0, 2, 3, 1: the highest goes first, and equal priorities
  // keep submission order.
  EXPECT_EQ((std::vector<int>{0, 2, 3, 1}), order);  // 5, 5, 3, 1
}

TEST_F(ThreadPoolTest, FullPoolRefusesWithInsufficientResources) {
  // Capacity 3 is two running tasks and one queued task, so the fourth AddTask is refused.
  pool = f.MakePool(Params(0, 2, 1));  // capacity 3
  Counter running;
  auto hold = MakeRunnable([&] {
    running.Add();
    gate.Pass();
  });
  ASSERT_EQ(kOk, pool->AddTask(hold.get(), 0));
  ASSERT_EQ(kOk, pool->AddTask(hold.get(), 0));
  ASSERT_TRUE(running.WaitFor(2));
  ASSERT_EQ(kOk, pool->AddTask(hold.get(), 0));
  EXPECT_EQ(kErrInsufficientResources, pool->AddTask(hold.get(), 0));
  gate.Open();
  ASSERT_EQ(kOk, pool->WaitAll());
  EXPECT_EQ(kOk, pool->AddTask(hold.get(), 0));  // places came back
  ASSERT_EQ(kOk, pool->WaitAll());
}

TEST_F(ThreadPoolTest, UniqueTaskIsRefusedWhileQueuedOrRunning) {
  StartBlocked();
  Counter ran;
  auto task = MakeRunnable([&] { ran.Add(); });
  ASSERT_EQ(kOk, pool->AddUniqueTask(task.get(), 0));
  // A duplicate unique task gets 1, not an error code, whether the copy is queued or already
  // running.
  EXPECT_EQ(1, pool->AddUniqueTask(task.get(), 0));   // queued
  EXPECT_EQ(1, pool->AddUniqueTask(blocker.get(), 0));  // running
  uint32_t state = 9;
  ASSERT_EQ(kOk, pool->GetTaskState(task.get(), &state));
  EXPECT_EQ(0u, state);
  ASSERT_EQ(kOk, pool->GetTaskState(blocker.get(), &state));
  EXPECT_EQ(1u, state);
  gate.Open();
  ASSERT_EQ(kOk, pool->WaitAll());
  EXPECT_EQ(1, ran.value());
  ASSERT_EQ(kOk, pool->GetTaskState(task.get(), &state));
  EXPECT_EQ(2u, state);
  // Once finished, the same runnable is accepted again as unique, so ran reaches 2.
  EXPECT_EQ(kOk, pool->AddUniqueTask(task.get(), 0));  // finished: accepted again
  ASSERT_EQ(kOk, pool->WaitAll());
  EXPECT_EQ(2, ran.value());
  EXPECT_EQ(kErrInvalidArgument, pool->GetTaskState(nullptr, &state));
}

TEST_F(ThreadPoolTest, CancelWithdrawsQueuedTaskOnly) {
  StartBlocked();
  Counter ran;
  auto task = MakeRunnable([&] { ran.Add(); });
  auto other = MakeRunnable([&] { ran.Add(); });
  ASSERT_EQ(kOk, pool->AddTask(task.get(), 0));
  ASSERT_EQ(kOk, pool->AddTask(other.get(), 0));
  // Only the first cancel withdraws the task. A second one, or a cancel of the running blocker,
  // returns 1.
  EXPECT_EQ(kOk, pool->CancelTask(task.get()));
  EXPECT_EQ(1, pool->CancelTask(task.get()));     // gone
  EXPECT_EQ(1, pool->CancelTask(blocker.get()));  // running
  // WaitTask on a task the pool no longer holds returns at once instead of blocking.
  EXPECT_EQ(kOk, pool->WaitTask(task.get()));     // unknown: at once
  gate.Open();
  ASSERT_EQ(kOk, pool->WaitTask(other.get()));
  ASSERT_EQ(kOk, pool->WaitAll());
  // Only `other` ran; the cancelled task never did.
  EXPECT_EQ(1, ran.value());
}

// CancelAllAndWait drops the five queued tasks and blocks until the running blocker is done.
TEST_F(ThreadPoolTest, CancelAllAndWaitDropsQueueAndWaitsForRunning) {
  StartBlocked();
  Counter ran;
  auto task = MakeRunnable([&] { ran.Add(); });
  for (int i = 0; i < 5; ++i) ASSERT_EQ(kOk, pool->AddTask(task.get(), 0));
  // Let the blocker finish only once the queue has been emptied.
  std::thread opener([&] {
    EXPECT_TRUE(Eventually([&] {
      uint32_t state = 0;
      // State 2 for the queued task means the queue has been emptied, so opening the gate now
      // cannot let any dropped task run.
      return pool->GetTaskState(task.get(), &state) == kOk && state == 2;
    }));
    gate.Open();
  });
  EXPECT_EQ(kOk, pool->CancelAllAndWait());
  opener.join();
  EXPECT_EQ(0, ran.value());
}

TEST_F(ThreadPoolTest, ShutdownDrainsQueueAndRefusesNewTasks) {
  StartBlocked();
  Counter ran;
  auto task = MakeRunnable([&] { ran.Add(); });
  for (int i = 0; i < 3; ++i) ASSERT_EQ(kOk, pool->AddTask(task.get(), 0));
  auto shutdown = QueryInterfaceT<IShutdown>(pool.get());
  std::atomic<int> extra{0};
  // Shutdown blocks while the blocker holds the worker, so it runs on its own thread.
  std::thread stopper([&] { EXPECT_EQ(kOk, shutdown->Shutdown()); });
  // Until the pool has stopped accepting, probes are still queued (and run).
  result_t r = kOk;
  ASSERT_TRUE(Eventually([&] {
    r = pool->AddTask(task.get(), 0);
    if (r == kOk) ++extra;
    return r != kOk;
  }));
  EXPECT_EQ(kErrInvalidState, r);
  gate.Open();
  stopper.join();
  // Every probe accepted before the refusal is drained as well, so ran equals 3 plus the extra
  // count.
  EXPECT_EQ(3 + extra.load(), ran.value());
  EXPECT_EQ(kErrInvalidState, pool->AddTask(task.get(), 0));
}

// The task reports the submitter's name, even though the submitter restores its own name right
// after AddTask.
TEST_F(ThreadPoolTest, TaskRunsUnderSubmitterName) {
  pool = f.MakePool(Params(0, 2, 10));
  const std::string saved = CurrentThreadName();
  pthread_setname_np(pthread_self(), "submitter-7");
  std::string seen, worker;
  Counter done;
  auto task = MakeRunnable([&] {
    seen = CurrentThreadName();
    worker = CurrentThreadId();
    done.Add();
  });
  ASSERT_EQ(kOk, pool->AddTask(task.get(), 0));
  pthread_setname_np(pthread_self(), saved.c_str());
  ASSERT_TRUE(done.WaitFor(1));
  ASSERT_EQ(kOk, pool->WaitAll());
  EXPECT_EQ("submitter-7", seen);
  // The worker gets its own name back.
  ASSERT_TRUE(Eventually([&] { return ThreadName(worker) == "thread manager"; }));
}

TEST_F(ThreadPoolTest, IdleWorkersAboveMinimumEnd) {
  struct Case {
    uint32_t minimum;
    int remaining;
  };
  // With minimum 0 all four workers end when idle, and with minimum 2 two of them stay.
  for (const Case c : {Case{0, 0}, Case{2, 2}}) {
    ManagerFixture m(100, 20);  // manager threads also end quickly when idle
    const auto before = ThreadsNamed("thread manager");
    auto p = m.MakePool(Params(c.minimum, 4, 100, 100));
    Gate g;
    Counter running;
    auto hold = MakeRunnable([&] {
      running.Add();
      g.Pass();
    });
    // Submitted by a thread without a name, so the workers keep theirs.
    std::thread([&] {
      pthread_setname_np(pthread_self(), "");
      for (int i = 0; i < 4; ++i) EXPECT_EQ(kOk, p->AddTask(hold.get(), 0));
    }).join();
    ASSERT_TRUE(running.WaitFor(4));
    EXPECT_EQ(4, CountNewThreadsNamed("thread manager", before));
    const auto idle_from = std::chrono::steady_clock::now();
    g.Open();
    ASSERT_TRUE(Eventually(
        [&] { return CountNewThreadsNamed("thread manager", before) == c.remaining; }))
        << c.minimum;
    // No worker may end before the idle timeout of 100 given in Params has passed.
    EXPECT_GE(std::chrono::steady_clock::now() - idle_from, 100ms);
    if (c.remaining > 0) {
      std::this_thread::sleep_for(250ms);  // observe that the minimum stays
      EXPECT_EQ(c.remaining, CountNewThreadsNamed("thread manager", before));
    }
  }
}

// Per-worker hooks that record their calls and may throw.
class RecordingContext : public ITPThreadContext {
 public:
  explicit RecordingContext(bool throwing) : throwing_(throwing) {}
  // Each made context has the value 7, so later hooks can be checked for getting it back.
  uint32_t Create() override {
    created.Add();
    if (throwing_) throw std::runtime_error("create");
    return 7;
  }
  void Destroy(uint32_t value) override {
    last_destroyed = value;
    destroyed.Add();
    if (throwing_) throw std::runtime_error("destroy");
  }
  void OnIdle(uint32_t value) override {
    last_idle = value;
    idle.Add();
    if (throwing_) throw std::runtime_error("idle");
  }
  Counter created, destroyed, idle;
  std::atomic<uint32_t> last_destroyed{0}, last_idle{0};

 private:
  const bool throwing_;
};

// A worker passes its context value to OnIdle and to Destroy. When Create throws, OnIdle gets 0
// and Destroy is never called. The idle timeout of 20 in Params makes the worker end soon after
// its tasks.
TEST_F(ThreadPoolTest, WorkerContextIsMadeUsedWhenIdleAndDestroyed) {
  // A context that cannot be made leaves the worker without one: its tasks
  // still run, WaitAll returns and the worker still ends when idle.
  for (const bool throwing : {false, true}) {
    RecordingContext context(throwing);
    intrusive_ptr<IThreadPool> p;
    ASSERT_EQ(kOk, services::CreateThreadPoolInstance(f.locator.get(), IThreadPool::kIid, p.Ref()));
    const ThreadPoolParams params = Params(0, 1, 10, 20);
    ASSERT_EQ(kOk, p->Initialize(&params, &context));
    Counter ran;
    auto task = MakeRunnable([&] { ran.Add(); });
    ASSERT_EQ(kOk, p->AddTask(task.get(), 0));
    ASSERT_TRUE(ran.WaitFor(1)) << throwing;
    ASSERT_EQ(kOk, p->WaitAll()) << throwing;
    ASSERT_TRUE(context.idle.WaitFor(1)) << throwing;
    // Without a context, the idle hook receives 0 instead of a made value.
    EXPECT_EQ(throwing ? 0u : 7u, context.last_idle.load());
    ASSERT_EQ(kOk, p->AddTask(task.get(), 0));  // the pool is still usable
    ASSERT_TRUE(ran.WaitFor(2)) << throwing;
    ASSERT_EQ(kOk, p->WaitAll()) << throwing;
    if (!throwing) {
      // The idle worker ends after 20 ms and destroys what it made.
      ASSERT_TRUE(context.destroyed.WaitFor(1));
      EXPECT_EQ(7u, context.last_destroyed.load());
    }
    p.reset();  // every worker has ended
    // Each context made is destroyed; none when none could be made.
    EXPECT_EQ(throwing ? 0 : context.created.value(), context.destroyed.value());
  }
}

// A task that throws does not end the worker: with one worker, `after` runs on the same thread.
TEST_F(ThreadPoolTest, ThrowingTaskLeavesWorkerAlive) {
  pool = f.MakePool(Params(0, 1, 10));
  Counter done;
  std::thread::id first, second;
  auto thrower = MakeRunnable([&] {
    first = std::this_thread::get_id();
    throw std::logic_error("fails");
  });
  auto after = MakeRunnable([&] {
    second = std::this_thread::get_id();
    done.Add();
  });
  ASSERT_EQ(kOk, pool->AddTask(thrower.get(), 0));
  ASSERT_EQ(kOk, pool->AddTask(after.get(), 0));
  ASSERT_TRUE(done.WaitFor(1));
  ASSERT_EQ(kOk, pool->WaitAll());
  EXPECT_EQ(first, second);
}

// Shutdown, WaitAll, CancelAllAndWait and WaitTask on itself, called from inside the pool's own
// task, return kErrInvalidState instead of waiting on the running task.
TEST_F(ThreadPoolTest, OwnTaskCannotShutDownOrWaitForItsPool) {
  pool = f.MakePool(Params(0, 2, 10));
  result_t shutdown_result = kOk, wait_all = kOk, cancel_all = kOk, wait_self = kOk;
  Counter done;
  intrusive_ptr<IRunnable> task;
  task = MakeRunnable([&] {
    shutdown_result = QueryInterfaceT<IShutdown>(pool.get())->Shutdown();
    wait_all = pool->WaitAll();
    cancel_all = pool->CancelAllAndWait();
    wait_self = pool->WaitTask(task.get());
    done.Add();
  });
  ASSERT_EQ(kOk, pool->AddTask(task.get(), 0));
  ASSERT_TRUE(done.WaitFor(1));
  ASSERT_EQ(kOk, pool->WaitAll());
  EXPECT_EQ(kErrInvalidState, shutdown_result);
  EXPECT_EQ(kErrInvalidState, wait_all);
  EXPECT_EQ(kErrInvalidState, cancel_all);
  EXPECT_EQ(kErrInvalidState, wait_self);
  task.reset();
}

TEST_F(ThreadPoolTest, OwnTaskMayReleaseLastReference) {
  pool = f.MakePool(Params(0, 2, 10));
  const uint32_t refs_before = static_cast<uint32_t>(f.locator->GetRefCount());
  Counter done;
  // Detach hands the pool's last reference to `raw`, so the Release inside the task is the one
  // that ends the pool.
  IThreadPool* raw = pool.Detach();
  auto queued = MakeRunnable([&] { done.Add(); });
  auto task = MakeRunnable([&] {
    raw->Release();  // the pool finishes once this run has ended
    done.Add();
  });
  ASSERT_EQ(kOk, raw->AddTask(task.get(), 0));
  ASSERT_TRUE(done.WaitFor(1));
  // The pool lets go of the locator when it is destroyed.
  ASSERT_TRUE(Eventually([&] {
    return static_cast<uint32_t>(f.locator->GetRefCount()) < refs_before;
  }));
  static_cast<void>(queued);
}

}  // namespace
}  // namespace thread_pool_test
}  // namespace oxa
