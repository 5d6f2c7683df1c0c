/*
 * Builds, moves and frees values in raw memory by interpreting a TypeDescription. Its flags pick
 * fast paths such as zeroing, a single memcpy or skipping destruction; otherwise the first program
 * op decides how the value is made. Construction and relocation recurse through references,
 * arrays, struct fields and optionals, and struct and range construction undo partial work before
 * rethrowing. TypeProgramResizeVector combines both to regrow a RawVector into a new block of
 * exact size. AllocateValue and FreeValue pair malloc with construction and destruction, and
 * ValueKeeper holds such values until Clear.
 */
#include "oxa/serialization/type_program_construct.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "oxa/any.h"
#include "oxa/object.h"
#include "oxa/types/string.h"

namespace oxa {
namespace detail {
namespace {

using String8 = types::basic_string_t<char>;
using String16 = types::basic_string_t<char16_t>;
using String32 = types::basic_string_t<char32_t>;

using Operands = ProgramOperands;

// Construction and relocation pass over a field record without a
// description rather than stopping the process; copy and destroy stop.
constexpr EmptyFieldRecord kEmpty = EmptyFieldRecord::kSkip;

void Zero(void* storage, uint32_t size) noexcept {
  if (size != 0) std::memset(storage, 0, size);
}

void RelocateOne(const TypeDescription& d, uint8_t* src, uint8_t* dst) noexcept;

}  // namespace

// Builds a default value at storage, sized by d.value_size; storage is treated as uninitialized,
// so nothing is destroyed first.
void TypeProgramConstruct(const TypeDescription& d, void* storage) {
  uint8_t* v = static_cast<uint8_t*>(storage);
  // Types flagged zero-construct are only cleared, and their program is never read.
  if ((d.flags & kTypeFlagZeroConstruct) != 0) {
    Zero(v, d.value_size);
    return;
  }
  Operands o = ProgramOperandsOf(d);
  switch (ProgramFirstOp(d)) {
    case kOpReference:
      // A reference op names another description by a one-byte operand; construction goes to that
      // description with the same storage.
      TypeProgramConstruct(ProgramReference(d, o.Byte()), v);
      return;
    case kOpPrimitive:
      // Strings and any_t need their constructors; the default of every other primitive kind is
      // all-zero bytes.
      switch (o.Byte()) {
        case kKindString8:
          new (v) String8();
          return;
        case kKindString16:
          new (v) String16();
          return;
        case kKindString32:
          new (v) String32();
          return;
        case kKindAny:
          new (v) any_t();
          return;
        default:
          Zero(v, d.value_size);
          return;
      }
    case kOpArray: {
      // The element description is encoded after the op, and the count is derived: value_size 24
      // with 8-byte elements gives 3. A zero-size element would divide by zero, so nothing is
      // built.
      const TypeDescription element = DecodeInlineDescription(d.refs, o.p, o.end);
      if (element.value_size == 0) return;
      const uint32_t count = d.value_size / element.value_size;
      TypeProgramConstructRange(element, v, v + size_t{count} * element.value_size);
      return;
    }
    case kOpStruct:
    case kOpStruct2: {
      // The whole value, padding included, is zeroed first so that skipped fields and the gaps
      // between fields have defined bytes.
      Zero(v, d.value_size);
      // made counts the fields built so far, in the order ForEachProgramField visits them, so the
      // rollback stops at the same point.
      uint32_t made = 0;
      try {
        ForEachProgramField<kEmpty>(d, [&](uint32_t offset, const TypeDescription& field) {
          TypeProgramConstruct(field, v + offset);
          ++made;
        });
      } catch (...) {
        uint32_t undone = 0;
        // Visits the fields in the same order and destroys only the first made of them. If the
        // third field throws, made is 2, and fields 0 and 1 are destroyed unless trivially
        // destructible.
        ForEachProgramField<kEmpty>(d, [&](uint32_t offset, const TypeDescription& field) {
          if (undone++ < made && (field.flags & kTypeFlagTrivialDestroy) == 0) {
            TypeProgramDestroy(field, v + offset);
          }
        });
        throw;
      }
      return;
    }
    case kOpHandler:
      // Handler types are built through the handler's Copy, with v and a null second argument.
      ProgramHandler(d)->Copy(v, nullptr);
      return;
    default:
      // Object references become null; pointers, vectors, spans and absent
      // optionals are all-zero values.
      Zero(v, d.value_size);
      return;
  }
}

// Constructs one d.value_size slot after another from first, stepping by value_size while below
// last, so the range should be a whole number of slots.
void TypeProgramConstructRange(const TypeDescription& d, void* first, void* last) {
  uint8_t* begin = static_cast<uint8_t*>(first);
  uint8_t* end = static_cast<uint8_t*>(last);
  if (d.value_size == 0 || begin >= end) return;
  if ((d.flags & kTypeFlagZeroConstruct) != 0) {
    std::memset(begin, 0, static_cast<size_t>(end - begin));
    return;
  }
  uint8_t* made = begin;
  try {
    for (; made < end; made += d.value_size) TypeProgramConstruct(d, made);
  } catch (...) {
    // Only the slots in [begin, made) were built, so only that prefix goes to ApplyCompactMetaInfo
    // before the exception is rethrown.
    ApplyCompactMetaInfo(d, begin, made);
    throw;
  }
}

namespace {

// Moves the value at src into uninitialized dst. Strings and any_t are destroyed at the source,
// object slots are nulled, and byte-copied kinds are left as they were.
void RelocateOne(const TypeDescription& d, uint8_t* src, uint8_t* dst) noexcept {
  if ((d.flags & kTypeFlagTrivialRelocate) != 0) {
    if (d.value_size != 0) std::memcpy(dst, src, d.value_size);
    return;
  }
  Operands o = ProgramOperandsOf(d);
  switch (ProgramFirstOp(d)) {
    case kOpReference:
      RelocateOne(ProgramReference(d, o.Byte()), src, dst);
      return;
    case kOpPrimitive:
      switch (o.Byte()) {
        // String and any kinds are move-constructed into dst, and the moved-from source is then
        // destroyed.
        case kKindString8: {
          String8* s = reinterpret_cast<String8*>(src);
          new (dst) String8(std::move(*s));
          s->~String8();
          return;
        }
        case kKindString16: {
          String16* s = reinterpret_cast<String16*>(src);
          new (dst) String16(std::move(*s));
          s->~String16();
          return;
        }
        case kKindString32: {
          String32* s = reinterpret_cast<String32*>(src);
          new (dst) String32(std::move(*s));
          s->~String32();
          return;
        }
        case kKindAny: {
          any_t* a = reinterpret_cast<any_t*>(src);
          new (dst) any_t(std::move(*a));
          a->~any_t();
          return;
        }
        default:
          break;
      }
      break;
    case kOpArray: {
      const TypeDescription element = DecodeInlineDescription(d.refs, o.p, o.end);
      if (element.value_size == 0) return;
      const uint32_t count = d.value_size / element.value_size;
      TypeProgramRelocateRange(element, src, src + size_t{count} * element.value_size, dst);
      return;
    }
    case kOpStruct:
    case kOpStruct2:
      // Padding and plain fields go as bytes; the others are moved over them.
      if (d.value_size != 0) std::memcpy(dst, src, d.value_size);
      // Only fields that are not trivially relocatable are redone. Their dst bytes are the raw
      // copy, and placement construction overwrites them without destroying them.
      ForEachProgramField<kEmpty>(d, [&](uint32_t offset, const TypeDescription& field) {
        if ((field.flags & kTypeFlagTrivialRelocate) == 0) RelocateOne(field, src + offset, dst + offset);
      });
      return;
    case kOpObject:
    case kOpObjectRef:
      // An object slot is a single pointer: it moves as bytes, and the source is set to null so
      // only one slot holds it.
      std::memcpy(dst, src, sizeof(void*));
      *reinterpret_cast<void**>(src) = nullptr;
      return;
    case kOpOptional: {
      const uint8_t inner_flags = o.Byte();
      // The operand is the offset of the presence byte, which is also the inner value's size. With
      // 16, the payload is bytes 0 to 15 and byte 16 tells whether it is set.
      const uint32_t presence = o.VarUInt();
      dst[presence] = src[presence];
      // For an absent optional only the flag is copied, and the payload bytes are left untouched.
      if (src[presence] == 0) return;
      // The inner description is rebuilt from the remaining program bytes, with the presence
      // offset as its size.
      const TypeDescription inner{d.refs, presence, inner_flags, o.p, static_cast<uint32_t>(o.end - o.p)};
      RelocateOne(inner, src, dst);
      return;
    }
    case kOpHandler:
      ProgramHandler(d)->Relocate(dst, src);
      return;
    default:
      break;
  }
  // Scalars, pointers, vectors and spans: the bytes are the value.
  if (d.value_size != 0) std::memcpy(dst, src, d.value_size);
}

}  // namespace

void TypeProgramRelocateRange(const TypeDescription& d, void* first, void* last,
                              void* destination) noexcept {
  uint8_t* src = static_cast<uint8_t*>(first);
  uint8_t* end = static_cast<uint8_t*>(last);
  uint8_t* dst = static_cast<uint8_t*>(destination);
  if (d.value_size == 0 || src >= end) return;
  // A trivially relocatable range moves in one memcpy, which needs the source range and
  // destination not to overlap.
  if ((d.flags & kTypeFlagTrivialRelocate) != 0) {
    std::memcpy(dst, src, static_cast<size_t>(end - src));
    return;
  }
  for (; src < end; src += d.value_size, dst += d.value_size) RelocateOne(d, src, dst);
}

// Sets the vector to count elements. It returns kErrOutOfMemory on size overflow, on allocation
// failure or on any exception while new elements are built, and leaves begin, end and capacity
// unchanged on those paths.
result_t TypeProgramResizeVector(const TypeDescription& element, RawVector* v, uint32_t count) noexcept {
  if (element.value_size == 0) return kOk;
  const uint64_t needed64 = uint64_t{count} * element.value_size;
  // The byte size must fit in 32 bits, since the allocator takes a uint32_t, and in half of
  // size_t. For example, 0x20000000 elements of 8 bytes need 0x100000000 bytes and fail here.
  if (needed64 > 0xFFFFFFFFu || needed64 > static_cast<uint64_t>(SIZE_MAX / 2)) return kErrOutOfMemory;
  const size_t needed = static_cast<size_t>(needed64);
  const size_t used = static_cast<size_t>(v->end - v->begin);
  if (needed <= used) {
    // Shrinking keeps the block, and the dropped tail [needed, end) goes to ApplyCompactMetaInfo.
    ApplyCompactMetaInfo(element, v->begin + needed, v->end);
    v->end = v->begin + needed;
    return kOk;
  }
  const size_t capacity = static_cast<size_t>(v->capacity_end - v->begin);
  try {
    if (needed <= capacity) {
      TypeProgramConstructRange(element, v->end, v->begin + needed);
      v->end = v->begin + needed;
      return kOk;
    }
    // A vector without an allocator uses malloc and free, so the old block is freed the same way
    // it was obtained.
    IAllocator* allocator = v->allocator;
    uint8_t* block = static_cast<uint8_t*>(allocator != nullptr
                                               ? allocator->Allocate(static_cast<uint32_t>(needed))
                                               : std::malloc(needed));
    if (block == nullptr) return kErrOutOfMemory;
    try {
      // New elements are built at their final place in the new block before anything moves, so a
      // throw here only frees the block and the old storage stays whole.
      TypeProgramConstructRange(element, block + used, block + needed);
    } catch (...) {
      if (allocator != nullptr) {
        allocator->Free(block);
      } else {
        std::free(block);
      }
      throw;
    }
    // Relocation is noexcept, so once it is done the old block holds nothing that still needs to
    // move, and it is freed.
    TypeProgramRelocateRange(element, v->begin, v->end, block);
    if (allocator != nullptr) {
      allocator->Free(v->begin);
    } else {
      std::free(v->begin);
    }
    v->begin = block;
    v->end = block + needed;
    // Capacity equals the new size with no spare room, so every later growth beyond it
    // reallocates.
    v->capacity_end = block + needed;
    return kOk;
  } catch (...) {
    return kErrOutOfMemory;
  }
}

void* TypeProgramAllocateValue(const TypeDescription& d) noexcept {
  // Asks malloc for at least one byte, so a zero-size type still gets a non-null buffer on
  // success.
  void* buffer = std::malloc(d.value_size != 0 ? d.value_size : 1);
  if (buffer == nullptr) return nullptr;
  try {
    TypeProgramConstruct(d, buffer);
  } catch (...) {
    std::free(buffer);
    return nullptr;
  }
  return buffer;
}

// Counterpart of TypeProgramAllocateValue: the buffer must come from malloc, and a null value is
// ignored.
void TypeProgramFreeValue(const TypeDescription& d, void* value) noexcept {
  if (value == nullptr) return;
  if ((d.flags & kTypeFlagTrivialDestroy) == 0) TypeProgramDestroy(d, value);
  std::free(value);
}

// Takes ownership of buffer in every case. If recording it fails, the value is freed at once and
// kErrOutOfMemory is returned.
result_t ValueKeeper::Keep(const TypeDescription& description, void* buffer) noexcept {
  try {
    records_.push_back(Record{description, buffer});
  } catch (...) {
    TypeProgramFreeValue(description, buffer);
    return kErrOutOfMemory;
  }
  return kOk;
}

void ValueKeeper::Clear() noexcept {
  // Frees values in the reverse order of Keep, and each record is copied and popped before its
  // value is freed.
  while (!records_.empty()) {
    const Record r = records_.back();
    records_.pop_back();
    TypeProgramFreeValue(r.description, r.buffer);
  }
}

}  // namespace detail
}  // namespace oxa
