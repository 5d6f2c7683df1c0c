// Byte buffer for secret material: every block the allocator gives back is
// overwritten with zeros first, so growth, copies and destruction of a Buffer
// leave no key bytes behind in freed memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace hux {
namespace crypto {

// Wipes the n bytes at p in a way the compiler cannot drop.
void SecureWipe(void* p, std::size_t n) noexcept;

template <typename T>
class SafeAllocator {
 public:
  using value_type = T;

  SafeAllocator() noexcept = default;
  template <typename U>
  SafeAllocator(const SafeAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }

  // Wipes the whole block (its capacity, not only the used part).
  void deallocate(T* p, std::size_t n) noexcept {
    if (p != nullptr && n != 0) SecureWipe(p, n * sizeof(T));
    ::operator delete(p);
  }

  template <typename U>
  bool operator==(const SafeAllocator<U>&) const noexcept { return true; }
  template <typename U>
  bool operator!=(const SafeAllocator<U>&) const noexcept { return false; }
};

using Buffer = std::vector<uint8_t, SafeAllocator<uint8_t>>;

}  // namespace crypto
}  // namespace hux
