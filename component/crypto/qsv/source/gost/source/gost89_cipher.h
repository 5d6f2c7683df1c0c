// The GOST 28147-89 block encryption (32 rounds, simple substitution mode)
// over expanded substitution tables, as the GOST R 34.11-94 step uses it.
#pragma once

#include <cstdint>

#include "qsv/gost/gost89.h"

namespace gost {

// Encrypts four independent blocks, block j (low word n[2j], high word
// n[2j + 1]) under key j, in place. The rounds of the four blocks interleave:
// one block's rounds are a chain of table lookups, four chains keep the core
// busy. Each key is given as masked words plus the masks (shared by the four
// keys); every round recombines them.
void Gost89EncryptFour(const Gost89SBox& sbox, const uint32_t masked_keys[4][8],
                       const uint32_t mask[8], uint32_t n[8]);

}  // namespace gost
