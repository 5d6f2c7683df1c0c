/*
 * Holds one value of a runtime-described type in a malloc'd buffer, with the type's
 * TypeDescription kept alongside it and a type code stored with the value. Copying and destroying
 * the value go through the description's type program, while moves and swaps only exchange the
 * three fields. The empty state uses a description of zero size whose program describes nothing,
 * and its buffer is null.
 */
#include "oxa/any.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace oxa {
namespace {

constexpr uint8_t kEmptyProgram[] = {detail::kOpPrimitive, detail::kKindNothing};
constexpr uint8_t kAllTrivial = 0x1F;

constexpr detail::TypeDescription kEmpty{nullptr, 0, kAllTrivial, kEmptyProgram,
                                         sizeof(kEmptyProgram)};

}  // namespace

// An empty any has no buffer and the zero-size description.
any_t::any_t() noexcept : description_(kEmpty) {}

any_t::any_t(const detail::TypeDescription& description, const void* value, uint32_t type_code)
    : description_(kEmpty) {
  void* buffer = nullptr;
  // A zero-size type needs no buffer, so only its description and type code are kept.
  if (description.value_size != 0) {
    buffer = std::malloc(description.value_size);
    if (buffer == nullptr) throw std::bad_alloc();
    try {
      detail::TypeProgramCopyValue(description, buffer, value);
    } catch (...) {
      // If the copy throws, the buffer is freed before the exception goes on, so nothing leaks.
      std::free(buffer);
      throw;
    }
  }
  // The fields are set only after the copy has succeeded.
  description_ = description;
  buffer_ = buffer;
  type_code_ = type_code;
}

any_t::any_t(const any_t& other) : description_(kEmpty) {
  if (other.buffer_ != nullptr) {
    any_t copy(other.description_, other.buffer_, other.type_code_);
    swap(copy);
  } else {
    description_ = other.description_;
    type_code_ = other.type_code_;
  }
}

any_t::any_t(any_t&& other) noexcept
    : description_(other.description_), buffer_(other.buffer_), type_code_(other.type_code_) {
  // The source is left empty, so its destructor frees nothing.
  other.description_ = kEmpty;
  other.buffer_ = nullptr;
  other.type_code_ = 0;
}

any_t& any_t::operator=(const any_t& other) {
  if (this != &other) {
    // Copy and swap: if the copy throws, this object keeps its old value.
    any_t copy(other);
    swap(copy);
  }
  return *this;
}

any_t& any_t::operator=(any_t&& other) noexcept {
  any_t moved(std::move(other));
  swap(moved);
  return *this;
}

any_t::~any_t() {
  if (buffer_ == nullptr) return;
  // Types flagged as trivially destroyable skip the type program and only have their memory freed.
  if ((description_.flags & detail::kTypeFlagTrivialDestroy) == 0) {
    detail::TypeProgramDestroy(description_, buffer_);
  }
  std::free(buffer_);
}

void any_t::swap(any_t& other) noexcept {
  std::swap(description_, other.description_);
  std::swap(buffer_, other.buffer_);
  std::swap(type_code_, other.type_code_);
}

}  // namespace oxa
