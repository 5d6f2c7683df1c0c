// UTF-8 / UTF-16 conversion for the engine, through a UTF-16 buffer taken
// from the converter's allocator.
#include <cstring>

#include "object_helpers.h"
#include "zemsdk/engine/runtime/runtime_services.h"

namespace zemsdk {
namespace engine {
namespace {

// Code unit written in place of input that has no UTF-16 form ("?").
constexpr uint16_t kQuestionMark = 0x3F;

// Growable UTF-16 buffer over an engine allocator.
class Units {
 public:
  // Starts with no storage; the first Push allocates from the given allocator, and the destructor
  // returns the storage to that same allocator.
  explicit Units(ZemAllocator* allocator) : allocator_(allocator) {}
  ~Units() {
    if (data_ != nullptr) Free(allocator_, data_);
  }
  // Copying is refused because the destructor frees data_, so two copies would free the same block
  // twice.
  Units(const Units&) = delete;
  Units& operator=(const Units&) = delete;

  // Capacity starts at 64 units and doubles (64, 128, 256, ...); returns false, without writing
  // the unit, when the doubled size would overflow or Reallocate fails.
  bool Push(uint16_t unit) {
    if (size_ == capacity_) {
      const size_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
      if (capacity > SIZE_MAX / sizeof(uint16_t)) return false;
      // The size passed is in bytes, two per unit, which the check above keeps from overflowing
      // size_t.
      auto* grown = static_cast<uint16_t*>(Reallocate(allocator_, data_, capacity * 2));
      if (grown == nullptr) return false;
      data_ = grown;
      capacity_ = capacity;
    }
    data_[size_++] = unit;
    return true;
  }
  // A code point as one unit or a surrogate pair.
  bool PushCodePoint(uint32_t value) {
    // Above the BMP the value is split into 10-bit halves, e.g. 0x1F600 - 0x10000 = 0xF600 gives
    // 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (value < 0x10000) return Push(static_cast<uint16_t>(value));
    value -= 0x10000;
    return Push(static_cast<uint16_t>(0xD800 + (value >> 10))) &&
           Push(static_cast<uint16_t>(0xDC00 + (value & 0x3FF)));
  }
  const uint16_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  ZemAllocator* allocator_;
  uint16_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Continuation bytes that follow a lead byte, or -1 for a byte that leads none.
int TrailCount(uint8_t b) {
  if (b >= 0xC0 && b <= 0xDF) return 1;
  if (b >= 0xE0 && b <= 0xEF) return 2;
  if (b >= 0xF0 && b <= 0xF7) return 3;
  return -1;
}
// Keeps the payload bits of a lead byte: 0x7F >> 2 = 0x1F for one trail byte, 0x0F for two, 0x07
// for three.
uint32_t LeadBits(uint8_t b, int trail) { return b & (0x7Fu >> (trail + 1)); }

// UTF-8. Lenient (`raw` false): a lead byte takes the following bytes
// whatever they are, and any other byte becomes "?". Raw: only well-formed
// sequences up to 0x10FFFF are decoded; every other byte is carried through
// as 0xE400 + byte.
bool DecodeUtf8(const uint8_t* s, size_t n, bool raw, Units* out) {
  size_t i = 0;
  while (i < n) {
    const uint8_t b = s[i];
    if (b < 0x80) {
      if (!out->Push(b)) return false;
      ++i;
      continue;
    }
    const int trail = TrailCount(b);
    // True only when all trail bytes are present; i < n here, so n - i - 1 cannot wrap.
    const bool complete = trail > 0 && n - i - 1 >= static_cast<size_t>(trail);
    // A sequence cut short can only sit at the end of the input, so in lenient mode one "?" stands
    // for the whole cut tail and decoding stops there.
    if (!raw && trail > 0 && !complete) return out->Push(kQuestionMark);
    bool valid = complete;
    uint32_t value = complete ? LeadBits(b, trail) : 0;
    for (int k = 1; valid && k <= trail; ++k) {
      const uint8_t c = s[i + k];
      // Raw mode accepts only 0x80-0xBF as trail bytes; lenient mode takes any byte and keeps its
      // low six bits.
      if (raw) valid = c >= 0x80 && c <= 0xBF;
      value = (value << 6) | (c & 0x3Fu);
    }
    // In lenient mode every complete sequence is consumed whole, even when its value (up to
    // 0x1FFFFF for a four-byte lead) exceeds 0x10FFFF.
    if (valid && (!raw || value <= 0x10FFFF)) {
      // Values past the last code point have no UTF-16 form.
      if (!out->PushCodePoint(value > 0x10FFFF ? kQuestionMark : value)) return false;
      i += static_cast<size_t>(trail) + 1;
    } else {
      // Only the bad byte is consumed, so the bytes after it are retried as new leads; e.g. a
      // stray 0x80 in raw mode becomes unit 0xE480.
      if (!out->Push(raw ? static_cast<uint16_t>(0xE400 + b) : kQuestionMark)) return false;
      ++i;
    }
  }
  return true;
}

// Units are copied in host byte order without checking surrogates; an odd final byte is ignored.
bool DecodeUtf16(const uint8_t* s, size_t n, Units* out) {
  for (size_t i = 0; i + 1 < n; i += 2) {
    uint16_t unit;
    memcpy(&unit, s + i, sizeof(unit));
    if (!out->Push(unit)) return false;
  }
  return true;
}

// Counts three bytes for every surrogate unit, so a pair is counted as 6 while EncodeUtf8 writes
// 4; the result is an upper bound on the bytes written.
size_t Utf8Needed(const Units& units) {
  size_t needed = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    const uint16_t u = units.data()[i];
    needed += u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
  }
  return needed;
}

// d must hold at least Utf8Needed(units) bytes; returns the number actually written.
size_t EncodeUtf8(const Units& units, uint8_t* d) {
  const uint16_t* u = units.data();
  const size_t n = units.size();
  size_t w = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = u[i];
    // A high surrogate joins the next unit only when that unit is a low surrogate, e.g. D83D DE00
    // gives 0x1F600, written as F0 9F 98 80.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00u);
      ++i;
      d[w++] = static_cast<uint8_t>(0xF0 | (c >> 18));
      d[w++] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
      d[w++] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
      d[w++] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    } else if (c < 0x80) {
      d[w++] = static_cast<uint8_t>(c);
    } else if (c < 0x800) {
      d[w++] = static_cast<uint8_t>(0xC0 | (c >> 6));
      d[w++] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    } else {
      d[w++] = static_cast<uint8_t>(0xE0 | (c >> 12));
      d[w++] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
      d[w++] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    }
  }
  return w;
}

// Only these four encoding codes are accepted; Convert rejects any other.
bool KnownEncoding(uint32_t e) { return e == 1 || e == 2 || e == 5 || e == 6; }

[[nodiscard]] ZemResult Convert(CharsetConverter* self, uint32_t from, uint32_t to, uint32_t flags,
                                const void* source, size_t sourceLength, void* destination,
                                size_t* destinationLength) {
  if (!KnownEncoding(from) || !KnownEncoding(to) || source == nullptr ||
      destinationLength == nullptr || flags != 0) {
    return kZemInvalidArgument;
  }
  // Both raw codes are handled as one, so a conversion between them is a plain copy.
  if (from == kEncodingUtf8Raw2) from = kEncodingUtf8Raw;
  if (to == kEncodingUtf8Raw2) to = kEncodingUtf8Raw;
  // *destinationLength is both the capacity in bytes on entry and the needed or written byte count
  // on return.
  const size_t capacity = *destinationLength;
  // Equal encodings are copied verbatim without validation; a null destination only reports the
  // size.
  if (from == to) {
    *destinationLength = sourceLength;
    if (capacity < sourceLength) return kZemBufferTooSmall;
    if (destination != nullptr) memcpy(destination, source, sourceLength);
    return kZemOk;
  }
  // Raw UTF-8 may be read but is never produced by a real conversion.
  if (to == kEncodingUtf8Raw) return kZemInvalidArgument;

  Units units(self->allocator);
  const auto* bytes = static_cast<const uint8_t*>(source);
  const bool decoded = from == kEncodingUtf16
                           ? DecodeUtf16(bytes, sourceLength, &units)
                           : DecodeUtf8(bytes, sourceLength, from == kEncodingUtf8Raw, &units);
  // The decoders fail only when Units cannot grow.
  if (!decoded) return kZemOutOfMemory;

  if (to == kEncodingUtf8) {
    const size_t needed = Utf8Needed(units);
    *destinationLength = needed;
    // The size reported on failure, or with a null destination, is the upper bound; a real write
    // replaces it with the exact byte count.
    if (capacity < needed) return kZemBufferTooSmall;
    if (destination != nullptr) {
      *destinationLength = EncodeUtf8(units, static_cast<uint8_t*>(destination));
    }
    return kZemOk;
  }
  // UTF-16 output is in host byte order, two bytes per unit; the needed != 0 check skips memcpy
  // when empty input left units.data() null.
  const size_t needed = units.size() * 2;
  *destinationLength = needed;
  if (capacity < needed) return kZemBufferTooSmall;
  if (destination != nullptr && needed != 0) memcpy(destination, units.data(), needed);
  return kZemOk;
}

uint32_t Version(CharsetConverter*) { return 3; }
void* ReturnSelf(CharsetConverter* self) { return self; }
void NoDelete(CharsetConverter*) {}  // embedded in its owner

// Four reserved slots are filled with NotImplementedOp.
const CharsetConverterTable kCharsetConverterTable = {
    Version, Convert,
    {NotImplementedOp, NotImplementedOp, NotImplementedOp, NotImplementedOp},
    ReturnSelf, NoDelete,
};

}  // namespace

// Must run before the converter is used; the allocator given here backs every temporary buffer in
// Convert.
void InitCharsetConverter(CharsetConverter* converter, ZemAllocator* allocator) {
  converter->table = &kCharsetConverterTable;
  converter->allocator = allocator;
}

}  // namespace engine
}  // namespace zemsdk
