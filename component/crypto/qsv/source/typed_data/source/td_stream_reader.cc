// Typed-data stream reader: rebuilds a tree from node records, checking the
// CRC of every block. Bytes come from one buffer, refilled by the caller's
// callback when used up. Counts and lengths are checked against the bytes
// left (when known) before anything is allocated, and arrays grow in chunks
// as their elements arrive, so memory follows the bytes actually read.
#include <string.h>

#include <new>
#include <unordered_map>
#include <unordered_set>

#include "crypto/qsv/typed_data/td_stream.h"
#include "td_crc32.h"
#include "td_internal.h"
#include "td_span.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "stream values are copied in their little-endian memory form");

namespace crypto::qsv::typed_data {
namespace {

// Lists longer than this get a hash set for the duplicate-id checks, so a
// stream of many siblings or properties costs linear, not quadratic, time.
constexpr size_t kIndexAfter = 16;
// First growth step for arrays. Once an array holds more than this, it grows by its current count,
// so capacity roughly doubles.
constexpr uint32_t kArrayChunk = 1024;

using IdSet = std::unordered_set<uint32_t>;

// One read pass: the header, a top-level node record with its nested records, then the CRC of the
// last block. Roots stay in root_ until Run hands them over, so any failure frees everything in
// the destructor.
class Reader {
 public:
  // Without a refill callback the whole buffer is the stream and is available at once; with one,
  // the buffer starts empty and is filled on the first read.
  Reader(const TD_ReaderDesc* desc, uint8_t* buffer, size_t size)
      : refill_(desc != nullptr ? desc->refill : nullptr),
        user_(desc != nullptr ? desc->user : nullptr),
        buffer_(buffer),
        size_(size),
        available_(refill_ != nullptr ? 0 : size) {}

  ~Reader() {
    while (root_ != nullptr) {
      TD_Node* next = root_->next;
      Unlink(root_);
      FreeTree(root_);
      root_ = next;
    }
  }

  TD_Node* Run() {
    if (!ReadHeader() || !ReadNode(nullptr, 1)) return nullptr;
    if (block_ != 0 && count_ != 0) {
      // Captured before ReadU32 because reading the stored value folds its bytes into crc_.
      const uint32_t expected = crc_;
      uint32_t stored = 0;
      if (!ReadU32(&stored) || stored != expected) return nullptr;
    }
    TD_Node* root = root_;
    // Clearing root_ passes ownership to the caller, and the destructor then frees nothing.
    root_ = nullptr;
    return root;
  }

  size_t consumed() const { return consumed_; }

 private:
  // ---- Raw bytes ----
  bool Refill() {
    if (refill_ == nullptr) return false;
    size_t filled = 0;
    // A refill that reports no bytes, or more than the buffer holds, ends the read.
    if (!refill_(buffer_, size_, &filled, user_) || filled == 0 || filled > size_) return false;
    position_ = 0;
    available_ = filled;
    return true;
  }

  // Bypasses CRC and block counting. Used for the header and the stored CRC fields, which are not
  // part of any CRC.
  bool RawRead(uint8_t* out, size_t n) {
    while (n != 0) {
      if (position_ == available_ && !Refill()) return false;
      size_t take = available_ - position_;
      if (take > n) take = n;
      memcpy(out, buffer_ + position_, take);
      position_ += take;
      consumed_ += take;
      out += take;
      n -= take;
    }
    return true;
  }

  // Looks at the next byte without consuming it or touching the CRC.
  bool RawPeek(uint8_t* out) {
    if (position_ == available_ && !Refill()) return false;
    *out = buffer_[position_];
    return true;
  }

  // Bytes certainly left: exact for an in-memory stream, unknown (no limit)
  // when the callback refills.
  size_t BytesLeft() const { return refill_ != nullptr ? SIZE_MAX : available_ - position_; }

  // ---- Block layer ----
  bool Read(void* out, size_t n) {
    auto* p = static_cast<uint8_t*>(out);
    for (;;) {
      if (block_ != 0 && count_ == block_) {
        uint8_t stored[4];
        if (!RawRead(stored, 4)) return false;
        uint32_t value;
        memcpy(&value, stored, 4);
        if (value != crc_) return false;
        count_ = 0;
        crc_ = kCrcStart;
      }
      if (n == 0) return true;
      size_t take = n;
      if (block_ != 0 && take > block_ - count_) take = block_ - count_;
      if (!RawRead(p, take)) return false;
      crc_ = CrcUpdate(crc_, p, take);
      if (block_ != 0) count_ += static_cast<uint32_t>(take);
      p += take;
      n -= take;
    }
  }

  bool ReadU8(uint8_t* v) { return Read(v, 1); }
  bool ReadU16(uint16_t* v) { return Read(v, 2); }
  bool ReadU32(uint32_t* v) { return Read(v, 4); }

  // Layout: 2 magic bytes, 4 version bytes and 4 block-size bytes, read raw. The header fills the
  // first ten bytes of the first block but is not covered by its CRC, so a block smaller than the
  // header is refused.
  bool ReadHeader() {
    uint8_t header[10];
    if (!RawRead(header, sizeof(header))) return false;
    uint16_t magic;
    uint32_t version;
    memcpy(&magic, header, 2);
    memcpy(&version, header + 2, 4);
    memcpy(&block_, header + 6, 4);
    if (magic != TD_STREAM_MAGIC || version != TD_STREAM_VERSION) return false;
    if (block_ != 0 && block_ < sizeof(header)) return false;
    count_ = block_ != 0 ? sizeof(header) : 0;
    crc_ = kCrcStart;
    return true;
  }

  // ---- Values ----
  bool ReadScalar(uint32_t id, void* out) {
    const TypeInfo info = InfoOf(id);
    uint8_t raw[16] = {};
    if (!Read(raw, info.streamWidth)) return false;
    switch (TD_ID_TYPE(id)) {
      case TD_TYPE_BOOL: {
        const uint32_t v = raw[0];
        memcpy(out, &v, 4);
        return true;
      }
      case TD_TYPE_ADDRESS: {
        uint32_t v;
        memcpy(&v, raw, 4);
        const uintptr_t address = v;
        memcpy(out, &address, sizeof(address));
        return true;
      }
      default: memcpy(out, raw, info.width); return true;
    }
  }

  // The length is in bytes, at most 0xFFFF. For texts 0xFFFF means null, and for blocks 0 does;
  // both leave the span unset. One extra unit is allocated and zeroed as the terminator; for
  // example, a text16 of length 6 gives 3 units in 8 bytes.
  bool ReadSpan(Kind kind, Span* span) {
    uint16_t length;
    if (!ReadU16(&length)) return false;
    if (kind != Kind::kBlock && length == 0xFFFF) return true;  // a null text
    if (kind == Kind::kBlock && length == 0) return true;
    if (kind == Kind::kText16 && length % 2 != 0) return false;
    // Checked before allocating, so a forged length cannot allocate beyond a known in-memory
    // stream.
    if (length > BytesLeft()) return false;
    const uint32_t unit = kind == Kind::kText16 ? 2 : 1;
    auto* data = static_cast<uint8_t*>(Allocate(static_cast<size_t>(length) + unit));
    if (data == nullptr) return false;
    if (!Read(data, length)) {
      Release(data);
      return false;
    }
    memset(data + length, 0, unit);
    span->data = data;
    span->length = length / unit;
    return true;
  }

  bool ReadArray(TD_Value* record) {
    uint16_t count;
    uint16_t step;
    if (!ReadU16(&count) || !ReadU16(&step)) return false;
    record->data.array.step = step;
    const uint32_t id = record->id;
    const TypeInfo info = InfoOf(id);
    const bool boolean = TD_ID_TYPE(id) == TD_TYPE_BOOL;
    // The fewest bytes `count` elements can take.
    const size_t least = boolean ? (count + 7u) / 8u
                         : info.kind == Kind::kScalar ? static_cast<size_t>(count) * info.streamWidth
                                                      : static_cast<size_t>(count) * 2u;
    if (least > BytesLeft()) return false;
    const uint16_t es = record->data.array.elementSize;
    uint8_t bits = 0;
    for (uint32_t done = 0; done < count;) {
      uint32_t chunk = record->data.array.count > kArrayChunk ? record->data.array.count : kArrayChunk;
      // No chunk goes past the elements still to read.
      if (chunk > count - done) chunk = count - done;
      uint8_t* slot = ArrayAppendRaw(record, chunk);
      if (slot == nullptr) return false;
      for (uint32_t i = 0; i < chunk; ++i, ++done, slot += es) {
        if (boolean) {
          // A new byte is read every 8 elements; element `done` takes bit done % 8, lowest bit
          // first.
          if (done % 8 == 0 && !ReadU8(&bits)) return false;
          const uint32_t v = (bits >> (done % 8)) & 1u;
          memcpy(slot, &v, 4);
        } else if (info.kind == Kind::kScalar) {
          if (!ReadScalar(id, slot)) return false;
        } else if (!ReadSpan(info.kind, reinterpret_cast<Span*>(slot))) {
          return false;
        }
      }
    }
    return true;
  }

  bool ReadValue(TD_Value* record) {
    if (IsArrayId(record->id)) return ReadArray(record);
    const TypeInfo info = InfoOf(record->id);
    switch (info.kind) {
      case Kind::kNone: return true;
      case Kind::kScalar: return ReadScalar(record->id, &record->data);
      case Kind::kText8:
      case Kind::kText16:
      case Kind::kBlock: return ReadSpan(info.kind, &record->data.span);
      default: return false;
    }
  }

  // ---- Duplicate checks ----
  // True when `id` is new among the children of `parent` (roots: nullptr),
  // recording it.
  bool ClaimChildId(TD_Node* parent, TD_Node* first, uint32_t id) {
    auto found = childIds_.find(parent);
    if (found != childIds_.end()) return found->second.insert(id).second;
    size_t n = 0;
    for (TD_Node* c = first; c != nullptr; c = c->next, ++n)
      if (SameId(c->own.value.id, id)) return false;
    if (n < kIndexAfter) return true;
    IdSet& set = childIds_[parent];
    for (TD_Node* c = first; c != nullptr; c = c->next) set.insert(c->own.value.id);
    set.insert(id);
    return true;
  }

  // A property may not reuse TD_ID_OWN_VALUE or the node's own id. `properties` counts those
  // already appended; from kIndexAfter on, the set is filled once from the chain and then used
  // alone.
  static bool ClaimPropertyId(TD_Node* node, IdSet& set, size_t* properties, uint32_t id) {
    if (SameId(id, TD_ID_OWN_VALUE) || SameId(id, node->own.value.id)) return false;
    if (*properties >= kIndexAfter) {
      if (set.empty())
        for (Entry* e = node->own.next; e != &node->sentinel; e = e->next) set.insert(e->value.id);
      return set.insert(id).second;
    }
    for (Entry* e = node->own.next; e != &node->sentinel; e = e->next)
      if (SameId(e->value.id, id)) return false;
    return true;
  }

  // ---- Node records ----
  bool ReadNode(TD_Node* parent, uint32_t depth) {
    if (depth > TD_STREAM_MAX_DEPTH) return false;
    uint8_t flags;
    uint32_t id;
    if (!ReadU8(&flags) || flags >= 8 || !ReadU32(&id)) return false;
    id &= TD_ID_MASK;
    TD_Node* first = parent != nullptr ? parent->firstChild : root_;
    if (!IsValidId(id) || !ClaimChildId(parent, first, id)) return false;
    TD_Node* node = NewNode(id);
    if (node == nullptr) return false;
    if (parent != nullptr) {
      LinkChild(parent, node);
    } else if (root_ == nullptr) {
      root_ = lastRoot_ = node;
    } else {
      LinkAfter(lastRoot_, node);
      lastRoot_ = node;
    }
    if ((flags & 1) && !ReadValue(&node->own.value)) return false;
    IdSet propertyIds;
    size_t properties = 0;
    for (;;) {
      uint32_t propertyId;
      if (!ReadU32(&propertyId)) return false;
      propertyId &= TD_ID_MASK;
      if (propertyId == TD_ID_END_OF_PROPS || propertyId == TD_ID_OWNER) break;
      if (!IsValidId(propertyId) || !ClaimPropertyId(node, propertyIds, &properties, propertyId))
        return false;
      TD_Value* record = AppendProperty(node, propertyId);
      if (record == nullptr || !ReadValue(record)) return false;
      ++properties;
    }
    if ((flags & 2) && !ReadNode(node, depth + 1)) return false;
    if (flags & 4) {
      for (;;) {
        uint8_t next;
        if (!RawPeek(&next)) return false;
        // 0xFF can never be a valid flags byte, so peeking tells the terminator from a sibling. It
        // is then consumed through ReadU8 so that it counts toward the block and its CRC.
        if (next == 0xFF) return ReadU8(&next);
        if (!ReadNode(parent, depth + 1)) return false;
      }
    }
    return true;
  }

  TD_RefillFn refill_;
  void* user_;
  uint8_t* buffer_;
  size_t size_;
  size_t available_;
  size_t position_ = 0;
  size_t consumed_ = 0;
  uint32_t block_ = 0;
  uint32_t count_ = 0;
  uint32_t crc_ = kCrcStart;
  TD_Node* root_ = nullptr;
  TD_Node* lastRoot_ = nullptr;
  // Created per parent only when a list grows long. Roots are keyed by nullptr.
  std::unordered_map<TD_Node*, IdSet> childIds_;
};

}  // namespace
}  // namespace crypto::qsv::typed_data

using namespace crypto::qsv::typed_data;

extern "C" TD_Node* TD_Deserialize(const TD_ReaderDesc* reader, void* buffer, size_t bufferSize,
                                   size_t* consumed) {
  if (consumed != nullptr) *consumed = 0;
  // A refill callback needs a non-empty buffer to fill. Without a callback, bufferSize is the
  // whole stream.
  if (buffer == nullptr || (bufferSize == 0 && reader != nullptr && reader->refill != nullptr))
    return nullptr;
  TD_Node* root = nullptr;
  Reader r(reader, static_cast<uint8_t*>(buffer), bufferSize);
  try {
    root = r.Run();
  } catch (...) {
    // Only the duplicate-check sets allocate outside the pair; out of
    // memory there fails the read like any other allocation.
    root = nullptr;
  }
  // Set on failure too, to the bytes read so far, including the header and CRC fields.
  if (consumed != nullptr) *consumed = r.consumed();
  return root;
}
