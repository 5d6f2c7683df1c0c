// Type programs: the compact byte description of a value's layout, and the
// runtime that copies and destroys values by it.
//
// A type entry is a pair of words: the encoded description (a varint length,
// then a flags byte, a varint value size and one operation with its operands)
// and the reference table of nested type entries. Programs are constant data
// built together with the types they describe; the interpreters stay inside
// the lengths the program carries but do not otherwise validate it.
//
// Thread-safety: the interpreters keep no state outside the call; values are
// as thread-safe as their owners make them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace oxa {

class IAllocator;

namespace detail {

// Flags byte of a description.
constexpr uint8_t kTypeFlagZeroConstruct = 2;     // default construction fills zeros
constexpr uint8_t kTypeFlagTrivialDestroy = 4;    // destroying does nothing
constexpr uint8_t kTypeFlagTrivialCopy = 8;       // a copy is a byte copy of the value size
constexpr uint8_t kTypeFlagTrivialRelocate = 16;  // moving is a byte copy

// Operations (the first program byte).
enum TypeOp : uint8_t {
  kOpReference = 0,      // index byte: the referenced type, same address
  kOpPrimitive = 1,      // kind byte
  kOpPointer = 2,        // inline description of the pointee; not owned
  kOpArray = 3,          // element description; value size / element size elements
  kOpStruct = 4,         // one byte, varint L, L bytes of field records
  kOpStruct2 = 5,        // index byte, two length-prefixed field lists
  kOpObject = 6,         // u32 word, 3 varints, n bytes; a counted interface pointer
  kOpVector = 7,         // element description; a framework vector
  kOpOptional = 8,       // inner flags, varint p, inner program; presence byte at p
  kOpObjectRef = 9,      // index byte; an object reference if that entry is op 6
  kOpSpan = 10,          // two length-prefixed sub-descriptions; not owned
  kOpHandler = 11,       // the handler object in reference-table word 4
};

// Primitive kinds (operand of kOpPrimitive).
enum TypeKind : uint8_t {
  kKindNothing = 0,
  kKindChar8 = 1,
  kKindChar16 = 2,
  kKindChar32 = 3,
  kKindView8 = 4,
  kKindView16 = 5,
  kKindView32 = 6,
  kKindString8 = 7,   // oxa::types::basic_string_t<char>
  kKindString16 = 8,  // oxa::types::basic_string_t<char16_t>
  kKindString32 = 9,  // oxa::types::basic_string_t<char32_t>
  kKindInt8 = 16,
  kKindUInt8 = 17,
  kKindInt16 = 18,
  kKindUInt16 = 19,
  kKindInt32 = 20,
  kKindUInt32 = 21,
  kKindInt64 = 22,
  kKindUInt64 = 23,
  kKindAny = 32,  // oxa::any_t
  kKindBool = 33,
  kKindValue64 = 34,
  kKindValue128 = 35,
};

// Word 1 and word 2 of a type entry.
struct TypeEntry {
  const uint8_t* description;
  const void* const* refs;
};

// Index of the handler object in the reference table (op 11).
constexpr uint32_t kTypeHandlerRefIndex = 4;

// The handler of op 11 values: the object the reference table points to.
// Its operations are fixed by slot: 0 copies, 2 destroys.
class ITypeValueHandler {
 public:
  // Copy-constructs into raw storage; a null source default-constructs.
  virtual void Copy(void* destination, const void* source) = 0;
  // Move-constructs into raw storage, leaving the source destroyed.
  virtual void Relocate(void* destination, void* source) = 0;
  virtual void Destroy(void* value) noexcept = 0;

 protected:
  ~ITypeValueHandler() = default;
};

// The runtime's working context for one type.
struct TypeDescription {
  const void* const* refs;
  uint32_t value_size;
  uint8_t flags;
  const uint8_t* program;
  uint32_t program_length;
};

// The in-memory layout of oxa::types::vector_t as the runtime handles it.
struct RawVector {
  uint8_t* begin;
  uint8_t* end;
  uint8_t* capacity_end;
  IAllocator* allocator;  // counted; null for the C heap
};

// Reads one little-endian base-128 number of up to five bytes and advances
// the cursor past it. A fifth byte with its high bit set makes the value 0.
uint32_t ReadVarUInt32(const uint8_t*& cursor) noexcept;

TypeDescription DecodeTypeProgram(const TypeEntry& entry) noexcept;

// Builds the description of an inline (flags, varint size, program) run
// ending at `end`, with the reference table of its enclosing type.
TypeDescription DecodeInlineDescription(const void* const* refs, const uint8_t* begin,
                                        const uint8_t* end) noexcept;

// Copy-constructs a value into uninitialised storage of value-size bytes.
// Throws std::bad_alloc (and string length errors); on a throw nothing is
// left constructed in `destination` that the caller must destroy.
void TypeProgramCopy(const TypeDescription& description, void* destination, const void* source);
// A byte copy when the flags say trivially copyable, else TypeProgramCopy.
void TypeProgramCopyValue(const TypeDescription& description, void* destination,
                          const void* source);
// Copies [first, last) into raw storage at `destination`, stride value size.
// If an element copy throws, the copies already made are destroyed.
void TypeProgramCopyRange(const TypeDescription& description, const void* first,
                          const void* last, void* destination);

void TypeProgramDestroy(const TypeDescription& description, void* value) noexcept;
void TypeProgramDestroyRange(const TypeDescription& description, void* first,
                             void* last) noexcept;
// TypeProgramDestroyRange unless the flags say trivially destructible.
void ApplyCompactMetaInfo(const TypeDescription& description, void* first, void* last) noexcept;

// --- Reading programs (for every interpreter of type programs) -------------

// A cursor over the operands of one program that never passes its end:
// reads past it give 0.
struct ProgramOperands {
  const uint8_t* p;
  const uint8_t* end;

  uint8_t Byte() noexcept { return p < end ? *p++ : 0; }
  uint32_t VarUInt() noexcept { return p < end ? ReadVarUInt32(p) : 0; }
  // A length-prefixed run, cut at the end of the program.
  const uint8_t* Run(uint32_t* length) noexcept {
    uint32_t n = VarUInt();
    if (p > end) p = end;
    const uint8_t* begin = p;
    const uint32_t left = static_cast<uint32_t>(end - p);
    if (n > left) n = left;
    p += n;
    *length = n;
    return begin;
  }
};

// The operation of a description; an empty program counts as a primitive.
inline uint8_t ProgramFirstOp(const TypeDescription& d) noexcept {
  return d.program_length == 0 ? static_cast<uint8_t>(kOpPrimitive) : d.program[0];
}

// The operands that follow the operation byte.
inline ProgramOperands ProgramOperandsOf(const TypeDescription& d) noexcept {
  if (d.program_length == 0) return {d.program, d.program};
  return {d.program + 1, d.program + d.program_length};
}

// The description of reference-table entry `index`.
inline TypeDescription ProgramReference(const TypeDescription& d, uint8_t index) noexcept {
  return DecodeTypeProgram(*static_cast<const TypeEntry*>(d.refs[index]));
}

// The handler object of an op 11 value.
inline ITypeValueHandler* ProgramHandler(const TypeDescription& d) noexcept {
  return static_cast<ITypeValueHandler*>(const_cast<void*>(d.refs[kTypeHandlerRefIndex]));
}

// Stops the process: a field record without a description is never
// produced, so meeting one means the program is corrupt.
[[noreturn]] void MalformedTypeProgramField() noexcept;

// Calls fn(offset, description bytes, their length) for every field record
// of an op 4 (one list) or op 5 (two lists, the first then the second)
// description, until fn answers false. A record without a description comes
// with length 0. Answers false when fn stopped the walk.
template <class Fn>
bool ForEachProgramFieldRecord(const TypeDescription& d, Fn&& fn) {
  ProgramOperands o = ProgramOperandsOf(d);
  o.Byte();  // op 4: not interpreted here; op 5: the index byte
  const int lists = ProgramFirstOp(d) == kOpStruct2 ? 2 : 1;
  for (int i = 0; i < lists; ++i) {
    uint32_t length = 0;
    const uint8_t* fields = o.Run(&length);
    ProgramOperands f{fields, fields + length};
    while (f.p < f.end) {
      const uint8_t name_length = f.Byte();
      f.p += name_length < f.end - f.p ? name_length : f.end - f.p;
      const uint32_t offset = f.VarUInt();
      uint32_t m = 0;
      const uint8_t* field = f.Run(&m);
      if (!fn(offset, field, m)) return false;
    }
  }
  return true;
}

// What ForEachProgramField does with a record that has no description.
enum class EmptyFieldRecord {
  kFatal,  // MalformedTypeProgramField: copy and destroy
  kSkip,   // pass over it: default construction and relocation
};

// Calls fn(offset, field description) for every field record, in the order
// of ForEachProgramFieldRecord.
template <EmptyFieldRecord kEmpty = EmptyFieldRecord::kFatal, class Fn>
void ForEachProgramField(const TypeDescription& d, Fn&& fn) {
  ForEachProgramFieldRecord(d, [&](uint32_t offset, const uint8_t* field, uint32_t m) {
    if (m != 0) {
      fn(offset, DecodeInlineDescription(d.refs, field, field + m));
    } else if (kEmpty == EmptyFieldRecord::kFatal) {
      MalformedTypeProgramField();
    }
    return true;
  });
}

}  // namespace detail
}  // namespace oxa
