// Thread shared contexts: one thread-local slot shared by several components.
//
// The provider (class id 0x4887D3F5) creates a context in the caller's slot
// (a variable holding an IThreadSharedContext pointer) on the first
// AcquireContext and counts later users of the same slot; the last
// ReleaseContext deletes the thread-local key, frees the context and nulls
// the slot. No destructor is registered with the key: thread exit does not
// touch the stored values.
//
// Thread-safety: acquiring and releasing are serialised by the provider's
// mutex; GetValue/SetValue act on the calling thread's value and need no lock.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <mutex>

#include "oxa/object.h"
#include "oxa/object/service_strategy.h"

namespace oxa {

// A plain interface (no reference counting): the provider owns contexts.
class IThreadSharedContext {
 public:
  // The calling thread's value (null when it never set one); returns 0.
  [[nodiscard]] virtual result_t GetValue(void** out) = 0;
  [[nodiscard]] virtual result_t SetValue(void* value) = 0;

 protected:
  ~IThreadSharedContext() = default;
};

class IThreadSharedContextProvider : public IObject {
 public:
  static constexpr iid_t kIid = 0xDCF1A7DFu;

  // REQUIRES: slot != nullptr.
  [[nodiscard]] virtual result_t AcquireContext(IThreadSharedContext** slot) = 0;
  // REQUIRES: *slot holds a context obtained from AcquireContext.
  [[nodiscard]] virtual result_t ReleaseContext(IThreadSharedContext** slot) = 0;

 protected:
  ~IThreadSharedContextProvider() = default;
};

namespace services {

class ThreadSharedContext final : public IThreadSharedContext {
 public:
  // Creates the key; throws oxa::SystemException (kErrInsufficientResources when the
  // system has no free key) with the key-created flag left clear.
  ThreadSharedContext();
  ~ThreadSharedContext();
  ThreadSharedContext(const ThreadSharedContext&) = delete;
  ThreadSharedContext& operator=(const ThreadSharedContext&) = delete;

  [[nodiscard]] result_t GetValue(void** out) noexcept override;
  [[nodiscard]] result_t SetValue(void* value) noexcept override;

 private:
  friend class ThreadSharedContextProvider;
  pthread_key_t key_{};
  uint8_t keyCreated_ = 0;
  int32_t users_ = 1;  // changed only under the provider's mutex
};

class ThreadSharedContextProvider : public ObjectRootEx<AllocatorTracerLocatorStrategy>,
                                    public object::Ifaces<IThreadSharedContextProvider> {
 public:
  explicit ThreadSharedContextProvider(IServiceLocator* locator) : ObjectRootEx(locator) {}

  [[nodiscard]] result_t AcquireContext(IThreadSharedContext** slot) noexcept override;
  [[nodiscard]] result_t ReleaseContext(IThreadSharedContext** slot) noexcept override;

 protected:
  ~ThreadSharedContextProvider() = default;

 private:
  std::recursive_mutex mutex_;
};

}  // namespace services
}  // namespace oxa
