// The system module's heap allocators and the allocator factory.
//
// oxa::services::Allocator is malloc/realloc/free behind oxa::IAllocator;
// AllocatorZeroMemory hands out zero-filled blocks from Allocate (its
// Reallocate does not clear the grown part). Any number may exist; they hold
// nothing but their count and are as thread-safe as the process heap.
// The allocator factory (class id 0x50346620) makes new ones.
#pragma once

#include <cstdint>

#include "oxa/object.h"
#include "oxa/object/service_strategy.h"

namespace oxa {

class IAllocatorFactory : public IObject {
 public:
  static constexpr iid_t kIid = 0x8B877874u;

  // A new oxa::services::Allocator, counted for the caller.
  [[nodiscard]] virtual result_t CreateAllocator(IAllocator** out) = 0;
  // Flag bit 0 set: a new AllocatorZeroMemory; clear: as CreateAllocator.
  // Other bits are ignored.
  [[nodiscard]] virtual result_t CreateAllocatorEx(uint32_t flags, IAllocator** out) = 0;

 protected:
  ~IAllocatorFactory() = default;
};

// Bit 0 of CreateAllocatorEx's flags.
constexpr uint32_t kAllocatorZeroMemory = 1u;

namespace services {

class Allocator : public ObjectRootEx<NoServiceStrategy>, public object::Ifaces<IAllocator> {
 public:
  void* Allocate(uint32_t size) noexcept override;
  void* Reallocate(void* p, uint32_t size) noexcept override;
  void Free(void* p) noexcept override;

 protected:
  ~Allocator() = default;
};

class AllocatorZeroMemory : public Allocator {
 public:
  void* Allocate(uint32_t size) noexcept override;

 protected:
  ~AllocatorZeroMemory() = default;
};

class AllocatorFactory : public ObjectRootEx<AllocatorLocatorStrategy>,
                         public object::Ifaces<IAllocatorFactory> {
 public:
  explicit AllocatorFactory(IServiceLocator* locator) : ObjectRootEx(locator) {}

  [[nodiscard]] result_t CreateAllocator(IAllocator** out) noexcept override;
  [[nodiscard]] result_t CreateAllocatorEx(uint32_t flags, IAllocator** out) noexcept override;

 protected:
  ~AllocatorFactory() = default;
};

}  // namespace services
}  // namespace oxa
