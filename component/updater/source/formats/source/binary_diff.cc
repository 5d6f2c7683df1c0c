// DIFF version 2 and its patch payload.
#include "varno/formats/binary_diff.h"

#include <algorithm>
#include <cstring>

#include "bytes.h"
#include "growing_room.h"
#include "varno/base/md5.h"
#include "varno/formats/crc32.h"
#include "varno/formats/lzma_buffer.h"
#include "varno/formats/packers.h"
#include "varno/formats/squeeze.h"

namespace VARNO {
using formats_detail::Be32;
using formats_detail::GrowingRoom;
using formats_detail::HasMagic;
using formats_detail::Le16;
using formats_detail::Le32;
using formats_detail::LzmaUnpackGrowing;

namespace {

constexpr size_t kHeader = 48;
constexpr size_t kTrailer = 64;
constexpr uint16_t kFlagLzma = 4;
constexpr uint16_t kFlagTrailer = 8;

// One cursor per payload block; a read must deliver the whole count.
struct Block {
  const uint8_t* data;
  size_t left;
  bool Read(uint8_t* to, size_t n) {
    if (n > left) return false;
    if (n != 0) std::memcpy(to, data, n);
    data += n;
    left -= n;
    return true;
  }
  bool Read32(uint32_t& v) {
    uint8_t b[4];
    if (!Read(b, 4)) return false;
    v = Be32(b);
    return true;
  }
};

}  // namespace

std::array<uint8_t, 8> FoldedMd5(const std::vector<uint8_t>& buffer) {
  uint8_t digest[16];
  CalculateMd5(buffer.data(), buffer.size(), digest);
  std::array<uint8_t, 8> folded;
  for (size_t i = 0; i < 8; ++i) folded[i] = digest[i] ^ digest[i + 8];
  return folded;
}

bool HasDiftMagic(const std::vector<uint8_t>& buffer) {
  return buffer.size() >= 5 && std::memcmp(buffer.data(), "DIFT", 4) == 0;
}

namespace {

// The payload as bytes in place: decoded room or the stored image itself.
bool ApplyPatch(const std::vector<uint8_t>& base, const uint8_t* payload, size_t payloadSize,
                std::vector<uint8_t>& out) {
  if (base.empty() || payloadSize < 16) return false;
  const uint32_t c = Be32(&payload[0]), n = Be32(&payload[4]), d = Be32(&payload[8]),
                 e = Be32(&payload[12]);
  size_t remaining = payloadSize - 16;
  if (c > remaining) return false;
  remaining -= c;
  if (d > remaining) return false;
  remaining -= d;
  if (e > remaining) return false;
  // Every result byte comes from the difference or the extra block.
  if (n > kMaxDiffResultSize || uint64_t(n) > uint64_t(d) + e) return false;
  Block control{&payload[16], c};
  Block diff{&payload[16] + c, d};
  Block extra{&payload[16] + c + d, e};
  // Every byte is written once, in order: appended, not zero-filled first.
  std::vector<uint8_t> result;
  result.reserve(n);
  uint32_t basePos = 0;
  while (result.size() < n) {
    const size_t newPos = result.size();
    uint32_t x, y, z;
    if (!control.Read32(x) || !control.Read32(y) || !control.Read32(z)) return false;
    if (x > n || newPos + x > n || x > diff.left) return false;
    // In cache-sized pieces: each is added to while it is still in cache.
    for (uint32_t done = 0; done < x;) {
      const uint32_t piece = std::min<uint32_t>(x - done, 64u << 10);
      const uint32_t at = basePos + done;  // wraps like the 32-bit position it is
      result.insert(result.end(), diff.data, diff.data + piece);
      diff.data += piece;
      diff.left -= piece;
      uint8_t* to = result.data() + newPos + done;
      if (uint64_t(at) + piece <= std::min<uint64_t>(base.size(), uint64_t(1) << 32)) {
        // The common case, without a bound check per byte.
        const uint8_t* from = base.data() + at;
        for (uint32_t i = 0; i < piece; ++i) to[i] = uint8_t(to[i] + from[i]);
      } else {
        for (uint32_t i = 0; i < piece; ++i) {
          const uint32_t from = at + i;
          if (from < base.size()) to[i] = uint8_t(to[i] + base[from]);
        }
      }
      done += piece;
    }
    if (y > n || newPos + x + y > n || y > extra.left) return false;
    result.insert(result.end(), extra.data, extra.data + y);
    extra.data += y;
    extra.left -= y;
    basePos += x + z;
  }
  out.swap(result);
  return true;
}

}  // namespace

bool ApplyPatchPayload(const std::vector<uint8_t>& base, const std::vector<uint8_t>& payload,
                       std::vector<uint8_t>& out) {
  return ApplyPatch(base, payload.data(), payload.size(), out);
}

namespace {

// Magic, version 2, total length and header CRC.
bool ValidDifference(const std::vector<uint8_t>& buffer) {
  if (buffer.size() <= 47 || !HasMagic(buffer.data(), buffer.size(), "DIFF")) return false;
  if (Le16(&buffer[12]) != 2) return false;
  const uint32_t total = Le32(&buffer[8]);
  if (total > buffer.size() || total <= kHeader) return false;
  return Crc32(&buffer[8], total - 8) == Le32(&buffer[4]);
}

bool MadeFor(const std::vector<uint8_t>& image, const std::array<uint8_t, 8>& baseDigest,
             size_t baseSize) {
  return image.size() >= kHeader && Le32(&image[32]) == baseSize &&
         std::memcmp(&image[16], baseDigest.data(), 8) == 0;
}

// Applies one stored difference image to `base`, appending to `out`.
bool ApplyImage(const std::vector<uint8_t>& base, const std::vector<uint8_t>& image,
                std::vector<uint8_t>& out, IYieldCpuContext& yield, bool resqueeze) {
  if (image.size() <= 47) return false;
  const uint32_t total = Le32(&image[8]);
  const uint16_t flags = Le16(&image[14]);
  const uint32_t payloadSize = Le32(&image[40]);
  if (total > image.size() || total < kHeader || payloadSize > kMaxDiffPayloadSize) return false;
  size_t start = kHeader;
  const uint8_t* trailer = nullptr;
  if ((flags & kFlagTrailer) != 0) {
    if (total - kHeader < kTrailer) return false;
    trailer = &image[kHeader];
    start = kHeader + kTrailer;
  }
  // The payload is read where it lies: in the decoded room or in the image.
  GrowingRoom decoded;
  const uint8_t* payload = nullptr;
  size_t produced = 0;
  if ((flags & kFlagLzma) != 0) {
    if (total <= start || LzmaUnpackGrowing(&image[start], total - start, payloadSize, decoded,
                                            &produced, LzmaYieldProgress, &yield) != 0)
      return false;
    payload = decoded.data();
  } else {
    // Only bytes covered by the header CRC are taken.
    if (payloadSize > total - start) return false;
    payload = image.data() + start;
    produced = payloadSize;
  }
  if (Crc32(payload, produced) != Le32(&image[44])) return false;
  std::vector<uint8_t> result;
  if (!ApplyPatch(base, payload, produced, result)) return false;
  yield.yieldCpu();
  if (result.size() != Le32(&image[36])) return false;
  if (std::memcmp(FoldedMd5(result).data(), &image[24], 8) != 0) return false;
  if (resqueeze && !SqueezeImage(result, result, yield)) return false;
  // The result is usually the whole output: hand it over instead of copying.
  if (out.empty())
    out.swap(result);
  else
    out.insert(out.end(), result.begin(), result.end());
  if (trailer != nullptr) out.insert(out.end(), trailer, trailer + kTrailer);
  return true;
}

}  // namespace

bool DifferenceSet::add(int index, const std::vector<uint8_t>& buffer) {
  if (!ValidDifference(buffer)) return false;
  differences_[index] = buffer;
  return true;
}

bool DifferenceSet::parse(const std::vector<uint8_t>& buffer) {
  return buffer.size() > 4 && HasMagic(buffer.data(), buffer.size(), "DIFF") && add(0, buffer);
}

int DifferenceSet::match(const std::array<uint8_t, 8>& baseDigest, size_t baseSize) const {
  for (const auto& [index, image] : differences_)
    if (MadeFor(image, baseDigest, baseSize)) return index;
  return -1;
}

bool DifferenceSet::apply(int index, std::vector<uint8_t>& out, IYieldCpuContext& yield,
                          bool resqueeze) const {
  if (index < 0 || size_t(index) >= differences_.size()) return false;
  auto found = differences_.find(index);
  if (found == differences_.end()) return false;
  return ApplyImage(base_, found->second, out, yield, resqueeze);
}

namespace {

// ApplyBinaryDifference; `baseMd5`, when not null, the MD5 of `base`.
bool ApplyDifferenceTo(const std::vector<uint8_t>& base, const std::vector<uint8_t>* baseMd5,
                       const std::vector<uint8_t>& difference, std::vector<uint8_t>& out,
                       IYieldCpuContext& yield) {
  if (base.empty() || difference.empty()) return false;
  // The plain base: the caller's own bytes unless they had to be unpacked
  // (a 30 MB base is not copied just to be read).
  std::vector<uint8_t> unpackedBase;
  const std::vector<uint8_t>* plain = &unpackedBase;
  bool resqueeze = false;
  int repackKind = 0;
  if (UnsqueezeImage(base, unpackedBase, yield)) {
    resqueeze = true;
  } else {
    const Diff_Packer* packer = DetectPacker(base.data(), base.size());
    PackerOutput unpacked;
    if (packer != nullptr && packer->unpack(base.data(), base.size(), unpacked, yield)) {
      unpackedBase.assign(unpacked.data, unpacked.data + unpacked.size);
      repackKind = packer->kind();
    } else {
      plain = &base;
    }
  }
  std::array<uint8_t, 8> digest;
  if (plain == &base && baseMd5 != nullptr && baseMd5->size() == 16) {
    for (size_t i = 0; i < 8; ++i) digest[i] = (*baseMd5)[i] ^ (*baseMd5)[i + 8];
  } else {
    digest = FoldedMd5(*plain);
  }
  // What DifferenceSet::parse and match check, without storing a copy.
  if (!ValidDifference(difference) || !MadeFor(difference, digest, plain->size())) return false;
  std::vector<uint8_t> result;
  if (!ApplyImage(*plain, difference, result, yield, resqueeze)) return false;
  if (repackKind != 0) {
    PackerOutput packed;
    if (!GetPackerByKind(repackKind)->pack(result.data(), result.size(), packed, yield))
      return false;
    result.assign(packed.data, packed.data + packed.size);
  }
  out.swap(result);
  return true;
}

}  // namespace

bool ApplyBinaryDifference(const std::vector<uint8_t>& base, const std::vector<uint8_t>& difference,
                           std::vector<uint8_t>& out, IYieldCpuContext& yield, void*) {
  return ApplyDifferenceTo(base, nullptr, difference, out, yield);
}

bool ApplyBinaryDifference(const std::vector<uint8_t>& base, const std::vector<uint8_t>& baseMd5,
                           const std::vector<uint8_t>& difference, std::vector<uint8_t>& out,
                           IYieldCpuContext& yield) {
  return ApplyDifferenceTo(base, &baseMd5, difference, out, yield);
}

}  // namespace VARNO
