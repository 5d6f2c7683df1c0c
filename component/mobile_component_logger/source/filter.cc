/*
 * Implements the level-and-substring filter the main logger asks before each message; write
 * operations always pass.
 */
#include <cstring>

#include "mobile_component_logger/logger.h"

namespace mobile_component_logger {
namespace {

// Example: minimum 4, wanted "net": level 3 fails; level 5 with "netlink up" passes, and so does
// level 5 with null text.
bool Matches(int32_t level, int32_t minimum, const std::string& wanted, const char* text) {
  if (level < minimum) return false;
  if (wanted.empty() || text == nullptr) return true;
  return std::strstr(text, wanted.c_str()) != nullptr;
}

}  // namespace

bool DefaultLogFilter::Accept(int32_t level, const char*, const char* text) {
  return Matches(level, minimumLevel_, text_, text);
}

// The format string is searched, not the formatted text, so argument values never decide a match.
bool DefaultLogFilter::AcceptFormat(int32_t level, const char*, const char* format, va_list) {
  return Matches(level, minimumLevel_, text_, format);
}

bool DefaultLogFilter::AcceptWrite(const char*) { return true; }

bool DefaultLogFilter::AcceptWriteFormat(const char*, va_list) { return true; }

std::unique_ptr<ILogFilter> MakeDefaultLogFilter(int32_t minimumLevel, const std::string& text) {
  return std::make_unique<DefaultLogFilter>(minimumLevel, text);
}

}  // namespace mobile_component_logger
