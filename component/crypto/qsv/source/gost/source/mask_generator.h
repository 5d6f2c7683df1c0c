// Masks for key material, drawn from a caller's generator record (WELL512:
// 16 state words and a position, all 32-bit, cheap on the 32-bit target).
#pragma once

#include <cstdint>

#include "qsv/gost/gost_legacy.h"

namespace gost {

// The next WELL512 output of the record.
inline uint32_t NextMask(GostGeneratorRecord* record) {
  uint32_t* s = record->state;
  uint32_t& i = record->position;
  i &= 15;
  uint32_t a = s[i];
  uint32_t c = s[(i + 13) & 15];
  const uint32_t b = a ^ c ^ (a << 16) ^ (c << 15);
  c = s[(i + 9) & 15];
  c ^= c >> 11;
  a = s[i] = b ^ c;
  const uint32_t d = a ^ ((a << 5) & 0xDA442D24u);
  i = (i + 15) & 15;
  a = s[i];
  s[i] = a ^ b ^ d ^ (a << 2) ^ (b << 18) ^ (c << 28);
  return s[i];
}

// Hides the values behind `values` from the optimiser, so masking and
// unmasking of key words are not folded away.
template <typename T>
inline void OpaqueToCompiler(T* values) {
#if defined(__GNUC__)
  __asm__ __volatile__("" : : "r"(values) : "memory");
#else
  static_cast<void>(values);
#endif
}

}  // namespace gost
