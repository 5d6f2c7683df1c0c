// Base64 decoding of text into a framework byte vector.
#pragma once

#include "oxa/result_codes.h"
#include "oxa/types/string.h"
#include "oxa/types/vector.h"

namespace oxa {
namespace text {

// Decodes standard Base64 (RFC 4648 alphabet, '=' padding, no line breaks).
// On success `bytes` holds exactly the decoded bytes (an empty text gives an
// empty vector). Text that is not complete, padded Base64 (other
// characters, line breaks, a length that is not a multiple of 4, padding
// before the end) gives kErrInvalidArgument and an empty `bytes`. Throws
// std::bad_alloc when the buffer cannot be had.
[[nodiscard]] result_t Base64Decode(const types::string_t& text, types::byte_vector_t& bytes);

}  // namespace text
}  // namespace oxa
