// NormalizePath on arbitrary text: the result is stable under a second
// normalisation, has no empty or "." components past a leading "./", and
// never ends with '/' except the root.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "oxa/system/file/path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x4000) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  oxa::types::string_t path(text.c_str());
  const bool was_empty = path.empty();
  oxa::filesystem::NormalizePath(path);
  const std::string once(path.c_str());
  if (was_empty != once.empty()) std::abort();
  oxa::filesystem::NormalizePath(path);
  if (once != path.c_str()) std::abort();
  if (once.size() > 1 && once.back() == '/') std::abort();
  if (once.find("//") != std::string::npos) std::abort();
  if (once.find("/./") != std::string::npos) std::abort();
  return 0;
}
