// Allocator handle of the framework containers.
//
// oxa::abi_v1_allocator holds one counted reference to an oxa::IAllocator, or
// null for the C heap (malloc/free). Containers keep a handle, take every
// block they allocate or free through it and hand it on to their copies.
// A handle is not synchronised; the allocator's reference count is atomic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>

#include "oxa/object.h"

namespace oxa {

namespace detail {
// Raises std::bad_alloc; containers call it when an allocation returns null.
[[noreturn]] void ThrowBadAlloc();
}  // namespace detail

class abi_v1_allocator {
 public:
  abi_v1_allocator() noexcept = default;
  // Takes a new reference on `allocator` (null selects the C heap).
  explicit abi_v1_allocator(IAllocator* allocator) noexcept : allocator_(allocator) {
    if (allocator_) allocator_->AddRef();
  }
  abi_v1_allocator(const abi_v1_allocator& other) noexcept : abi_v1_allocator(other.allocator_) {}
  abi_v1_allocator(abi_v1_allocator&& other) noexcept : allocator_(other.allocator_) {
    other.allocator_ = nullptr;
  }
  // The new reference is taken before the old one goes, so self-assignment is safe.
  abi_v1_allocator& operator=(const abi_v1_allocator& other) noexcept {
    abi_v1_allocator(other).swap(*this);
    return *this;
  }
  abi_v1_allocator& operator=(abi_v1_allocator&& other) noexcept {
    abi_v1_allocator(std::move(other)).swap(*this);
    return *this;
  }
  ~abi_v1_allocator() {
    if (allocator_) allocator_->Release();
  }

  void swap(abi_v1_allocator& other) noexcept { std::swap(allocator_, other.allocator_); }

  // The allocator object without a new reference; null for the C heap.
  IAllocator* get() const noexcept { return allocator_; }

  // Returns null when the block cannot be had (also for sizes beyond 32 bits);
  // callers turn that into std::bad_alloc.
  void* allocate(size_t bytes) const noexcept {
    if (bytes > std::numeric_limits<uint32_t>::max()) return nullptr;
    if (allocator_) return allocator_->Allocate(static_cast<uint32_t>(bytes));
    return std::malloc(bytes);
  }
  // Like allocate(), but throws std::bad_alloc instead of returning null.
  void* allocate_or_throw(size_t bytes) const {
    void* p = allocate(bytes);
    if (!p) detail::ThrowBadAlloc();
    return p;
  }
  void deallocate(void* p) const noexcept {
    if (!p) return;
    if (allocator_) {
      allocator_->Free(p);
    } else {
      std::free(p);
    }
  }

  friend bool operator==(const abi_v1_allocator& a, const abi_v1_allocator& b) noexcept {
    return a.allocator_ == b.allocator_;
  }
  friend bool operator!=(const abi_v1_allocator& a, const abi_v1_allocator& b) noexcept {
    return !(a == b);
  }

 private:
  IAllocator* allocator_ = nullptr;
};

inline void swap(abi_v1_allocator& a, abi_v1_allocator& b) noexcept { a.swap(b); }

namespace detail {
// Frees `buffer` through the handle's allocator, or free() for a null handle.
inline void FreeWithAllocator(const abi_v1_allocator& allocator, void* buffer) noexcept {
  allocator.deallocate(buffer);
}
}  // namespace detail

}  // namespace oxa
