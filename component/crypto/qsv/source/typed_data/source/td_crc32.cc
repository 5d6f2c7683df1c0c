/*
 * Builds the 256-entry reflected CRC-32 table at compile time and folds bytes into a running
 * register, one table lookup per byte.
 */
#include "td_crc32.h"

#include <array>

namespace crypto::qsv::typed_data {
namespace {

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // Eight shift-and-conditional-xor steps over the low bit give the table entry for byte value
    // i.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

}  // namespace

uint32_t CrcUpdate(uint32_t reg, const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  // The register is returned without the final complement, so calls chain from kCrcStart over
  // split data.
  for (size_t i = 0; i < size; ++i) reg = kTable[(reg ^ p[i]) & 0xFFu] ^ (reg >> 8);
  return reg;
}

}  // namespace crypto::qsv::typed_data
