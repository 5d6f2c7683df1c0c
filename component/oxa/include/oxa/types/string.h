// Framework strings: oxa::types::basic_string_t.
//
// A string of 8-bit, UTF-16 or 32-bit units whose heap blocks come from the
// allocator handle it holds (oxa::abi_v1_allocator; null means the C heap).
// Texts of up to 15, 7 or 3 units live in a 16-byte inline buffer and never
// touch the allocator. The text is always followed by a zero unit. Sizes are
// unsigned 32-bit. Growth at least doubles the capacity.
//
// Copies share the source's allocator. Failures throw std::length_error or
// std::bad_alloc and leave the string as it was.
// Not synchronised: one thread at a time per string.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "oxa/types/allocator.h"

namespace oxa {

// Standard character traits plus end(): pointer to a text's terminator.
template <class C>
struct char_traits : std::char_traits<C> {
  // Null stays null.
  static const C* end(const C* text) noexcept {
    return text ? text + std::char_traits<C>::length(text) : text;
  }
};

namespace types {

namespace detail {

// A size + growth must stay below this many units.
template <class C>
struct StringLimit;
template <>
struct StringLimit<char> {
  static constexpr uint32_t value = 0xFFFFFFFEu;
};
template <>
struct StringLimit<char16_t> {
  static constexpr uint32_t value = 0x7FFFFFFFu;
};
template <>
struct StringLimit<char32_t> {
  static constexpr uint32_t value = 0x3FFFFFFFu;
};

[[noreturn]] void ThrowLengthError(const char* what);

// Receives a string's old heap block during growth and frees it when
// destroyed, so that an operation may read its source from that block until
// it has copied it.
template <class C, class Alloc>
class DeferredFree {
 public:
  DeferredFree() = default;
  DeferredFree(const DeferredFree&) = delete;
  DeferredFree& operator=(const DeferredFree&) = delete;
  ~DeferredFree() { reset(); }

  // Frees any block already held first.
  void hold(C* buffer, const Alloc* allocator, uint32_t units) noexcept {
    reset();
    buffer_ = buffer;
    allocator_ = allocator;
    units_ = units;
  }
  void reset() noexcept {
    if (buffer_) allocator_->deallocate(buffer_);
    buffer_ = nullptr;
    allocator_ = nullptr;
    units_ = 0;
  }
  C* buffer() const noexcept { return buffer_; }
  // Capacity + 1 of the held block.
  uint32_t units() const noexcept { return units_; }

 private:
  C* buffer_ = nullptr;
  const Alloc* allocator_ = nullptr;
  uint32_t units_ = 0;
};

}  // namespace detail

template <class C, class Traits = oxa::char_traits<C>, class Alloc = oxa::abi_v1_allocator>
class basic_string_t {
  static_assert(sizeof(C) == 1 || sizeof(C) == 2 || sizeof(C) == 4, "8, 16 or 32-bit units");

 public:
  using value_type = C;
  using traits_type = Traits;
  using allocator_type = Alloc;
  using size_type = uint32_t;
  using iterator = C*;
  using const_iterator = const C*;
  using holder_type = detail::DeferredFree<C, Alloc>;

  static constexpr size_type npos = 0xFFFFFFFFu;
  static constexpr size_type kInlineCapacity = 16 / sizeof(C) - 1;
  static constexpr size_type kLimit = detail::StringLimit<C>::value;

  basic_string_t() noexcept { reset_inline(); }
  explicit basic_string_t(const Alloc& allocator) noexcept : allocator_(allocator) { reset_inline(); }
  // A null text gives an empty string.
  basic_string_t(const C* text, const Alloc& allocator = Alloc()) : allocator_(allocator) {
    reset_inline();
    if (text) append(text, checked_size(Traits::length(text)));
  }
  basic_string_t(const C* text, size_type n, const Alloc& allocator = Alloc()) : allocator_(allocator) {
    reset_inline();
    append(text, n);
  }
  explicit basic_string_t(std::basic_string_view<C> text, const Alloc& allocator = Alloc())
      : allocator_(allocator) {
    reset_inline();
    append(text.data(), checked_size(text.size()));
  }
  // Fill constructor. A count of 0xFFFFFFFF is refused; a count above the
  // inline capacity takes a block of exactly count + 1 units.
  basic_string_t(size_type count, C unit, const Alloc& allocator = Alloc()) : allocator_(allocator) {
    reset_inline();
    if (count == 0xFFFFFFFFu) detail::ThrowLengthError("oxa::basic_string_t fill constructor");
    if (count > kInlineCapacity) {
      if (count >= kLimit) detail::ThrowLengthError("oxa::basic_string_t fill constructor");
      data_ = allocate_units(count + 1);
      capacity_ = count;
    }
    for (size_type i = 0; i < count; ++i) data_[i] = unit;
    size_ = count;
    data_[size_] = C();
  }
  // Shares the source's allocator; a text that fits stays inline.
  basic_string_t(const basic_string_t& other) : allocator_(other.allocator_) {
    reset_inline();
    append(other.data_, other.size_);
  }
  // Shares the source's allocator and takes over its heap block; an inline
  // text is copied. The source is left empty on its inline buffer.
  basic_string_t(basic_string_t&& other) noexcept : allocator_(other.allocator_) {
    reset_inline();
    take_buffer(other);
  }
  ~basic_string_t() {
    if (owns_heap()) allocator_.deallocate(data_);
  }

  // Same allocator: the units are assigned in place. Otherwise the target
  // becomes a copy made with the source's allocator.
  basic_string_t& operator=(const basic_string_t& other) {
    if (this == &other) return *this;
    if (allocator_ == other.allocator_) return assign(other.data_, other.size_);
    basic_string_t copy(other);
    swap(copy);
    return *this;
  }
  // Frees the target's block and takes the source's allocator and text.
  basic_string_t& operator=(basic_string_t&& other) noexcept {
    if (this == &other) return *this;
    if (owns_heap()) allocator_.deallocate(data_);
    reset_inline();
    allocator_ = other.allocator_;
    take_buffer(other);
    return *this;
  }
  basic_string_t& operator=(const C* text) { return assign(text); }

  // Access.
  const C* c_str() const noexcept { return data_; }
  const C* data() const noexcept { return data_; }
  C* data() noexcept { return data_; }
  size_type size() const noexcept { return size_; }
  size_type length() const noexcept { return size_; }
  size_type capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  const Alloc& get_allocator() const noexcept { return allocator_; }
  iterator begin() noexcept { return data_; }
  iterator end() noexcept { return data_ + size_; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }
  // REQUIRES: i < size() (i == size() reads the terminator).
  C& operator[](size_type i) noexcept { return data_[i]; }
  const C& operator[](size_type i) const noexcept { return data_[i]; }
  // REQUIRES: !empty().
  C& front() noexcept { return data_[0]; }
  C& back() noexcept { return data_[size_ - 1]; }
  const C& front() const noexcept { return data_[0]; }
  const C& back() const noexcept { return data_[size_ - 1]; }
  std::basic_string_view<C> view() const noexcept { return {data_, size_}; }
  operator std::basic_string_view<C>() const noexcept { return view(); }
  // True while the text lives in the inline buffer.
  bool is_inline() const noexcept { return data_ == inline_; }

  // Growth primitives.

  // Makes room for n more units. With a holder, the old heap block is handed
  // to it instead of being freed at once.
  void reserve_extra(holder_type* holder, size_type n) {
    if (capacity_ - size_ >= n) return;
    if (n >= kLimit - size_) detail::ThrowLengthError("oxa::basic_string_t::reserve_extra()");
    const size_type new_capacity = grown_capacity(size_ + n);
    C* block = allocate_units(new_capacity + 1);
    if (size_) std::memcpy(block, data_, size_ * sizeof(C));
    block[size_] = C();
    install(holder, block, new_capacity);
  }

  // Makes the string n units longer and moves the tail that starts at
  // position + count up by n units. The caller then writes the units
  // [position, position + count + n); when a new block is taken their old
  // values are not carried into it.
  // REQUIRES: position + count <= size().
  void resize_extra_at(holder_type* holder, size_type n, size_type position, size_type count) {
    const size_type tail_from = position + count;
    const size_type tail = size_ - tail_from;
    if (capacity_ - size_ >= n) {
      if (tail) std::memmove(data_ + tail_from + n, data_ + tail_from, tail * sizeof(C));
    } else {
      if (n >= kLimit - size_) detail::ThrowLengthError("oxa::basic_string_t::resize_extra_at");
      const size_type new_capacity = grown_capacity(size_ + n);
      C* block = allocate_units(new_capacity + 1);
      if (position) std::memcpy(block, data_, position * sizeof(C));
      if (tail) std::memcpy(block + tail_from + n, data_ + tail_from, tail * sizeof(C));
      install(holder, block, new_capacity);
    }
    size_ += n;
    data_[size_] = C();
  }

  // Hands the heap block to the holder (or frees it when there is none) and
  // leaves the string empty on its inline buffer.
  void detach(holder_type* holder) noexcept {
    if (owns_heap()) {
      if (holder) {
        holder->hold(data_, &allocator_, capacity_ + 1);
      } else {
        allocator_.deallocate(data_);
      }
    }
    reset_inline();
  }

  // Modifiers.

  basic_string_t& append(const C* text, size_type n) {
    if (n == 0) return *this;
    holder_type holder;  // keeps `text` alive when it lies in our old block
    reserve_extra(&holder, n);
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 at -O3 follows the heap-growth branch for short literals whose length
// it knows and reports a read past them that cannot happen.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
    std::memmove(data_ + size_, text, n * sizeof(C));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    size_ += n;
    data_[size_] = C();
    return *this;
  }
  basic_string_t& append(const C* text) { return text ? append(text, checked_size(Traits::length(text))) : *this; }
  basic_string_t& append(const basic_string_t& other) { return append(other.data_, other.size_); }
  basic_string_t& append(std::basic_string_view<C> text) { return append(text.data(), checked_size(text.size())); }
  // Appends n copies of `unit`; returns the number of units appended. Does
  // nothing (returns 0) for n = 0 or a unit value above 0xFFFF.
  size_type append_fill(size_type n, uint32_t unit) {
    if (n == 0 || unit > 0xFFFFu) return 0;
    reserve_extra(nullptr, n);
    for (size_type i = 0; i < n; ++i) data_[size_ + i] = static_cast<C>(unit);
    size_ += n;
    data_[size_] = C();
    return n;
  }
  void push_back(C unit) { append(&unit, 1); }
  void pop_back() noexcept {
    if (size_) data_[--size_] = C();
  }
  basic_string_t& operator+=(const basic_string_t& other) { return append(other); }
  basic_string_t& operator+=(const C* text) { return append(text); }
  basic_string_t& operator+=(std::basic_string_view<C> text) { return append(text); }
  basic_string_t& operator+=(C unit) {
    push_back(unit);
    return *this;
  }

  // Replaces the text. When a new block is needed it is taken without copying
  // the old units (capacity max(2 x capacity, n)).
  basic_string_t& assign(const C* text, size_type n) {
    if (n && text >= data_ && text < data_ + size_) {
      std::memmove(data_, text, n * sizeof(C));  // a run of our own text
    } else {
      resize_for_overwrite(n);
      if (n) std::memcpy(data_, text, n * sizeof(C));
    }
    size_ = n;
    data_[size_] = C();
    return *this;
  }
  basic_string_t& assign(const C* text) { return text ? assign(text, checked_size(Traits::length(text))) : assign(text, 0); }
  basic_string_t& assign(std::basic_string_view<C> text) { return assign(text.data(), checked_size(text.size())); }

  // REQUIRES: position <= size().
  basic_string_t& insert(size_type position, const C* text, size_type n) {
    if (n == 0) return *this;
    if (points_into(text)) {
      basic_string_t copy(text, n, allocator_);
      return insert(position, copy.data_, n);
    }
    holder_type holder;
    resize_extra_at(&holder, n, position, 0);
    std::memcpy(data_ + position, text, n * sizeof(C));
    return *this;
  }
  basic_string_t& insert(size_type position, const basic_string_t& other) {
    return insert(position, other.data_, other.size_);
  }

  // Replaces count units at position by n units of text.
  // REQUIRES: position + count <= size().
  basic_string_t& replace(size_type position, size_type count, const C* text, size_type n) {
    if (points_into(text)) {
      basic_string_t copy(text, n, allocator_);
      return replace(position, count, copy.data_, n);
    }
    if (n >= count) {
      holder_type holder;
      resize_extra_at(&holder, n - count, position, count);
    } else {
      const size_type tail_from = position + count;
      std::memmove(data_ + position + n, data_ + tail_from, (size_ - tail_from) * sizeof(C));
      size_ -= count - n;
      data_[size_] = C();
    }
    if (n) std::memcpy(data_ + position, text, n * sizeof(C));
    return *this;
  }

  // Removes up to count units at position. REQUIRES: position <= size().
  basic_string_t& erase(size_type position = 0, size_type count = npos) {
    count = std::min(count, size_ - position);
    const size_type tail_from = position + count;
    std::memmove(data_ + position, data_ + tail_from, (size_ - tail_from) * sizeof(C));
    size_ -= count;
    data_[size_] = C();
    return *this;
  }

  void clear() noexcept {
    size_ = 0;
    data_[0] = C();
  }

  // Shorter: moves the terminator. Longer: grows like append and fills.
  void resize(size_type n, C unit = C()) {
    if (n <= size_) {
      size_ = n;
      data_[size_] = C();
      return;
    }
    const size_type extra = n - size_;
    reserve_extra(nullptr, extra);
    for (size_type i = size_; i < n; ++i) data_[i] = unit;
    size_ = n;
    data_[size_] = C();
  }

  // Sets the size to n for a caller that overwrites the whole text: a new
  // block (capacity max(2 x capacity, n)) is taken without copying the old
  // units; the units' values are unspecified until written.
  void resize_for_overwrite(size_type n) {
    if (n > capacity_) {
      if (n >= kLimit) detail::ThrowLengthError("oxa::basic_string_t::resize_extra_at");
      const size_type new_capacity = grown_capacity(n);
      C* block = allocate_units(new_capacity + 1);
      install(nullptr, block, new_capacity);
    }
    size_ = n;
    data_[size_] = C();
  }

  void reserve(size_type n) {
    if (n > capacity_) reserve_extra(nullptr, n - size_);
  }

  // Exchanges allocators, sizes, capacities and heap blocks; inline texts are
  // exchanged unit by unit so that each string keeps its own inline buffer.
  void swap(basic_string_t& other) noexcept {
    if (this == &other) return;
    const bool mine_inline = is_inline();
    const bool other_inline = other.is_inline();
    C* my_data = data_;
    for (size_type i = 0; i < kInlineCapacity + 1; ++i) std::swap(inline_[i], other.inline_[i]);
    data_ = other_inline ? inline_ : other.data_;
    other.data_ = mine_inline ? other.inline_ : my_data;
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    allocator_.swap(other.allocator_);
  }

  // Queries.

  int compare(std::basic_string_view<C> other) const noexcept {
    const size_t common = std::min<size_t>(size_, other.size());
    const int r = common ? Traits::compare(data_, other.data(), common) : 0;
    if (r) return r;
    if (size_ == other.size()) return 0;
    return size_ < other.size() ? -1 : 1;
  }
  size_type find(C unit, size_type from = 0) const noexcept {
    for (size_type i = from; i < size_; ++i) {
      if (data_[i] == unit) return i;
    }
    return npos;
  }
  size_type find(std::basic_string_view<C> text, size_type from = 0) const noexcept {
    const size_t r = view().find(text, from);
    return r == std::basic_string_view<C>::npos ? npos : static_cast<size_type>(r);
  }
  // REQUIRES: position <= size(). Shares the allocator.
  basic_string_t substr(size_type position, size_type count = npos) const {
    count = std::min(count, size_ - position);
    return basic_string_t(data_ + position, count, allocator_);
  }

  friend bool operator==(const basic_string_t& a, const basic_string_t& b) noexcept {
    return a.size_ == b.size_ && a.compare(b.view()) == 0;
  }
  friend bool operator==(const basic_string_t& a, const C* b) noexcept {
    return a.compare(b ? std::basic_string_view<C>(b) : std::basic_string_view<C>()) == 0;
  }
  friend bool operator==(const basic_string_t& a, std::basic_string_view<C> b) noexcept {
    return a.compare(b) == 0;
  }
  friend bool operator!=(const basic_string_t& a, const basic_string_t& b) noexcept { return !(a == b); }
  friend bool operator!=(const basic_string_t& a, const C* b) noexcept { return !(a == b); }
  friend bool operator!=(const basic_string_t& a, std::basic_string_view<C> b) noexcept { return !(a == b); }
  friend bool operator<(const basic_string_t& a, const basic_string_t& b) noexcept {
    return a.compare(b.view()) < 0;
  }
  friend void swap(basic_string_t& a, basic_string_t& b) noexcept { a.swap(b); }

 private:
  bool owns_heap() const noexcept { return capacity_ != 0 && data_ != inline_; }
  bool points_into(const C* text) const noexcept {
    return text && std::less_equal<const C*>()(data_, text) && std::less<const C*>()(text, data_ + capacity_ + 1);
  }
  void reset_inline() noexcept {
    data_ = inline_;
    size_ = 0;
    capacity_ = kInlineCapacity;
    inline_[0] = C();
  }
  static size_type checked_size(size_t n) {
    if (n >= kLimit) detail::ThrowLengthError("oxa::basic_string_t::reserve_extra()");
    return static_cast<size_type>(n);
  }
  // max(2 x capacity, needed), kept below the limit.
  size_type grown_capacity(size_type needed) const noexcept {
    const uint64_t doubled = std::min<uint64_t>(2ull * capacity_, kLimit - 1);
    return static_cast<size_type>(std::max<uint64_t>(doubled, needed));
  }
  C* allocate_units(size_type units) const {
    return static_cast<C*>(allocator_.allocate_or_throw(static_cast<size_t>(units) * sizeof(C)));
  }
  // Installs a new block; the old heap block goes to the holder or is freed.
  void install(holder_type* holder, C* block, size_type new_capacity) noexcept {
    if (owns_heap()) {
      if (holder) {
        holder->hold(data_, &allocator_, capacity_ + 1);
      } else {
        allocator_.deallocate(data_);
      }
    }
    data_ = block;
    capacity_ = new_capacity;
  }
  // REQUIRES: this string is empty on its inline buffer.
  void take_buffer(basic_string_t& other) noexcept {
    if (other.owns_heap()) {
      data_ = other.data_;
      size_ = other.size_;
      capacity_ = other.capacity_;
    } else {
      std::memcpy(inline_, other.data_, (other.size_ + 1) * sizeof(C));
      size_ = other.size_;
    }
    other.reset_inline();
  }

  C* data_;
  size_type size_;
  size_type capacity_;
  Alloc allocator_;
  C inline_[kInlineCapacity + 1];
};

using string_t = basic_string_t<char>;
using u16string_t = basic_string_t<char16_t>;
using u32string_t = basic_string_t<char32_t>;

}  // namespace types
}  // namespace oxa
