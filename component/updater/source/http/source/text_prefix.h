// The case-blind prefix test of the address and message parsers.
#pragma once

#include <string_view>

#include "varno/base/nocase_string.h"

namespace VARNO {

// Whether `text` starts with `prefix`, ASCII letters compared case-blind.
inline bool StartsNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return NoCaseString(text.data(), prefix.size()).equals(prefix.data(), prefix.size());
}

}  // namespace VARNO
