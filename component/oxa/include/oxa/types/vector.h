// Framework vectors: oxa::types::vector_t.
//
// A vector whose storage comes from the allocator handle it holds
// (oxa::abi_v1_allocator; null means the C heap). The byte vector is the
// framework's buffer type. Appending grows the capacity to size + n when the
// size is smaller than n, else to twice the size, at least 4 elements; copies
// allocate exactly their size and share the source's allocator.
//
// Failures throw std::length_error or std::bad_alloc and leave the vector as
// it was. Not synchronised: one thread at a time per vector.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "oxa/types/allocator.h"

namespace oxa {
namespace types {

namespace detail {

[[noreturn]] void ThrowLengthError(const char* what);

// The larger of size + request and min(size x 8 / 5, maximum).
inline uint32_t GrowCapacity(uint32_t size, uint32_t request, uint32_t maximum) noexcept {
  const uint64_t grown = std::min<uint64_t>(uint64_t{size} * 8 / 5, maximum);
  const uint64_t needed = uint64_t{size} + request;
  return static_cast<uint32_t>(std::min<uint64_t>(std::max(grown, needed), 0xFFFFFFFFu));
}

}  // namespace detail

template <class T, class Alloc = oxa::abi_v1_allocator>
class vector_t {
  static constexpr bool kPlain = std::is_trivially_copyable<T>::value;

 public:
  using value_type = T;
  using allocator_type = Alloc;
  using size_type = uint32_t;
  using iterator = T*;
  using const_iterator = const T*;

  // Elements whose total byte size still fits 32 bits.
  static constexpr size_type max_size() noexcept { return static_cast<size_type>(0xFFFFFFFFu / sizeof(T)); }

  vector_t() noexcept = default;
  explicit vector_t(const Alloc& allocator) noexcept : allocator_(allocator) {}
  // Copies [first, last); the block holds at least 4 elements.
  vector_t(const T* first, const T* last, const Alloc& allocator = Alloc()) : allocator_(allocator) {
    const size_t n = static_cast<size_t>(last - first);
    if (n > max_size()) detail::ThrowLengthError("vector::append");
    if (n == 0) return;
    allocate_block(std::max<size_type>(4, static_cast<size_type>(n)));
    copy_into_new_block(first, static_cast<size_type>(n));
  }
  vector_t(std::initializer_list<T> items, const Alloc& allocator = Alloc())
      : vector_t(items.begin(), items.end(), allocator) {}
  // n value-initialised elements (zero bytes for plain data).
  explicit vector_t(size_type n, const Alloc& allocator = Alloc()) : allocator_(allocator) { append_default(n); }
  vector_t(size_type n, const T& value, const Alloc& allocator = Alloc()) : allocator_(allocator) { append(n, value); }
  // Exactly the source's size; an empty source gives no storage.
  vector_t(const vector_t& other) : allocator_(other.allocator_) {
    const size_type n = other.size();
    if (n == 0) return;
    if (!kPlain && uint64_t{n} * sizeof(T) > 0x7FFFFFFFu) detail::ThrowLengthError("construct");
    allocate_block(n);
    copy_into_new_block(other.begin_, n);
  }
  // Takes the storage; the source keeps its allocator and is left empty.
  vector_t(vector_t&& other) noexcept
      : begin_(other.begin_), end_(other.end_), cap_(other.cap_), allocator_(other.allocator_) {
    other.begin_ = other.end_ = other.cap_ = nullptr;
  }
  ~vector_t() { release_storage(); }

  vector_t& operator=(const vector_t& other) {
    if (this != &other) {
      vector_t copy(other);
      swap(copy);
    }
    return *this;
  }
  vector_t& operator=(vector_t&& other) noexcept {
    if (this != &other) {
      vector_t moved(std::move(other));
      swap(moved);
    }
    return *this;
  }

  void swap(vector_t& other) noexcept {
    std::swap(begin_, other.begin_);
    std::swap(end_, other.end_);
    std::swap(cap_, other.cap_);
    allocator_.swap(other.allocator_);
  }
  friend void swap(vector_t& a, vector_t& b) noexcept { a.swap(b); }

  // Access.
  size_type size() const noexcept { return static_cast<size_type>(end_ - begin_); }
  size_type capacity() const noexcept { return static_cast<size_type>(cap_ - begin_); }
  bool empty() const noexcept { return begin_ == end_; }
  T* data() noexcept { return begin_; }
  const T* data() const noexcept { return begin_; }
  iterator begin() noexcept { return begin_; }
  iterator end() noexcept { return end_; }
  const_iterator begin() const noexcept { return begin_; }
  const_iterator end() const noexcept { return end_; }
  // REQUIRES: i < size().
  T& operator[](size_type i) noexcept { return begin_[i]; }
  const T& operator[](size_type i) const noexcept { return begin_[i]; }
  // REQUIRES: !empty().
  T& front() noexcept { return *begin_; }
  T& back() noexcept { return end_[-1]; }
  const T& front() const noexcept { return *begin_; }
  const T& back() const noexcept { return end_[-1]; }
  const Alloc& get_allocator() const noexcept { return allocator_; }

  // Appending. The source may lie inside this vector.
  void append(const T* items, size_type n) {
    if (n == 0) return;
    grow_and_construct(n, [&](T* at) { construct_copies(at, items, n); });
  }
  void append(size_type n, const T& value) {
    if (n == 0) return;
    grow_and_construct(n, [&](T* at) { construct_fill(at, n, value); });
  }
  void append_default(size_type n) {
    if (n == 0) return;
    grow_and_construct(n, [&](T* at) { construct_default(at, n); });
  }
  void push_back(const T& value) { append(&value, 1); }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    grow_and_construct(1, [&](T* at) { new (at) T(std::forward<Args>(args)...); });
    return back();
  }
  void pop_back() noexcept {
    --end_;
    end_->~T();
  }

  // Inserts copies of [first, last) before position.
  iterator insert(const_iterator position, const T* first, const T* last) {
    const size_type index = static_cast<size_type>(position - begin_);
    const size_type old_size = size();
    append(first, static_cast<size_type>(last - first));
    std::rotate(begin_ + index, begin_ + old_size, end_);
    return begin_ + index;
  }
  iterator insert(const_iterator position, const T& value) { return insert(position, &value, &value + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    T* const from = begin_ + (first - begin_);
    T* const to = begin_ + (last - begin_);
    if (from != to) {
      T* new_end = std::move(to, end_, from);
      destroy(new_end, end_);
      end_ = new_end;
    }
    return from;
  }
  iterator erase(const_iterator position) { return erase(position, position + 1); }

  // Shrinking destroys the tail; growing appends value-initialised elements.
  void resize(size_type n) {
    if (n < size()) {
      destroy(begin_ + n, end_);
      end_ = begin_ + n;
    } else {
      append_default(n - size());
    }
  }
  void resize(size_type n, const T& value) {
    if (n < size()) {
      destroy(begin_ + n, end_);
      end_ = begin_ + n;
    } else {
      append(n - size(), value);
    }
  }
  void clear() noexcept {
    destroy(begin_, end_);
    end_ = begin_;
  }

  // A new block of exactly n elements when n exceeds the capacity.
  void reserve(size_type n) {
    if (n > max_size()) detail::ThrowLengthError("vector::reserve");
    if (n <= capacity()) return;
    T* block = static_cast<T*>(allocator_.allocate_or_throw(size_t{n} * sizeof(T)));
    const size_type count = size();
    relocate(block, begin_, count);
    allocator_.deallocate(begin_);
    begin_ = block;
    end_ = block + count;
    cap_ = block + n;
  }

  friend bool operator==(const vector_t& a, const vector_t& b) {
    return a.size() == b.size() && std::equal(a.begin_, a.end_, b.begin_);
  }
  friend bool operator!=(const vector_t& a, const vector_t& b) { return !(a == b); }

 private:
  void allocate_block(size_type n) {
    begin_ = end_ = static_cast<T*>(allocator_.allocate_or_throw(size_t{n} * sizeof(T)));
    cap_ = begin_ + n;
  }

  // For constructors: no destructor runs when they throw.
  void copy_into_new_block(const T* items, size_type n) {
    try {
      construct_copies(begin_, items, n);
    } catch (...) {
      allocator_.deallocate(begin_);
      throw;
    }
    end_ = begin_ + n;
  }

  // Grows when the free room is smaller than n, constructs the n new elements
  // after the old ones (while the old storage is still readable, so sources
  // inside it stay valid), then moves the old elements over and frees the old
  // storage.
  template <class Construct>
  void grow_and_construct(size_type n, Construct construct) {
    if (static_cast<size_type>(cap_ - end_) >= n) {
      construct(end_);
      end_ += n;
      return;
    }
    const size_type count = size();
    if (n > max_size() - count) detail::ThrowLengthError("vector::append");
    size_type new_capacity = count < n ? count + n : static_cast<size_type>(std::min<uint64_t>(2ull * count, max_size()));
    new_capacity = std::max<size_type>(new_capacity, std::min<size_type>(4, max_size()));
    T* block = static_cast<T*>(allocator_.allocate_or_throw(size_t{new_capacity} * sizeof(T)));
    try {
      construct(block + count);
    } catch (...) {
      allocator_.deallocate(block);
      throw;
    }
    relocate(block, begin_, count);
    allocator_.deallocate(begin_);
    begin_ = block;
    end_ = block + count + n;
    cap_ = block + new_capacity;
  }

  // Copies n items; on a throwing copy the ones made are destroyed in reverse.
  static void construct_copies(T* at, const T* items, size_type n) {
    if constexpr (kPlain) {
      if (n) std::memmove(static_cast<void*>(at), items, size_t{n} * sizeof(T));
      return;
    }
    size_type made = 0;
    try {
      for (; made < n; ++made) new (at + made) T(items[made]);
    } catch (...) {
      while (made) at[--made].~T();
      throw;
    }
  }
  static void construct_fill(T* at, size_type n, const T& value) {
    size_type made = 0;
    try {
      for (; made < n; ++made) new (at + made) T(value);
    } catch (...) {
      while (made) at[--made].~T();
      throw;
    }
  }
  static void construct_default(T* at, size_type n) {
    size_type made = 0;
    try {
      for (; made < n; ++made) new (at + made) T();
    } catch (...) {
      while (made) at[--made].~T();
      throw;
    }
  }
  // Plain data by byte copy; other elements by move construction, after which
  // the old ones are destroyed.
  static void relocate(T* to, T* from, size_type n) noexcept {
    static_assert(kPlain || std::is_nothrow_move_constructible<T>::value, "elements must move without throwing");
    if constexpr (kPlain) {
      if (n) std::memcpy(static_cast<void*>(to), from, size_t{n} * sizeof(T));
      return;
    }
    for (size_type i = 0; i < n; ++i) {
      new (to + i) T(std::move(from[i]));
      from[i].~T();
    }
  }
  static void destroy(T* first, T* last) noexcept {
    if constexpr (kPlain) return;
    while (last != first) (--last)->~T();
  }
  void release_storage() noexcept {
    destroy(begin_, end_);
    allocator_.deallocate(begin_);
    begin_ = end_ = cap_ = nullptr;
  }

  T* begin_ = nullptr;
  T* end_ = nullptr;
  T* cap_ = nullptr;
  Alloc allocator_;
};

using byte_vector_t = vector_t<unsigned char>;

}  // namespace types
}  // namespace oxa
