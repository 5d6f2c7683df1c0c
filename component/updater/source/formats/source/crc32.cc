#include "varno/formats/crc32.h"

#include <zlib.h>

#include <algorithm>

namespace VARNO {
namespace {

// zlib takes lengths as uInt; feed it in slices.
uint32_t ZlibCrc(uint32_t crc, const void* data, size_t length) noexcept {
  auto* p = static_cast<const Bytef*>(data);
  while (length > 0) {
    uInt n = static_cast<uInt>(std::min<size_t>(length, 1u << 30));
    crc = static_cast<uint32_t>(crc32(crc, p, n));
    p += n;
    length -= n;
  }
  return crc;
}

}  // namespace

uint32_t Crc32(const void* data, size_t length) noexcept {
  return length == 0 ? 0 : ZlibCrc(0, data, length);
}

// zlib inverts the register on entry and exit; starting from all ones and
// inverting its answer gives the bare register walk from 0.
uint32_t Crc32Raw(const void* data, size_t length) noexcept {
  return length == 0 ? 0 : ~ZlibCrc(0xFFFFFFFFu, data, length);
}

}  // namespace VARNO
