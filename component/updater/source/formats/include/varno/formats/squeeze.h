// Squeezed files: the packed image "SQZE", its unpacked twin "SQZU" (the same
// header, the data unpacked), the byte-oriented LZ stream inside them and the
// reader of squeezed bundles of named 'FILE' records.
//
// Stateless functions; the compressor's output is fixed by its rules so that
// a resqueezed image can be proved identical to the publisher's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "varno/formats/yield.h"

namespace VARNO {

// SQZE image to SQZU form. True when the stream unpacked to exactly the
// header's unpacked size (and the packed CRC matched).
[[nodiscard]] bool UnsqueezeImage(const std::vector<uint8_t>& image, std::vector<uint8_t>& out,
                                  IYieldCpuContext& yield);

// SQZU form back to the SQZE image; true only when the packed bytes have the
// size and CRC stored in the header. `image` and `out` may be the same vector.
[[nodiscard]] bool SqueezeImage(const std::vector<uint8_t>& image, std::vector<uint8_t>& out,
                                IYieldCpuContext& yield);

// Packs `length` bytes into an LZ stream appended to `out`; the byte count
// appended.
size_t SqueezeCompress(const uint8_t* input, size_t length, std::vector<uint8_t>& out,
                       IYieldCpuContext& yield);

// Decodes a stream into [out, out + outLength); the bytes produced, or 0 when
// the stream is broken (reads past its end, writes past the range, a match
// reaching before the range) or runs out without its end item.
size_t SqueezeDecompress(const uint8_t* stream, size_t streamLength, uint8_t* out, size_t outLength,
                         IYieldCpuContext& yield);

struct SqueezedFileEntry {
  std::string name;
  std::vector<uint8_t> data;
};

struct SqueezedFile {
  std::string name;  // for messages only
  std::vector<uint8_t> bytes;
};

// printf-like; the argument is the file's name (not every message uses it).
using SqueezeMessageFunction = void (*)(const char* format, const char* name);

// The byte every unpacked bundle byte is XORed with (shared with the producer).
constexpr uint8_t kSqueezedBundleMask = 0xA5;

// Reads a squeezed bundle: 0 on success with the records appended to
// `entries` in file order, 1 on failure (entries appended before the fault
// stay). Unpacked sizes above kMaxSqueezedBundleSize are refused.
[[nodiscard]] int UnpackSqueezedFile(const SqueezedFile& file,
                                     std::vector<std::unique_ptr<SqueezedFileEntry>>& entries,
                                     SqueezeMessageFunction message);

constexpr uint32_t kMaxSqueezedBundleSize = 256u << 20;

}  // namespace VARNO
