/*
 * Maps level numbers to names and system-log priorities through one table.
 */
#include <syslog.h>

#include "mobile_component_logger/logger.h"

namespace mobile_component_logger {
namespace {

struct LevelInfo {
  const char* name;
  int priority;
};

// Indexed by level value, so the rows must stay in the enum's order from kLevelUnknown (0) to
// kLevelSilent (8).
constexpr LevelInfo kLevels[] = {
    {"UNKNOWN", LOG_DEBUG}, {"DEFAULT", LOG_DEBUG}, {"VERBOSE", LOG_DEBUG},
    {"DEBUG", LOG_DEBUG},   {"INFO", LOG_INFO},     {"WARN", LOG_WARNING},
    {"ERROR", LOG_ERR},     {"FATAL", LOG_CRIT},    {"SILENT", LOG_DEBUG},
};

bool Listed(int32_t level) {
  return level >= 0 && level < static_cast<int32_t>(sizeof kLevels / sizeof kLevels[0]);
}

}  // namespace

const char* LevelName(int32_t level) noexcept { return Listed(level) ? kLevels[level].name : "???"; }

int SyslogPriority(int32_t level) noexcept { return Listed(level) ? kLevels[level].priority : LOG_DEBUG; }

}  // namespace mobile_component_logger
