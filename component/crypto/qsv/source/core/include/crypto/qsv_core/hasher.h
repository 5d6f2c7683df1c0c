// Hasher objects: GOST R 34.11-2012 digests (algorithm 1: 256-bit, 2: 512-bit)
// through the digest module, and the PE-aware kind that zeroes a PE image's
// header checksum and certificate-table entry while hashing.
// A hasher is owned by its creator and freed with QSV_Hasher_Free; one thread
// at a time; clone it for another thread.
#pragma once

#include <cstdint>

#include "crypto/qsv_core/types.h"

struct QSV_Hasher;

// Operations of a hasher kind, in this order.
struct QSV_HasherOps {
  uint32_t (*algorithmNumber)(const QSV_Hasher* hasher);
  uint32_t (*digestSize)(const QSV_Hasher* hasher);
  int32_t (*updateDigest)(QSV_Hasher* hasher, const uint8_t* bytes, uint32_t length);
  int32_t (*finishDigest)(QSV_Hasher* hasher, uint8_t* out);
  int32_t (*resetDigest)(QSV_Hasher* hasher, uintptr_t parameter);
  int32_t (*cloneHasher)(const QSV_Hasher* hasher, QSV_Hasher** out);
  void (*freeHasher)(QSV_Hasher* hasher);
};

struct QSV_Hasher {
  const QSV_HasherOps* ops;
  bool begun;
};

// Digest size of an algorithm: 32 for 1, 64 for 2, 0 otherwise.
uint32_t QSV_GetDigestSize(uint32_t algorithm);

[[nodiscard]] int32_t QSV_Hasher_Create(uint32_t algorithm, QSV_Hasher** out);
[[nodiscard]] int32_t QSV_PeHasher_Create(uint32_t algorithm, QSV_Hasher** out);
// Image kind of a finished PE-aware hasher (0 plain, 1 PE32, 2 PE32+); 0 for other kinds.
uint32_t QSV_PeHasher_GetImageKind(const QSV_Hasher* hasher);
[[nodiscard]] int32_t QSV_Hasher_Clone(const QSV_Hasher* hasher, QSV_Hasher** out);
void QSV_Hasher_Free(QSV_Hasher* hasher);
[[nodiscard]] int32_t QSV_Hasher_Begin(QSV_Hasher* hasher, uintptr_t parameter);
[[nodiscard]] int32_t QSV_Hasher_Update(QSV_Hasher* hasher, const uint8_t* bytes, uint32_t length);
[[nodiscard]] int32_t QSV_Hasher_Final(QSV_Hasher* hasher, uint8_t* out, uint32_t outLength);
// out = H(H(data so far) || extra).
[[nodiscard]] int32_t QSV_Hasher_FinalRehash(QSV_Hasher* hasher, const uint8_t* extra,
                                             uint32_t extraLength, uint8_t* out,
                                             uint32_t outLength);
uint32_t QSV_Hasher_GetDigestSize(const QSV_Hasher* hasher);
uint32_t QSV_Hasher_GetAlgorithm(const QSV_Hasher* hasher);

// One-shot digest into a new buffer of the digest size.
[[nodiscard]] int32_t QSV_Digest(uint32_t algorithm, const uint8_t* bytes, uint32_t length,
                                 QSV_Buffer* out);
// Digest of what a running hasher has seen, leaving it untouched.
[[nodiscard]] int32_t QSV_DigestSnapshot(const QSV_Hasher* hasher, QSV_Buffer* out);
