// Adapters that give the updater core what it asks for in the framework's
// terms: CPU-yield contexts, a controller of a core job run on the
// framework thread pool, and (data_source_adapters.h) the lazily opened
// backing file of a cached file with an adapter from a data source to a
// stream.
//
// The yield adapters and the controller belong to one task. The job of a
// controller runs on a pool thread; the owner waits (wait()) before it
// destroys the controller. The data-source objects are used by the task's
// thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "oxa/intrusive_ptr.h"
#include "oxa/io.h"
#include "oxa/memory_cache/memory_cache.h"
#include "oxa/object.h"
#include "oxa/threadpool/thread_pool.h"
#include "updater/tasks/data_source_adapters.h"
#include "updater/tasks/settings.h"
#include "varno/base/async_runner.h"
#include "varno/formats/yield.h"

namespace updater {
namespace detail {

// The task observer's face that wants the CPU given away during long work.
class IYieldCpuObserver : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x812E5B49u;
  virtual void YieldCpu(uint32_t phase, uint32_t reserved) = 0;

 protected:
  ~IYieldCpuObserver() = default;
};

}  // namespace detail

class IYieldCpuAdapter : public VARNO::IYieldCpuContext {
 public:
  virtual void secondaryYield() = 0;
};

std::unique_ptr<IYieldCpuAdapter> CreateNullAdapter();
std::unique_ptr<IYieldCpuAdapter> CreateLegacyAdapter();
// REQUIRES: observer != nullptr.
std::unique_ptr<IYieldCpuAdapter> CreateObserverAdapter(detail::IYieldCpuObserver* observer);
// The observer's adapter when it answers IYieldCpuObserver, else the legacy
// one when the settings ask for low priority, else the null one.
std::unique_ptr<IYieldCpuAdapter> CreateYieldCpuAdapter(const TaskSettingsBase& settings,
                                                        oxa::IObject* observer);

// Queues `job` on `pool` (priority 0) and answers its controller; null when
// there is no pool or the pool refuses the task (the job then never runs
// through it). Exceptions of the job are swallowed on the pool thread.
std::unique_ptr<VARNO::IAsyncController> CreateThreadPoolAsyncController(oxa::IThreadPool* pool,
                                                                         std::function<void()> job);

}  // namespace updater
