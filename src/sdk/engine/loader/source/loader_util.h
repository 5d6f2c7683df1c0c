// Small helpers several module-loading objects share.
#pragma once

#include <cstdint>

#include "zemsdk/engine/loader/elf_reader.h"
#include "zemsdk/engine/result_codes.h"

namespace zemsdk {
namespace engine {

// Bounds of the ELF pages that hold an address.
inline uint64_t PageDown(uint64_t v) { return v & ~uint64_t{kElfPageSize - 1}; }
inline uint64_t PageUp(uint64_t v) { return PageDown(v + kElfPageSize - 1); }

// Table entry of an operation the object does not offer.
[[nodiscard]] inline ZemResult NotImplemented(void*) { return kZemNotImplemented; }

}  // namespace engine
}  // namespace zemsdk
