// Little- and big-endian field access for the format readers. The callers
// check the bounds first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace VARNO {
namespace formats_detail {

inline uint32_t Le32(const uint8_t* p) noexcept {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint16_t Le16(const uint8_t* p) noexcept { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t Be32(const uint8_t* p) noexcept {
  return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}
inline void PutLe32(uint8_t* p, uint32_t v) noexcept {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline bool HasMagic(const uint8_t* p, size_t size, const char (&magic)[5]) noexcept {
  return size >= 4 && std::memcmp(p, magic, 4) == 0;
}

}  // namespace formats_detail
}  // namespace VARNO
