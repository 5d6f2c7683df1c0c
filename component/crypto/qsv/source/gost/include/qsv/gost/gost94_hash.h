// GOST R 34.11-94 hash (RFC 5831) in a caller-owned context.
//
// Lifecycle: clear (or zero) the context, initialise it with a substitution
// table and a generator record (both owned by the caller and kept alive and
// unchanged while the context is used), update, finish, clear. Finishing works
// on a snapshot: the context can take more data and finish again.
//
// Byte order: the digest is the final 256-bit chaining value written least
// significant byte first: the order RFC 5831's examples, `rhash --gost94` and
// `nettle-hash -a gosthash94` print. A starting vector is read in the same
// order, so a digest can seed the next hash.
//
// Message length: the standard's full 256-bit bit count is kept, so messages
// of 2^29 bytes and more get the standard's digest too.
//
// Thread rules: one thread at a time per context and its generator record.
#pragma once

#include "qsv/gost/gost89.h"
#include "qsv/gost/gost_legacy.h"

GOST_EXTERN_C_BEGIN

typedef struct Gost94HashContext {
  uint32_t magic;        // set by Gost94_HashClear
  uint32_t initialised;  // a fixed mark while initialised
  uint32_t h[8];         // chaining value, least significant word first
  uint32_t sigma[8];     // sum of the blocks mod 2^256
  uint32_t length[8];    // bits hashed, mod 2^256
  uint8_t block[32];     // the block not yet processed
  uint32_t fill;         // bytes in `block`
  Gost89SBox* sbox;
  GostGeneratorRecord* generator;
} Gost94HashContext;

// Expands `sbox` and starts a message. `start` is 32 bytes or null for zeros.
// 15 for a null context, table or record; 1 when already initialised.
// REQUIRES: the context was cleared (Gost94_HashClear) or zeroed.
GOST_NODISCARD int Gost94_HashInit(Gost94HashContext* ctx, Gost89SBox* sbox,
                                   GostGeneratorRecord* generator, const uint8_t* start);

// 15 for a null context or null data with a non-zero length; 2 before Init.
GOST_NODISCARD int Gost94_HashUpdate(Gost94HashContext* ctx, const void* data, size_t length);

// Writes the 32-byte digest of everything absorbed so far.
GOST_NODISCARD int Gost94_HashFinal(Gost94HashContext* ctx, uint8_t digest[32]);

// Zeroes the context and sets its magic word; 15 for a null context.
GOST_NODISCARD int Gost94_HashClear(Gost94HashContext* ctx);

GOST_EXTERN_C_END
