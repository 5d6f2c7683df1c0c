// Small helpers for the runtime's table-based objects: allocation through an
// engine allocator and the "not implemented" filler of reserved slots.
#pragma once

#include <cstring>
#include <type_traits>

#include "zemsdk/engine/engine_objects.h"
#include "zemsdk/engine/result_codes.h"

namespace zemsdk {
namespace engine {

// A zero-filled T from `allocator`, or null. T is a plain record.
template <typename T>
T* NewObject(ZemAllocator* allocator) {
  static_assert(std::is_trivially_default_constructible<T>::value, "plain records only");
  if (allocator == nullptr) return nullptr;
  void* block = Allocate(allocator, sizeof(T));
  if (block == nullptr) return nullptr;
  std::memset(block, 0, sizeof(T));
  return static_cast<T*>(block);
}

[[nodiscard]] inline ZemResult NotImplementedOp(void*) { return kZemNotImplemented; }

// The answer of a QueryInterface slot: `object` when the id matched, else
// null and "not found".
[[nodiscard]] inline ZemResult AnswerQuery(void** out, void* object) {
  if (out == nullptr) return kZemInvalidArgument;
  *out = object;
  return object != nullptr ? kZemOk : kZemNotFound;
}

// The object that holds `member` at `offset` (second faces point into it).
template <typename T>
T* ContainerOf(void* member, size_t offset) {
  return reinterpret_cast<T*>(static_cast<char*>(member) - offset);
}

}  // namespace engine
}  // namespace zemsdk
