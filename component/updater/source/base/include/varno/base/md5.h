// MD5 message digest (RFC 1321) and the updater's digest helpers.
//
// A context is used by one thread at a time; the helpers are thread-safe.
// Allocation-free apart from the output vector of CalculateFileMd5.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "varno/base/nocase_string.h"

namespace VARNO {

struct Md5Context {
  uint32_t a, b, c, d;
  uint32_t bits_low, bits_high;
  uint8_t buffer[64];
  uint8_t digest[16];
  bool finished;

  void Init() noexcept;
  // Nothing after Final, for null data or for length 0.
  void Update(const void* data, size_t length) noexcept;
  // Pads, writes `digest` and marks the context finished.
  void Final() noexcept;
};

// The digest of a byte range; null or empty gives the digest of no data.
void CalculateMd5(const void* data, size_t length, uint8_t (&digest)[16]) noexcept;
// The digest of a whole file: false (output untouched) when the file cannot
// be read to its end, else `digest` is exactly 16 bytes long.
bool CalculateFileMd5(const NoCaseString& path, std::vector<uint8_t>& digest);

}  // namespace VARNO
