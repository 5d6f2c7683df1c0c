/*
 * Formats printf-style arguments into a std::string in one pass, or two when the text is long.
 */
#include "format_text.h"

#include <cstdio>

namespace mobile_component_logger {
namespace detail {

std::string FormatText(const char* format, va_list args) {
  if (format == nullptr) return std::string();
  char small[512];
  va_list copy;
  va_copy(copy, args);
  // vsnprintf returns the full length needed: a 600-character result gives n = 600, so a second
  // pass writes into a 601-byte string and the resize drops the terminator.
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string text(static_cast<size_t>(n) + 1, '\0');
  va_copy(copy, args);
  std::vsnprintf(&text[0], text.size(), format, copy);
  va_end(copy);
  text.resize(static_cast<size_t>(n));
  return text;
}

}  // namespace detail
}  // namespace mobile_component_logger
