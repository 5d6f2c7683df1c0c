// oxa::anyptr_t: a described object held by pointer, with its descriptor and
// the allocator that holds its memory (three words). The holder owns the
// object and one reference to the allocator; copying clones the object
// through its own descriptor with the same allocator, moving leaves the
// source empty. Used for polymorphic record members (flag word 0x30000).
// Not synchronised.
#pragma once

#include <new>
#include <utility>

#include "oxa/metainfo/type_descriptor.h"
#include "oxa/object.h"

namespace oxa {

class anyptr_t {
 public:
  anyptr_t() noexcept = default;
  // Takes over `object`, built by `descriptor`'s helper in memory from
  // `allocator` (which gets a new reference).
  // REQUIRES: all three set, or all null.
  anyptr_t(void* object, const SerObjDescriptor* descriptor, IAllocator* allocator) noexcept
      : object_(object), descriptor_(descriptor), allocator_(allocator) {
    if (allocator_ != nullptr) allocator_->AddRef();
  }
  // Throws std::bad_alloc when the clone cannot be allocated.
  anyptr_t(const anyptr_t& other);
  anyptr_t(anyptr_t&& other) noexcept
      : object_(other.object_), descriptor_(other.descriptor_), allocator_(other.allocator_) {
    other.object_ = nullptr;
    other.descriptor_ = nullptr;
    other.allocator_ = nullptr;
  }
  anyptr_t& operator=(const anyptr_t& other) {
    if (this != &other) {
      anyptr_t copy(other);
      swap(copy);
    }
    return *this;
  }
  anyptr_t& operator=(anyptr_t&& other) noexcept {
    if (this != &other) {
      anyptr_t moved(std::move(other));
      swap(moved);
    }
    return *this;
  }
  ~anyptr_t() { reset(); }

  void swap(anyptr_t& other) noexcept {
    std::swap(object_, other.object_);
    std::swap(descriptor_, other.descriptor_);
    std::swap(allocator_, other.allocator_);
  }
  // Destroys the object through its descriptor, frees it and releases the
  // allocator.
  void reset() noexcept;

  bool empty() const noexcept { return object_ == nullptr; }
  void* get() const noexcept { return object_; }
  const SerObjDescriptor* descriptor() const noexcept { return descriptor_; }
  IAllocator* allocator() const noexcept { return allocator_; }

  // The held object as T (T::kTypeId names its descriptor); throws
  // oxa::InvalidArgumentException (kErrInvalidArgument) when it holds another kind.
  template <class T>
  T* get_as() const {
    CheckKind(T::kTypeId);
    return static_cast<T*>(object_);
  }

  // A new T copy-constructed from `value` in memory from `allocator`.
  // Throws std::bad_alloc when the allocator has no memory.
  template <class T>
  static anyptr_t make(const T& value, const SerObjDescriptor* descriptor, IAllocator* allocator) {
    void* memory = descriptor->helper->New(&value, allocator);
    if (memory == nullptr) throw std::bad_alloc();
    return anyptr_t(memory, descriptor, allocator);
  }

 private:
  void CheckKind(type_id_t id) const;

  void* object_ = nullptr;
  const SerObjDescriptor* descriptor_ = nullptr;
  IAllocator* allocator_ = nullptr;
};

}  // namespace oxa
