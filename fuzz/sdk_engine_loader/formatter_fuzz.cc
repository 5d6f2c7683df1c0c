// Format strings from engine modules: every argument the directives may take
// points at zeroed memory, so integers, strings and wide strings are all
// readable; formats that could take more arguments than given are skipped.
#include <cstddef>
#include <cstdint>
#include <string>

#include "zemsdk/engine/loader/formatter.h"

using namespace zemsdk::engine;

namespace {
alignas(8) const uint32_t kZeros[8] = {};
}  // namespace

#define A kZeros
#define A8 A, A, A, A, A, A, A, A

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string format(reinterpret_cast<const char*>(data), size);
  size_t directives = 0;
  for (char c : format) directives += c == '%';
  // A directive takes at most three arguments (width, precision, value); the
  // 64-bit ones take two slots on the device.
  if (directives * 6 > 48 || format.find('\0') != std::string::npos) return 0;
  char buffer[64];
  FormatToBufferF(buffer, sizeof(buffer), format.c_str(), A8, A8, A8, A8, A8, A8);
  FormatToBufferF(nullptr, 0, format.c_str(), A8, A8, A8, A8, A8, A8);
  char one[1];
  FormatToBufferF(one, 1, format.c_str(), A8, A8, A8, A8, A8, A8);
  if (one[0] != '\0') __builtin_trap();
  return 0;
}
