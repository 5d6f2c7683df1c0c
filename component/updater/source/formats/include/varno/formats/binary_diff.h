// Binary difference files ("DIFF", version 2): a header tying the difference
// to its base and result by folded MD5 digests, and a patch payload (stored
// or raw LZMA) of control, difference and extra blocks. Differences are made
// between plain forms: a squeezed or packed base is unpacked first and the
// result squeezed or packed again, byte-identical to the publisher's file.
//
// Stateless functions; a DifferenceSet is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "varno/formats/yield.h"

namespace VARNO {

constexpr uint32_t kMaxDiffPayloadSize = 0x1E00000;
constexpr uint32_t kMaxDiffResultSize = 0x1DFFFF0;

// MD5 of the buffer with its digest folded: byte i XOR byte i + 8.
std::array<uint8_t, 8> FoldedMd5(const std::vector<uint8_t>& buffer);

// A difference of another kind, not applied by this system.
bool HasDiftMagic(const std::vector<uint8_t>& buffer);

// Applies a patch payload to `base`; `out` is replaced on success.
[[nodiscard]] bool ApplyPatchPayload(const std::vector<uint8_t>& base,
                                     const std::vector<uint8_t>& payload,
                                     std::vector<uint8_t>& out);

class DifferenceSet {
 public:
  // The plain base the stored differences apply to.
  std::vector<uint8_t>& base() { return base_; }
  const std::vector<uint8_t>& base() const { return base_; }

  // True for a buffer longer than 4 bytes starting with "DIFF" that `add`
  // accepts under index 0.
  [[nodiscard]] bool parse(const std::vector<uint8_t>& buffer);
  // Validates the header (magic, version 2, total length, header CRC) and
  // stores a copy.
  [[nodiscard]] bool add(int index, const std::vector<uint8_t>& buffer);
  // The index of the first stored difference made for this base, or -1.
  int match(const std::array<uint8_t, 8>& baseDigest, size_t baseSize) const;
  // Applies the difference of `index` to the base, appending to `out`.
  [[nodiscard]] bool apply(int index, std::vector<uint8_t>& out, IYieldCpuContext& yield,
                           bool resqueeze) const;
  size_t count() const { return differences_.size(); }

 private:
  std::vector<uint8_t> base_;
  std::map<int, std::vector<uint8_t>> differences_;
};

// Base plus difference to the new image, in the base's stored form. `log` is
// not used. False on any fault; `out` is then unspecified.
[[nodiscard]] bool ApplyBinaryDifference(const std::vector<uint8_t>& base,
                                         const std::vector<uint8_t>& difference,
                                         std::vector<uint8_t>& out, IYieldCpuContext& yield,
                                         void* log = nullptr);
// The same with the MD5 of `base` (16 bytes) computed by the caller from
// these bytes: a base applied as it is (neither squeezed nor packed) is not
// hashed again.
[[nodiscard]] bool ApplyBinaryDifference(const std::vector<uint8_t>& base,
                                         const std::vector<uint8_t>& baseMd5,
                                         const std::vector<uint8_t>& difference,
                                         std::vector<uint8_t>& out, IYieldCpuContext& yield);

}  // namespace VARNO
