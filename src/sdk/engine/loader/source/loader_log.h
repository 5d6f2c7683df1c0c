// Log lines of the module-loading objects: a level and a printf-style format
// handed to the log object they were given (none: the line is dropped).
#pragma once

#include <cstdarg>
#include <cstdint>

#include "zemsdk/engine/engine_objects.h"

namespace zemsdk {
namespace engine {

inline void LogLine(ZemFormatTrace* log, uint32_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
inline void LogLine(ZemFormatTrace* log, uint32_t level, const char* format, ...) {
  if (log == nullptr) return;
  va_list args;
  va_start(args, format);
  log->table->trace(log, level, format, args);
  va_end(args);
}

}  // namespace engine
}  // namespace zemsdk
