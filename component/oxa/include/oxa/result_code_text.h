// The display text of a result code with a message, in a UTF-16 framework
// string: the message, ": " when the message is not empty, "0x" and the code
// as eight lower-case hexadecimal digits, " (", the code's name, ")".
#pragma once

#include "oxa/result_codes.h"
#include "oxa/types/string.h"

namespace oxa {

// Replaces the text of `out` (its allocator is kept). Throws std::bad_alloc.
void FormatResultCodeText(const types::basic_string_t<char16_t>& message, result_t code,
                          types::basic_string_t<char16_t>& out);

// Appends "0x" and eight lower-case hexadecimal digits of `value`.
void AppendHex32(uint32_t value, types::basic_string_t<char16_t>& out);

}  // namespace oxa
