// The bytes of one outgoing frame. Growing it leaves the new bytes
// uninitialised: every frame is written whole right after, and zero-filling
// megabytes first only to overwrite them costs as much as the write itself.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace zemsdk {
namespace ipc {

template <typename T>
class DefaultInitAllocator : public std::allocator<T> {
 public:
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <typename U>
  DefaultInitAllocator(const DefaultInitAllocator<U>& other) noexcept
      : std::allocator<T>(other) {}

  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value) {
    ::new (static_cast<void*>(p)) U;  // default-init: no zero-fill for bytes
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using FrameBuffer = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

}  // namespace ipc
}  // namespace zemsdk
