// Squeezed images, their LZ stream and the bundle reader.
#include "varno/formats/squeeze.h"

#include <algorithm>
#include <cstring>

#include "bytes.h"
#include "varno/formats/crc32.h"

namespace VARNO {
using formats_detail::HasMagic;
using formats_detail::Le32;
using formats_detail::PutLe32;

namespace {

// The header holds six four-byte fields: magic, version, header length, unpacked length, packed
// length and CRC.
constexpr size_t kMinHeader = 24;
constexpr size_t kWindow = 8192;
constexpr size_t kMaxMatch = 256;
constexpr uint32_t kNoPosition = UINT32_MAX;
// The densest item is a 256-byte match in 3 bytes and 2 control bits, so a
// stream of P bytes never unpacks to more than 79 * P bytes; a header that
// claims more is refused before anything is allocated.
constexpr uint64_t kMaxExpansion = 79;
constexpr uint64_t kMaxUnsqueezedImage = 512u << 20;

// E.g. 100 packed bytes allow at most 100 * 79 + 16 = 7916 unpacked bytes.
bool PlausibleUnpackedSize(uint64_t packed, uint64_t unpacked, uint64_t cap) {
  return unpacked <= cap && unpacked <= packed * kMaxExpansion + 16;
}

// Writes control bits into 16-bit words that stand in the stream where the
// previous word ran out: a full word is stored at its reserved place and the
// next one is reserved at once, ahead of the bytes of the current item.
class BitWriter {
 public:
  // The first control word is reserved before any byte is written, so every stream begins with two
  // control bytes.
  BitWriter(std::vector<uint8_t>& out) : out_(out) { Reserve(); }
  void Bit(unsigned bit) {
    // Bits fill the word from its lowest bit, the order BitReader takes them in.
    word_ |= (bit & 1u) << count_;
    if (++count_ == 16) {
      Store();
      // The next word is reserved as soon as one fills, because BitReader loads the next word the
      // moment it takes a 16th bit. A stream whose last word is full therefore still has the
      // following one.
      Reserve();
    }
  }
  void Byte(uint8_t b) { out_.push_back(b); }
  // Stores the last word, even an empty one.
  void Finish() { Store(); }

 private:
  void Reserve() {
    at_ = out_.size();
    out_.push_back(0);
    out_.push_back(0);
    word_ = 0;
    count_ = 0;
  }
  void Store() {
    out_[at_] = uint8_t(word_);
    out_[at_ + 1] = uint8_t(word_ >> 8);
  }
  std::vector<uint8_t>& out_;
  size_t at_ = 0;
  uint32_t word_ = 0;
  unsigned count_ = 0;
};

}  // namespace

size_t SqueezeCompress(const uint8_t* input, size_t length, std::vector<uint8_t>& out,
                       IYieldCpuContext& yield) {
  size_t start = out.size();
  BitWriter bits(out);
  // previous[p] links p to the last earlier position with the same byte, and head holds the latest
  // position per byte value. Chains run newest to oldest, so the search stops at the first
  // candidate beyond the window.
  std::vector<uint32_t> previous(length, kNoPosition);  // chain links, per position
  uint32_t head[256];
  std::fill(std::begin(head), std::end(head), kNoPosition);
  auto link = [&](size_t p) {
    previous[p] = head[input[p]];
    head[input[p]] = static_cast<uint32_t>(p);
  };
  size_t p = 0;
  if (length > 0) {
    // The first byte is always a literal, as nothing precedes it.
    bits.Bit(1);
    bits.Byte(input[0]);
    link(0);
    yield.yieldCpu();
    p = 1;
  }
  while (p < length) {
    size_t maxLength = std::min(length - p, kMaxMatch);
    size_t best = 0, bestDistance = 0;
    // Every candidate shares input[p], so n starts at 1. Only a longer match replaces the best, so
    // on equal lengths the nearer candidate wins.
    for (uint32_t c = head[input[p]]; c != kNoPosition && p - c <= kWindow; c = previous[c]) {
      size_t n = 1;
      while (n < maxLength && input[c + n] == input[p + n]) ++n;
      if (n > best) {
        best = n;
        bestDistance = p - c;
        if (n == maxLength) break;
      }
    }
    // p joins its chain only after its own search, so it cannot match itself.
    link(p);
    // Matches within 255 bytes need at least 2 bytes and farther ones at least 3, since the far
    // form costs 2 or 3 bytes.
    bool literal =
        best == 0 || (bestDistance <= 255 && best < 2) || (bestDistance > 255 && best < 3);
    if (literal) {
      bits.Bit(1);
      bits.Byte(input[p]);
      ++p;
    } else {
      // Long form: back = 8192 - distance fills 13 bits, the low 8 in the first byte and the high
      // 5 at the top of the second. Lengths 3..9 go in the second byte's low 3 bits as length - 2,
      // longer ones in a third byte as length - 1. E.g. distance 300, length 7 gives back 7892 and
      // bytes 0xD4, 0xF5.
      if (best > 5 || bestDistance > 255) {
        uint32_t back = static_cast<uint32_t>(kWindow - bestDistance);
        bits.Bit(0);
        bits.Bit(1);
        bits.Byte(uint8_t(back));
        // Long-form lengths are at least 3, so these low bits are never 0; 0 there tells the
        // reader a third byte follows.
        if (best <= 9) {
          bits.Byte(uint8_t((back >> 8) << 3 | (best - 2)));
        } else {
          bits.Byte(uint8_t((back >> 8) << 3));
          bits.Byte(uint8_t(best - 1));
        }
      } else {
        // Short form: lengths 2..5 go in two bits as length - 2, high bit first, and the distance
        // in one byte as 256 - distance; e.g. distance 3 gives 253.
        unsigned code = static_cast<unsigned>(best - 2);
        bits.Bit(0);
        bits.Bit(0);
        bits.Bit(code >> 1);
        bits.Bit(code & 1);
        bits.Byte(uint8_t(256 - bestDistance));
      }
      // Every position the match covers joins the chains so that later searches can find it.
      for (size_t i = p + 1; i < p + best; ++i) link(i);
      p += best;
    }
    yield.yieldCpu();
  }
  // The end item: long-match bits with 0xFF, 0x00 and a zero length byte.
  bits.Bit(0);
  bits.Bit(1);
  bits.Byte(0xFF);
  bits.Byte(0x00);
  bits.Byte(0x00);
  // The current word is stored even if no bit went into it, so the reader always finds the word it
  // expects.
  bits.Finish();
  // Returns the bytes appended; whatever out held before stays in front of them.
  return out.size() - start;
}

namespace {

// Reads control bits LSB first; the word after a spent one is read as soon
// as its 16th bit is taken.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t length) : data_(data), length_(length) {}
  bool Start() { return NextWord(); }
  // After the 16th bit the next word is loaded at once. If fewer than two bytes remain this
  // returns false, even though the bit itself was read.
  bool Bit(unsigned& bit) {
    bit = word_ & 1u;
    word_ >>= 1;
    if (--count_ == 0) return NextWord();
    return true;
  }
  bool Byte(uint8_t& b) {
    if (pos_ >= length_) return false;
    b = data_[pos_++];
    return true;
  }

 private:
  bool NextWord() {
    if (length_ - pos_ < 2) return false;
    word_ = uint32_t(data_[pos_]) | uint32_t(data_[pos_ + 1]) << 8;
    pos_ += 2;
    count_ = 16;
    return true;
  }
  const uint8_t* data_;
  size_t length_;
  size_t pos_ = 0;
  uint32_t word_ = 0;
  unsigned count_ = 0;
};

}  // namespace

namespace {

// Output into a fixed range.
class RangeSink {
 public:
  RangeSink(uint8_t* out, size_t length) : out_(out), length_(length) {}
  size_t produced() const { return produced_; }
  bool Put(uint8_t b) {
    if (produced_ >= length_) return false;
    out_[produced_++] = b;
    return true;
  }
  bool Copy(size_t distance, size_t length) {
    // Copy refuses distances before the first byte produced and lengths past the end. Bytes are
    // copied one at a time, so a distance shorter than the length repeats: distance 1, length 4
    // writes the last byte four times.
    if (distance > produced_ || length > length_ - produced_) return false;
    for (size_t i = 0; i < length; ++i, ++produced_) out_[produced_] = out_[produced_ - distance];
    return true;
  }

 private:
  uint8_t* out_;
  size_t length_;
  size_t produced_ = 0;
};

// Output appended to a vector that grows with the bytes produced, up to
// `limit` of them: a size read from a header reserves nothing by itself.
class GrowingSink {
 public:
  GrowingSink(std::vector<uint8_t>& out, size_t limit)
      : out_(out), base_(out.size()), limit_(limit) {}
  // Only bytes appended after construction count, and Copy's distance check keeps them from
  // reaching earlier bytes such as a copied header.
  size_t produced() const { return out_.size() - base_; }
  bool Put(uint8_t b) {
    if (produced() >= limit_) return false;
    out_.push_back(b);
    return true;
  }
  bool Copy(size_t distance, size_t length) {
    const size_t produced = this->produced();
    if (distance > produced || length > limit_ - produced) return false;
    for (size_t i = 0; i < length; ++i) {
      // The byte is read by index, not through a reference, because push_back may reallocate.
      const uint8_t b = out_[out_.size() - distance];
      out_.push_back(b);
    }
    return true;
  }

 private:
  std::vector<uint8_t>& out_;
  size_t base_;
  size_t limit_;
};

template <class Sink>
size_t Decompress(const uint8_t* stream, size_t streamLength, Sink& out, IYieldCpuContext& yield) {
  // Returns the count produced when the end item is read and 0 on any error, so an empty stream
  // and a failure both return 0.
  if (stream == nullptr) return 0;
  BitReader in(stream, streamLength);
  if (!in.Start()) return 0;
  for (;;) {
    unsigned bit;
    if (!in.Bit(bit)) return 0;
    size_t length = 0, distance = 0;
    if (bit == 1) {
      uint8_t b;
      if (!in.Byte(b) || !out.Put(b)) return 0;
    } else {
      if (!in.Bit(bit)) return 0;
      if (bit == 0) {
        unsigned h, l;
        uint8_t b;
        if (!in.Bit(h) || !in.Bit(l) || !in.Byte(b)) return 0;
        length = 2 + (h * 2 + l);
        // Short matches reach 1..256 bytes back.
        distance = 256 - size_t(b);
      } else {
        uint8_t b0, b1;
        if (!in.Byte(b0) || !in.Byte(b1)) return 0;
        // Long match: distance = 8192 minus the 13-bit back field.
        distance = kWindow - (size_t(b0) + (size_t(b1 >> 3) << 8));
        if ((b1 & 7) != 0) {
          length = size_t(b1 & 7) + 2;
        } else {
          uint8_t b2;
          if (!in.Byte(b2)) return 0;
          // A zero third byte is the end item.
          if (b2 == 0) return out.produced();
          // A third byte of 1 gives length 0, so nothing is copied; the encoder writes only 9 or
          // more there.
          if (b2 >= 2) length = size_t(b2) + 1;
        }
      }
      if (length != 0 && !out.Copy(distance, length)) return 0;
    }
    yield.yieldCpu();
  }
}

}  // namespace

size_t SqueezeDecompress(const uint8_t* stream, size_t streamLength, uint8_t* out, size_t outLength,
                         IYieldCpuContext& yield) {
  RangeSink sink(out, outLength);
  return Decompress(stream, streamLength, sink, yield);
}

bool UnsqueezeImage(const std::vector<uint8_t>& image, std::vector<uint8_t>& out,
                    IYieldCpuContext& yield) {
  const size_t size = image.size();
  if (size <= 23 || !HasMagic(image.data(), size, "SQZE") || Le32(&image[4]) != 1) return false;
  const uint32_t h = Le32(&image[8]);
  const uint32_t u = Le32(&image[12]);
  const uint32_t p = Le32(&image[16]);
  // h is the header length, u the unpacked length and p the packed length. Header plus unpacked
  // data must fit in 32 bits.
  if (h <= 23 || h >= size || p > size - h || uint64_t(h) + u > UINT32_MAX) return false;
  if (Crc32(image.data() + h, p) != Le32(&image[20])) return false;
  // The expansion limit is measured against all bytes after the header.
  if (!PlausibleUnpackedSize(size - h, u, kMaxUnsqueezedImage)) return false;
  // The header is copied with only the magic changed, so SqueezeImage can later compare against
  // the recorded packed length and CRC.
  std::vector<uint8_t> result(image.begin(), image.begin() + h);
  std::memcpy(result.data(), "SQZU", 4);
  GrowingSink sink(result, u);
  // The result must be exactly u bytes long.
  if (Decompress(image.data() + h, size - h, sink, yield) != u) return false;
  out.swap(result);
  return true;
}

bool SqueezeImage(const std::vector<uint8_t>& image, std::vector<uint8_t>& out,
                  IYieldCpuContext& yield) {
  const size_t size = image.size();
  if (size <= 24 || !HasMagic(image.data(), size, "SQZU") || Le32(&image[4]) != 1) return false;
  const uint32_t h = Le32(&image[8]);
  const uint32_t u = Le32(&image[12]);
  // A header shorter than its own fields could not be read back.
  if (h < kMinHeader || h > size || u > size - h) return false;
  std::vector<uint8_t> result(image.begin(), image.begin() + h);
  std::memcpy(result.data(), "SQZE", 4);
  // The stream is appended right after the copied header.
  size_t packed = SqueezeCompress(image.data() + h, u, result, yield);
  // Recompression must give the packed length and CRC the header records, or the image is refused.
  if (packed != Le32(&image[16])) return false;
  if (Crc32(result.data() + h, packed) != Le32(&image[20])) return false;
  out.swap(result);
  return true;
}

int UnpackSqueezedFile(const SqueezedFile& file,
                       std::vector<std::unique_ptr<SqueezedFileEntry>>& entries,
                       SqueezeMessageFunction message) {
  const char* name = file.name.c_str();
  // Reports through the callback with the file name for %s and returns 1; 0 means success.
  auto fail = [&](const char* text) {
    if (message != nullptr) message(text, name);
    return 1;
  };
  const std::vector<uint8_t>& bytes = file.bytes;
  if (bytes.size() <= 23 || !HasMagic(bytes.data(), bytes.size(), "SQZE"))
    return fail("\"%s\" is not squeezed file\n");
  if (Le32(&bytes[4]) != 1)
    return fail("\"%s\" has been squeezed by not supported version of squeeze\n");
  const uint32_t u = Le32(&bytes[12]);
  const uint32_t p = Le32(&bytes[16]);
  // The bundle's header is taken as a fixed 24 bytes; the header-length field at 8 is not read.
  if (p > bytes.size() - 24) return fail("\"%s\" is broken\n");
  if (Crc32(bytes.data() + 24, p) != Le32(&bytes[20])) return fail("Error: CRC check failed\n");
  // No unpacked bytes means success with no entries added.
  if (u == 0) return 0;
  if (!PlausibleUnpackedSize(p, u, kMaxSqueezedBundleSize)) return fail("Error: fatal error\n");
  std::vector<uint8_t> data;
  GrowingSink sink(data, u);
  if (Decompress(bytes.data() + 24, p, sink, NullYieldCpuContext()) != u)
    return fail("Error: fatal error\n");
  // Every byte is XORed with kSqueezedBundleMask before the records are parsed.
  for (uint8_t& b : data) b ^= kSqueezedBundleMask;
  size_t at = 0;
  while (at < data.size()) {
    size_t left = data.size() - at;
    // A record is "FILE", data length l at 4, name length k at 8, then k name bytes and l data
    // bytes; e.g. k 3 and l 5 make a 20-byte record.
    if (left < 12 || std::memcmp(&data[at], "FILE", 4) != 0) return fail("\"%s\" is broken\n");
    uint32_t l = Le32(&data[at + 4]);
    uint32_t k = Le32(&data[at + 8]);
    // k is checked first, so left - 12 - k cannot wrap.
    if (k > left - 12 || l > left - 12 - k) return fail("\"%s\" is broken\n");
    auto entry = std::make_unique<SqueezedFileEntry>();
    const uint8_t* nameAt = &data[at + 12];
    entry->name.assign(reinterpret_cast<const char*>(nameAt), k);
    entry->data.assign(nameAt + k, nameAt + k + l);
    // Entries go onto the caller's vector, and those already pushed stay there if a later record
    // fails.
    entries.push_back(std::move(entry));
    at += 12 + size_t(k) + l;
  }
  return 0;
}

}  // namespace VARNO
