/*
 * Creates the thread manager and the thread pool with fixed settings and runs each one's Construct
 * step through its construction interface. Each is then registered on the test locator under the
 * next free service id. Any failed step throws, naming this file and the calling line.
 */
#include "fakes/framework_services.h"

#include "oxa/exceptions.h"
#include "oxa/threadpool/thread_manager.h"
#include "oxa/threadpool/thread_pool.h"
#include "oxa/threadpool/thread_pool2.h"

namespace fakes {
namespace {

// The line comes from the caller because __LINE__ inside Check would always name Check's own line.
void Check(oxa::result_t r, int line) {
  if (oxa::Failed(r)) throw oxa::CheckResultFailedException(__FILE__, line, r);
}

}  // namespace

// The thread manager (class id 0x88130F32) and the thread pool
// (0x1B494082), constructed with the SDK's settings.
void RegisterThreadServices(TestServiceLocator* locator) {
  using namespace oxa;
  intrusive_ptr<IThreadManager> manager;
  Check(threadpool::CreateThreadManagerInstance(locator, IThreadManager::kIid, manager.Ref()),
        __LINE__);
  const ThreadManagerSettings settings{10000000u, 60000u};
  intrusive_ptr<IThreadManagerConstruct> construct;
  Check(manager->QueryInterface(IThreadManagerConstruct::kIid, construct.Ref()), __LINE__);
  Check(construct->Construct(&settings), __LINE__);
  // The manager is registered before the pool is created, so it is already in the locator passed
  // to the pool's creation.
  Check(locator->RegisterService(locator->NextServiceId(), manager.get(),
                                 {IThreadManager::kIid, IThreadPoolFactory::kIid,
                                  IThreadProvider::kIid}),
        __LINE__);

  intrusive_ptr<IThreadPool> pool;
  Check(services::CreateThreadPoolInstance(locator, IThreadPool::kIid, pool.Ref()), __LINE__);
  ThreadPoolParams params;
  params.MinimumThreads = 0;
  params.MaximumThreads = 8;
  params.DefaultThreadPriority = 0;
  params.AllowTerminating = false;
  params.TerminateTimeout = 0;
  params.YieldTimeout = 0;
  // 0x1000000 is 16,777,216 queued tasks.
  params.TasksQueueMaxLen = 0x1000000u;
  params.MaxIdleTimeout = 100;
  intrusive_ptr<IThreadPool1Construct> pool_construct;
  Check(pool->QueryInterface(IThreadPool1Construct::kIid, pool_construct.Ref()), __LINE__);
  Check(pool_construct->Construct(&params), __LINE__);
  Check(locator->RegisterService(locator->NextServiceId(), pool.get(), {IThreadPool::kIid}),
        __LINE__);
}

}  // namespace fakes
