/*
 * Expands a substitution table into four 256-entry lookup tables and runs four 32-round block
 * encryptions side by side over them. Gost89_ExpandSBox has to fill expanded before
 * Gost89EncryptFour reads it; the round function F then costs four lookups and three XORs.
 */
#include "gost89_cipher.h"

// Row i carries the label K(8 - i), so rows[7] is K1 and rows[0] is K8.
extern "C" const uint8_t Gost89_TestHashParamSet[8][16] = {
    {1, 15, 13, 0, 5, 7, 10, 4, 9, 2, 3, 14, 6, 11, 8, 12},   // K8
    {13, 11, 4, 1, 3, 15, 5, 9, 0, 10, 14, 7, 6, 8, 2, 12},   // K7
    {4, 11, 10, 0, 7, 2, 1, 13, 3, 6, 8, 5, 9, 12, 15, 14},   // K6
    {6, 12, 7, 1, 5, 15, 13, 8, 4, 10, 9, 14, 0, 3, 11, 2},   // K5
    {7, 13, 10, 1, 0, 8, 9, 15, 14, 4, 6, 12, 11, 2, 5, 3},   // K4
    {5, 8, 1, 13, 10, 3, 4, 2, 14, 15, 12, 7, 6, 0, 9, 11},   // K3
    {14, 11, 4, 12, 6, 13, 15, 10, 2, 3, 8, 1, 0, 7, 5, 9},   // K2
    {4, 10, 9, 2, 13, 8, 0, 14, 6, 11, 1, 12, 7, 15, 5, 3}};  // K1

void Gost89_ExpandSBox(Gost89SBox* table) {
  if (table == nullptr) return;
  for (int j = 0; j < 4; ++j) {
    // Byte j of the round input meets rows K(2j+1) (low nibble) and K(2j+2).
    const uint8_t* low = table->rows[7 - 2 * j];
    // Example: for j = 0 and b = 0x3A, low is rows[7] indexed by 0xA and high is rows[6] indexed
    // by 3.
    const uint8_t* high = table->rows[6 - 2 * j];
    for (uint32_t b = 0; b < 256; ++b) {
      const uint32_t x = uint32_t{static_cast<uint32_t>(high[b >> 4] & 15) << 4 |
                                  static_cast<uint32_t>(low[b & 15] & 15)}
                         << (8 * j);
      // The rotation left by 11 is folded into each table; it distributes over XOR, so F's XOR of
      // four entries equals rotating the whole substituted word.
      table->expanded[j][b] = x << 11 | x >> 21;
    }
  }
}

namespace gost {

namespace {

inline uint32_t F(const Gost89SBox& s, uint32_t x) {
  return s.expanded[0][x & 0xff] ^ s.expanded[1][(x >> 8) & 0xff] ^
         s.expanded[2][(x >> 16) & 0xff] ^ s.expanded[3][x >> 24];
}

}  // namespace

void Gost89EncryptFour(const Gost89SBox& sbox, const uint32_t masked_keys[4][8],
                       const uint32_t mask[8], uint32_t n[8]) {
  // Key words of the 32 rounds: three times forwards, once backwards.
  static constexpr uint8_t kOrder[32] = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7,
                                         0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 0};
  // Rounds go in pairs, so the halves trade roles instead of being swapped.
  uint32_t r0 = n[0], l0 = n[1], r1 = n[2], l1 = n[3];
  uint32_t r2 = n[4], l2 = n[5], r3 = n[6], l3 = n[7];
  for (int i = 0; i < 32; i += 2) {
    const int a = kOrder[i];
    const int b = kOrder[i + 1];
    l0 ^= F(sbox, r0 + (masked_keys[0][a] ^ mask[a]));
    l1 ^= F(sbox, r1 + (masked_keys[1][a] ^ mask[a]));
    l2 ^= F(sbox, r2 + (masked_keys[2][a] ^ mask[a]));
    l3 ^= F(sbox, r3 + (masked_keys[3][a] ^ mask[a]));
    r0 ^= F(sbox, l0 + (masked_keys[0][b] ^ mask[b]));
    r1 ^= F(sbox, l1 + (masked_keys[1][b] ^ mask[b]));
    r2 ^= F(sbox, l2 + (masked_keys[2][b] ^ mask[b]));
    r3 ^= F(sbox, l3 + (masked_keys[3][b] ^ mask[b]));
  }
  // The last round leaves the halves unswapped, so the low word takes l and the high word r.
  n[0] = l0, n[1] = r0, n[2] = l1, n[3] = r1;
  n[4] = l2, n[5] = r2, n[6] = l3, n[7] = r3;
}

}  // namespace gost
