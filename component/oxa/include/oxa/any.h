// any_t: a type-erased value that owns a heap copy of a described value.
//
// It carries the decoded description of the value's type, a malloc'd block
// of value-size bytes (null when empty or when the size is 0) and the kind
// number of the held value (20 for a signed 32-bit value, as in the kinds
// of type programs). Copying copies the value by its type program.
// Not synchronised.
#pragma once

#include <cstdint>

#include "oxa/type_program.h"

namespace oxa {

class any_t {
 public:
  // Empty: no reference table, size 0, every trivial flag, program "nothing".
  any_t() noexcept;
  // Holds a copy of `*value` described by `description`, with `type_code`.
  // Throws std::bad_alloc and whatever the value's copy throws.
  any_t(const detail::TypeDescription& description, const void* value, uint32_t type_code);
  any_t(const any_t& other);
  any_t(any_t&& other) noexcept;
  any_t& operator=(const any_t& other);
  any_t& operator=(any_t&& other) noexcept;
  ~any_t();

  void swap(any_t& other) noexcept;

  const detail::TypeDescription& description() const noexcept { return description_; }
  const void* data() const noexcept { return buffer_; }
  void* data() noexcept { return buffer_; }
  uint32_t type_code() const noexcept { return type_code_; }
  bool empty() const noexcept { return buffer_ == nullptr; }

 private:
  detail::TypeDescription description_;
  void* buffer_ = nullptr;
  uint32_t type_code_ = 0;
};

inline void swap(any_t& a, any_t& b) noexcept { a.swap(b); }

}  // namespace oxa
