// GOST R 34.10-2001 signature verification in a caller-owned context, by
// default on the curve of the standard's worked example
// (id-GostR3410-2001-TestParamSet).
//
// Lifecycle: clear the context, initialise it once with a seeded generator
// record (kept alive by the caller), set a key, verify, clear the key before
// the next one.
//
// Byte order: numbers are 32-byte big-endian strings. A key record is x then
// y, followed by 36 bytes the caller sets to zero; a signature is r then s;
// the hash is read as a big-endian number.
//
// Thread rules: one thread at a time per context and its generator record.
#pragma once

#include "qsv/gost/gost_legacy.h"

GOST_EXTERN_C_BEGIN

enum {
  GOST01_KEY_RECORD_SIZE = 100,
  // The key given to Gost01_EcSetPublicKey is not a point of the curve.
  GOST_LEGACY_KEY_NOT_ON_CURVE = 17
};

// Explicit curve parameters, big-endian; p, a, b, x, y of p_size bytes and q
// of q_size bytes.
typedef struct Gost01CurveParams {
  const uint8_t* p;
  const uint8_t* a;
  const uint8_t* b;
  const uint8_t* x;
  const uint8_t* y;
  uint32_t p_size;
  const uint8_t* q;
  uint32_t q_size;
} Gost01CurveParams;

typedef struct Gost01EcContext {
  uint32_t magic;        // set by Gost01_EcClear
  uint32_t initialised;  // a fixed mark while initialised
  uint32_t key_set;
  uint32_t p_size;
  uint32_t q_size;
  GostGeneratorRecord* generator;
  uint8_t key_record[GOST01_KEY_RECORD_SIZE];
  uint32_t storage[320];  // curve, Montgomery constants and the key point
} Gost01EcContext;

// Initialises a cleared context for the test curve, or for `params` when not
// null (Montgomery constants derived). 15 for a null context or generator or
// an unseeded generator; 16 when p or q is not 32 bytes or the parameters
// are unusable; 1 when already initialised.
GOST_NODISCARD int Gost01_EcInit(Gost01EcContext* ctx, GostGeneratorRecord* generator,
                                 const Gost01CurveParams* params);

// Zeroes the context and sets its magic word; 15 for a null context.
GOST_NODISCARD int Gost01_EcClear(Gost01EcContext* ctx);

// Copies the key record; 2 before Init, 4 while a key is set, 17 when the
// point is not on the curve (the key stays unset).
GOST_NODISCARD int Gost01_EcSetPublicKey(Gost01EcContext* ctx,
                                         const uint8_t key[GOST01_KEY_RECORD_SIZE]);

// Zeroes the key; 2 before Init.
GOST_NODISCARD int Gost01_EcClearKey(Gost01EcContext* ctx);

// 0 for a valid signature; 2 before Init, 3 without a key, 6 to 9 for r or s
// out of range, 5 when it does not verify, 15 for null arguments.
GOST_NODISCARD int Gost01_EcVerify(Gost01EcContext* ctx, const uint8_t hash[32],
                                   const uint8_t signature[64]);

GOST_EXTERN_C_END
