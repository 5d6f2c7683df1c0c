// The thread manager and pool as the SDK registers them in its locator.
#include <gtest/gtest.h>

#include "fakes/framework_services.h"
#include "oxa/timer.h"
#include "thread_test_support.h"

namespace oxa {
// Named, so that its helpers stay apart from the other test files built with it.
namespace thread_services_test {
namespace {

using namespace testing_threads;

TEST(ThreadServicesTest, LocatorOffersManagerPoolAndTimerOnThem) {
  fakes::FrameworkLocator env;
  for (iid_t iid : {IThreadManager::kIid, IThreadPoolFactory::kIid, IThreadProvider::kIid,
                    IThreadPool::kIid}) {
    intrusive_ptr<IObject> service;
    EXPECT_EQ(kOk, env.get()->GetInterface(iid, 0, service.Ref())) << std::hex << iid;
  }
  intrusive_ptr<IThreadPool> pool;
  ASSERT_EQ(kOk, env.get()->GetInterface(IThreadPool::kIid, 0, pool.Ref()));
  ThreadPoolParams params;
  ASSERT_EQ(kOk, pool->GetParams(&params));
  EXPECT_EQ(8u, params.MaximumThreads);
  EXPECT_EQ(0x1000000u, params.TasksQueueMaxLen);
  EXPECT_EQ(100u, params.MaxIdleTimeout);

  Counter ran;
  auto task = MakeRunnable([&] { ran.Add(); });
  ASSERT_EQ(kOk, pool->AddTask(task.get(), 0));
  intrusive_ptr<ITimer> timer;
  ASSERT_EQ(kOk, services::CreateTimerWithServiceLocatorThreadPool(env.get(), ITimer::kIid,
                                                                   timer.Ref()));
  ASSERT_EQ(kOk, timer->ScheduleOnce(task.get(), 0));
  ASSERT_TRUE(ran.WaitFor(2));
  timer.reset();
  EXPECT_EQ(kOk, pool->WaitAll());
}

}  // namespace
}  // namespace thread_services_test
}  // namespace oxa
