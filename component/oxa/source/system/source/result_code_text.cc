/*
 * Formats a result code as UTF-16 text: optional message, the code in hex, then its name in
 * parentheses.
 */
#include "oxa/result_code_text.h"

namespace oxa {

// Always appends exactly 10 characters, zero-padded lowercase and high nibble first: 0x80000046
// becomes "0x80000046".
void AppendHex32(uint32_t value, types::basic_string_t<char16_t>& out) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  char16_t text[10] = {u'0', u'x'};
  for (int i = 0; i < 8; ++i) text[2 + i] = kDigits[(value >> (28 - 4 * i)) & 0xF];
  out.append(text, 10);
}

// The text is built apart and swapped in, so message may be out itself. Example: "Open" with code
// 0x80000046 gives "Open: 0x80000046 (Invalid argument)".
void FormatResultCodeText(const types::basic_string_t<char16_t>& message, result_t code,
                          types::basic_string_t<char16_t>& out) {
  types::basic_string_t<char16_t> text(out.get_allocator());
  text.append(message.data(), message.size());
  if (!message.empty()) text.append(u": ", 2);
  AppendHex32(static_cast<uint32_t>(code), text);
  text.append(u" (", 2);
  const ResultCodeText name = GetResultCodeMessage(code);
  for (size_t i = 0; i < name.length; ++i) {
    text.push_back(static_cast<char16_t>(static_cast<unsigned char>(name.text[i])));
  }
  text.push_back(u')');
  out.swap(text);
}

}  // namespace oxa
