// The task's own thread pool and yield adapter, kept apart from the core's
// headers (the framework's pool header and the transport's name one
// interface alike).
#pragma once

#include <functional>
#include <memory>

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "varno/base/async_runner.h"
#include "varno/formats/yield.h"

namespace updater {
namespace detail {

// A pool of 0 to 20 threads, idle ones ending after 100 ms; null when the
// locator cannot make one.
oxa::intrusive_ptr<oxa::IObject> CreateTaskThreadPool(oxa::IServiceLocator* locator) noexcept;
// The job's controller on `pool`; null when the pool refuses it.
std::unique_ptr<VARNO::IAsyncController> RunOnTaskPool(oxa::IObject* pool,
                                                       std::function<void()> job);
void WaitTaskPool(oxa::IObject* pool) noexcept;
// The observer's yield face, else the null context.
std::unique_ptr<VARNO::IYieldCpuContext> CreateTaskYield(oxa::IObject* observer);

}  // namespace detail
}  // namespace updater
