// Conversions between the locale's multibyte texts (UTF-8 on the device) and
// the updater's UTF-16 texts.
#pragma once

#include <string>

#include "oxa/types/string.h"

namespace zemsdk {
namespace updater_text {

// Throws std::bad_cast for an invalid sequence or a code point above
// 0x10FFFF; code points from 0x10000 become surrogate pairs.
oxa::types::u16string_t ToUtf16(const std::string& text);
// An unpaired surrogate becomes U+FFFD.
std::string ToMultibyte(const char16_t* text, size_t length);
inline std::string ToMultibyte(const oxa::types::u16string_t& text) {
  return ToMultibyte(text.c_str(), text.size());
}

}  // namespace updater_text
}  // namespace zemsdk
