// printf-style formatting into a string, for sinks that hand finished text on.
#pragma once

#include <cstdarg>
#include <string>

namespace mobile_component_logger {
namespace detail {

// The caller's va_list is left unused (formatting works on a copy).
std::string FormatText(const char* format, va_list args);

}  // namespace detail
}  // namespace mobile_component_logger
