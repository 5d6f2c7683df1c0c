// GOST R 34.11-2012 hash (RFC 6986), 256- and 512-bit digests, in caller memory.
//
// A context lives in GOST12_HASH_CONTEXT_SIZE bytes that the caller owns; any
// alignment is accepted. Ask for the size (null memory gives -2 with the size
// stored), allocate, initialise, update, finish, clear. Finishing works on a
// snapshot, so the context stays usable and may be finished again or copied.
//
// Byte order: the message is hashed as the byte string it is; the digest is
// written least significant byte first, which is the order `rhash` and
// `nettle-hash` print (RFC 6986 writes the same numbers most significant
// byte first). The 256-bit digest is the high half of the final state.
//
// Thread rules: a context is used by one thread at a time.
#pragma once

#include "qsv/gost/gost_common.h"

GOST_EXTERN_C_BEGIN

// Codes of the GOST R 34.11-2012 / 34.10-2012 module.
enum {
  GOST12_OK = 0,
  GOST12_INVALID = -1,      // invalid argument, unknown curve, value out of range
  GOST12_SMALL_BUFFER = -2, // the memory is too small; the needed size was stored
  GOST12_BAD_SIGNATURE = -3 // the signature does not verify
};

enum { GOST12_HASH_CONTEXT_SIZE = 528 };

typedef struct Gost12HashContext Gost12HashContext;

// Initialises a context of `bits` (256 or 512) in `memory` of `*size` bytes.
// Null `size`, other bit counts or a null `out` give -1; null or small memory
// stores 528 in `*size` and gives -2.
GOST_NODISCARD int Gost12_HashInit(void* memory, uint32_t* size, uint32_t bits,
                                   Gost12HashContext** out);

// The digest size in bytes (32 or 64).
GOST_NODISCARD int Gost12_HashSize(const Gost12HashContext* ctx, uint32_t* bytes);

// Absorbs `length` bytes; `data` may be null only with length 0.
GOST_NODISCARD int Gost12_HashUpdate(Gost12HashContext* ctx, const void* data, size_t length);

// Writes the digest of everything absorbed so far. `*length` is the room in
// `digest`: below the digest size it gives -2 with the size stored; on success
// it holds the digest size. The context is left as it was.
GOST_NODISCARD int Gost12_HashFinal(Gost12HashContext* ctx, uint8_t* digest, uint32_t* length);

// Copies the whole state of `src` into `memory` (a snapshot that finishes on
// its own); small or null memory stores 528 and gives -2.
GOST_NODISCARD int Gost12_HashCopy(const Gost12HashContext* src, void* memory, uint32_t* size,
                                   Gost12HashContext** out);

// Zeroes the context's 528 bytes. A null context is ignored.
void Gost12_HashClear(Gost12HashContext* ctx);

// The module's version string, "<crypto_pro:ver:1.0.1>".
GOST_NODISCARD int Gost12_GetVersion(const char** out);

GOST_EXTERN_C_END
