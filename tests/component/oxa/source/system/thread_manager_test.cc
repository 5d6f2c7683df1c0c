/*
 * Checks the thread manager, which runs each submitted runnable on one of its own worker threads
 * and keeps within a thread limit. Creating it needs a locator offering the framework's allocator
 * and tracer; Construct checks its settings. ManagerFixture, Gate, Counter and Eventually from the
 * shared support header hold tasks, count completions and retry until a condition holds. The tests
 * cover refusal at the limit, reuse of idle threads, the end of idle threads after a timeout, the
 * alternate signal stack, shutdown order, exceptions thrown by tasks, and the references
 * RunnableAdapter holds.
 */
#include "oxa/threadpool/thread_manager.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "thread_test_support.h"

namespace oxa {
// Named, so that its helpers stay apart from the other test files built with it.
namespace thread_manager_test {
namespace {

using namespace testing_threads;

TEST(ThreadManagerTest, CreationNeedsAllocatorAndTracer) {
  intrusive_ptr<IThreadManager> m;
  // A null locator is an invalid argument, while a locator without the framework services makes
  // creation report kErrInterfaceNotSupported.
  EXPECT_EQ(kErrInvalidArgument,
            threadpool::CreateThreadManagerInstance(nullptr, IThreadManager::kIid, m.Ref()));
  auto bare = MakeTestObject<MiniLocator>();
  EXPECT_EQ(kErrInterfaceNotSupported,
            threadpool::CreateThreadManagerInstance(bare.get(), IThreadManager::kIid, m.Ref()));
  intrusive_ptr<IThreadPool> pool;
  EXPECT_EQ(kErrInterfaceNotSupported,
            services::CreateThreadPoolInstance(bare.get(), IThreadPool::kIid, pool.Ref()));
  bare->AddFrameworkServices();
  EXPECT_EQ(kOk, threadpool::CreateThreadManagerInstance(bare.get(), IThreadManager::kIid, m.Ref()));
  // The manager is released before the locator's services are cleared.
  m.reset();
  bare->Clear();
}

TEST(ThreadManagerTest, ConstructChecksLimitAndArguments) {
  auto locator = MakeTestObject<MiniLocator>();
  locator->AddFrameworkServices();
  intrusive_ptr<IThreadManagerConstruct> c;
  ASSERT_EQ(kOk, threadpool::CreateThreadManagerInstance(locator.get(),
                                                         IThreadManagerConstruct::kIid, c.Ref()));
  EXPECT_EQ(kErrInvalidArgument, c->Construct(nullptr));
  // One above the limit of 0x1000000 is refused with kErrInsufficientResources, and the limit
  // itself is accepted.
  ThreadManagerSettings too_many{0x1000001u, 10};
  EXPECT_EQ(kErrInsufficientResources, c->Construct(&too_many));
  ThreadManagerSettings limit{0x1000000u, 10};
  EXPECT_EQ(kOk, c->Construct(&limit));
  // Every advertised interface answers.
  for (iid_t iid : {0u, 0x58FA01BFu, 0x7E948C48u, 0xFE5341D4u, 0x9375D75Au, 0xFE614BF3u,
                    0x0BC03402u}) {
    intrusive_ptr<IObject> p;
    EXPECT_EQ(kOk, c->QueryInterface(iid, p.Ref())) << std::hex << iid;
  }
  intrusive_ptr<IObject> none;
  EXPECT_EQ(kErrInterfaceNotSupported, c->QueryInterface(0x12345678u, none.Ref()));
  c.reset();
  locator->Clear();
}

TEST(ThreadManagerTest, LimitRefusesSecondTaskThenReusesIdleThread) {
  // With a limit of one thread, the blocker occupies the only worker until the gate opens.
  ManagerFixture f(1);
  Gate gate;
  Counter done;
  std::thread::id first_thread, second_thread;
  auto blocker = MakeRunnable([&] {
    first_thread = std::this_thread::get_id();
    gate.Pass();
    done.Add();
  });
  ASSERT_EQ(kOk, f.manager->RunOnThread(blocker.get()));
  auto second = MakeRunnable([&] {
    second_thread = std::this_thread::get_id();
    done.Add();
  });
  // Refused while the blocker still holds the only thread.
  EXPECT_EQ(kErrInsufficientResources, f.manager->RunOnThread(second.get()));
  EXPECT_EQ(kErrInvalidArgument, f.manager->RunOnThread(nullptr));
  gate.Open();
  ASSERT_TRUE(done.WaitFor(1));
  // The thread goes idle right after the task; retry until it is back.
  ASSERT_TRUE(Eventually([&] { return f.manager->RunOnThread(second.get()) == kOk; }));
  ASSERT_TRUE(done.WaitFor(2));
  // The same thread id shows that the idle worker was reused rather than a new one started.
  EXPECT_EQ(first_thread, second_thread);
}

// A crash on a worker (a stack overflow included) has room to be reported.
TEST(ThreadManagerTest, WorkersRunOnAnAlternateSignalStack) {
  ManagerFixture f(2);
  Counter done;
  stack_t seen{};
  auto probe = MakeRunnable([&] {
    sigaltstack(nullptr, &seen);
    done.Add();
  });
  ASSERT_EQ(kOk, f.manager->RunOnThread(probe.get()));
  ASSERT_TRUE(done.WaitFor(1));
  // A clear SS_DISABLE flag means an alternate stack is installed on the worker.
  EXPECT_EQ(0, seen.ss_flags & SS_DISABLE);
  EXPECT_GE(seen.ss_size, kWorkerSignalStackSize);
}

TEST(ThreadManagerTest, IdleThreadsEndAfterIdleTimeout) {
  // The 50 is the idle timeout in ms that the final check measures against.
  ManagerFixture f(100, 50);
  // Threads named this way from other tests are left out of the count by comparing against this
  // snapshot.
  const auto before = ThreadsNamed("thread manager");
  Gate gate;
  Counter started;
  auto task = MakeRunnable([&] {
    started.Add();
    gate.Pass();
  });
  for (int i = 0; i < 3; ++i) ASSERT_EQ(kOk, f.manager->RunOnThread(task.get()));
  ASSERT_TRUE(started.WaitFor(3));
  // Three tasks all waiting at the gate at once need three separate workers.
  EXPECT_EQ(3, CountNewThreadsNamed("thread manager", before));
  const auto idle_from = std::chrono::steady_clock::now();
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return CountNewThreadsNamed("thread manager", before) == 0; }));
  // Idle workers must not end before the timeout, counted from the moment the tasks were released.
  EXPECT_GE(std::chrono::steady_clock::now() - idle_from, 50ms);
}

TEST(ThreadManagerTest, ShutdownRunsQueuedTasksAndRefusesNewOnes) {
  ManagerFixture f;
  Counter ran;
  auto task = MakeRunnable([&] { ran.Add(); });
  for (int i = 0; i < 5; ++i) ASSERT_EQ(kOk, f.manager->RunOnThread(task.get()));
  auto shutdown = QueryInterfaceT<IShutdown>(f.manager.get());
  EXPECT_EQ(kOk, shutdown->Shutdown());
  // Shutdown returns only after all five queued tasks have run.
  EXPECT_EQ(5, ran.value());  // the workers ended after their tasks
  EXPECT_EQ(kErrInvalidState, f.manager->RunOnThread(task.get()));
  EXPECT_EQ(kOk, shutdown->Shutdown());  // second call returns at once
}

TEST(ThreadManagerTest, TaskCannotShutDownItsOwnManager) {
  ManagerFixture f;
  Counter done;
  result_t seen = kOk;
  auto shutdown = QueryInterfaceT<IShutdown>(f.manager.get());
  auto task = MakeRunnable([&] {
    // Shutdown called from one of the manager's own workers is refused with kErrInvalidState.
    seen = shutdown->Shutdown();
    done.Add();
  });
  ASSERT_EQ(kOk, f.manager->RunOnThread(task.get()));
  ASSERT_TRUE(done.WaitFor(1));
  EXPECT_EQ(kErrInvalidState, seen);
}

TEST(ThreadManagerTest, ThrowingTaskLeavesThreadAlive) {
  ManagerFixture f(1);
  Counter done;
  auto thrower = MakeRunnable([&] {
    done.Add();
    throw std::runtime_error("task failure");
  });
  ASSERT_EQ(kOk, f.manager->RunOnThread(thrower.get()));
  ASSERT_TRUE(done.WaitFor(1));
  auto ok = MakeRunnable([&] { done.Add(); });
  // The retry is needed because the single worker goes idle only after the throw has been handled.
  ASSERT_TRUE(Eventually([&] { return f.manager->RunOnThread(ok.get()) == kOk; }));
  ASSERT_TRUE(done.WaitFor(2));
}

class Recorder : public object::Ifaces<IObject> {
 public:
  void Note(int value, Counter* done) {
    last = value;
    done->Add();
  }
  // Atomic because the worker writes it and the test thread reads it.
  std::atomic<int> last{0};
};

TEST(ThreadManagerTest, RunnableAdapterCallsMemberWithBoundArguments) {
  ManagerFixture f;
  auto recorder = MakeTestObject<Recorder>();
  Counter done;
  // The adapter keeps a reference to the recorder and binds 42 and &done as the arguments for
  // Note.
  auto task = RunnableAdapter(recorder.get(), &Recorder::Note, 42, &done);
  ASSERT_EQ(kOk, f.manager->RunOnThread(task.get()));
  ASSERT_TRUE(done.WaitFor(1));
  EXPECT_EQ(42, recorder->last.load());
  task.reset();
  // The adapter lets go of the object once the worker has dropped it too.
  EXPECT_TRUE(Eventually([&] { return recorder->GetRefCount() == 1; }));
}

}  // namespace
}  // namespace thread_manager_test
}  // namespace oxa
