// Result codes of the signature service layer: core codes mapped to framework
// codes (one table for the whole layer), framework codes of a stream mapped
// back for the core, and the tracing of exceptions with the layer's tag.
#pragma once

#include <cstdint>

#include "oxa/object.h"
#include "oxa/result_codes.h"

namespace crypto {
namespace qsv {
namespace common_objects {

// A negative core code as a framework code; a non-negative one is
// kErrUnexpected (callers only map failures).
[[nodiscard]] oxa::result_t MapCoreResult(int32_t core) noexcept;
// A framework failure as the core code the read callback returns.
[[nodiscard]] int32_t MapToCoreResult(oxa::result_t code) noexcept;
// Call inside catch (...): traces the exception chain with the tag "qsv" and
// returns its result code.
[[nodiscard]] oxa::result_t TraceQsvException(oxa::ITracer* tracer) noexcept;

}  // namespace common_objects
}  // namespace qsv
}  // namespace crypto
