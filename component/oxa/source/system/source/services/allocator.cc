/*
 * Provides malloc-backed allocators, one variant zero-filling new blocks through calloc, and
 * factory functions that create them as objects through the service locator.
 */
#include "oxa/services/allocator.h"

#include <cstdlib>

#include "oxa/object/factory.h"

namespace oxa {
namespace services {

void* Allocator::Allocate(uint32_t size) noexcept { return std::malloc(size); }

void* Allocator::Reallocate(void* p, uint32_t size) noexcept { return std::realloc(p, size); }

void Allocator::Free(void* p) noexcept { std::free(p); }

void* AllocatorZeroMemory::Allocate(uint32_t size) noexcept { return std::calloc(size, 1); }

namespace {

template <class T>
[[nodiscard]] result_t MakeAllocator(IServiceLocator* locator, IAllocator** out) noexcept {
  if (out == nullptr) return kErrInvalidArgument;
  *out = nullptr;
  Object<T>* allocator = nullptr;
  const result_t r = CreateSimpleObject<T>(locator, &allocator);
  if (Failed(r)) return r;
  *out = allocator;
  return kOk;
}

}  // namespace

result_t AllocatorFactory::CreateAllocator(IAllocator** out) noexcept {
  return MakeAllocator<Allocator>(GetServiceLocator(), out);
}

result_t AllocatorFactory::CreateAllocatorEx(uint32_t flags, IAllocator** out) noexcept {
  // Only the zero-memory flag is examined; any other bits give the plain allocator.
  if ((flags & kAllocatorZeroMemory) != 0) {
    return MakeAllocator<AllocatorZeroMemory>(GetServiceLocator(), out);
  }
  return MakeAllocator<Allocator>(GetServiceLocator(), out);
}

}  // namespace services
}  // namespace oxa
