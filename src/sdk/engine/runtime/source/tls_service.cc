// Thread-local slots shared by reference count: every module that asks for
// the same slot pointer shares one thread key.
#include "object_helpers.h"
#include "zemsdk/engine/runtime/runtime_services.h"

namespace zemsdk {
namespace engine {
namespace {

// Returns the calling thread's value; null for a thread that never set one.
[[nodiscard]] ZemResult SlotGet(TlsSlot* self, void** out) {
  if (out == nullptr) return kZemInvalidArgument;
  *out = pthread_getspecific(self->key);
  return kZemOk;
}
[[nodiscard]] ZemResult SlotSet(TlsSlot* self, void* value) {
  // Any nonzero pthread error becomes kZemUnspecified.
  return pthread_setspecific(self->key, value) == 0 ? kZemOk : kZemUnspecified;
}
[[nodiscard]] ZemResult SlotNoEffect(TlsSlot*) { return kZemOk; }
// Frees with the runtime allocator because AllocSlot made the slot from it, not from the service's
// allocator. The key has no destructor, so values left in threads are not cleaned up.
void SlotDelete(TlsSlot* self) {
  pthread_key_delete(self->key);
  Free(GetRuntimeAllocator(), self);
}
const TlsSlotTable kSlotTable = {SlotGet, SlotSet, SlotNoEffect, SlotDelete};

// `*slot` is in/out: a non-null slot is shared by raising its count, a null one gets a new key.
// Example: module A passes null and gets a slot with count 1; module B passes that same pointer
// and the count becomes 2. The service mutex keeps racing callers from creating two keys.
[[nodiscard]] ZemResult AllocSlot(TlsService* self, TlsSlot** slot) {
  if (slot == nullptr) return kZemInvalidArgument;
  pthread_mutex_lock(&self->mutex);
  ZemResult result = kZemOk;
  if (*slot != nullptr) {
    ++(*slot)->references;
  } else if (auto* made = NewObject<TlsSlot>(GetRuntimeAllocator())) {
    made->table = &kSlotTable;
    // On failure the object is freed and `*slot` stays null.
    if (pthread_key_create(&made->key, nullptr) != 0) {
      Free(GetRuntimeAllocator(), made);
      result = kZemUnspecified;
    } else {
      made->references = 1;
      *slot = made;
    }
  } else {
    result = kZemOutOfMemory;
  }
  pthread_mutex_unlock(&self->mutex);
  return result;
}

[[nodiscard]] ZemResult FreeSlot(TlsService* self, TlsSlot** slot) {
  if (slot == nullptr) return kZemInvalidArgument;
  pthread_mutex_lock(&self->mutex);
  ZemResult result = kZemOk;
  if (*slot == nullptr) {
    result = kZemInvalidArgument;
  } else if (--(*slot)->references == 0) {
    TlsSlot* gone = *slot;
    *slot = nullptr;
    gone->table->deletingDestructor(gone);
  }
  pthread_mutex_unlock(&self->mutex);
  return result;
}

void ServiceDestructor(TlsService* self) { pthread_mutex_destroy(&self->mutex); }
void ServiceDelete(TlsService* self) {
  // Reads the allocator before the object is destroyed and freed with it.
  ZemAllocator* allocator = self->allocator;
  ServiceDestructor(self);
  Free(allocator, self);
}

const TlsServiceTable kServiceTable = {
    AllocSlot, FreeSlot,
    {NotImplementedOp, NotImplementedOp, NotImplementedOp, NotImplementedOp},
    ServiceDestructor, ServiceDelete,
};

}  // namespace

TlsService* CreateTlsService(ZemAllocator* allocator) {
  auto* service = NewObject<TlsService>(allocator);
  if (service == nullptr) return nullptr;
  service->table = &kServiceTable;
  service->allocator = allocator;
  // If the mutex cannot be made, the service is freed and null is returned.
  if (pthread_mutex_init(&service->mutex, nullptr) != 0) {
    Free(allocator, service);
    return nullptr;
  }
  return service;
}

void DestroyTlsService(TlsService* service) {
  // Goes through the table's deletingDestructor (ServiceDelete); slots still held are not freed.
  if (service != nullptr) service->table->deletingDestructor(service);
}

}  // namespace engine
}  // namespace zemsdk
