/*
 * Implements a UTF-16 string that keeps short text in an inline buffer and longer text in an
 * allocator-owned heap buffer, with each write path putting a zero terminator after size_ units.
 * Buffers are wiped with explicit_bzero before they are freed or left behind on growth, moves and
 * release. Growth, appends and resizes throw std::bad_alloc past kMaxLength.
 */
#include "oxa/sensitive_data/secure_string.h"

#include <string.h>

#include <new>

#include "oxa/text/utf.h"

namespace oxa {
namespace sensitive_data {

void SecureWipe(void* data, size_t bytes) noexcept {
  if (data != nullptr && bytes != 0) explicit_bzero(data, bytes);
}

SecureU16String::SecureU16String(std::u16string_view text, const abi_v1_allocator& allocator)
    : allocator_(allocator) {
  if (text.size() > kMaxLength) throw std::bad_alloc();
  append(text.data(), static_cast<size_type>(text.size()));
}

SecureU16String::SecureU16String(const SecureU16String& other) : allocator_(other.allocator_) {
  append(other.c_str(), other.size_);
}

SecureU16String::SecureU16String(SecureU16String&& other) noexcept : allocator_(other.allocator_) {
  take(other);
}

// Heap buffers change owner by pointer; inline text is copied with its terminator and the source's
// inline buffer is wiped, leaving other empty.
void SecureU16String::take(SecureU16String& other) noexcept {
  if (other.heap_ != nullptr) {
    heap_ = other.heap_;
    heap_capacity_ = other.heap_capacity_;
    other.heap_ = nullptr;
    other.heap_capacity_ = 0;
  } else {
    for (size_type i = 0; i <= other.size_; ++i) inline_[i] = other.inline_[i];
    SecureWipe(other.inline_, kInlineCapacity + 1);
  }
  size_ = other.size_;
  other.size_ = 0;
}

// Copying first means a failed allocation leaves *this unchanged before the noexcept move takes
// over.
SecureU16String& SecureU16String::operator=(const SecureU16String& other) {
  if (this != &other) {
    SecureU16String copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SecureU16String& SecureU16String::operator=(SecureU16String&& other) noexcept {
  if (this != &other) {
    // Release runs before the allocator is replaced so the old buffer is freed by the allocator
    // that gave it.
    release();
    allocator_ = other.allocator_;
    take(other);
  }
  return *this;
}

SecureU16String::~SecureU16String() { release(); }

void SecureU16String::release() noexcept {
  if (heap_ != nullptr) {
    SecureWipe(heap_, heap_capacity_ + 1);
    allocator_.deallocate(heap_);
    heap_ = nullptr;
    heap_capacity_ = 0;
  }
  SecureWipe(inline_, kInlineCapacity + 1);
  size_ = 0;
}

void SecureU16String::grow_for(size_type needed) {
  if (needed >= kMaxLength) throw std::bad_alloc();
  size_type c = capacity();
  while (c < needed) c = c * 2 + 1 > kMaxLength ? kMaxLength : c * 2 + 1;
  if (c == capacity()) return;
  // c usable units and the terminator.
  auto* buffer = static_cast<char16_t*>(allocator_.allocate_or_throw((size_t{c} + 1) * sizeof(char16_t)));
  char16_t* old = units();
  // Copies size_+1 units so the terminator moves too; the old buffer is then wiped.
  for (size_type i = 0; i <= size_; ++i) buffer[i] = old[i];
  if (heap_ != nullptr) {
    SecureWipe(heap_, heap_capacity_ + 1);
    allocator_.deallocate(heap_);
  } else {
    SecureWipe(inline_, kInlineCapacity + 1);
  }
  heap_ = buffer;
  heap_capacity_ = c;
}

void SecureU16String::push_back(char16_t unit) { append(&unit, 1); }

void SecureU16String::append(const char16_t* text, size_type count) {
  if (count == 0) return;
  if (count > kMaxLength - size_) throw std::bad_alloc();
  grow_for(size_ + count);
  char16_t* u = units();
  for (size_type i = 0; i < count; ++i) u[size_ + i] = text[i];
  size_ += count;
  u[size_] = 0;
}

void SecureU16String::resize_down(size_type n) noexcept {
  char16_t* u = units();
  // Requires n <= size_; only the dropped units are wiped before the new terminator is set.
  SecureWipe(u + n, size_ - n);
  size_ = n;
  u[n] = 0;
}

void SecureU16String::resize(size_type n) {
  if (n <= size_) {
    resize_down(n);
    return;
  }
  if (n > kMaxLength) throw std::bad_alloc();
  grow_for(n);
  char16_t* u = units();
  // Zero-fills the new units and the terminator slot at n.
  for (size_type i = size_; i <= n; ++i) u[i] = 0;
  size_ = n;
}

void AssignUtf8(const char* first, const char* last, SecureU16String& out) {
  out.clear();
  // first is advanced only by the decoder; each code point becomes one or two UTF-16 units.
  while (first != last) {
    const uint32_t cp = text::Utf8DecodeCodePoint(first, last);
    char16_t units[2];
    const uint32_t n = text::EncodeUtf16(cp, units);
    for (uint32_t i = 0; i < n; ++i) out.push_back(units[i]);
  }
}

}  // namespace sensitive_data
}  // namespace oxa
