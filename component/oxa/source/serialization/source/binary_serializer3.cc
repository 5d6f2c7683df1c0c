/*
 * Writes values described by type programs to a byte stream and reads them back into existing
 * targets. Writer walks a description and stages bytes in a fixed buffer. With a null output it
 * only checks, and Serialize runs that check before writing the header. Reader checks the header,
 * walks the same description, and hands any storage it must allocate (view text, span backing,
 * pointees under a pointer) to a keeper while noting its address ranges. Finish then turns any
 * kept value into a failure and scrubs the target's references to it before freeing it. The
 * factory builds reference-counted serializer objects.
 */
#include "oxa/serialization/binary_serializer3.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "oxa/any.h"
#include "oxa/exceptions.h"
#include "oxa/object/service_strategy.h"
#include "oxa/serialization/binary_stream_format.h"
#include "oxa/serialization/type_program_construct.h"
#include "oxa/text/utf.h"
#include "oxa/types/string.h"

namespace services {
namespace {

using oxa::result_t;
using oxa::detail::RawSpan;
using oxa::detail::RawVector;
using oxa::detail::RawView;
using oxa::detail::TypeDescription;
using String8 = oxa::types::basic_string_t<char>;
using String16 = oxa::types::basic_string_t<char16_t>;
using String32 = oxa::types::basic_string_t<char32_t>;

namespace d = oxa::detail;

// Written first by Serialize and compared byte for byte by Reader::Header; any mismatch is
// kErrInvalidVersion.
constexpr uint8_t kHeader[4] = {0x01, 0x00, 0x08, 0x00};
// Pointee flag: the pointer may not be read into.
constexpr uint8_t kPointeeNotWritable = 1;

// Descriptions of the strings allocated behind views.
constexpr uint8_t kString8Program[] = {d::kOpPrimitive, d::kKindString8};
constexpr uint8_t kString16Program[] = {d::kOpPrimitive, d::kKindString16};
constexpr uint8_t kString32Program[] = {d::kOpPrimitive, d::kKindString32};
// ReadView uses these to allocate, keep and free the string that backs a view read from the
// stream: no refs, flags 0, the two-byte program above.
const TypeDescription kString8Description{nullptr, sizeof(String8), 0, kString8Program, 2};
const TypeDescription kString16Description{nullptr, sizeof(String16), 0, kString16Program, 2};
const TypeDescription kString32Description{nullptr, sizeof(String32), 0, kString32Program, 2};

// The operand cursor, with the two ways this walk reads nested descriptions.
struct Operands : d::ProgramOperands {
  // Implicit on purpose, so OperandsOf can return the base cursor as this type.
  Operands(d::ProgramOperands o) noexcept : d::ProgramOperands(o) {}  // NOLINT
  // Decodes one length-prefixed run as a description that shares the owner's refs; the span case
  // calls it twice, for the element and then the backing description.
  TypeDescription Inline(const TypeDescription& owner) noexcept {
    uint32_t n = 0;
    const uint8_t* run = Run(&n);
    return d::DecodeInlineDescription(owner.refs, run, run + n);
  }
  // Decodes everything from the cursor to the program's end, for ops whose nested description is
  // the last operand (pointer, array, vector).
  TypeDescription Rest(const TypeDescription& owner) noexcept {
    return d::DecodeInlineDescription(owner.refs, p, end);
  }
};

uint8_t FirstOp(const TypeDescription& t) noexcept { return d::ProgramFirstOp(t); }
Operands OperandsOf(const TypeDescription& t) noexcept { return d::ProgramOperandsOf(t); }
TypeDescription Referenced(const TypeDescription& t, uint8_t index) noexcept { return d::ProgramReference(t, index); }

// Op 9 is an object reference when its entry begins with op 6.
result_t ObjectReferenceCode(const TypeDescription& t) noexcept {
  // Object and object-reference values fail in both directions: a reference whose target entry is
  // not an object is kErrInvalidType, anything else kErrNotImplemented.
  if (FirstOp(t) == d::kOpObjectRef) {
    Operands o = OperandsOf(t);
    const TypeDescription target = Referenced(t, o.Byte());
    // The length test keeps an empty referenced program from having its first byte read.
    if (target.program_length == 0 || target.program[0] != d::kOpObject) return oxa::kErrInvalidType;
  }
  return oxa::kErrNotImplemented;  // no object handler in this system
}

// Calls fn(offset, field description) for every field record until one
// fails; a record without a description is an invalid type.
template <class Fn>
result_t ForEachField(const TypeDescription& t, Fn&& fn) {
  result_t r = oxa::kOk;
  d::ForEachProgramFieldRecord(t, [&](uint32_t offset, const uint8_t* field, uint32_t m) {
    // A zero-length field record stops the walk as an invalid type before fn is called.
    r = m == 0 ? oxa::kErrInvalidType : fn(offset, d::DecodeInlineDescription(t.refs, field, field + m));
    return !oxa::Failed(r);
  });
  // A non-failing code from fn is reported as kOk; a type with no field records also gives kOk.
  return oxa::Failed(r) ? r : oxa::kOk;
}

// Such elements hold no references, so both Elements functions copy them as one block and Scrub
// skips them.
bool IsRawBytes(const TypeDescription& element) noexcept {
  return (element.flags & d::kTypeFlagTrivialCopy) != 0 && element.value_size == 1;
}

// ---------------------------------------------------------------- writing

class Writer {
 public:
  explicit Writer(oxa::IIO* output) noexcept : output_(output) {}

  // Flushes only when the buffer is full and more bytes remain, so the tail stays staged until
  // Flush. For example, 700 bytes into an empty buffer copy 512, flush, then leave 188 pending.
  result_t Bytes(const uint8_t* data, size_t size) noexcept {
    while (size != 0) {
      if (used_ == sizeof(buffer_)) {
        const result_t r = Flush();
        if (oxa::Failed(r)) return r;
      }
      const size_t n = std::min(size, sizeof(buffer_) - used_);
      std::memcpy(buffer_ + used_, data, n);
      used_ += n;
      data += n;
      size -= n;
    }
    return oxa::kOk;
  }
  result_t Byte(uint8_t b) noexcept { return Bytes(&b, 1); }
  // The returned encoded length decides how many of the stack bytes are written.
  result_t VarUInt(uint64_t v) noexcept {
    uint8_t bytes[oxa::binary::kMaxVarUIntBytes];
    return Bytes(bytes, oxa::binary::EncodeVarUInt(v, bytes));
  }
  // The loop lets a stream accept the buffer in several partial writes.
  result_t Flush() noexcept {
    if (output_ == nullptr) {  // a check run: the bytes go nowhere
      used_ = 0;
      return oxa::kOk;
    }
    const uint8_t* p = buffer_;
    while (used_ != 0) {
      uint32_t written = 0;
      const result_t r = output_->Write(p, static_cast<uint32_t>(used_), &written);
      if (oxa::Failed(r)) return r;
      // A stream that takes nothing, or claims more than it was given,
      // cannot be written to.
      if (written == 0 || written > used_) return oxa::kErrBufferTooSmall;
      p += written;
      used_ -= written;
    }
    return oxa::kOk;
  }

  result_t Value(const TypeDescription& t, const uint8_t* v, uint32_t level) noexcept;

 private:
  result_t Primitive(uint8_t kind, const uint8_t* v, uint32_t level) noexcept;
  result_t Elements(const TypeDescription& element, const uint8_t* first, uint64_t count,
                    uint32_t level) noexcept;
  template <class C>
  result_t Utf8Text(const C* text, size_t count) noexcept;

  oxa::IIO* output_;
  // Staging buffer; used_ counts the bytes not yet handed to output_.
  uint8_t buffer_[512];
  size_t used_ = 0;
};

// The stream always holds text as UTF-8: the byte length of the converted text goes first as a
// VarUInt, then the bytes, never the unit count.
template <class C>
result_t Writer::Utf8Text(const C* text, size_t count) noexcept {
  std::string utf8;
  // The std::string can throw while growing; this noexcept function reports that as
  // kErrOutOfMemory.
  try {
    utf8.reserve(count);
    const C* p = text;
    const C* end = text + count;
    while (p < end) {
      uint32_t cp = 0xFFFD;
      if constexpr (sizeof(C) == 2) {
        const oxa::text::DecodedCodePoint dc = oxa::text::DecodeUtf16(p, end);
        // A UTF-16 unit that does not decode is skipped one unit at a time and written as U+FFFD.
        if (dc.used != 0) {
          cp = dc.code_point;
          p += dc.used;
        } else {
          ++p;
        }
      } else {
        // UTF-32 units are taken directly as code points.
        cp = static_cast<uint32_t>(*p++);
      }
      const oxa::text::Utf8Cell cell = oxa::text::Utf8EncodeCodePoint(cp);
      utf8.append(reinterpret_cast<const char*>(cell.begin()), cell.size());
    }
  } catch (...) {
    return oxa::kErrOutOfMemory;
  }
  const result_t r = VarUInt(utf8.size());
  return oxa::Failed(r) ? r : Bytes(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size());
}

// The count always goes first, even for zero. The nesting check follows only for non-raw elements,
// so an empty or byte-block sequence never fails on depth.
result_t Writer::Elements(const TypeDescription& element, const uint8_t* first, uint64_t count,
                          uint32_t level) noexcept {
  result_t r = VarUInt(count);
  if (oxa::Failed(r) || count == 0) return r;
  // For one-byte elements the count equals the byte length.
  if (IsRawBytes(element)) return Bytes(first, static_cast<size_t>(count));
  if (level >= kBinary3MaxNesting) return oxa::kErrInvalidType;
  for (uint64_t i = 0; i < count; ++i) {
    r = Value(element, first + i * element.value_size, level + 1);
    if (oxa::Failed(r)) return r;
  }
  return oxa::kOk;
}

result_t Writer::Primitive(uint8_t kind, const uint8_t* v, uint32_t level) noexcept {
  switch (kind) {
    case d::kKindNothing:
      return oxa::kOk;
    case d::kKindChar8:
    case d::kKindInt8:
    case d::kKindUInt8:
    case d::kKindBool:
      // Bool is written as its stored byte; the reader folds any non-zero byte to 1.
      return Byte(*v);
    case d::kKindChar16:
    case d::kKindInt16:
    case d::kKindUInt16:
      return Bytes(v, 2);  // stored little-endian on every target we build for
    case d::kKindChar32:
    case d::kKindInt32:
    case d::kKindUInt32: {
      // memcpy reads the bit pattern without alignment or aliasing trouble; signed values are
      // written as their unsigned 32-bit pattern, so negatives use the full width.
      uint32_t x;
      std::memcpy(&x, v, 4);
      return VarUInt(x);
    }
    case d::kKindInt64:
    case d::kKindUInt64:
    case d::kKindValue64: {
      uint64_t x;
      std::memcpy(&x, v, 8);
      return VarUInt(x);
    }
    case d::kKindValue128:
      return Bytes(v, 16);
    // Eight-bit views are written as length and raw bytes with no conversion, the same wire form
    // as String8 below.
    case d::kKindView8: {
      const auto* view = reinterpret_cast<const RawView<char>*>(v);
      const result_t r = VarUInt(view->size);
      return oxa::Failed(r) ? r : Bytes(reinterpret_cast<const uint8_t*>(view->data), view->size);
    }
    case d::kKindString8: {
      const auto* s = reinterpret_cast<const String8*>(v);
      const result_t r = VarUInt(s->size());
      return oxa::Failed(r) ? r : Bytes(reinterpret_cast<const uint8_t*>(s->data()), s->size());
    }
    // Wider views and strings go through Utf8Text.
    case d::kKindView16: {
      const auto* view = reinterpret_cast<const RawView<char16_t>*>(v);
      return Utf8Text(view->data, view->size);
    }
    case d::kKindString16: {
      const auto* s = reinterpret_cast<const String16*>(v);
      return Utf8Text(s->data(), s->size());
    }
    case d::kKindView32: {
      const auto* view = reinterpret_cast<const RawView<char32_t>*>(v);
      return Utf8Text(view->data, view->size);
    }
    case d::kKindString32: {
      const auto* s = reinterpret_cast<const String32*>(v);
      return Utf8Text(s->data(), s->size());
    }
    // A zero type code marks an empty any and nothing follows it; otherwise the held value follows
    // under its own description.
    case d::kKindAny: {
      const auto* a = reinterpret_cast<const oxa::any_t*>(v);
      const result_t r = VarUInt(a->type_code());
      if (oxa::Failed(r) || a->type_code() == 0) return r;
      if (level >= kBinary3MaxNesting) return oxa::kErrInvalidType;
      return Value(a->description(), static_cast<const uint8_t*>(a->data()), level + 1);
    }
    default:
      return oxa::kErrInvalidType;
  }
}

result_t Writer::Value(const TypeDescription& t, const uint8_t* v, uint32_t level) noexcept {
  Operands o = OperandsOf(t);
  switch (FirstOp(t)) {
    case d::kOpReference:
      // Following a reference does not raise the nesting level.
      return Value(Referenced(t, o.Byte()), v, level);
    case d::kOpPrimitive:
      return Primitive(o.Byte(), v, level);
    // A presence byte of 1 or 0 precedes the pointee.
    case d::kOpPointer: {
      const uint8_t* pointee = *reinterpret_cast<const uint8_t* const*>(v);
      result_t r = Byte(pointee != nullptr ? 1 : 0);
      if (oxa::Failed(r) || pointee == nullptr) return r;
      if (level >= kBinary3MaxNesting) return oxa::kErrInvalidType;
      return Value(o.Rest(t), pointee, level + 1);
    }
    // The element count comes from the array's size: value_size 12 with 4-byte elements gives 3.
    // It is still written, so arrays share the vector wire form.
    case d::kOpArray: {
      const TypeDescription element = o.Rest(t);
      const uint64_t count = element.value_size == 0 ? 0 : t.value_size / element.value_size;
      return Elements(element, v, count, level);
    }
    // Fields are written at their offsets in record order and at the same level.
    case d::kOpStruct:
    case d::kOpStruct2:
      return ForEachField(t, [&](uint32_t offset, const TypeDescription& field) {
        return Value(field, v + offset, level);
      });
    case d::kOpObject:
    case d::kOpObjectRef:
      return ObjectReferenceCode(t);
    // The count is the byte span over the element size: 24 bytes of 8-byte elements gives 3.
    case d::kOpVector: {
      const TypeDescription element = o.Rest(t);
      const auto* vec = reinterpret_cast<const RawVector*>(v);
      const uint64_t bytes = static_cast<uint64_t>(vec->end - vec->begin);
      return Elements(element, vec->begin, element.value_size == 0 ? 0 : bytes / element.value_size, level);
    }
    // Operands are the inner flags byte, then the presence offset, then the inner program. The
    // inner description takes the presence offset as its value size.
    case d::kOpOptional: {
      const uint8_t inner_flags = o.Byte();
      const uint32_t presence = o.VarUInt();
      const bool present = v[presence] != 0;
      result_t r = Byte(present ? 1 : 0);
      if (oxa::Failed(r) || !present) return r;
      if (level >= kBinary3MaxNesting) return oxa::kErrInvalidType;
      const TypeDescription inner{t.refs, presence, inner_flags, o.p, static_cast<uint32_t>(o.end - o.p)};
      return Value(inner, v, level + 1);
    }
    // Only the element description is used here; Reader::Value also reads the backing description
    // that follows it.
    case d::kOpSpan: {
      const TypeDescription element = o.Inline(t);
      const auto* span = reinterpret_cast<const RawSpan*>(v);
      const uint64_t bytes = static_cast<uint64_t>(span->end - span->begin);
      return Elements(element, span->begin, element.value_size == 0 ? 0 : bytes / element.value_size, level);
    }
    case d::kOpHandler:
      return oxa::kErrNotSupported;
    default:
      return oxa::kErrInvalidType;
  }
}

// ---------------------------------------------------------------- reading

class Reader {
 public:
  // left_ is the bytes between the position and the end, e.g. size 100 at position 10 gives 90. If
  // either query fails it stays UINT64_MAX, and Count and Text are bounded only by their fixed
  // caps.
  Reader(oxa::IIO* input, oxa::ITypeProgramRegistry* registry) noexcept
      : input_(input), registry_(registry) {
    uint64_t size = 0;
    uint64_t position = 0;
    if (oxa::Succeeded(input->GetSize(&size)) && oxa::Succeeded(input->GetPosition(&position))) {
      left_ = size > position ? size - position : 0;
    }
  }

  result_t Header() noexcept {
    uint8_t header[4];
    const result_t r = Bytes(header, 4);
    if (oxa::Failed(r)) return r;
    return std::memcmp(header, kHeader, 4) == 0 ? oxa::kOk : oxa::kErrInvalidVersion;
  }

  // depth counts pointer, optional and any steps since the last element boundary, and decides
  // whether pointers are read in place or allocated; level bounds total nesting.
  result_t Value(const TypeDescription& t, uint8_t* v, uint32_t depth, uint32_t level) noexcept;

  // After the walk: values that had to be kept make the read fail; the
  // target's references to them are reset before they are freed.
  result_t Finish(result_t r, const TypeDescription& t, uint8_t* v) noexcept {
    // With nothing kept, the walk's result is returned as is.
    if (keeper_.empty()) return r;
    // A walk that succeeded but had to keep storage is reported as kErrNotSupported.
    if (oxa::Succeeded(r)) r = oxa::kErrNotSupported;
    // IsKept binary-searches, so the ranges must be sorted and merged before Scrub runs, and Scrub
    // must run before Clear frees the values.
    MergeRanges();
    Scrub(t, v, 0, 0);
    keeper_.Clear();
    return r;
  }

 private:
  // Half-open address range, ordered by begin only for sort and upper_bound.
  struct Range {
    uintptr_t begin;
    uintptr_t end;
    bool operator<(const Range& other) const noexcept { return begin < other.begin; }
  };

  // A request beyond left_ is refused before any read. Each Read asks for at most 0x10000000 bytes
  // so the size fits its uint32_t, and a read of zero or of more than asked counts as end of data.
  result_t Bytes(void* out, size_t size) noexcept {
    if (size > left_) return oxa::kErrBufferTooSmall;
    uint8_t* p = static_cast<uint8_t*>(out);
    while (size != 0) {
      uint32_t got = 0;
      const uint32_t ask = size > 0x10000000u ? 0x10000000u : static_cast<uint32_t>(size);
      const result_t r = input_->Read(p, ask, &got);
      if (oxa::Failed(r)) return r;
      if (got == 0 || got > ask) return oxa::kErrBufferTooSmall;
      p += got;
      size -= got;
      left_ -= got;
    }
    return oxa::kOk;
  }
  result_t Byte(uint8_t* b) noexcept { return Bytes(b, 1); }
  // Most significant group first, any length; bits above 64 drop out.
  result_t VarUInt(uint64_t* value) noexcept {
    uint64_t v = 0;
    for (;;) {
      uint8_t b = 0;
      const result_t r = Byte(&b);
      if (oxa::Failed(r)) return r;
      // Example: 0x81 then 0x00 gives v = 1 after the first byte and (1 << 7) | 0 = 128 after the
      // second. No length cap applies beyond left_.
      v = (v << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) break;
    }
    *value = v;
    return oxa::kOk;
  }
  // A count of elements that each take at least one byte... or none: a count
  // beyond the bytes left can never be honest, so it is refused before any
  // storage is made for it.
  result_t Count(uint32_t* count) noexcept {
    uint64_t c = 0;
    const result_t r = VarUInt(&c);
    if (oxa::Failed(r)) return r;
    // The count must also fit 32 bits; with 5 bytes left, a count of 6 fails even for zero-size
    // elements.
    if (c > left_ || c > 0xFFFFFFFFu) return oxa::kErrBufferTooSmall;
    *count = static_cast<uint32_t>(c);
    return oxa::kOk;
  }
  // A byte count for a text or a run of raw bytes, read into `bytes`.
  result_t Text(std::string* bytes) noexcept {
    uint64_t n = 0;
    result_t r = VarUInt(&n);
    if (oxa::Failed(r)) return r;
    // The length is capped by left_ and 0x7FFFFFFF before the string is sized.
    if (n > left_ || n > 0x7FFFFFFFu) return oxa::kErrBufferTooSmall;
    try {
      bytes->resize(static_cast<size_t>(n));
    } catch (...) {
      return oxa::kErrOutOfMemory;
    }
    // For n == 0 this reads nothing; otherwise the bytes go straight into the string's storage.
    return Bytes(&(*bytes)[0], static_cast<size_t>(n));
  }
  // Hands `buffer` to the keeper and notes the addresses that references
  // into it may hold: the value itself and, for strings and vectors, their
  // element storage. On failure the value is freed.
  result_t Keep(const TypeDescription& t, void* buffer, const void* range_begin, size_t range_size) noexcept {
    const uintptr_t b = reinterpret_cast<uintptr_t>(buffer);
    try {
      // Room for both ranges is reserved first, so the push_backs below cannot throw once keeper_
      // owns the buffer.
      kept_.reserve(kept_.size() + 2);
    } catch (...) {
      d::TypeProgramFreeValue(t, buffer);
      return oxa::kErrOutOfMemory;
    }
    const result_t r = keeper_.Keep(t, buffer);
    if (oxa::Failed(r)) return r;
    // The value's own range is at least one byte, so even a zero-size value matches its address.
    kept_.push_back(Range{b, b + std::max<size_t>(t.value_size, 1)});
    if (range_begin != nullptr && range_size != 0) {
      const uintptr_t e = reinterpret_cast<uintptr_t>(range_begin);
      kept_.push_back(Range{e, e + range_size});
    }
    return oxa::kOk;
  }
  // REQUIRES: kept_ sorted and merged (Finish).
  bool IsKept(const void* p) const noexcept {
    if (p == nullptr || kept_.empty()) return false;
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    // upper_bound finds the first range starting after a; only the one before it can contain a.
    // With [100,120) and [200,208), 205 falls in the second, while 150 steps back to the first and
    // fails 150 < 120.
    auto it = std::upper_bound(kept_.begin(), kept_.end(), Range{a, a});
    if (it == kept_.begin()) return false;
    --it;
    return a < it->end;
  }
  // Sorts the ranges and merges those that overlap (a string's inline text
  // lies inside the string).
  void MergeRanges() noexcept {
    std::sort(kept_.begin(), kept_.end());
    size_t out = 0;
    for (size_t i = 0; i < kept_.size(); ++i) {
      // Only overlapping ranges merge: [100,140) absorbs [110,120), but [140,150) stays separate
      // because 140 is not below 140.
      if (out != 0 && kept_[i].begin < kept_[out - 1].end) {
        kept_[out - 1].end = std::max(kept_[out - 1].end, kept_[i].end);
      } else {
        kept_[out++] = kept_[i];
      }
    }
    kept_.resize(out);
  }

  result_t Primitive(uint8_t kind, uint8_t* v, uint32_t depth, uint32_t level) noexcept;
  result_t Elements(const TypeDescription& element, uint8_t* first, uint32_t count, uint32_t level) noexcept;
  template <class S>
  result_t DecodeInto(const std::string& utf8, S* out) noexcept;
  template <class S, class C>
  result_t ReadView(const TypeDescription& string_description, uint8_t* v) noexcept;
  void Scrub(const TypeDescription& t, uint8_t* v, uint32_t depth, uint32_t level) noexcept;

  oxa::IIO* input_;
  oxa::ITypeProgramRegistry* registry_;
  // UINT64_MAX stands for an unknown stream length.
  uint64_t left_ = UINT64_MAX;
  // keeper_ owns every value allocated during the read; kept_ holds the address ranges references
  // into them can take.
  d::ValueKeeper keeper_;
  std::vector<Range> kept_;
};

// Builds a fresh string with the target's allocator and swaps it in only after conversion, so a
// throw leaves the target unchanged. The old content is released when result goes out of scope.
template <class S>
result_t Reader::DecodeInto(const std::string& utf8, S* out) noexcept {
  using C = typename S::value_type;
  try {
    S result(out->get_allocator());
    if constexpr (sizeof(C) == 1) {
      // Eight-bit strings take the bytes verbatim, without UTF-8 decoding.
      result.assign(utf8.data(), static_cast<uint32_t>(utf8.size()));
    } else {
      result.reserve(static_cast<uint32_t>(utf8.size()));
      const char* p = utf8.data();
      const char* end = p + utf8.size();
      while (p < end) {
        const uint32_t cp = oxa::text::Utf8DecodeCodePoint(p, end);
        // Each code point is re-encoded as one or two UTF-16 units; for 32-bit strings it is
        // stored directly.
        if constexpr (sizeof(C) == 2) {
          char16_t units[2];
          const uint32_t n = oxa::text::EncodeUtf16(cp, units);
          result.append(units, n);
        } else {
          result.push_back(static_cast<C>(cp));
        }
      }
    }
    out->swap(result);
  } catch (...) {
    return oxa::kErrOutOfMemory;
  }
  return oxa::kOk;
}

template <class S, class C>
result_t Reader::ReadView(const TypeDescription& string_description, uint8_t* v) noexcept {
  // Every successful call keeps a string, even for empty text, so any read that reaches a view
  // ends with Finish returning kErrNotSupported and the view cleared.
  std::string utf8;
  result_t r = Text(&utf8);
  if (oxa::Failed(r)) return r;
  S* s = static_cast<S*>(d::TypeProgramAllocateValue(string_description));
  if (s == nullptr) return oxa::kErrOutOfMemory;
  r = DecodeInto(utf8, s);
  if (oxa::Failed(r)) {
    d::TypeProgramFreeValue(string_description, s);
    return r;
  }
  // The second range covers the text plus its terminator unit, e.g. 3 char16_t units give 8 bytes.
  // Text stored inside the string object overlaps the first range and merges with it.
  r = Keep(string_description, s, s->data(), (size_t{s->size()} + 1) * sizeof(C));
  if (oxa::Failed(r)) return r;
  auto* view = reinterpret_cast<RawView<C>*>(v);
  view->data = reinterpret_cast<const C*>(s->data());
  view->size = s->size();
  return oxa::kOk;
}

// Callers read or derive the count themselves. Each element restarts depth at 0, and size_t{i}
// keeps the offset from overflowing 32 bits.
result_t Reader::Elements(const TypeDescription& element, uint8_t* first, uint32_t count,
                          uint32_t level) noexcept {
  if (count == 0) return oxa::kOk;
  if (IsRawBytes(element)) return Bytes(first, count);
  if (level >= kBinary3MaxNesting) return oxa::kErrInvalidType;
  for (uint32_t i = 0; i < count; ++i) {
    const result_t r = Value(element, first + size_t{i} * element.value_size, 0, level + 1);
    if (oxa::Failed(r)) return r;
  }
  return oxa::kOk;
}

result_t Reader::Primitive(uint8_t kind, uint8_t* v, uint32_t depth, uint32_t level) noexcept {
  switch (kind) {
    case d::kKindNothing:
      return oxa::kOk;
    case d::kKindChar8:
    case d::kKindInt8:
    case d::kKindUInt8:
      return Byte(v);
    case d::kKindBool: {
      uint8_t b = 0;
      const result_t r = Byte(&b);
      // Any non-zero byte is stored as 1.
      if (oxa::Succeeded(r)) *v = b != 0 ? 1 : 0;
      return r;
    }
    case d::kKindChar16:
    case d::kKindInt16:
    case d::kKindUInt16:
      return Bytes(v, 2);
    case d::kKindChar32:
    case d::kKindInt32:
    case d::kKindUInt32: {
      uint64_t x = 0;
      const result_t r = VarUInt(&x);
      if (oxa::Failed(r)) return r;
      // Only the low 32 bits are kept: a decoded 0x100000005 stores 5.
      const uint32_t low = static_cast<uint32_t>(x);
      std::memcpy(v, &low, 4);
      return oxa::kOk;
    }
    case d::kKindInt64:
    case d::kKindUInt64:
    case d::kKindValue64: {
      uint64_t x = 0;
      const result_t r = VarUInt(&x);
      if (oxa::Succeeded(r)) std::memcpy(v, &x, 8);
      return r;
    }
    case d::kKindValue128:
      return Bytes(v, 16);
    case d::kKindString8: {
      std::string bytes;
      const result_t r = Text(&bytes);
      // Owning strings are refilled in place through DecodeInto; nothing is kept.
      return oxa::Failed(r) ? r : DecodeInto(bytes, reinterpret_cast<String8*>(v));
    }
    case d::kKindString16: {
      std::string bytes;
      const result_t r = Text(&bytes);
      return oxa::Failed(r) ? r : DecodeInto(bytes, reinterpret_cast<String16*>(v));
    }
    case d::kKindString32: {
      std::string bytes;
      const result_t r = Text(&bytes);
      return oxa::Failed(r) ? r : DecodeInto(bytes, reinterpret_cast<String32*>(v));
    }
    case d::kKindView8:
      return ReadView<String8, char>(kString8Description, v);
    case d::kKindView16:
      return ReadView<String16, char16_t>(kString16Description, v);
    case d::kKindView32:
      return ReadView<String32, char32_t>(kString32Description, v);
    case d::kKindAny: {
      uint64_t code = 0;
      result_t r = VarUInt(&code);
      // A zero code returns without touching the target any.
      if (oxa::Failed(r) || code == 0) return r;
      // Reading a non-empty any needs a registry and a code that fits 32 bits and resolves to a
      // description.
      if (registry_ == nullptr || code > 0xFFFFFFFFu) return oxa::kErrInvalidType;
      TypeDescription held{};
      if (oxa::Failed(registry_->GetTypeDescription(&held, static_cast<uint32_t>(code)))) {
        return oxa::kErrInvalidType;
      }
      if (level >= kBinary3MaxNesting) return oxa::kErrInvalidType;
      uint8_t* temporary = static_cast<uint8_t*>(d::TypeProgramAllocateValue(held));
      if (temporary == nullptr) return oxa::kErrOutOfMemory;
      // The held value is read into a fresh temporary at depth + 1, so pointers inside it are
      // allocated and kept rather than read in place.
      r = Value(held, temporary, depth + 1, level + 1);
      if (oxa::Succeeded(r)) {
        try {
          // Views, spans and pointers inside are copied as they are, so
          // the target still refers to the same kept values.
          oxa::any_t value(held, temporary, static_cast<uint32_t>(code));
          *reinterpret_cast<oxa::any_t*>(v) = std::move(value);
        } catch (...) {
          r = oxa::kErrOutOfMemory;
        }
      }
      // The temporary is freed on every path once its read was attempted.
      d::TypeProgramFreeValue(held, temporary);
      return r;
    }
    default:
      return oxa::kErrInvalidType;
  }
}

result_t Reader::Value(const TypeDescription& t, uint8_t* v, uint32_t depth, uint32_t level) noexcept {
  Operands o = OperandsOf(t);
  switch (FirstOp(t)) {
    case d::kOpReference:
      // Following a reference does not raise the nesting level.
      return Value(Referenced(t, o.Byte()), v, depth, level);
    case d::kOpPrimitive:
      return Primitive(o.Byte(), v, depth, level);
    case d::kOpPointer: {
      const TypeDescription pointee = o.Rest(t);
      uint8_t present = 0;
      result_t r = Byte(&present);
      if (oxa::Failed(r)) return r;
      // Only 0 and 1 are valid presence bytes.
      if (present > 1) return oxa::kErrInvalidType;
      uint8_t*& pointer = *reinterpret_cast<uint8_t**>(v);
      // The nesting limit applies only when a pointee follows.
      if (level >= kBinary3MaxNesting && present != 0) return oxa::kErrInvalidType;
      // At depth 0 the pointer belongs to the caller and is never replaced. A null or non-writable
      // pointee accepts only an absent marker, and a writable non-null pointee requires one
      // present.
      if (depth == 0) {
        if (pointer == nullptr || (pointee.flags & kPointeeNotWritable) != 0) {
          return present != 0 ? oxa::kErrInvalidType : oxa::kOk;
        }
        if (present == 0) return oxa::kErrInvalidType;
        return Value(pointee, pointer, depth + 1, level + 1);
      }
      // Inside allocated or constructed storage, an absent marker sets the pointer to null.
      if (present == 0) {
        pointer = nullptr;
        return oxa::kOk;
      }
      uint8_t* value = static_cast<uint8_t*>(d::TypeProgramAllocateValue(pointee));
      if (value == nullptr) return oxa::kErrOutOfMemory;
      // Kept before the pointee is read, so a failed read still gets it freed and the pointer
      // scrubbed by Finish.
      r = Keep(pointee, value, nullptr, 0);
      if (oxa::Failed(r)) return r;
      pointer = value;
      return Value(pointee, value, depth + 1, level + 1);
    }
    case d::kOpArray: {
      const TypeDescription element = o.Rest(t);
      uint64_t stored = 0;  // the array's own size decides
      // The stored count is read and ignored: if the stream says 5 but the array holds 12 / 4 = 3
      // elements, 3 are read. Zero-size elements stop after the count.
      const result_t r = VarUInt(&stored);
      if (oxa::Failed(r) || element.value_size == 0) return r;
      return Elements(element, v, t.value_size / element.value_size, level);
    }
    case d::kOpStruct:
    case d::kOpStruct2:
      return ForEachField(t, [&](uint32_t offset, const TypeDescription& field) {
        return Value(field, v + offset, depth, level);
      });
    case d::kOpObject:
    case d::kOpObjectRef:
      return ObjectReferenceCode(t);
    case d::kOpVector: {
      const TypeDescription element = o.Rest(t);
      uint32_t count = 0;
      // The count is bounded by Count before the vector is resized to it.
      result_t r = Count(&count);
      if (oxa::Failed(r)) return r;
      auto* vec = reinterpret_cast<RawVector*>(v);
      r = d::TypeProgramResizeVector(element, vec, count);
      if (oxa::Failed(r) || element.value_size == 0) return r;
      return Elements(element, vec->begin, count, level);
    }
    case d::kOpOptional: {
      const uint8_t inner_flags = o.Byte();
      const uint32_t presence = o.VarUInt();
      const TypeDescription inner{t.refs, presence, inner_flags, o.p, static_cast<uint32_t>(o.end - o.p)};
      uint8_t present = 0;
      result_t r = Byte(&present);
      if (oxa::Failed(r)) return r;
      if (present > 1) return oxa::kErrInvalidType;
      // An absent marker destroys an engaged inner value, unless its flags say destruction is
      // trivial, and clears the flag.
      if (present == 0) {
        if (v[presence] != 0) {
          if ((inner_flags & d::kTypeFlagTrivialDestroy) == 0) d::TypeProgramDestroy(inner, v);
          v[presence] = 0;
        }
        return oxa::kOk;
      }
      if (level >= kBinary3MaxNesting) return oxa::kErrInvalidType;
      // The flag is set only after construction, so a throw leaves the optional disengaged.
      if (v[presence] == 0) {
        try {
          d::TypeProgramConstruct(inner, v);
        } catch (...) {
          return oxa::kErrOutOfMemory;
        }
        v[presence] = 1;
      }
      return Value(inner, v, depth + 1, level + 1);
    }
    case d::kOpSpan: {
      // Read in this order: the element description, then the backing description.
      const TypeDescription element = o.Inline(t);
      const TypeDescription backing = o.Inline(t);
      uint32_t count = 0;
      result_t r = Count(&count);
      if (oxa::Failed(r)) return r;
      auto* span = reinterpret_cast<RawSpan*>(v);
      if (element.value_size == 0) return oxa::kOk;
      const uint64_t held = static_cast<uint64_t>(span->end - span->begin) / element.value_size;
      // Existing storage with room is reused: 40 bytes of 4-byte elements hold 10, so a count of 3
      // sets end to begin + 12 and reads in place.
      if (span->begin != nullptr && held >= count) {
        span->end = span->begin + size_t{count} * element.value_size;
        return Elements(element, span->begin, count, level);
      }
      // Otherwise the backing must be a vector, which is allocated, resized using its own element
      // description, and kept by its element storage before the span points at it.
      if (FirstOp(backing) != d::kOpVector) return oxa::kErrInvalidType;
      uint8_t* storage = static_cast<uint8_t*>(d::TypeProgramAllocateValue(backing));
      if (storage == nullptr) return oxa::kErrOutOfMemory;
      auto* vec = reinterpret_cast<RawVector*>(storage);
      Operands bo = OperandsOf(backing);
      r = d::TypeProgramResizeVector(bo.Rest(backing), vec, count);
      if (oxa::Failed(r)) {
        d::TypeProgramFreeValue(backing, storage);
        return r;
      }
      r = Keep(backing, storage, vec->begin, static_cast<size_t>(vec->end - vec->begin));
      if (oxa::Failed(r)) return r;
      span->begin = vec->begin;
      span->end = vec->end;
      return Elements(element, vec->begin, count, level);
    }
    case d::kOpHandler:
      return oxa::kErrNotSupported;
    default:
      return oxa::kErrInvalidType;
  }
}

// Walks the target as the read did and resets what refers to kept values.
void Reader::Scrub(const TypeDescription& t, uint8_t* v, uint32_t depth, uint32_t level) noexcept {
  // A null address or a level past the read's limit ends the walk.
  if (v == nullptr || level > kBinary3MaxNesting) return;
  Operands o = OperandsOf(t);
  switch (FirstOp(t)) {
    case d::kOpReference:
      Scrub(Referenced(t, o.Byte()), v, depth, level);
      return;
    case d::kOpPrimitive:
      // Among primitives only views and any can refer to kept storage; owning strings hold their
      // own.
      switch (o.Byte()) {
        case d::kKindView8:
        case d::kKindView16:
        case d::kKindView32: {
          auto* view = reinterpret_cast<RawView<char>*>(v);  // same layout for every unit
          if (IsKept(view->data)) {
            view->data = nullptr;
            view->size = 0;
          }
          return;
        }
        case d::kKindAny: {
          auto* a = reinterpret_cast<oxa::any_t*>(v);
          if (!a->empty()) Scrub(a->description(), static_cast<uint8_t*>(a->data()), depth + 1, level + 1);
          return;
        }
        default:
          return;
      }
    case d::kOpPointer: {
      uint8_t*& pointer = *reinterpret_cast<uint8_t**>(v);
      // A pointer into kept storage is nulled, since that storage is about to be freed. Otherwise
      // only a depth-0 pointee is searched, matching where the read wrote through an existing
      // pointer.
      if (IsKept(pointer)) {
        pointer = nullptr;
      } else if (depth == 0 && pointer != nullptr) {
        Scrub(o.Rest(t), pointer, depth + 1, level + 1);
      }
      return;
    }
    case d::kOpArray: {
      const TypeDescription element = o.Rest(t);
      if (element.value_size == 0 || IsRawBytes(element)) return;
      const uint32_t count = t.value_size / element.value_size;
      for (uint32_t i = 0; i < count; ++i) Scrub(element, v + size_t{i} * element.value_size, 0, level + 1);
      return;
    }
    case d::kOpStruct:
    case d::kOpStruct2:
      static_cast<void>(ForEachField(t, [&](uint32_t offset, const TypeDescription& field) {
        Scrub(field, v + offset, depth, level);
        return oxa::kOk;
      }));
      return;
    case d::kOpVector: {
      const TypeDescription element = o.Rest(t);
      auto* vec = reinterpret_cast<RawVector*>(v);
      if (element.value_size == 0 || IsRawBytes(element)) return;
      // The loop stops when less than one whole element remains.
      for (uint8_t* e = vec->begin; e != nullptr && e + element.value_size <= vec->end; e += element.value_size) {
        Scrub(element, e, 0, level + 1);
      }
      return;
    }
    case d::kOpOptional: {
      const uint8_t inner_flags = o.Byte();
      const uint32_t presence = o.VarUInt();
      // A disengaged optional holds nothing to scrub.
      if (v[presence] == 0) return;
      const TypeDescription inner{t.refs, presence, inner_flags, o.p, static_cast<uint32_t>(o.end - o.p)};
      Scrub(inner, v, depth + 1, level + 1);
      return;
    }
    case d::kOpSpan: {
      const TypeDescription element = o.Inline(t);
      auto* span = reinterpret_cast<RawSpan*>(v);
      // A span whose start is kept is emptied whole, since its elements go with the backing;
      // otherwise its elements are walked in place.
      if (IsKept(span->begin)) {
        span->begin = nullptr;
        span->end = nullptr;
        return;
      }
      if (element.value_size == 0 || IsRawBytes(element)) return;
      for (uint8_t* e = span->begin; e != nullptr && e + element.value_size <= span->end; e += element.value_size) {
        Scrub(element, e, 0, level + 1);
      }
      return;
    }
    default:
      return;
  }
}

}  // namespace

oxa::result_t BinarySerializer3::Serialize(const TypeDescription& description, const void* value,
                                           oxa::IIO* output) noexcept {
  // Check walks the whole value with no output first, so a value that fails partway writes
  // nothing; later stream errors can still leave part of it written.
  if (output == nullptr || value == nullptr) return oxa::kErrInvalidArgument;
  // A value that cannot be written is refused before its header is.
  result_t checked = Check(description, value);
  if (oxa::Failed(checked)) return checked;
  Writer w(output);
  result_t r = w.Bytes(kHeader, sizeof(kHeader));
  if (oxa::Succeeded(r)) r = w.Value(description, static_cast<const uint8_t*>(value), 0);
  // The final Flush writes the bytes still staged after the walk.
  if (oxa::Succeeded(r)) r = w.Flush();
  return r;
}

oxa::result_t BinarySerializer3::Check(const TypeDescription& description, const void* value) noexcept {
  if (value == nullptr) return oxa::kErrInvalidArgument;
  // A null output makes every flush discard, so this returns the same type errors the write walk
  // would, without stream errors.
  Writer w(nullptr);
  return w.Value(description, static_cast<const uint8_t*>(value), 0);
}

oxa::result_t BinarySerializer3::Deserialize(oxa::IIO* input, const TypeDescription& description,
                                             void* value) noexcept {
  // The target must already hold a constructed value of the description; strings, optionals and
  // vectors are refilled in place.
  if (input == nullptr || value == nullptr) return oxa::kErrInvalidArgument;
  Reader reader(input, registry_.get());
  result_t r = reader.Header();
  if (oxa::Succeeded(r)) r = reader.Value(description, static_cast<uint8_t*>(value), 0, 0);
  // Finish runs on every path; after a header failure nothing is kept, so r comes back unchanged.
  return reader.Finish(r, description, static_cast<uint8_t*>(value));
}

oxa::BinarySerializer3Creation BinarySerializerFactory3::CreateSerializer(
    uint32_t word, oxa::ITypeProgramRegistry* registry) noexcept {
  // nothrow new lets failure be returned as a result; the leading true marks the failure.
  auto* serializer = new (std::nothrow) oxa::Object<BinarySerializer3>(tracer_.get(), word, registry);
  if (serializer == nullptr) return {true, nullptr, oxa::kErrOutOfMemory};
  // The single reference belongs to the caller.
  serializer->InitRefCount(1);
  return {false, serializer, oxa::kOk};
}

oxa::result_t BinarySerializerFactory3::Create(oxa::IServiceLocator* locator,
                                               oxa::IBinarySerializerFactory3** out) noexcept {
  *out = nullptr;
  try {
    if (locator == nullptr) return oxa::kErrInvalidArgument;
    oxa::intrusive_ptr<oxa::ITracer> tracer(
        static_cast<oxa::ITracer*>(oxa::detail::GetServiceOrThrow(locator, oxa::ITracer::kIid)), false);
    // Unlike CreateSerializer this uses throwing new; the catch below turns exceptions from it or
    // from the tracer lookup into a result code.
    auto* factory = new oxa::Object<BinarySerializerFactory3>(tracer.get());
    factory->InitRefCount(1);
    *out = factory;
    return oxa::kOk;
  } catch (...) {
    return oxa::CurrentExceptionToResultCode();
  }
}

}  // namespace services
