/*
 * Interprets compact type descriptions to copy and destroy values held in raw memory. A
 * description carries flags, a value size and a byte program whose first operation selects the
 * kind of value. The kinds are strings and any_t, fixed arrays, structs walked field by field,
 * object pointers, vectors, optionals with a trailing presence byte, custom handlers, or a
 * reference to another description in the refs table. Copies build into uninitialized storage.
 * Ranges, structs and vectors undo what they built before rethrowing, and destruction never
 * throws. The trivial-copy and trivial-destroy flags let nested elements fall back to memcpy or
 * skip work entirely.
 */
#include "oxa/type_program.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "oxa/any.h"
#include "oxa/object.h"
#include "oxa/rtl/error_handling.h"
#include "oxa/types/string.h"

namespace oxa {
namespace detail {
namespace {

using String8 = types::basic_string_t<char>;
using String16 = types::basic_string_t<char16_t>;
using String32 = types::basic_string_t<char32_t>;

// An object reference is op 6, or op 9 whose referenced program begins with op 6.
bool IsObjectReference(const TypeDescription& d) noexcept {
  const uint8_t op = ProgramFirstOp(d);
  if (op == kOpObject) return true;
  if (op != kOpObjectRef) return false;
  ProgramOperands o = ProgramOperandsOf(d);
  const TypeDescription target = ProgramReference(d, o.Byte());
  return target.program_length != 0 && target.program[0] == kOpObject;
}

// Destroys the elements made so far when a range copy is left by an exception.
class RangeGuard {
 public:
  // last_ starts at first and moves forward one element only after that element is copied, so
  // unwinding destroys exactly the finished elements. d_ is a reference, so the description must
  // outlive the guard.
  RangeGuard(const TypeDescription& d, uint8_t* first) noexcept : d_(d), first_(first), last_(first) {}
  ~RangeGuard() {
    if (!committed_) TypeProgramDestroyRange(d_, first_, last_);
  }
  void Advance() noexcept { last_ += d_.value_size; }
  void Commit() noexcept { committed_ = true; }

 private:
  const TypeDescription& d_;
  uint8_t* first_;
  uint8_t* last_;
  bool committed_ = false;
};

void CopyVector(const TypeDescription& element, RawVector* dst, const RawVector* src) {
  const size_t bytes = static_cast<size_t>(src->end - src->begin);
  // A null allocator means the buffer comes from malloc. Otherwise the copy shares the source's
  // allocator and takes its own reference to it.
  IAllocator* allocator = src->allocator;
  if (bytes == 0) {
    // An empty source yields an all-null vector that still holds a reference to the allocator.
    if (allocator != nullptr) allocator->AddRef();
    *dst = RawVector{nullptr, nullptr, nullptr, allocator};
    return;
  }
  uint8_t* buffer = static_cast<uint8_t*>(
      allocator != nullptr ? allocator->Allocate(static_cast<uint32_t>(bytes)) : std::malloc(bytes));
  if (buffer == nullptr) throw std::bad_alloc();
  if ((element.flags & kTypeFlagTrivialCopy) != 0 || element.value_size == 0) {
    std::memcpy(buffer, src->begin, bytes);
  } else {
    try {
      TypeProgramCopyRange(element, src->begin, src->end, buffer);
    } catch (...) {
      if (allocator != nullptr) {
        allocator->Free(buffer);
      } else {
        std::free(buffer);
      }
      throw;
    }
  }
  // The reference is taken only after the copy has succeeded, so the failure path above has
  // nothing to release. Capacity is set to the copied size.
  if (allocator != nullptr) allocator->AddRef();
  *dst = RawVector{buffer, buffer + bytes, buffer + bytes, allocator};
}

void DestroyVector(const TypeDescription& element, RawVector* v) noexcept {
  // Elements are destroyed only for a non-empty vector whose element type is not trivially
  // destroyed. The buffer and the allocator reference are given back in every case, and the vector
  // is left all null.
  if (v->begin != nullptr && (element.flags & kTypeFlagTrivialDestroy) == 0) {
    TypeProgramDestroyRange(element, v->begin, v->end);
  }
  IAllocator* allocator = v->allocator;
  if (allocator != nullptr) {
    allocator->Free(v->begin);
    allocator->Release();
  } else {
    std::free(v->begin);
  }
  *v = RawVector{nullptr, nullptr, nullptr, nullptr};
}

}  // namespace

void MalformedTypeProgramField() noexcept {
  unrecoverable_error("type program: field record without a description");
}

// Decodes seven bits per byte, lowest group first, continuing while the high bit is set: 0x96 0x01
// gives 0x16 + (1 << 7) = 150. cursor moves past every byte read.
uint32_t ReadVarUInt32(const uint8_t*& cursor) noexcept {
  uint32_t value = 0;
  for (int i = 0; i < 5; ++i) {
    const uint8_t b = *cursor++;
    value |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  return 0;  // a fifth byte that says "more follows"
}

// Reads one flags byte and a varint value size from begin, and treats the bytes after them as the
// program. If those operands leave the cursor past end, the program is clamped to an empty one at
// end.
TypeDescription DecodeInlineDescription(const void* const* refs, const uint8_t* begin,
                                        const uint8_t* end) noexcept {
  ProgramOperands o{begin, end};
  TypeDescription d{};
  d.refs = refs;
  d.flags = o.Byte();
  d.value_size = o.VarUInt();
  d.program = o.p < end ? o.p : end;
  d.program_length = static_cast<uint32_t>(end - d.program);
  return d;
}

// An entry's description starts with a varint byte count, followed by that many bytes of inline
// description.
TypeDescription DecodeTypeProgram(const TypeEntry& entry) noexcept {
  const uint8_t* p = entry.description;
  const uint32_t length = ReadVarUInt32(p);
  return DecodeInlineDescription(entry.refs, p, p + length);
}

// destination is uninitialized storage of d.value_size bytes. Each case constructs a copy there,
// and kinds that own nothing fall through to the byte copy at the end.
void TypeProgramCopy(const TypeDescription& d, void* destination, const void* source) {
  uint8_t* dst = static_cast<uint8_t*>(destination);
  const uint8_t* src = static_cast<const uint8_t*>(source);
  ProgramOperands o = ProgramOperandsOf(d);
  switch (ProgramFirstOp(d)) {
    case kOpReference:
      // The operand byte indexes d.refs, and the referenced description does the copy.
      TypeProgramCopy(ProgramReference(d, o.Byte()), dst, src);
      return;
    case kOpPrimitive:
      switch (o.Byte()) {
        case kKindString8:
          new (dst) String8(*reinterpret_cast<const String8*>(src));
          return;
        case kKindString16:
          new (dst) String16(*reinterpret_cast<const String16*>(src));
          return;
        case kKindString32:
          new (dst) String32(*reinterpret_cast<const String32*>(src));
          return;
        case kKindAny:
          new (dst) any_t(*reinterpret_cast<const any_t*>(src));
          return;
        default:
          break;  // plain data
      }
      break;
    case kOpArray: {
      const TypeDescription element = DecodeInlineDescription(d.refs, o.p, o.end);
      if ((element.flags & kTypeFlagTrivialCopy) != 0 || element.value_size == 0) break;
      // The element count comes from the sizes: a 48-byte array of 16-byte elements copies 3
      // elements.
      const uint32_t count = d.value_size / element.value_size;
      TypeProgramCopyRange(element, src, src + count * element.value_size, dst);
      return;
    }
    case kOpStruct:
    case kOpStruct2: {
      // Fields copied so far are destroyed again if a later one throws.
      uint32_t copied = 0;
      try {
        ForEachProgramField(d, [&](uint32_t offset, const TypeDescription& field) {
          if ((field.flags & kTypeFlagTrivialCopy) != 0) {
            std::memcpy(dst + offset, src + offset, field.value_size);
          } else {
            TypeProgramCopy(field, dst + offset, src + offset);
          }
          ++copied;
        });
      } catch (...) {
        // The second walk visits fields in the same order and destroys only the first `copied` of
        // them. Fields that were byte-copied count too, but they are destroyed only if they are
        // not flagged trivial-destroy.
        uint32_t undone = 0;
        ForEachProgramField(d, [&](uint32_t offset, const TypeDescription& field) {
          if (undone++ < copied) {
            if ((field.flags & kTypeFlagTrivialDestroy) == 0) TypeProgramDestroy(field, dst + offset);
          }
        });
        throw;
      }
      return;
    }
    case kOpObject:
    case kOpObjectRef:
      if (IsObjectReference(d)) {
        IObject* object = *reinterpret_cast<IObject* const*>(src);
        *reinterpret_cast<IObject**>(dst) = object;
        if (object != nullptr) object->AddRef();
        return;
      }
      break;
    case kOpVector:
      CopyVector(DecodeInlineDescription(d.refs, o.p, o.end), reinterpret_cast<RawVector*>(dst),
                 reinterpret_cast<const RawVector*>(src));
      return;
    case kOpOptional: {
      const uint8_t inner_flags = o.Byte();
      // The presence byte sits presence bytes in, just after the inner value, whose size equals
      // that same offset. The byte is copied first, and a zero flag means nothing else is copied.
      const uint32_t presence = o.VarUInt();
      dst[presence] = src[presence];
      if (src[presence] == 0) return;
      if ((inner_flags & kTypeFlagTrivialCopy) != 0) {
        std::memcpy(dst, src, presence);
      } else {
        // The inner description reuses the refs and the remaining program bytes, with the offset
        // as its value size.
        TypeDescription inner{d.refs, presence, inner_flags, o.p,
                              static_cast<uint32_t>(o.end - o.p)};
        TypeProgramCopy(inner, dst, src);
      }
      return;
    }
    case kOpHandler:
      ProgramHandler(d)->Copy(dst, src);
      return;
    default:
      break;  // pointers, spans and unknown operations are plain data
  }
  // Plain data: the enclosing byte copy normally covers it; copying the
  // bytes here too keeps a value without the trivial flag well defined.
  if (d.value_size != 0) std::memcpy(dst, src, d.value_size);
}

// Trivially copyable values skip the program and copy value_size bytes directly.
void TypeProgramCopyValue(const TypeDescription& d, void* destination, const void* source) {
  if ((d.flags & kTypeFlagTrivialCopy) != 0) {
    if (d.value_size != 0) std::memcpy(destination, source, d.value_size);
    return;
  }
  TypeProgramCopy(d, destination, source);
}

void TypeProgramCopyRange(const TypeDescription& d, const void* first, const void* last,
                          void* destination) {
  const uint8_t* src = static_cast<const uint8_t*>(first);
  const uint8_t* end = static_cast<const uint8_t*>(last);
  uint8_t* dst = static_cast<uint8_t*>(destination);
  // Zero-size elements, or an empty or inverted range, copy nothing.
  if (d.value_size == 0 || src >= end) return;
  if ((d.flags & kTypeFlagTrivialCopy) != 0) {
    std::memcpy(dst, src, static_cast<size_t>(end - src));
    return;
  }
  // If element k throws, the guard destroys elements 0 to k-1. With 16-byte elements and a throw
  // on the third, the first 32 bytes are torn down.
  RangeGuard guard(d, dst);
  for (; src < end; src += d.value_size, dst += d.value_size) {
    TypeProgramCopy(d, dst, src);
    guard.Advance();
  }
  guard.Commit();
}

// Mirrors TypeProgramCopy: each owning kind runs its destructor or releases its resource, and
// plain data needs nothing.
void TypeProgramDestroy(const TypeDescription& d, void* value) noexcept {
  uint8_t* v = static_cast<uint8_t*>(value);
  ProgramOperands o = ProgramOperandsOf(d);
  switch (ProgramFirstOp(d)) {
    case kOpReference:
      TypeProgramDestroy(ProgramReference(d, o.Byte()), v);
      return;
    case kOpPrimitive:
      switch (o.Byte()) {
        case kKindString8:
          reinterpret_cast<String8*>(v)->~String8();
          return;
        case kKindString16:
          reinterpret_cast<String16*>(v)->~String16();
          return;
        case kKindString32:
          reinterpret_cast<String32*>(v)->~String32();
          return;
        case kKindAny:
          reinterpret_cast<any_t*>(v)->~any_t();
          return;
        default:
          return;
      }
    case kOpArray: {
      const TypeDescription element = DecodeInlineDescription(d.refs, o.p, o.end);
      if ((element.flags & kTypeFlagTrivialDestroy) != 0 || element.value_size == 0) return;
      const uint32_t count = d.value_size / element.value_size;
      TypeProgramDestroyRange(element, v, v + count * element.value_size);
      return;
    }
    case kOpStruct:
    case kOpStruct2:
      ForEachProgramField(d, [v](uint32_t offset, const TypeDescription& field) {
        if ((field.flags & kTypeFlagTrivialDestroy) == 0) TypeProgramDestroy(field, v + offset);
      });
      return;
    case kOpObject:
    case kOpObjectRef:
      if (IsObjectReference(d)) {
        IObject*& object = *reinterpret_cast<IObject**>(v);
        if (object != nullptr) object->Release();
        // The pointer is nulled after Release, so destroying the slot again releases nothing.
        object = nullptr;
      }
      return;
    case kOpVector:
      DestroyVector(DecodeInlineDescription(d.refs, o.p, o.end), reinterpret_cast<RawVector*>(v));
      return;
    case kOpOptional: {
      const uint8_t inner_flags = o.Byte();
      const uint32_t presence = o.VarUInt();
      // Absent values and trivially destroyed inner types need nothing, and the presence byte
      // itself is left as it is.
      if (v[presence] == 0 || (inner_flags & kTypeFlagTrivialDestroy) != 0) return;
      TypeDescription inner{d.refs, presence, inner_flags, o.p, static_cast<uint32_t>(o.end - o.p)};
      TypeProgramDestroy(inner, v);
      return;
    }
    case kOpHandler:
      ProgramHandler(d)->Destroy(v);
      return;
    default:
      return;
  }
}

void TypeProgramDestroyRange(const TypeDescription& d, void* first, void* last) noexcept {
  // A zero element size would keep the loop from ever advancing, so it returns at once.
  if (d.value_size == 0) return;
  uint8_t* end = static_cast<uint8_t*>(last);
  for (uint8_t* v = static_cast<uint8_t*>(first); v < end; v += d.value_size) {
    TypeProgramDestroy(d, v);
  }
}

// Destroys a range of described values unless the type is flagged as trivially destroyed.
void ApplyCompactMetaInfo(const TypeDescription& d, void* first, void* last) noexcept {
  if ((d.flags & kTypeFlagTrivialDestroy) == 0) TypeProgramDestroyRange(d, first, last);
}

}  // namespace detail
}  // namespace oxa
