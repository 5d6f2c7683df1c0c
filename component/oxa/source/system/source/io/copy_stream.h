// oxa::detail::CopyStream: copies one stream into another in 32 KiB chunks.
#pragma once

#include <cstdint>

#include "oxa/io.h"

namespace oxa {
namespace detail {

// Reads `source` from its position and writes to `target` at its position
// until the source reports 0 bytes or `limit` bytes (when given) have been
// copied. Returns the code of the last Read or Write (0 when none was made)
// or kErrUnspecifiedError when the target took fewer bytes than offered. `copied`
// (optional) receives the bytes written on every way out; a short write's
// partial chunk is not counted. Both positions are left where the copy
// left them.
// REQUIRES: source != nullptr, target != nullptr.
[[nodiscard]] result_t CopyStream(IIO* source, IIO* target, const uint64_t* limit = nullptr,
                                  uint64_t* copied = nullptr) noexcept;

}  // namespace detail
}  // namespace oxa
