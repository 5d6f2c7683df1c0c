// String and number helpers.
#pragma once

#include <cstdint>
#include <string>

namespace zemsdk {
namespace utils {

bool StartsWith(const std::string& text, const std::string& prefix);
bool EndsWith(const std::string& text, const std::string& suffix);
bool EndsWith(const char* text, const char* suffix);

// Both null, or both non-null and equal by strcmp.
bool EqualCStrings(const char* a, const char* b);

// Copy of `text` with the last occurrence of `what` replaced by `with`.
std::string ReplaceLast(const std::string& text, const std::string& what, const std::string& with);

// Non-empty and fully consumed by strtol base 10.
bool IsInteger(const std::string& text);

// Parses exactly `count` dot-separated unsigned 32-bit numbers into `numbers`
// (all first set to 0); text after the last requested number is ignored.
bool ParseVersion(const char* text, uint32_t* numbers, unsigned count);

std::string IntToString(int64_t value);

}  // namespace utils
}  // namespace zemsdk
