// The logger's configuration text: any bytes give false or a level and a
// text, never a crash or a deep recursion.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mobile_component_logger/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string json(reinterpret_cast<const char*>(data), size);
  int32_t level = 0;
  std::string text;
  if (mobile_component_logger::ParseLoggerConfig(json, &level, &text) && size > 64 * 1024) std::abort();
  return 0;
}
