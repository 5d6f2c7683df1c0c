// The Wyt, Wyf and ZIP base packers.
#include "varno/formats/packers.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <new>

#include "bytes.h"
#include "varno/formats/crc32.h"
#include "varno/formats/lzma_buffer.h"

namespace VARNO {
using formats_detail::HasMagic;
using formats_detail::Le16;
using formats_detail::Le32;
using formats_detail::PutLe32;

namespace {

// ---- Wyt: one data block behind a header of H words ----

constexpr size_t kWytMinHeader = 40;

// The header's CRC field counts as four zero bytes; length is at least 40.
uint32_t WytHeaderCrc(const uint8_t* header, size_t length) {
  // The CRC field at bytes 36..39 goes in as four zeros in its own place. The value therefore does
  // not depend on what the field holds, and can be checked against it or written into it
  // afterwards. Bytes 0..35 and 40..length-1 go in as they are.
  static const Bytef kZeros[4] = {};
  uLong crc = crc32(0, header, 36);
  crc = crc32(crc, kZeros, 4);
  crc = crc32(crc, header + 40, uInt(length - 40));
  return uint32_t(crc);
}

// Wyt container: a header of data[6] four-byte words and one data block at the offset in bytes
// 20..23. Byte 5 is 1 after Pack and 0 after Unpack.
class WytPacker final : public Diff_Packer {
 public:
  int kind() const override { return 3; }

  bool isPacked(const uint8_t* data, size_t size) const override {
    // Only the packed form matches; a Wyt container whose byte 5 is 0 is not reported as packed.
    return data != nullptr && size >= kWytMinHeader && HasMagic(data, size, "WYT1") && data[5] == 1;
  }

  bool unpack(const uint8_t* data, size_t size, PackerOutput& out,
              IYieldCpuContext& yield) const override {
    return Guarded(Unpack, data, size, out, yield);
  }

  bool pack(const uint8_t* data, size_t size, PackerOutput& out,
            IYieldCpuContext& yield) const override {
    return Guarded(Pack, data, size, out, yield);
  }

 private:
  using Step = bool (*)(const uint8_t*, size_t, PackerOutput&, IYieldCpuContext&);
  // Allocation failures of the Wyt packer are reported as a failed step.
  static bool Guarded(Step step, const uint8_t* data, size_t size, PackerOutput& out,
                      IYieldCpuContext& yield) {
    // Output is emptied before the step and again after any failure, so a caller never sees
    // partial bytes. A std::bad_alloc from the vectors becomes a plain false.
    out.clear();
    try {
      if (step(data, size, out, yield)) return true;
    } catch (const std::bad_alloc&) {
    }
    out.clear();
    return false;
  }

  static bool Unpack(const uint8_t* data, size_t size, PackerOutput& out, IYieldCpuContext& yield) {
    if (data == nullptr || size < kWytMinHeader || !HasMagic(data, size, "WYT1")) return false;
    // Header length is byte 6 counted in four-byte words; e.g. 10 gives 40 bytes, the least
    // allowed.
    const size_t header = size_t(data[6]) * 4;
    if (header < kWytMinHeader || size < header || data[5] != 1) return false;
    // d is the data offset, s the stored length and u the unpacked length. A CRC field of zero
    // means that CRC is not checked, and it stays zero in the output.
    const uint32_t d = Le32(data + 20), s = Le32(data + 24), u = Le32(data + 28);
    const uint32_t dataCrc = Le32(data + 32), headerCrc = Le32(data + 36);
    // Written as s > size - d so that d + s cannot overflow.
    if (d > size || s > size - d) return false;
    if (headerCrc != 0 && WytHeaderCrc(data, header) != headerCrc) return false;
    if (dataCrc != 0 && Crc32(data + d, s) != dataCrc) return false;
    // Caps the allocation that the unpacked length from the header would drive.
    if (u > kMaxUnpackedBaseSize) return false;
    // The output is the input header followed directly by the unpacked data, which
    // LzmaUnpackAppend appends; a nonzero result counts as failure.
    std::vector<uint8_t> result(data, data + header);
    if (LzmaUnpackAppend(data + d, s, u, result, LzmaYieldProgress, &yield) != 0) return false;
    // The flag is cleared and the stored length set to u, giving the s == u that Pack requires.
    // Each CRC in use is then recomputed, the header CRC last because it covers the other fields.
    result[5] = 0;
    PutLe32(&result[24], u);
    if (dataCrc != 0) PutLe32(&result[32], Crc32(result.data() + header, u));
    if (headerCrc != 0) PutLe32(&result[36], WytHeaderCrc(result.data(), header));
    out.take(std::move(result));
    return true;
  }

  static bool Pack(const uint8_t* data, size_t size, PackerOutput& out, IYieldCpuContext& yield) {
    if (data == nullptr || size < kWytMinHeader || !HasMagic(data, size, "WYT1")) return false;
    const size_t header = size_t(data[6]) * 4;
    // Comparing byte 6 with size / 4 keeps the header inside the input without multiplying first.
    // Byte 5 must be 0, the unpacked form.
    if (data[6] > size / 4 || header < kWytMinHeader || data[5] != 0) return false;
    const uint32_t d = Le32(data + 20), s = Le32(data + 24), u = Le32(data + 28);
    const uint32_t dataCrc = Le32(data + 32), headerCrc = Le32(data + 36);
    // In the unpacked form the stored and unpacked lengths match, and the data starts at or after
    // the header's end.
    if (s != u || d < header || d > size || u > size - d) return false;
    if (headerCrc != 0 && WytHeaderCrc(data, header) != headerCrc) return false;
    if (dataCrc != 0 && Crc32(data + d, u) != dataCrc) return false;
    // 256 bytes beyond u give the packer room for data that grows; packed is the capacity going in
    // and the packed length coming out.
    std::vector<uint8_t> result(header + size_t(u) + 256);
    std::memcpy(result.data(), data, header);
    size_t packed = size_t(u) + 256;
    // An empty block is never handed to LZMA: rc -1 takes the store path.
    int rc = u == 0 ? -1
                    : LzmaPackBuffer(data + d, u, result.data() + header, &packed,
                                     LzmaYieldProgress, &yield);
    // E.g. u = 1000 packing to 1000 bytes or more is stored raw with byte 5 still 0, and Pack
    // still returns true.
    if (rc != 0 || packed >= u) {
      // Data that does not shrink stays as it is, header unchanged.
      std::memcpy(result.data() + header, data + d, u);
      result.resize(header + u);
    } else {
      result.resize(header + packed);
      result[5] = 1;
      PutLe32(&result[24], uint32_t(packed));
      if (dataCrc != 0) PutLe32(&result[32], Crc32(result.data() + header, packed));
      if (headerCrc != 0) PutLe32(&result[36], WytHeaderCrc(result.data(), header));
    }
    out.take(std::move(result));
    return true;
  }
};

// ---- Wyf: a table of separately packed entries ----

constexpr size_t kWyfHeader = 44;
// Each table record is 28 bytes. Bytes 8, 12, 16 and 20 hold the offset, stored length, unpacked
// length and CRC; byte 25 holds the alignment code, 26 the flags and 27 the method.
constexpr size_t kWyfEntry = 28;
// Bits of record byte 26: 0x40 says bytes 20..23 hold a CRC of the block, 0x10 says the block is
// packed with the method in byte 27.
constexpr uint8_t kEntryCrc = 0x40;
constexpr uint8_t kEntryPacked = 0x10;

// First-fit placement of blocks behind the header.
class BlockPlacer {
 public:
  // Returns the offset; false when the container would pass the cap.
  bool Place(uint64_t n, unsigned code, uint64_t& offset, size_t id = SIZE_MAX) {
    // Code 0 means 16-byte alignment, 1..13 mean 2^(code-1) (1 gives 1, 5 gives 16, 13 gives
    // 4096), and any larger code means 4096.
    const uint64_t align = code == 0 ? 16 : code <= 13 ? (uint64_t(1) << (code - 1)) : 4096;
    uint64_t cursor = kWyfHeader;
    // blocks_ is kept sorted by offset. Each gap between one block's end and the next block's
    // start is tried in turn, the first gap starting at the header's end, 44.
    for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
      if (it->offset > cursor && it->offset - cursor >= n) {
        // A gap is used only if it still holds n after its start is rounded up. E.g. cursor 44,
        // next block at 100, n 40, align 16: m = 48, 52 bytes remain, so the block goes at 48.
        uint64_t m = RoundUp(cursor, align);
        if (it->offset >= m && it->offset - m >= n) {
          blocks_.insert(it, {m, n, id});
          offset = m;
          return true;
        }
      }
      cursor = it->offset + it->size;
    }
    // When no gap fits, the block is appended after the last one. end_ moves only here, since a
    // block placed in a gap ends before an existing block.
    uint64_t m = RoundUp(cursor, align);
    if (m + n > kMaxUnpackedBaseSize) return false;
    blocks_.push_back({m, n, id});
    end_ = m + n;
    offset = m;
    return true;
  }
  uint64_t end() const { return end_; }
  // The ids of the placed blocks in offset order (blocks placed without an
  // id left out).
  std::vector<size_t> Order() const {
    std::vector<size_t> ids;
    for (const Block& b : blocks_)
      if (b.id != SIZE_MAX) ids.push_back(b.id);
    return ids;
  }

 private:
  static uint64_t RoundUp(uint64_t v, uint64_t align) { return (v + align - 1) / align * align; }
  struct Block {
    uint64_t offset, size;
    size_t id;
  };
  std::list<Block> blocks_;
  uint64_t end_ = kWyfHeader;
};

// Codes above 13 all mean 4096, the same as 13, so the stored code is clamped to 13.
uint8_t StoredAlignCode(uint8_t code) { return code > 13 ? 13 : code; }

struct WyfHeader {
  uint32_t total, tableOffset, tableLength;
};

// The checks shared by pack and unpack; `packedFlag` is the state of flags
// bit 1 the input must have.
bool ReadWyfHeader(const uint8_t* data, size_t size, bool packedFlag, WyfHeader& h) {
  // Rejecting sizes up to 43 guarantees the 44-byte header is present.
  if (data == nullptr || size <= 43 || !HasMagic(data, size, "WYF2") || data[5] != 11 ||
      data[7] != 7)
    return false;
  h.total = Le32(data + 24);
  h.tableOffset = Le32(data + 36);
  h.tableLength = Le32(data + 40);
  // The total length at 24 must fit the input, and the table given at 36 and 40 must lie inside
  // that total; the sum is taken in 64 bits.
  if (h.total > size || h.tableOffset >= h.total || h.tableLength >= h.total ||
      uint64_t(h.tableOffset) + h.tableLength > h.total)
    return false;
  // Flags byte 4: bit 1 must match the expected form and bit 0 must be clear.
  if (((data[4] & 2) != 0) != packedFlag || (data[4] & 1) != 0) return false;
  return h.tableLength % kWyfEntry == 0;
}

struct NewEntry {
  uint8_t bytes[kWyfEntry];
  const uint8_t* source;  // bytes to copy into the block
  size_t length;
  // Holds LZMA output when that is the block's content, and source then points into it.
  std::vector<uint8_t> owned;
  uint64_t offset;
};

// Lays out entries and table into the output container.
bool WriteWyf(const uint8_t* header, std::vector<NewEntry>& entries, BlockPlacer& placer,
              bool packedFlag, PackerOutput& out) {
  const uint64_t tableLength = uint64_t(entries.size()) * kWyfEntry;
  uint64_t tableOffset;
  // The table is placed after every entry block with code 5, i.e. 16-byte alignment. It carries no
  // id, so Order leaves it out.
  if (!placer.Place(tableLength, 5, tableOffset)) return false;
  // Sized to the placer's end and zero-filled, so alignment padding and unused gaps read as zeros.
  std::vector<uint8_t> result(placer.end(), 0);
  std::memcpy(result.data(), header, kWyfHeader);
  // Only bit 1 of byte 4 changes. Other header bytes are copied except the total and table fields
  // written below.
  result[4] = packedFlag ? uint8_t(header[4] | 2) : uint8_t(header[4] & ~2);
  PutLe32(&result[24], uint32_t(placer.end()));
  PutLe32(&result[36], uint32_t(tableOffset));
  PutLe32(&result[40], uint32_t(tableLength));
  // The table lists the blocks in offset order.
  const std::vector<size_t> order = placer.Order();
  // Every entry was placed with its index as id, so order holds each entry exactly once. Record i
  // of the table thus describes the block at the i-th lowest offset.
  for (size_t i = 0; i < order.size(); ++i) {
    NewEntry& e = entries[order[i]];
    if (e.length != 0) std::memcpy(&result[e.offset], e.source, e.length);
    std::memcpy(&result[tableOffset + i * kWyfEntry], e.bytes, kWyfEntry);
  }
  out.take(std::move(result));
  return true;
}

void StartEntry(NewEntry& e, const uint8_t* old) {
  // The record starts zeroed, i.e. method 0 and no flags until the caller sets them. Bytes 0..7
  // carry over and the align code is clamped.
  std::memset(e.bytes, 0, kWyfEntry);
  std::memcpy(e.bytes, old, 8);  // fields 0 and 4
  e.bytes[25] = StoredAlignCode(old[25]);
}

class WyfPacker final : public Diff_Packer {
 public:
  int kind() const override { return 2; }

  bool isPacked(const uint8_t* data, size_t size) const override {
    // As with Wyt, only the packed form, flags bit 1 set, is detected.
    return data != nullptr && size > 43 && HasMagic(data, size, "WYF2") && (data[4] & 2) != 0;
  }

  bool unpack(const uint8_t* data, size_t size, PackerOutput& out,
              IYieldCpuContext& yield) const override {
    out.clear();
    WyfHeader h;
    if (!ReadWyfHeader(data, size, true, h)) return false;
    BlockPlacer placer;
    // entries is sized once and never grows, so the NewEntry objects do not move while source
    // pointers refer to them.
    std::vector<NewEntry> entries(h.tableLength / kWyfEntry);
    for (size_t i = 0; i < entries.size(); ++i) {
      const uint8_t* old = data + h.tableOffset + i * kWyfEntry;
      const uint32_t offset = Le32(old + 8), stored = Le32(old + 12), unpacked = Le32(old + 16);
      const uint8_t flags = old[26], method = old[27];
      NewEntry& e = entries[i];
      // Each block gets its unpacked length at the entry's own alignment, placed in table order.
      // Any early false leaves out empty, since only WriteWyf fills it.
      if (!placer.Place(unpacked, old[25], e.offset, i)) return false;
      StartEntry(e, old);
      if (offset > size || stored > size - offset) return false;
      if ((flags & kEntryCrc) != 0 && Crc32(data + offset, stored) != Le32(old + 20)) return false;
      // The packed bit with method 0 is treated as stored. Method 1 is LZMA, and any other method
      // is refused.
      if ((flags & kEntryPacked) != 0 && method != 0) {
        if (method != 1) return false;
        if (LzmaUnpackAppend(data + offset, stored, unpacked, e.owned, LzmaYieldProgress, &yield) !=
            0)
          return false;
        e.source = e.owned.data();
      } else {
        // A stored entry must list equal stored and unpacked lengths.
        if (stored != unpacked) return false;
        e.source = data + offset;
      }
      e.length = unpacked;
      // Unpacked records drop the packed bit and keep method 0 from StartEntry. They always carry
      // a CRC over the unpacked bytes and list both lengths as the unpacked length.
      e.bytes[26] = uint8_t((flags & ~kEntryPacked) | kEntryCrc);
      PutLe32(e.bytes + 8, uint32_t(e.offset));
      PutLe32(e.bytes + 12, unpacked);
      PutLe32(e.bytes + 16, unpacked);
      PutLe32(e.bytes + 20, Crc32(e.source, e.length));
    }
    return WriteWyf(data, entries, placer, false, out);
  }

  bool pack(const uint8_t* data, size_t size, PackerOutput& out,
            IYieldCpuContext& yield) const override {
    out.clear();
    WyfHeader h;
    if (!ReadWyfHeader(data, size, false, h)) return false;
    const size_t count = h.tableLength / kWyfEntry;
    BlockPlacer placer;
    std::vector<NewEntry> entries;
    entries.reserve(count);
    // Entries are visited by the low four flag bits, group 3 first, then 2, then 1, and their
    // blocks are placed in that order. An entry in no group is not carried into the output. No
    // entry falls in two groups, so entries never outgrows the reserved count.
    for (unsigned group : {3u, 2u, 1u}) {
      for (size_t i = 0; i < count; ++i) {
        const uint8_t* old = data + h.tableOffset + i * kWyfEntry;
        const uint8_t flags = old[26];
        if ((flags & 0x0F) != group) continue;
        const uint32_t offset = Le32(old + 8), unpacked = Le32(old + 16);
        // Below 0xFFFFFF00, unpacked + 256 stays under 2^32.
        if (unpacked >= 0xFFFFFF00u || offset > size || unpacked > size - offset) return false;
        const uint8_t* bytes = data + offset;
        if ((flags & kEntryCrc) != 0 && Crc32(bytes, unpacked) != Le32(old + 20)) return false;
        entries.emplace_back();
        NewEntry& e = entries.back();
        StartEntry(e, old);
        // As in Wyt, 256 spare bytes let the packer's output grow past the input.
        e.owned.resize(size_t(unpacked) + 256);
        size_t packed = e.owned.size();
        int rc = unpacked == 0 ? -1
                               : LzmaPackBuffer(bytes, unpacked, e.owned.data(), &packed,
                                                LzmaYieldProgress, &yield);
        PutLe32(e.bytes + 16, unpacked);
        // The block is stored raw at its original alignment when LZMA fails, the input is empty,
        // or the packed form is not smaller.
        if (rc != 0 || packed >= unpacked) {
          e.owned.clear();
          if (!placer.Place(unpacked, old[25], e.offset, entries.size() - 1)) return false;
          e.source = bytes;
          e.length = unpacked;
          e.bytes[26] = uint8_t(flags | kEntryCrc);
        } else {
          e.owned.resize(packed);
          // Packed blocks use code 1, i.e. byte alignment, so they sit without padding.
          if (!placer.Place(packed, 1, e.offset, entries.size() - 1)) return false;
          e.source = e.owned.data();
          e.length = packed;
          e.bytes[26] = uint8_t(flags | kEntryCrc | kEntryPacked);
          // Method 1 is the one unpack accepts for packed blocks.
          e.bytes[27] = 1;
        }
        // Byte 12 gets the length actually stored, and the CRC covers those stored bytes; the
        // unpacked length was already written to byte 16.
        PutLe32(e.bytes + 8, uint32_t(e.offset));
        PutLe32(e.bytes + 12, uint32_t(e.length));
        PutLe32(e.bytes + 20, Crc32(e.source, e.length));
      }
    }
    return WriteWyf(data, entries, placer, true, out);
  }
};

// ---- ZIP: deflated entries replaced in place ----

constexpr uint32_t kLocalSignature = 0x04034B50;
// A local file header is 30 bytes, followed by its name and extra field.
constexpr size_t kLocalHeader = 30;

struct ZipEntry {
  size_t dataAt;
  uint32_t compressed, uncompressed;
  uint16_t method;
};

// Walks the local headers; false when an entry is unusable (data
// descriptor, another method, data past the end). In the packed form an
// entry's data is its compressed size long, in the unpacked form its
// uncompressed size.
bool WalkZip(const uint8_t* data, size_t size, bool packedForm, std::vector<ZipEntry>& entries,
             size_t& end) {
  size_t at = 0;
  // The walk stops at the first record that is not a local header, such as the central directory,
  // or when 30 bytes or fewer remain. Everything past that point is left as a tail.
  while (size - at > kLocalHeader && Le32(data + at) == kLocalSignature) {
    const uint8_t* h = data + at;
    // General-purpose bit 3 puts the sizes in a descriptor after the data, so the header sizes
    // cannot be used.
    if ((Le16(h + 6) & 8) != 0) return false;
    ZipEntry e;
    e.method = Le16(h + 8);
    // Only stored (0) and deflated (8) entries are handled.
    if (e.method != 0 && e.method != 8) return false;
    e.compressed = Le32(h + 18);
    e.uncompressed = Le32(h + 22);
    // Name length at 26 plus extra length at 28, checked against the room left after the header.
    const size_t names = size_t(Le16(h + 26)) + Le16(h + 28);
    if (names > size - at - kLocalHeader) return false;
    e.dataAt = at + kLocalHeader + names;
    const uint32_t length = packedForm ? e.compressed : e.uncompressed;
    if (length > size - e.dataAt) return false;
    entries.push_back(e);
    at = e.dataAt + length;
  }
  end = at;
  // At least one entry is required, so data without a local header at offset 0 is not taken as
  // ZIP.
  return !entries.empty();
}

// Both coders get kZipSlack bytes of room past the entry (the output buffer
// has them) and must produce exactly outLength bytes: deflate does not
// report the end of its stream when the stream fills the output exactly.
constexpr size_t kZipSlack = 64;

// The most bytes `from` input bytes can turn into: a deflate item yields at
// most 258 bytes for 2 bits; packing adds at most zlib's bound.
uint64_t MostProduced(uint16_t method, bool packing, uint64_t from) {
  if (method == 0) return from;
  // Inflate can turn 2 bits into 258 bytes, i.e. 1032 per input byte; e.g. 10 input bytes allow at
  // most 11 * 1032 = 11352. compressBound is zlib's worst case for compress.
  return packing ? compressBound(uLong(from)) : (from + 1) * 1032;
}

bool Inflate(const uint8_t* in, size_t inLength, uint8_t* out, size_t outLength) {
  z_stream z{};
  // windowBits -15 selects raw deflate without a zlib header or trailer, the form ZIP entries
  // hold.
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = uInt(inLength);
  z.next_out = out;
  // The slack lets a stream that runs longer than outLength show it in total_out, so it fails the
  // size check.
  z.avail_out = uInt(outLength + kZipSlack);
  int rc = inflate(&z, Z_FINISH);
  bool ok = rc == Z_STREAM_END && z.total_out == outLength;
  inflateEnd(&z);
  return ok;
}

bool Deflate(const uint8_t* in, size_t inLength, uint8_t* out, size_t outLength) {
  z_stream z{};
  // Level 9, memLevel 8, raw. Pack succeeds only when this output has exactly the compressed size
  // recorded in the header, so an entry whose size differs from it is refused.
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = uInt(inLength);
  z.next_out = out;
  z.avail_out = uInt(outLength + kZipSlack);
  int rc = deflate(&z, Z_FINISH);
  bool ok = rc == Z_STREAM_END && z.total_out == outLength;
  deflateEnd(&z);
  return ok;
}

class ZipPacker final : public Diff_Packer {
 public:
  int kind() const override { return 4; }

  bool isPacked(const uint8_t* data, size_t size) const override {
    std::vector<ZipEntry> entries;
    size_t end;
    // Detection walks the entries by their compressed sizes, the packed form.
    return data != nullptr && WalkZip(data, size, true, entries, end);
  }

  bool unpack(const uint8_t* data, size_t size, PackerOutput& out,
              IYieldCpuContext& yield) const override {
    return Convert(data, size, out, yield, false);
  }
  bool pack(const uint8_t* data, size_t size, PackerOutput& out,
            IYieldCpuContext& yield) const override {
    return Convert(data, size, out, yield, true);
  }

 private:
  // Unpack: an entry's input is its compressed size and its output the
  // uncompressed size; pack the other way round. Headers stay as they are.
  static bool Convert(const uint8_t* data, size_t size, PackerOutput& out, IYieldCpuContext& yield,
                      bool packing) {
    out.clear();
    if (data == nullptr) return false;
    std::vector<ZipEntry> entries;
    size_t end;
    // Unpacking walks the input by compressed sizes, packing by uncompressed ones.
    if (!WalkZip(data, size, !packing, entries, end)) return false;
    uint64_t outSize = size;
    for (const ZipEntry& e : entries) {
      uint64_t from = packing ? e.uncompressed : e.compressed;
      uint64_t to = packing ? e.compressed : e.uncompressed;
      // A size the entry's bytes cannot produce is refused before the
      // output is allocated.
      if (to > MostProduced(e.method, packing, from)) return false;
      // E.g. a 1000-byte archive with one entry of 200 compressed and 800 uncompressed bytes
      // unpacks to 1000 - 200 + 800 = 1600.
      outSize = outSize - from + to;
      if (outSize > kMaxUnpackedBaseSize) return false;
    }
    // The extra kZipSlack bytes are the coders' room past the last entry; the resize below cuts
    // them off.
    std::vector<uint8_t> result(outSize + kZipSlack);
    size_t in = 0, put = 0;
    for (const ZipEntry& e : entries) {
      yield.yieldCpu();
      // Bytes before each entry's data, its local header included, are copied unchanged.
      size_t gap = e.dataAt - in;
      std::memcpy(&result[put], data + in, gap);
      put += gap;
      in += gap;
      const size_t from = packing ? e.uncompressed : e.compressed;
      const size_t to = packing ? e.compressed : e.uncompressed;
      if (e.method == 0) {
        // Stored entries must have equal compressed and uncompressed sizes.
        if (from != to) return false;
        std::memcpy(&result[put], data + in, from);
      } else if (packing ? !Deflate(data + in, from, &result[put], to)
                         : !Inflate(data + in, from, &result[put], to)) {
        return false;
      }
      put += to;
      in += from;
    }
    // The tail after the last entry, such as the central directory, is copied verbatim.
    std::memcpy(&result[put], data + in, size - in);
    result.resize(outSize);
    out.take(std::move(result));
    return true;
  }
};

const WyfPacker g_wyf;
const WytPacker g_wyt;
const ZipPacker g_zip;
// DetectPacker tries these in this order and takes the first match, so Wyf is tested before Wyt
// and ZIP.
const Diff_Packer* const g_packers[] = {&g_wyf, &g_wyt, &g_zip};

}  // namespace

// Kinds are 2 for Wyf, 3 for Wyt and 4 for ZIP; any other kind gives nullptr.
const Diff_Packer* GetPackerByKind(int kind) {
  for (const Diff_Packer* p : g_packers)
    if (p->kind() == kind) return p;
  return nullptr;
}

const Diff_Packer* DetectPacker(const uint8_t* data, size_t size) {
  for (const Diff_Packer* p : g_packers)
    if (p->isPacked(data, size)) return p;
  return nullptr;
}

int GetPackedKind(const uint8_t* data, size_t size) {
  const Diff_Packer* p = DetectPacker(data, size);
  // 0 means no packer recognised the data.
  return p == nullptr ? 0 : p->kind();
}

bool IsPackedByKind(int kind, const uint8_t* data, size_t size) {
  const Diff_Packer* p = GetPackerByKind(kind);
  return p != nullptr && p->isPacked(data, size);
}

bool PackByKind(int kind, const uint8_t* data, size_t size, PackerOutput& out) {
  // out is cleared first, so an unknown kind also leaves it empty. The NullYieldCpuContext
  // temporary lives for the whole call.
  out.clear();
  const Diff_Packer* p = GetPackerByKind(kind);
  return p != nullptr && p->pack(data, size, out, NullYieldCpuContext());
}

bool UnpackByKind(int kind, const uint8_t* data, size_t size, PackerOutput& out) {
  out.clear();
  const Diff_Packer* p = GetPackerByKind(kind);
  return p != nullptr && p->unpack(data, size, out, NullYieldCpuContext());
}

}  // namespace VARNO
