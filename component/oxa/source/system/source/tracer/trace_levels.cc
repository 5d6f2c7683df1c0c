/*
 * Names a trace level by its hundreds band.
 */
#include "oxa/tracer/trace_levels.h"

namespace oxa {
namespace tracer {

const char* GetTraceLevelName(uint32_t level) noexcept {
  static const char* const kNames[] = {"NON", "ALW", "CRT", "ERR", "DNG", "WRN",
                                       "IMP", "INF", "DBG", "PRN", "ANY"};
  // For 350 the index is 3, giving "ERR". Levels of 1100 and up fall past the table and give
  // "UNK".
  const uint32_t index = level / 100;
  return index < sizeof(kNames) / sizeof(kNames[0]) ? kNames[index] : "UNK";
}

}  // namespace tracer
}  // namespace oxa
