/*
 * Allocates and frees the synchronization objects of worker owners, using non-throwing new so that
 * running out of memory comes back as kErrOutOfMemory rather than an exception. The factory itself
 * is reference counted, and the Release that drops the count to zero deletes it.
 */
#include "threadpool/sync_object_factory.h"

#include <pthread.h>

#include <cstring>
#include <new>

#include "threadpool/runnable_waitable.h"
#include "threadpool/task_queue.h"

namespace oxa {
namespace threadpool {

result_t SyncObjectFactory::Create(IServiceLocator* locator, SyncObjectFactory** out) noexcept {
  if (out == nullptr) return kErrInvalidArgument;
  *out = new (std::nothrow) SyncObjectFactory(locator);
  return *out == nullptr ? kErrOutOfMemory : kOk;
}

void SyncObjectFactory::Release() noexcept {
  if (refs_.fetch_sub(1) == 1) delete this;
}

// On failure nothing is stored in `*out`. An event whose condition cannot be initialised is
// deleted here, and that initialisation error is returned.
result_t SyncObjectFactory::CreateEvent(bool auto_reset, posix::Event** out) noexcept {
  if (out == nullptr) return kErrInvalidArgument;
  auto* e = new (std::nothrow) posix::Event(auto_reset);
  if (e == nullptr) return kErrOutOfMemory;
  const result_t r = e->InitCondition();
  if (Failed(r)) {
    delete e;
    return r;
  }
  *out = e;
  return kOk;
}

result_t SyncObjectFactory::CreateAutoResetEvent(posix::Event** out) noexcept {
  return CreateEvent(true, out);
}

result_t SyncObjectFactory::CreateManualResetEvent(posix::Event** out) noexcept {
  return CreateEvent(false, out);
}

void SyncObjectFactory::DestroyEvent(posix::Event* event) noexcept { delete event; }

result_t SyncObjectFactory::CreateIdleRecord(IdleRecord** out) noexcept {
  *out = new (std::nothrow) IdleRecord();
  return *out == nullptr ? kErrOutOfMemory : kOk;
}

void SyncObjectFactory::DestroyIdleRecord(IdleRecord* record) noexcept { delete record; }

result_t SyncObjectFactory::CreateWaitable(bool capture_name, RunnableWaitable** out) noexcept {
  auto* w = new (std::nothrow) RunnableWaitable();
  if (w == nullptr) return kErrOutOfMemory;
  if (capture_name) {
    char name[16] = {};
    // The name is copied only when the lookup succeeds and the name is not empty. Otherwise
    // `name_captured` stays 0 and `origin_name` stays all zeros.
    if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0] != '\0') {
      std::memcpy(w->origin_name, name, sizeof name);
      w->origin_name[15] = '\0';
      w->name_captured = 1;
    }
  }
  *out = w;
  return kOk;
}

void SyncObjectFactory::DestroyWaitable(RunnableWaitable* waitable) noexcept {
  // The extra reference keeps this factory alive until the delete returns, even if the waitable
  // held the last counted reference to it.
  AddRef();
  delete waitable;
  Release();
}

}  // namespace threadpool
}  // namespace oxa
