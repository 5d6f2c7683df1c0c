// The digest module behind the hashers. The core asks it for GOST R 34.11-2012
// contexts in caller-provided memory, in the shape of the GOST module's digest
// operations: a size query (asked without a buffer it answers -2 and the size),
// set-up, update, final, clone into a new buffer, and release. Every operation
// returns 0 on success and a negative value on failure.
// The GOST module's digests are installed from the start; tests may install
// another digest of the same sizes. Not thread-safe: install before use.
#pragma once

#include <cstddef>
#include <cstdint>

struct QSV_DigestBackend {
  // bits is 256 or 512.
  int32_t (*contextSize)(uint32_t bits, void* buffer, uint32_t* size);
  int32_t (*setUp)(uint32_t bits, void* buffer, uint32_t size);
  int32_t (*update)(void* context, const uint8_t* bytes, size_t length);
  int32_t (*finish)(void* context, uint8_t* out, uint32_t outLength);
  int32_t (*clone)(const void* context, void* buffer, uint32_t size);
  void (*release)(void* context);
};

// The GOST module's Streebog-256/512 (the default until another is installed).
const QSV_DigestBackend* QSV_GostDigestBackend();

// Installs the digest module (null removes it: hashers then fail with -12).
void QSV_SetDigestBackend(const QSV_DigestBackend* backend);
const QSV_DigestBackend* QSV_GetDigestBackend();
