// Conversions between the locale's multibyte texts and the updater's UTF-16
// texts (the framework's conversions; the service runs with a UTF-8
// locale). Both throw std::bad_cast for text the other side cannot hold and
// std::bad_alloc.
#pragma once

#include <string>

#include "oxa/types/string.h"

namespace zemsdk {
namespace updater_text {

oxa::types::u16string_t ToUtf16(const std::string& text);
std::string ToMultibyte(const char16_t* text, size_t length);
inline std::string ToMultibyte(const oxa::types::u16string_t& text) {
  return ToMultibyte(text.c_str(), text.size());
}

}  // namespace updater_text
}  // namespace zemsdk
