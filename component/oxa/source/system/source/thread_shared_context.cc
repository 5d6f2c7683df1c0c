/*
 * Gives each thread its own pointer slot through a pthread key, and shares one such context among
 * several users by a count. The provider builds the context in its allocator's memory on the first
 * AcquireContext for an empty slot. ReleaseContext destroys it once no other users remain. Both
 * steps run under a recursive mutex.
 */
#include "oxa/services/thread_shared_context.h"

#include <cerrno>
#include <new>

#include "oxa/exceptions.h"

namespace oxa {
namespace services {

ThreadSharedContext::ThreadSharedContext() {
  // No destructor is registered, so a thread's value is simply dropped when the thread exits.
  const int error = pthread_key_create(&key_, nullptr);
  if (error != 0) {
    // EAGAIN means the system's key limit was reached, which is reported as insufficient
    // resources.
    throw SystemException(OXA_FILE, 28,
                          error == EAGAIN ? kErrInsufficientResources
                                          : ErrnoToResultCode(static_cast<unsigned>(error)));
  }
  keyCreated_ = 1;
}

ThreadSharedContext::~ThreadSharedContext() {
  if (keyCreated_ != 0)
    static_cast<void>(pthread_key_delete(key_));  // an error changes nothing here
  keyCreated_ = 0;
}

result_t ThreadSharedContext::GetValue(void** out) noexcept {
  if (out == nullptr) return kErrInvalidArgument;
  *out = pthread_getspecific(key_);
  return kOk;
}

result_t ThreadSharedContext::SetValue(void* value) noexcept {
  const int error = pthread_setspecific(key_, value);
  return error == 0 ? kOk : ErrnoToResultCode(static_cast<unsigned>(error));
}

result_t ThreadSharedContextProvider::AcquireContext(IThreadSharedContext** slot) noexcept {
  if (slot == nullptr) return kErrInvalidArgument;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A slot that is already filled is shared: only its user count grows.
  if (*slot != nullptr) {
    ++static_cast<ThreadSharedContext*>(*slot)->users_;
    return kOk;
  }
  void* block = GetAllocator()->Allocate(static_cast<uint32_t>(sizeof(ThreadSharedContext)));
  if (block == nullptr) return kErrOutOfMemory;
  // Placement new into the allocator's block. If the constructor throws, the block goes back to
  // the allocator and the exception becomes a result.
  try {
    *slot = new (block) ThreadSharedContext();
  } catch (const SystemException& e) {
    GetAllocator()->Free(block);
    return e.code();
  } catch (const std::bad_alloc&) {
    GetAllocator()->Free(block);
    return kErrOutOfMemory;
  } catch (...) {
    GetAllocator()->Free(block);
    return kErrUnspecifiedError;
  }
  return kOk;
}

result_t ThreadSharedContextProvider::ReleaseContext(IThreadSharedContext** slot) noexcept {
  if (slot == nullptr || *slot == nullptr) return kErrInvalidArgument;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto* context = static_cast<ThreadSharedContext*>(*slot);
  // Only a release that finds the count at 1 or below destroys the context and clears the slot;
  // earlier releases only decrement.
  if (context->users_-- > 1) return kOk;
  context->~ThreadSharedContext();
  GetAllocator()->Free(context);
  *slot = nullptr;
  return kOk;
}

}  // namespace services
}  // namespace oxa
