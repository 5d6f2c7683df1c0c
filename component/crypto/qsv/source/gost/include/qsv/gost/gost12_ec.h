// GOST R 34.10-2012 signature verification on the seven published curves, in
// caller memory.
//
// A context is 4880 bytes, or 17360 with a precomputed table of the public
// key's multiples (faster verification). Any alignment is accepted; the first
// 32-bit word of an aligned context holds its size. Ask for the size (null
// memory gives -2 with the size stored), initialise for a curve, set the key,
// verify any number of signatures, clear.
//
// Byte order: hashes, key coordinates and signature components are
// little-endian numbers of the curve's coordinate size (32 or 64 bytes); a key
// is X then Y, a signature r then s. The hash is read as a little-endian
// number (GOST R 34.11-2012 digests as Gost12_HashFinal writes them).
//
// Thread rules: a context is used by one thread at a time. The module's base
// point tables are computed once, on first use, behind a thread-safe guard.
#pragma once

#include "qsv/gost/gost12_hash.h"

GOST_EXTERN_C_BEGIN

// Curve ids.
enum {
  GOST12_CURVE_CRYPTOPRO_A = 1,   // id-GostR3410-2001-CryptoPro-A-ParamSet (tc26 256 B)
  GOST12_CURVE_CRYPTOPRO_B = 2,   // id-GostR3410-2001-CryptoPro-B-ParamSet (tc26 256 C)
  GOST12_CURVE_CRYPTOPRO_C = 3,   // id-GostR3410-2001-CryptoPro-C-ParamSet (tc26 256 D)
  GOST12_CURVE_TC26_256_A = 4,    // id-tc26-gost-3410-12-256-paramSetA (twisted Edwards)
  GOST12_CURVE_TC26_512_A = 100,  // id-tc26-gost-3410-12-512-paramSetA
  GOST12_CURVE_TC26_512_B = 101,  // id-tc26-gost-3410-12-512-paramSetB
  GOST12_CURVE_TC26_512_C = 102   // id-tc26-gost-3410-12-512-paramSetC (twisted Edwards)
};

enum {
  GOST12_EC_CONTEXT_SIZE = 4880,
  GOST12_EC_TABLE_CONTEXT_SIZE = 17360,
  GOST12_EC_TABLE_SIZE = 12480,
  GOST12_EC_FLAG_KEY_TABLE = 1
};

typedef struct Gost12EcContext Gost12EcContext;

// Initialises a context for `curve`. Flag bit 0 asks for the key table
// (17360 bytes, only for a known curve). Null `size` gives -1; null or small
// memory stores the needed size and gives -2; a null `out` or an unknown
// curve gives -1.
GOST_NODISCARD int Gost12_EcInit(void* memory, uint32_t* size, uint32_t curve, uint32_t flags,
                                 Gost12EcContext** out);

GOST_NODISCARD int Gost12_EcCurveId(const Gost12EcContext* ctx, uint32_t* curve);

// Loads the key X || Y (twice the coordinate size). A point off the curve or
// a wrong length clears the key and gives -1. Builds the table if any.
GOST_NODISCARD int Gost12_EcSetPublicKey(Gost12EcContext* ctx, const uint8_t* key, uint32_t length);

// 0 for a valid signature r || s over the hash, -3 for an invalid one; -1 for
// a hash not of the coordinate size, a signature not twice that, r or s
// outside 1..q-1, or no key set.
GOST_NODISCARD int Gost12_EcVerify(Gost12EcContext* ctx, const uint8_t* hash, uint32_t hash_length,
                                   const uint8_t* signature, uint32_t signature_length);

// Image of a context with its key: u32 context size, u32 curve id, the key
// point's three coordinates in the module's internal form, then 12480 bytes of
// table for a table context. A small `*size` stores the needed size, -2.
GOST_NODISCARD int Gost12_EcExport(const Gost12EcContext* ctx, uint8_t* image, uint32_t* size);

// Rebuilds a context from an image after checking its size word, curve id,
// exact length and that the point lies on the curve (-1 otherwise). The key
// table is computed again from the point, never taken from the image.
GOST_NODISCARD int Gost12_EcImport(const uint8_t* image, uint32_t image_size, void* memory,
                                   uint32_t* size, Gost12EcContext** out);

// Zero the key (and its table), or the whole context.
GOST_NODISCARD int Gost12_EcClearKey(Gost12EcContext* ctx);
GOST_NODISCARD int Gost12_EcClear(Gost12EcContext* ctx);

GOST_EXTERN_C_END
