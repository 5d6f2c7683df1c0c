// The module container reader.
#include "zemsdk/engine/loader/module_container.h"

#include <algorithm>
#include <cstring>

#include "loader_log.h"
#include "zemsdk/engine/loader/container_format.h"

namespace zemsdk {
namespace engine {
namespace {

using namespace container;

// CRC-32 (reflected 0xEDB88320); its table also drives the descrambler.
struct CrcTable {
  uint32_t entries[256];
  // Evaluated at compile time for kCrc, so neither Crc32 nor Descramble builds anything at run
  // time.
  constexpr CrcTable() : entries() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // One bit per step, eight steps per byte: shift right, and fold in the polynomial whenever
      // the dropped bit was 1.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[i] = c;
    }
  }
};
constexpr CrcTable kCrc;

// Standard CRC-32: start with all bits set, do one table lookup per byte, and invert at the end.
uint32_t Crc32(const uint8_t* data, size_t length) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) c = kCrc.entries[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// XORs a keystream over the data, seeded from the block's stored size. The state advances with
// each byte as stored, before it is decoded, through the CRC table. So each output byte depends on
// every stored byte before it.
void Descramble(uint8_t* data, size_t length, uint32_t storedSize) {
  uint32_t s = storedSize ^ kScrambleSeed;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t c = data[i];
    data[i] = static_cast<uint8_t>(c ^ (s & 0xFF));
    s = kCrc.entries[c] ^ (s >> 8);
  }
}

// Little-endian and readable at any alignment, because it assembles single bytes.
uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The container's LZ format; `out` receives exactly `outLength` bytes.
class Unsqueezer {
 public:
  // Both buffers are borrowed, and their lengths bound every read and write.
  Unsqueezer(const uint8_t* in, size_t inLength, uint8_t* out, size_t outLength)
      : in_(in), inLength_(inLength), out_(out), outLength_(outLength) {}

  // Control bits come LSB first from 16-bit little-endian words interleaved with the data. A 1
  // copies one literal byte. A 0 then 1 is a long match with a two-byte code. A 0 then 0 is a
  // short match with two length bits and a one-byte distance.
  bool Run() {
    if (inLength_ < 2) return false;
    control_ = uint32_t{in_[0]} | uint32_t{in_[1]} << 8;
    ip_ = 2;
    bitsLeft_ = 16;
    for (;;) {
      int b = Bit();
      if (b < 0) return false;
      if (b == 1) {
        // A literal needs one input byte and room for one output byte.
        if (ip_ >= inLength_ || op_ >= outLength_) return false;
        out_[op_++] = in_[ip_++];
        continue;
      }
      if ((b = Bit()) < 0) return false;
      size_t length = 0, distance = 0;
      if (b == 1) {
        if (inLength_ - ip_ < 2) return false;
        const uint32_t b0 = in_[ip_], b1 = in_[ip_ + 1];
        ip_ += 2;
        // The upper five bits of b1 and all of b0 form a 13-bit value counted back from
        // kLongMatchWindow. The low three bits of b1 give lengths 3 to 9.
        distance = kLongMatchWindow - ((b1 >> 3) * 256 + b0);
        const uint32_t l = b1 & 7;
        if (l != 0) {
          length = l + 2;
        } else {
          if (ip_ >= inLength_) return false;
          const uint32_t e = in_[ip_++];
          // Extra byte 0 ends the stream, which counts as success only when the output is exactly
          // full.
          if (e == 0) return op_ == outLength_;
          // Extra byte 1 carries no match.
          if (e == 1) continue;
          // Any other extra byte gives lengths 3 to 256.
          length = e + 1;
        }
      } else {
        const int b3 = Bit();
        const int b4 = b3 < 0 ? -1 : Bit();
        if (b4 < 0 || ip_ >= inLength_) return false;
        // The two bits give lengths 2 to 5.
        length = 2 + 2 * b3 + b4;
        distance = kShortMatchWindow - in_[ip_++];
      }
      // The match must fit in the remaining output and may not reach back before the output start.
      if (length > outLength_ - op_ || distance > op_) return false;
      // Copied byte by byte so a match may overlap what it writes: distance 1 with length 4
      // repeats the last byte four times.
      for (size_t i = 0; i < length; ++i, ++op_) out_[op_] = out_[op_ - distance];
    }
  }

 private:
  // The next control bit; a new control word is read as soon as the 16th
  // bit of the current one was taken. -1 when input runs out.
  int Bit() {
    const int b = control_ & 1;
    control_ >>= 1;
    // The refill comes right after the 16th bit is taken. So the next control word precedes the
    // input bytes of the item that bit selects.
    if (--bitsLeft_ == 0) {
      if (inLength_ - ip_ < 2) return -1;
      control_ = uint32_t{in_[ip_]} | uint32_t{in_[ip_ + 1]} << 8;
      ip_ += 2;
      bitsLeft_ = 16;
    }
    return b;
  }

  const uint8_t* in_;
  size_t inLength_;
  size_t ip_ = 0;
  uint8_t* out_;
  size_t outLength_;
  size_t op_ = 0;
  uint32_t control_ = 0;
  int bitsLeft_ = 0;
};

// One table record as read from the file. An unpackedSize of 0 marks a block stored without
// squeezing, whose virtual length is then its stored size.
struct Entry {
  uint32_t fileOffset, storedSize, crc, virtualOffset, unpackedSize;
  uint64_t VirtualEnd() const {
    return uint64_t{virtualOffset} + (unpackedSize != 0 ? unpackedSize : storedSize);
  }
};

// A single header byte, so entries are at most 255 bytes.
uint32_t EntrySize(const ModuleContainer* c) { return c->header[kEntrySizeAt]; }
// Two bytes, little-endian, so there are at most 65535 blocks.
uint32_t BlockCount(const ModuleContainer* c) {
  return uint32_t{c->header[kBlockCountAt]} | uint32_t{c->header[kBlockCountAt + 1]} << 8;
}
uint32_t VirtualSize(const ModuleContainer* c) { return Le32(c->header + kVirtualSizeAt); }

Entry EntryAt(const ModuleContainer* c, uint32_t index) {
  // The stride steps over any bytes of a wider entry past the fields read here.
  const uint8_t* p = c->table + size_t{index} * EntrySize(c);
  return {Le32(p + kEntryFileOffsetAt), Le32(p + kEntryStoredSizeAt), Le32(p + kEntryCrcAt),
          Le32(p + kEntryVirtualOffsetAt), Le32(p + kEntryUnpackedSizeAt)};
}

// A read that delivers fewer bytes than asked counts as end of file.
[[nodiscard]] ZemResult ReadExact(ZemStream* source, uint64_t offset, void* buffer, uint32_t size) {
  uint32_t count = 0;
  ZemResult r = source->table->read(source, offset, buffer, size, &count);
  if (ZemFailed(r)) return r;
  return count == size ? kZemOk : kZemEndOfFile;
}

bool HeaderLooksRight(const uint8_t* h) {
  // Only the high nibble of the version byte must match, so versions that differ in the low nibble
  // are accepted.
  return memcmp(h, kMagic, 3) == 0 && (h[3] >> 4) == (kVersion >> 4);
}
bool PlatformMatches(const uint8_t* h) {
  // Byte 6 is logged by LogHeader but not compared.
  return h[5] == kPlatformA && h[7] == kPlatformC && h[8] == kPlatformD && h[9] == kPlatformE;
}
void LogHeader(ModuleContainer* c, const uint8_t* h) {
  LogLine(c->log, kZemLogProgress, "MOXM: HDR %u:%u:%u%u:%u", h[5], h[6], h[7], h[8], h[9]);
}
void LogOpenFailure(ModuleContainer* c, const char* tag, ZemResult code) {
  LogLine(c->log, kZemLogError, "MOXM: !OPEN(%s): 0x%X", tag, static_cast<unsigned>(code));
}

// On failure, header and table buffers already allocated stay attached to c. OpenModuleContainer
// then releases them through CloseModuleContainer.
[[nodiscard]] ZemResult LoadTables(ModuleContainer* c, const uint8_t* first) {
  const uint32_t headerLength = first[kHeaderLengthAt];
  if (headerLength < kMinHeaderLength) return kZemCorruptData;
  c->header = static_cast<uint8_t*>(Allocate(c->allocator, headerLength));
  if (c->header == nullptr) return kZemOutOfMemory;
  memcpy(c->header, first, kMinHeaderLength);
  if (headerLength > kMinHeaderLength) {
    // The rest of the header is read from the stream at kMinHeaderLength, after the part the
    // caller already read.
    if (c->fileSize < headerLength) return kZemCorruptData;
    if (ZemFailed(ReadExact(c->source, kMinHeaderLength, c->header + kMinHeaderLength,
                            headerLength - kMinHeaderLength))) {
      return kZemEndOfFile;
    }
  }
  const uint32_t headerCrc = Le32(c->header + kHeaderCrcAt);
  // The stored CRC covers the header with its own field zeroed, so the field is cleared in the
  // kept copy before checking.
  memset(c->header + kHeaderCrcAt, 0, 4);
  if (Crc32(c->header, headerLength) != headerCrc) return kZemCorruptData;
  const uint32_t entrySize = EntrySize(c);
  // Entries hold 32-bit fields, so their size must be a multiple of 4 and at least kMinEntrySize.
  if (entrySize < kMinEntrySize || entrySize % 4 != 0) return kZemCorruptData;
  const uint64_t tableOffset = Le32(c->header + kTableOffsetAt);
  // At most 255 × 65535 bytes, so the 32-bit size passed to ReadExact below holds it whole.
  const uint64_t tableSize = uint64_t{entrySize} * BlockCount(c);
  if (tableOffset >= c->fileSize || tableOffset % 4 != 0 || tableSize > c->fileSize - tableOffset) {
    return kZemCorruptData;
  }
  if (tableSize > 0) {
    c->table = static_cast<uint8_t*>(Allocate(c->allocator, static_cast<size_t>(tableSize)));
    if (c->table == nullptr) return kZemOutOfMemory;
    if (ZemFailed(ReadExact(c->source, tableOffset, c->table, static_cast<uint32_t>(tableSize)))) {
      return kZemEndOfFile;
    }
  }
  // An empty table is checked too, against the CRC of zero bytes.
  if (Crc32(c->table, static_cast<size_t>(tableSize)) != Le32(c->header + kTableCrcAt)) {
    return kZemCorruptData;
  }
  uint64_t previousEnd = 0;
  for (uint32_t i = 0; i < BlockCount(c); ++i) {
    const Entry e = EntryAt(c, i);
    // Each stored range must lie inside the file; the subtraction form avoids overflow.
    if (e.fileOffset > c->fileSize || e.storedSize > c->fileSize - e.fileOffset) {
      return kZemCorruptData;
    }
    // Virtual ranges must be sorted, non-overlapping and end within 32 bits, which VirtualRead's
    // binary search and 32-bit positions rely on. Gaps between ranges are allowed and read as
    // zeros.
    if (e.VirtualEnd() > UINT32_MAX || e.virtualOffset < previousEnd) return kZemCorruptData;
    previousEnd = e.VirtualEnd();
  }
  return kZemOk;
}

// One block's bytes [from, from + n) of its unpacked contents into `out`.
[[nodiscard]] ZemResult ReadBlock(ModuleContainer* c, const Entry& e, uint32_t from, uint32_t n,
                                  uint8_t* out) {
  // An unsqueezed block requested whole is read straight into out. Every other case stages the
  // stored bytes in a temporary buffer.
  const bool squeezed = e.unpackedSize != 0;
  const bool direct = !squeezed && n == e.storedSize;
  uint8_t* stored = direct ? out : static_cast<uint8_t*>(Allocate(c->allocator, e.storedSize));
  uint8_t* unpacked = nullptr;
  ZemResult result = kZemOk;
  if (stored == nullptr) return kZemOutOfMemory;
  result = ReadExact(c->source, e.fileOffset, stored, e.storedSize);
  if (ZemFailed(result)) {
    LogLine(c->log, kZemLogError, "MOXM: !SRD(@0x%llX [0x%X]) err:0x%X",
            static_cast<unsigned long long>(e.fileOffset), e.storedSize,
            static_cast<unsigned>(result));
  } else if (Crc32(stored, e.storedSize) != e.crc) {
    LogLine(c->log, kZemLogError, "MOXM: !CRC(@0x%llX [0x%X])",
            static_cast<unsigned long long>(e.fileOffset), e.storedSize);
    result = kZemCorruptData;
  } else {
    // Decoded in place, with the stored size as the key seed.
    Descramble(stored, e.storedSize, e.storedSize);
    if (!squeezed) {
      if (!direct) memcpy(out, stored + from, n);
    } else {
      // A whole request unpacks straight into out. A partial one unpacks the full block and copies
      // the [from, from + n) slice, so reading part of a squeezed block costs as much as reading
      // all of it.
      const bool whole = n == e.unpackedSize;
      unpacked = whole ? out : static_cast<uint8_t*>(Allocate(c->allocator, e.unpackedSize));
      if (unpacked == nullptr) {
        result = kZemOutOfMemory;
      } else if (!Unsqueezer(stored, e.storedSize, unpacked, e.unpackedSize).Run()) {
        LogLine(c->log, kZemLogError, "MOXM: !UNSQ(@0x%llX [0x%X])",
                static_cast<unsigned long long>(e.fileOffset), e.storedSize);
        result = kZemCorruptData;
      } else if (!whole) {
        memcpy(out, unpacked + from, n);
      }
      if (unpacked != nullptr && !whole) Free(c->allocator, unpacked);
    }
  }
  // A temporary stored buffer is freed on every path, success or failure.
  if (!direct) Free(c->allocator, stored);
  return result;
}

// ---- stream operations ------------------------------------------------------

ModuleContainer* From(ZemStream* s) { return reinterpret_cast<ModuleContainer*>(s); }

// Reads the container's virtual space: unpacked blocks at their virtual offsets. Gaps, blocks with
// no stored data, and the stretch after the last block up to the virtual size all read as zeros.
[[nodiscard]] ZemResult VirtualRead(ZemStream* s, uint64_t offset, void* buffer, uint32_t size,
                                    uint32_t* count) {
  ModuleContainer* c = From(s);
  if (count != nullptr) *count = 0;
  // Offsets with the top bit set are rejected.
  if (buffer == nullptr || (offset >> 63) != 0) return kZemInvalidArgument;
  // A null header means the container is not open.
  if (c->header == nullptr) return kZemNotReady;
  const uint32_t virtualSize = VirtualSize(c);
  // At or past the end, a caller that passes count gets success with 0 bytes. One that does not
  // gets kZemEndOfFile for a non-empty request.
  if (offset >= virtualSize) return count == nullptr && size != 0 ? kZemEndOfFile : kZemOk;
  if (size == 0) return kZemOk;
  // Nothing is delivered past the virtual size.
  const uint32_t wanted = static_cast<uint32_t>(std::min<uint64_t>(size, virtualSize - offset));
  uint32_t position = static_cast<uint32_t>(offset);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint32_t left = wanted;

  // Finds the block holding position, or else the first block after it. With blocks at [0, 100)
  // and [200, 300), position 150 ends with low 1, and the loop below first writes 50 zeros.
  uint32_t low = 0, high = BlockCount(c);
  while (low < high) {
    const uint32_t mid = low + (high - low) / 2;
    const Entry e = EntryAt(c, mid);
    if (position < e.virtualOffset) {
      high = mid;
    } else if (position < e.VirtualEnd()) {
      low = mid;
      break;
    } else {
      low = mid + 1;
    }
  }
  for (uint32_t i = low; i < BlockCount(c) && left > 0; ++i) {
    const Entry e = EntryAt(c, i);
    if (position < e.virtualOffset) {
      const uint32_t gap = std::min(e.virtualOffset - position, left);
      memset(out, 0, gap);
      out += gap;
      position += gap;
      left -= gap;
      if (left == 0) break;
    }
    const uint32_t blockLength = static_cast<uint32_t>(e.VirtualEnd() - e.virtualOffset);
    // Only the first block can start mid-way. Later blocks start at from 0, because position has
    // reached their virtual offset.
    const uint32_t from = position - e.virtualOffset;
    const uint32_t n = std::min(blockLength - from, left);
    if (e.storedSize == 0) {
      memset(out, 0, n);  // a block without data reads as zeros
    } else {
      // A failed block ends the read. Bytes already written stay in the buffer, and count remains
      // 0.
      ZemResult r = ReadBlock(c, e, from, n, out);
      if (ZemFailed(r)) return r;
    }
    out += n;
    position += n;
    left -= n;
  }
  memset(out, 0, left);  // after the last block, up to the virtual size
  // With count, the clipped size is reported and the call succeeds. Without it, a request reaching
  // past the virtual size returns kZemShortRead.
  if (count != nullptr) {
    *count = wanted;
    return kZemOk;
  }
  return wanted < size ? kZemShortRead : kZemOk;
}

// Only closes, which frees the header and table; Release also frees the object.
void Destruct(ZemStream* s) { static_cast<void>(CloseModuleContainer(From(s))); }
void Release(ZemStream* s) {
  ModuleContainer* c = From(s);
  Destruct(s);
  Free(c->allocator, c);
}
[[nodiscard]] ZemResult ReturnZero(ZemStream*) { return kZemOk; }
void* ReturnNull(ZemStream*, uint32_t) { return nullptr; }
// The container is read-only, so writes and resizing are refused.
[[nodiscard]] ZemResult Denied(ZemStream*, uint64_t, const void*, uint32_t, uint32_t* count) {
  if (count != nullptr) *count = 0;
  return kZemAccessDenied;
}
[[nodiscard]] ZemResult GetSize(ZemStream* s, uint64_t* size) {
  ModuleContainer* c = From(s);
  if (c->header == nullptr) return kZemNotReady;
  if (size == nullptr) return kZemInvalidArgument;
  *size = VirtualSize(c);
  return kZemOk;
}
[[nodiscard]] ZemResult SetSize(ZemStream*, uint64_t) { return kZemAccessDenied; }
[[nodiscard]] ZemResult PropertyQuery(ZemStream*, uint32_t, void*, uint32_t) {
  return kZemInvalidArgument;
}
[[nodiscard]] ZemResult AttributeQuery(ZemStream*, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                                       uint32_t* out) {
  if (out != nullptr) *out = 0;
  return kZemNotImplemented;
}
[[nodiscard]] ZemResult MapView(ZemStream*, uint64_t, size_t, uint32_t, ZemViewRecord*) {
  return kZemNotImplemented;
}
[[nodiscard]] ZemResult UnmapView(ZemStream*, ZemViewRecord*) { return kZemNotImplemented; }
[[nodiscard]] ZemResult Close(ZemStream* s) { return CloseModuleContainer(From(s)); }
ZemPropertyReader* PropertyBag(ZemStream*) { return nullptr; }
[[nodiscard]] ZemResult NotImplemented(ZemStream*) { return kZemNotImplemented; }

// Close leaves the object reusable for another OpenModuleContainer, while the release slots free
// it.
const ZemStreamTable kContainerStreamTable = {
    Release,        ReturnZero,     ReturnNull,     VirtualRead,    Denied,    GetSize, SetSize,
    ReturnZero,     PropertyQuery,  AttributeQuery, MapView,        UnmapView, Close,   PropertyBag,
    NotImplemented, NotImplemented, NotImplemented, NotImplemented, Destruct,  Release,
};

}  // namespace

ZemResult CreateModuleContainer(ZemAllocator* allocator, ZemFormatTrace* log,
                                ModuleContainer** out) {
  // out is cleared first whenever it is non-null, so callers see null on any failure.
  if (out != nullptr) *out = nullptr;
  if (allocator == nullptr || out == nullptr) return kZemInvalidArgument;
  auto* c = static_cast<ModuleContainer*>(Allocate(allocator, sizeof(ModuleContainer)));
  if (c == nullptr) return kZemOutOfMemory;
  *c = ModuleContainer{{&kContainerStreamTable}, allocator, log, nullptr, 0, nullptr, nullptr};
  *out = c;
  return kZemOk;
}

// Checks a caller's buffer without any stream. It returns kZemNotFound for anything not shaped
// like a container header, and kZemProbeOtherPlatform for another platform's header unless the
// skip flag is set. c is used only for logging and may be null.
ZemResult ProbeModuleContainer(ModuleContainer* c, const void* bytes, size_t length,
                               uint32_t flags) {
  const uint8_t* h = static_cast<const uint8_t*>(bytes);
  if (h == nullptr || length < kMinHeaderLength || !HeaderLooksRight(h)) return kZemNotFound;
  if ((flags & kContainerSkipPlatform) || PlatformMatches(h)) return kZemOk;
  if (c != nullptr) LogHeader(c, h);
  return kZemProbeOtherPlatform;
}

ZemResult OpenModuleContainer(ModuleContainer* c, ZemStream* source, uint32_t flags) {
  if (c == nullptr || source == nullptr) return kZemInvalidArgument;
  uint8_t first[kMinHeaderLength];
  uint32_t count = 0;
  // Only the fixed first part of the header is read here; LoadTables reads the rest once its
  // length is known.
  if (ZemFailed(source->table->read(source, 0, first, sizeof(first), &count))) {
    LogOpenFailure(c, "RDH", kZemEndOfFile);
    return kZemEndOfFile;
  }
  if (count != sizeof(first)) {
    LogOpenFailure(c, "HSZ", kZemNotFound);
    return kZemNotFound;
  }
  if (!HeaderLooksRight(first)) {
    LogOpenFailure(c, "HDR", kZemNotFound);
    return kZemNotFound;
  }
  LogHeader(c, first);
  if (!(flags & kContainerSkipPlatform) && !PlatformMatches(first)) {
    LogOpenFailure(c, "PLF", kZemOpenOtherPlatform);
    return kZemOpenOtherPlatform;
  }
  // With kContainerHeaderOnly the checks run but nothing is loaded and the source is not attached,
  // so any previous open state stays as it was.
  if (flags & kContainerHeaderOnly) return kZemOk;
  // Frees the tables of a previous open before new ones are loaded.
  static_cast<void>(CloseModuleContainer(c));
  uint64_t size = 0;
  if (ZemFailed(source->table->getSize(source, &size))) {
    LogOpenFailure(c, "GSZ", kZemEndOfFile);
    return kZemEndOfFile;
  }
  c->source = source;
  c->fileSize = size;
  const ZemResult r = LoadTables(c, first);
  if (ZemFailed(r)) {
    LogOpenFailure(c, "RD", r);
    // Frees whatever LoadTables allocated and detaches the source, leaving c closed but reusable.
    static_cast<void>(CloseModuleContainer(c));
    return r;
  }
  LogLine(c->log, kZemLogProgress, "MOXM: OPEN");
  return kZemOk;
}

uint32_t ContainerPayloadKind(const ModuleContainer* c) {
  // Returns the low nibble of header byte 4, or 0 when the container is not open.
  return c != nullptr && c->header != nullptr ? c->header[4] & 0x0F : 0;
}

// Can be called repeatedly. It only drops the reference to the source stream and calls nothing on
// it.
ZemResult CloseModuleContainer(ModuleContainer* c) {
  if (c == nullptr) return kZemInvalidArgument;
  if (c->header != nullptr) Free(c->allocator, c->header);
  if (c->table != nullptr) Free(c->allocator, c->table);
  c->header = nullptr;
  c->table = nullptr;
  c->source = nullptr;
  c->fileSize = 0;
  return kZemOk;
}

}  // namespace engine
}  // namespace zemsdk
