// A UTF-16 string for secrets: every unit that leaves use (on shrinking, on
// reallocation, on destruction, on being moved from) is overwritten with
// zeros by a write the compiler may not remove before the memory is freed
// or reused.
//
// Up to 5 units live inside the object; longer texts live in a heap buffer
// that grows to 2c + 2 units (2c + 1 usable) from a usable capacity c. The
// buffer comes from the allocator handle (the C heap by default).
// Not synchronised: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "oxa/types/allocator.h"

namespace oxa {
namespace sensitive_data {

// Zero-fills `count` units with explicit_bzero.
void SecureWipe(void* data, size_t bytes) noexcept;
template <class C>
void SecureWipe(C* units, size_t count) noexcept {
  SecureWipe(static_cast<void*>(units), count * sizeof(C));
}

class SecureU16String {
 public:
  using size_type = uint32_t;
  static constexpr size_type kInlineCapacity = 5;
  static constexpr size_type kMaxLength = 0x7FFFFFFDu;

  SecureU16String() noexcept = default;
  explicit SecureU16String(const abi_v1_allocator& allocator) noexcept : allocator_(allocator) {}
  SecureU16String(std::u16string_view text, const abi_v1_allocator& allocator = abi_v1_allocator());
  SecureU16String(const SecureU16String& other);
  // Takes the heap buffer, or copies the inline units and wipes them in
  // `other`, which is left an empty inline string.
  SecureU16String(SecureU16String&& other) noexcept;
  SecureU16String& operator=(const SecureU16String& other);
  SecureU16String& operator=(SecureU16String&& other) noexcept;
  ~SecureU16String();

  size_type size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Usable units before the next growth.
  size_type capacity() const noexcept { return heap_ != nullptr ? heap_capacity_ : kInlineCapacity; }
  bool is_inline() const noexcept { return heap_ == nullptr; }
  // Zero-terminated.
  const char16_t* c_str() const noexcept { return heap_ != nullptr ? heap_ : inline_; }
  const char16_t* data() const noexcept { return c_str(); }
  std::u16string_view view() const noexcept { return {c_str(), size_}; }
  const abi_v1_allocator& get_allocator() const noexcept { return allocator_; }

  // Throw std::bad_alloc when the buffer cannot grow or the length limit is
  // reached; the string is unchanged then.
  void push_back(char16_t unit);
  void append(const char16_t* units, size_type count);
  // Shrinking wipes the units from n to the old length; growing adds zeros.
  void resize(size_type n);
  void clear() noexcept { resize_down(0); }

  friend bool operator==(const SecureU16String& a, const SecureU16String& b) noexcept {
    return a.view() == b.view();
  }

 private:
  char16_t* units() noexcept { return heap_ != nullptr ? heap_ : inline_; }
  void resize_down(size_type n) noexcept;
  void grow_for(size_type needed);
  void release() noexcept;
  // Takes other's text (same allocator handle already in place).
  void take(SecureU16String& other) noexcept;

  abi_v1_allocator allocator_;
  char16_t* heap_ = nullptr;       // null: the inline form
  size_type size_ = 0;
  size_type heap_capacity_ = 0;    // usable units of heap_
  char16_t inline_[kInlineCapacity + 1] = {};
};

// Decodes UTF-8 (ill-formed sequences become U+FFFD) into `out`, replacing
// its contents.
void AssignUtf8(const char* first, const char* last, SecureU16String& out);

}  // namespace sensitive_data
}  // namespace oxa
