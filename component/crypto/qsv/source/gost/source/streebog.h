// The GOST R 34.11-2012 compression function and its 512-bit helpers.
//
// A 512-bit value is eight 64-bit words, word i holding bytes 8i..8i+7 of the
// value's little-endian byte string (the message block as it lies in memory).
#pragma once

#include <cstdint>

namespace gost::streebog {

using Block = uint64_t[8];

// h = g_N(h, m) of the standard.
void Compress(Block h, const Block n, const Block m);

// a = a + b mod 2^512.
void Add512(Block a, const Block b);

// a = a + v mod 2^512 for a small v.
void AddSmall512(Block a, uint64_t v);

}  // namespace gost::streebog
