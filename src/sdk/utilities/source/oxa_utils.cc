/*
 * Hands a std::function to the service locator's thread pool as an oxa runnable, turning a failed
 * lookup or a refused task into CheckResultFailedException tagged with kSource and the line.
 */
#include "zemsdk/utils/oxa_utils.h"

#include <exception>
#include <utility>

#include "oxa/exceptions.h"
#include "oxa/threadpool/thread_pool.h"
#include "oxa/threads/runnable.h"

namespace zemsdk {
namespace oxa_utils {
namespace {

constexpr char kSource[] = "src/sdk/utilities/impl/oxa_utils";

}  // namespace

void RunInThreadPool(oxa::IServiceLocator* locator, std::function<void()> function) {
  oxa::intrusive_ptr<oxa::IThreadPool> pool;
  oxa::result_t r = locator->GetInterface(oxa::IThreadPool::kIid, 0, pool.Ref());
  // A failed lookup throws before any task is built.
  if (oxa::Failed(r)) throw oxa::CheckResultFailedException(kSource, __LINE__, r);
  // The function is moved into the lambda, so the task owns it from here on.
  oxa::intrusive_ptr<oxa::IRunnable> task = oxa::MakeRunnable([f = std::move(function)]() {
    try {
      f();  // an empty function throws std::bad_function_call
    } catch (const std::bad_function_call&) {
      throw;
    } catch (const std::exception&) {
      // Standard exceptions leave the task without their message.
      throw std::exception();
    }
  });
  r = pool->AddTask(task.get(), 0);
  if (oxa::Failed(r)) throw oxa::CheckResultFailedException(kSource, __LINE__, r);
}

}  // namespace oxa_utils
}  // namespace zemsdk
