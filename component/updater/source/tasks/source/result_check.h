// Turns a failed framework call into an exception at the caller's place.
#pragma once

#include <cstdint>

#include "oxa/exceptions.h"
#include "oxa/result_codes.h"

namespace updater {
namespace detail {

// Throws oxa::SystemException with `r` when it is a failure.
inline void Check(oxa::result_t r, const char* file = __builtin_FILE(), int32_t line = __builtin_LINE()) {
  if (oxa::Failed(r)) throw oxa::SystemException(file, line, r);
}

}  // namespace detail
}  // namespace updater
