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

}  // namespace detail
}  // namespace oxa
