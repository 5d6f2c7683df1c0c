// Helpers the module loading tests share.
#pragma once

#include <cstdint>

#include "zemsdk/engine/result_codes.h"

namespace zemsdk {
namespace engine {

// A result as its unsigned code.
inline uint32_t U(ZemResult r) { return static_cast<uint32_t>(r); }

}  // namespace engine
}  // namespace zemsdk
