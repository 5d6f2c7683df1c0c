// Posting work to the framework thread pool of a service locator.
#pragma once

#include <functional>

#include "oxa/object.h"

namespace zemsdk {
namespace oxa_utils {

// Queues `function` on the locator's oxa::IThreadPool; it runs later on a
// pool thread, which holds the task until it has run. Throws
// oxa::CheckResultFailedException when the pool is missing or refuses the
// task. Callable from any thread.
void RunInThreadPool(oxa::IServiceLocator* locator, std::function<void()> function);

}  // namespace oxa_utils
}  // namespace zemsdk
