// CRC-32 register of the typed-data stream blocks: the reflected table-driven
// CRC of IEEE 802.3 (polynomial 0xEDB88320), started at 0xFFFFFFFF and kept
// without the final complement.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace crypto::qsv::typed_data {

constexpr uint32_t kCrcStart = 0xFFFFFFFFu;

uint32_t CrcUpdate(uint32_t reg, const void* data, size_t size);

}  // namespace crypto::qsv::typed_data
