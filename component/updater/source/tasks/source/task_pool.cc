/*
 * Glue between tasks and the framework thread pool. CreateTaskThreadPool builds the pool through
 * the locator and hands it out as a plain IObject. The other helpers cast that object back to
 * IThreadPool, so any pool passed to them must be one made here.
 */
#include "task_pool.h"

#include "oxa/threadpool/thread_pool.h"
#include "updater/tasks/async_adapters.h"

namespace updater {
namespace detail {

oxa::intrusive_ptr<oxa::IObject> CreateTaskThreadPool(oxa::IServiceLocator* locator) noexcept {
  oxa::ThreadPoolParams params;
  params.MinimumThreads = 0;
  params.MaximumThreads = 20;
  params.YieldTimeout = 0;
  params.MaxIdleTimeout = 100;
  oxa::intrusive_ptr<oxa::IThreadPool> pool;
  if (locator == nullptr ||
      oxa::Failed(oxa::services::CreateConstructedThreadPool(locator, params, &pool))) {
    return {};
  }
  return oxa::intrusive_ptr<oxa::IObject>(pool.get());
}

std::unique_ptr<VARNO::IAsyncController> RunOnTaskPool(oxa::IObject* pool,
                                                       std::function<void()> job) {
  return CreateThreadPoolAsyncController(static_cast<oxa::IThreadPool*>(pool), std::move(job));
}

void WaitTaskPool(oxa::IObject* pool) noexcept {
  // A null pool is ignored, and WaitAll's result is dropped.
  if (pool != nullptr) static_cast<void>(static_cast<oxa::IThreadPool*>(pool)->WaitAll());
}

std::unique_ptr<VARNO::IYieldCpuContext> CreateTaskYield(oxa::IObject* observer) {
  return CreateYieldCpuAdapter(TaskSettingsBase(), observer);
}

}  // namespace detail
}  // namespace updater
