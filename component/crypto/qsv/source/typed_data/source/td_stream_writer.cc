// Typed-data stream writer: node records with a CRC after every block of
// 1020 counted bytes, through one caller buffer handed to the flush callback
// when full; without a buffer it only counts.
#include <string.h>

#include "crypto/qsv/typed_data/td_stream.h"
#include "td_crc32.h"
#include "td_internal.h"

namespace crypto::qsv::typed_data {
namespace {

// The list ends at its first 0 entry.
bool InList(const uint32_t* list, uint32_t id) {
  for (; *list != 0; ++list)
    if (SameId(*list, id)) return true;
  return false;
}

class Writer {
 public:
  Writer(const TD_WriterDesc* desc, uint8_t* buffer, size_t size)
      : include_(desc != nullptr && desc->include != nullptr && *desc->include != 0 ? desc->include
                                                                                   : nullptr),
        exclude_(desc != nullptr ? desc->exclude : nullptr),
        flush_(desc != nullptr ? desc->flush : nullptr),
        user_(desc != nullptr ? desc->user : nullptr),
        buffer_(buffer),
        size_(size) {}

  bool Run(const TD_Node* node, bool withSiblings) {
    uint8_t header[10];
    const uint16_t magic = TD_STREAM_MAGIC;
    const uint32_t version = TD_STREAM_VERSION;
    const uint32_t block = TD_STREAM_BLOCK_SIZE;
    memcpy(header, &magic, 2);
    memcpy(header + 2, &version, 4);
    memcpy(header + 6, &block, 4);
    if (!Emit(header, sizeof(header))) return false;
    // The header's bytes count toward the first block but are not in its CRC. So the first CRC
    // follows block size minus 10 record bytes.
    count_ = sizeof(header);
    if (!WriteNode(node, withSiblings, 1)) return false;
    // The last block's register as ordinary data; a stream whose records end
    // on a block boundary repeats that block's CRC instead.
    if (count_ != 0) {
      if (!WriteU32(crc_)) return false;
    } else if (!Emit(&lastCrc_, 4)) {
      return false;
    }
    return FlushBuffer();
  }

  size_t written() const { return total_; }

 private:
  // ---- Raw bytes ----
  bool FlushBuffer() {
    // With no flush callback, the bytes stay in the caller's buffer and used_ is not reset.
    if (used_ == 0) return true;
    if (flush_ == nullptr) return true;  // the stream stays in the buffer
    size_t accepted = 0;
    if (!flush_(buffer_, used_, &accepted, user_) || accepted != used_) return false;
    used_ = 0;
    return true;
  }

  bool Emit(const void* data, size_t n) {
    // Fails instead of letting the byte total wrap.
    if (n > SIZE_MAX - total_) return false;
    if (buffer_ == nullptr) {
      // With no buffer, only the size is counted, so a first call can measure the stream.
      total_ += n;
      return true;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    while (n != 0) {
      if (used_ == size_) {
        // With no flush callback, a full buffer is an error: the whole stream must fit in the
        // caller's buffer.
        if (flush_ == nullptr || !FlushBuffer()) return false;
      }
      size_t take = size_ - used_;
      if (take > n) take = n;
      memcpy(buffer_ + used_, p, take);
      used_ += take;
      total_ += take;
      p += take;
      n -= take;
    }
    return true;
  }

  // ---- Block layer ----
  bool Write(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n != 0) {
      size_t take = TD_STREAM_BLOCK_SIZE - count_;
      if (take > n) take = n;
      if (!Emit(p, take)) return false;
      crc_ = CrcUpdate(crc_, p, take);
      count_ += static_cast<uint32_t>(take);
      p += take;
      n -= take;
      if (count_ == TD_STREAM_BLOCK_SIZE) {
        if (!Emit(&crc_, 4)) return false;
        lastCrc_ = crc_;
        count_ = 0;
        crc_ = kCrcStart;
      }
    }
    return true;
  }

  bool WriteU8(uint8_t v) { return Write(&v, 1); }
  bool WriteU16(uint16_t v) { return Write(&v, 2); }
  bool WriteU32(uint32_t v) { return Write(&v, 4); }

  // ---- Values ----
  bool WriteScalar(uint32_t id, const void* data) {
    const TypeInfo info = InfoOf(id);
    switch (TD_ID_TYPE(id)) {
      case TD_TYPE_BOOL: {
        uint32_t v;
        memcpy(&v, data, 4);
        // A boolean travels as a single 0 or 1 byte, however wide its stored value.
        return WriteU8(v != 0 ? 1 : 0);
      }
      case TD_TYPE_ADDRESS: {
        uintptr_t address;
        memcpy(&address, data, sizeof(address));
        if (address > UINT32_MAX) return false;  // not representable in four bytes
        return WriteU32(static_cast<uint32_t>(address));
      }
      default: return Write(data, info.width);
    }
  }

  bool WriteSpan(Kind kind, const Span& span) {
    // An absent block is written as length 0 and an absent text as 0xFFFF. So a text may hold at
    // most 0xFFFE bytes, while a block may hold the full 0xFFFF.
    if (span.data == nullptr) return WriteU16(kind == Kind::kBlock ? 0 : 0xFFFF);
    // Lengths are written in bytes, so a 16-bit text of 10 units writes 20. The terminator is not
    // written.
    const uint64_t bytes = static_cast<uint64_t>(span.length) * (kind == Kind::kText16 ? 2 : 1);
    if (kind == Kind::kBlock ? bytes > 0xFFFF : bytes >= 0xFFFF) return false;
    return WriteU16(static_cast<uint16_t>(bytes)) && Write(span.data, static_cast<size_t>(bytes));
  }

  bool WriteArray(const TD_Value* record) {
    const ArrayData& a = record->data.array;
    // Count and step each take 16 bits.
    if (a.count >= 0x10000) return false;
    if (!WriteU16(static_cast<uint16_t>(a.count)) || !WriteU16(a.step)) return false;
    const uint32_t id = record->id;
    const Kind kind = InfoOf(id).kind;
    // Booleans are read at a 4-byte stride and packed eight to a byte, lowest bit first. Ten
    // elements give two bytes, the second holding bits 0 and 1.
    if (TD_ID_TYPE(id) == TD_TYPE_BOOL) {
      uint8_t bits = 0;
      for (uint32_t i = 0; i < a.count; ++i) {
        uint32_t v;
        memcpy(&v, a.area + static_cast<size_t>(i) * 4, 4);
        if (v != 0) bits |= static_cast<uint8_t>(1u << (i % 8));
        if (i % 8 == 7 || i + 1 == a.count) {
          if (!WriteU8(bits)) return false;
          bits = 0;
        }
      }
      return true;
    }
    for (uint32_t i = 0; i < a.count; ++i) {
      const uint8_t* element = a.area + static_cast<size_t>(i) * a.elementSize;
      const bool ok = kind == Kind::kScalar
                          ? WriteScalar(id, element)
                          : WriteSpan(kind, *reinterpret_cast<const Span*>(element));
      if (!ok) return false;
    }
    return true;
  }

  bool WriteValue(const TD_Value* record) {
    if (IsArrayId(record->id)) return WriteArray(record);
    const Kind kind = InfoOf(record->id).kind;
    switch (kind) {
      case Kind::kNone: return true;
      case Kind::kScalar: return WriteScalar(record->id, &record->data);
      case Kind::kText8:
      case Kind::kText16:
      case Kind::kBlock: return WriteSpan(kind, record->data.span);
      default: return false;
    }
  }

  bool Passes(uint32_t id) const {
    return (include_ == nullptr || InList(include_, id)) &&
           (exclude_ == nullptr || !InList(exclude_, id));
  }

  // ---- Node records ----
  bool WriteNode(const TD_Node* node, bool withSiblings, uint32_t depth) {
    if (depth > TD_STREAM_MAX_DEPTH) return false;
    const bool ownValue = Passes(TD_ID_OWN_VALUE);
    // Only the first node of a run carries the sibling flag; the rest are written with
    // withSiblings false, and their next links are walked here instead.
    const bool siblings = withSiblings && node->next != nullptr;
    const uint8_t flags = static_cast<uint8_t>((ownValue ? 1 : 0) |
                                               (node->firstChild != nullptr ? 2 : 0) |
                                               (siblings ? 4 : 0));
    if (!WriteU8(flags) || !WriteU32(node->own.value.id)) return false;
    if (ownValue && !WriteValue(&node->own.value)) return false;
    for (const Entry* e = node->own.next; e != &node->sentinel; e = e->next) {
      const uint32_t id = e->value.id;
      if (!Passes(id)) continue;
      // A property under the end-of-properties id would end the list early.
      if (SameId(id, TD_ID_END_OF_PROPS)) return false;
      if (!WriteU32(id) || !WriteValue(&e->value)) return false;
    }
    if (!WriteU32(TD_ID_END_OF_PROPS)) return false;
    if (node->firstChild != nullptr && !WriteNode(node->firstChild, true, depth + 1)) return false;
    if (!siblings) return true;
    for (const TD_Node* s = node->next; s != nullptr; s = s->next)
      if (!WriteNode(s, false, depth + 1)) return false;
    // Closes the run of siblings.
    return WriteU8(0xFF);
  }

  const uint32_t* include_;
  const uint32_t* exclude_;
  TD_FlushFn flush_;
  void* user_;
  uint8_t* buffer_;
  size_t size_;
  size_t used_ = 0;
  size_t total_ = 0;
  uint32_t count_ = 0;
  uint32_t crc_ = kCrcStart;
  uint32_t lastCrc_ = 0;
};

}  // namespace
}  // namespace crypto::qsv::typed_data

using namespace crypto::qsv::typed_data;

extern "C" int TD_Serialize(TD_Node* node, const uint32_t* path, const TD_WriterDesc* writer,
                            void* buffer, size_t bufferSize, size_t* written) {
  if (written != nullptr) *written = 0;
  node = Resolve(node, path);
  // A non-null buffer needs a nonzero size, or Emit's full check would fail on the first byte.
  if (node == nullptr || (buffer != nullptr && bufferSize == 0)) return 0;
  Writer w(writer, static_cast<uint8_t*>(buffer), bufferSize);
  const int done = w.Run(node, writer == nullptr || writer->withSiblings != 0) ? 1 : 0;
  // Reports the bytes produced or counted even when the run failed part way.
  if (written != nullptr) *written = w.written();
  return done;
}
