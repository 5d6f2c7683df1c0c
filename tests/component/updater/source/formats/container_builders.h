// Builders of unpacked Wyt and Wyf containers for the packer and difference
// tests.
#pragma once

#include <zlib.h>

#include <cstring>

#include "test_util.h"

namespace formats_test {

inline uint32_t Crc(const uint8_t* p, size_t n) { return uint32_t(crc32(0, p, uInt(n))); }

// An unpacked Wyt container: header of `words` words, data right behind it.
inline Bytes MakeWyt(const Bytes& data, uint8_t words = 12, bool crcs = true) {
  Bytes c(size_t(words) * 4, 0);
  std::memcpy(c.data(), "WYT1", 4);
  c[4] = 7;
  c[6] = words;
  for (size_t i = 7; i < 20; ++i) c[i] = uint8_t(i * 3);
  for (size_t i = 40; i < c.size(); ++i) c[i] = uint8_t(i);
  Put32(c, 20, uint32_t(c.size()));
  Put32(c, 24, uint32_t(data.size()));
  Put32(c, 28, uint32_t(data.size()));
  c.insert(c.end(), data.begin(), data.end());
  if (crcs) {
    Put32(c, 32, Crc(data.data(), data.size()));
    Bytes h(c.begin(), c.begin() + words * 4);
    Put32(h, 36, 0);
    Put32(c, 36, Crc(h.data(), h.size()));
  }
  return c;
}

struct WyfBlock {
  Bytes data;
  uint8_t group;
  uint8_t align;
};

// An unpacked Wyf container with its entries in table order, data blocks
// laid out one after the other (16-aligned), the table at the end.
inline Bytes MakeWyf(const std::vector<WyfBlock>& blocks) {
  Bytes c(44, 0);
  std::memcpy(c.data(), "WYF2", 4);
  c[5] = 11;
  c[6] = 0x33;
  c[7] = 7;
  for (size_t i = 8; i < 24; ++i) c[i] = uint8_t(0xA0 + i);
  Bytes table;
  for (size_t i = 0; i < blocks.size(); ++i) {
    while (c.size() % 16) c.push_back(0);
    Bytes e(28, 0);
    Put32(e, 0, uint32_t(0x1000 + i));
    Put32(e, 4, uint32_t(0x2000 + i));
    Put32(e, 8, uint32_t(c.size()));
    Put32(e, 12, uint32_t(blocks[i].data.size()));
    Put32(e, 16, uint32_t(blocks[i].data.size()));
    Put32(e, 20, Crc(blocks[i].data.data(), blocks[i].data.size()));
    e[25] = blocks[i].align;
    e[26] = uint8_t(0x40 | blocks[i].group);
    table.insert(table.end(), e.begin(), e.end());
    c.insert(c.end(), blocks[i].data.begin(), blocks[i].data.end());
  }
  while (c.size() % 16) c.push_back(0);
  Put32(c, 36, uint32_t(c.size()));
  Put32(c, 40, uint32_t(table.size()));
  c.insert(c.end(), table.begin(), table.end());
  Put32(c, 24, uint32_t(c.size()));
  return c;
}

}  // namespace formats_test
