/*
 * Small string predicates and conversions; null C strings are treated as empty or compared by
 * identity, and version parsing checks each number against the 32-bit range.
 */
#include "zemsdk/utils/strings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zemsdk {
namespace utils {

bool StartsWith(const std::string& text, const std::string& prefix) {
  // compare clips the count to text's length, so a prefix longer than text is false; an empty
  // prefix is always true.
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return suffix.size() <= text.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool EndsWith(const char* text, const char* suffix) {
  return EndsWith(std::string(text ? text : ""), std::string(suffix ? suffix : ""));
}

bool EqualCStrings(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return std::strcmp(a, b) == 0;
}

std::string ReplaceLast(const std::string& text, const std::string& what, const std::string& with) {
  // An empty what is found at text.size(), so with is appended: ("abc", "", "x") gives "abcx".
  size_t pos = text.rfind(what);
  if (pos == std::string::npos) return text;
  std::string result = text;
  result.replace(pos, what.size(), with);
  return result;
}

bool IsInteger(const std::string& text) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  // strtol accepts leading whitespace and a sign, so " -5" passes but "5 " does not.
  static_cast<void>(std::strtol(text.c_str(), &end, 10));
  return end == text.c_str() + text.size();
}

bool ParseVersion(const char* text, uint32_t* numbers, unsigned count) {
  for (unsigned i = 0; i < count; ++i) numbers[i] = 0;
  const char* p = text;
  for (unsigned i = 0; i < count; ++i) {
    if (*p < '0' || *p > '9') return false;
    uint64_t value = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<uint64_t>(*p - '0');
      // e.g. "1.2.3rc" with count 3 gives {1, 2, 3} and true; "4294967296" fails here, leaving
      // that slot 0.
      if (value > 0xFFFFFFFFull) return false;
      ++p;
    }
    numbers[i] = static_cast<uint32_t>(value);
    if (i + 1 == count) break;
    if (*p != '.') return false;
    ++p;
  }
  return true;
}

std::string IntToString(int64_t value) { return std::to_string(value); }

}  // namespace utils
}  // namespace zemsdk
