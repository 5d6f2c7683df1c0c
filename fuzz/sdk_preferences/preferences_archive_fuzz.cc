// Reads arbitrary bytes as a preferences archive: any damage must end in an
// exception, never a crash or an allocation beyond the input's size.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

#include "preferences_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::istringstream in(bytes);
  hux::PreferenceValueMap values;
  try {
    hux::ReadPreferencesArchive(in, values, size);
  } catch (const std::exception&) {
  }
  return 0;
}
