// CRC-32 helpers of the update formats. Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace VARNO {

// The standard CRC-32 (reflected polynomial 0xEDB88320, register started at
// all ones and inverted at the end), as zlib computes it.
uint32_t Crc32(const void* data, size_t length) noexcept;

// The same table walk with the register started at 0 and not inverted at the
// end: the checksum of the compressed container.
uint32_t Crc32Raw(const void* data, size_t length) noexcept;

}  // namespace VARNO
