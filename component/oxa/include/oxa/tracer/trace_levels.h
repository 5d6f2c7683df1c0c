// Names of trace levels: a level is named by rounding it down to a hundred.
#pragma once

#include <cstdint>

namespace oxa {
namespace tracer {

// "NON" (0-99), "ALW", "CRT", "ERR", "DNG", "WRN", "IMP", "INF", "DBG",
// "PRN", "ANY" (1000-1099), "UNK" from 1100 on. A static text.
const char* GetTraceLevelName(uint32_t level) noexcept;

}  // namespace tracer
}  // namespace oxa
