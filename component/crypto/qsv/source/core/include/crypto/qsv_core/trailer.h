// The file signature trailer: "\r\n=!", a 16-character base64 header of 12
// bytes (version 1, flags, 24-bit body length, CRC-32 of the stored body),
// the stored body (raw or base64) and "%%". The scanner reads content once,
// front to back, finds the last valid trailer and computes the digests of the
// signed part and of the whole content in the same pass. Stateless; any thread.
#pragma once

#include <cstdint>

#include "crypto/qsv_core/hasher.h"
#include "crypto/qsv_core/read_source.h"
#include "crypto/qsv_core/types.h"

constexpr uint32_t kQsvTrailerOverhead = 22;

// 4 and the position of the first complete magic; else 1..3 when the range
// ends with that many leading bytes of the magic (position of those); else 0.
uint32_t QSV_Trailer_FindMagic(const uint8_t* bytes, uint32_t length, uint32_t* position);
// -3 fewer than 22 bytes; -13 not a trailer; 2 with *total when more bytes
// are needed; 0 with *total for a valid trailer.
[[nodiscard]] int32_t QSV_Trailer_Check(const uint8_t* bytes, uint32_t available, uint32_t* total);

struct QSV_TrailerScan {
  uint64_t total = 0;          // content length
  QSV_Buffer trailer;          // copy of the last valid trailer (caller frees)
  uint64_t trailerOffset = 0;  // its offset in the content
};

// 0 trailer found, 1 none, or a negative code. With a hasher, signedDigest
// and wholeDigest (either may be null, not both) receive digest-size bytes;
// the hasher is fed everything and finished when wholeDigest is asked for.
// Without a hasher both digests must be null. Without a hasher, wantTrailer
// must be true.
[[nodiscard]] int32_t QSV_Trailer_Scan(QSV_ReadFn read, void* context, uint32_t blockSize,
                                       bool wantTrailer, QSV_TrailerScan* result,
                                       QSV_Hasher* hasher, uint8_t* signedDigest,
                                       uint8_t* wholeDigest);

[[nodiscard]] int32_t QSV_DecodeTrailer(const uint8_t* trailer, uint32_t length, QSV_Buffer* body);
[[nodiscard]] int32_t QSV_FindTrailerInBuffer(const uint8_t* buffer, uint64_t size,
                                              const uint8_t** trailer, uint32_t* length);
[[nodiscard]] int32_t QSV_FindTrailerInStream(QSV_ReadFn read, void* context, QSV_Buffer* trailer,
                                              uint64_t* offset);
[[nodiscard]] int32_t QSV_HashContent(QSV_ReadFn read, void* context, uintptr_t nonZero,
                                      uint32_t algorithm, uint8_t* digest, uint32_t digestLength);

// Base64, standard alphabet. Decoding stops at the first character outside
// the alphabet ("=" included) and NUL-terminates the output.
uint32_t QSV_Base64_DecodedSizeBound(const char* text);
uint32_t QSV_Base64_Decode(const char* text, uint8_t* out);
uint32_t QSV_Base64_EncodedSizeBound(uint32_t length);
void QSV_Base64_Encode(const uint8_t* bytes, uint32_t length, char* out);
