// Builders of encoded type descriptions for tests of the type-program
// runtime, construction, relocation and version-3 serialization.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "oxa/type_program.h"

namespace oxa {
namespace testing_programs {

using Bytes = std::vector<uint8_t>;

// The little-endian base-128 numbers of programs.
inline Bytes Var(uint32_t v) {
  Bytes b;
  // The do-while emits one byte even for 0. For 300, the low seven bits 0x2C get the continuation
  // bit to give 0xAC, then 300 >> 7 = 2 gives 0x02.
  do {
    uint8_t byte = v & 0x7F;
    v >>= 7;
    if (v != 0) byte |= 0x80;
    b.push_back(byte);
  } while (v != 0);
  return b;
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const Bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}
// The length comes first as a Var, so a 3-byte payload becomes 0x03 followed by the payload.
inline Bytes Prefixed(const Bytes& b) { return Cat({Var(static_cast<uint32_t>(b.size())), b}); }

constexpr uint8_t kPlain = detail::kTypeFlagZeroConstruct | detail::kTypeFlagTrivialDestroy |
                           detail::kTypeFlagTrivialCopy | detail::kTypeFlagTrivialRelocate;

// flags, varint size, program
inline Bytes Desc(uint8_t flags, uint32_t size, const Bytes& program) {
  return Cat({{flags}, Var(size), program});
}
inline Bytes Prim(uint8_t kind) { return {detail::kOpPrimitive, kind}; }
inline Bytes Field(const std::string& name, uint32_t offset, const Bytes& desc) {
  // The name's length is a single byte, the offset a Var, and the field's own description is
  // length-prefixed.
  return Cat({{static_cast<uint8_t>(name.size())}, Bytes(name.begin(), name.end()), Var(offset), Prefixed(desc)});
}
inline Bytes Struct(const Bytes& fields) { return Cat({{detail::kOpStruct, 0}, Prefixed(fields)}); }
inline Bytes Struct2(const Bytes& first, const Bytes& second) {
  return Cat({{detail::kOpStruct2, 0}, Prefixed(first), Prefixed(second)});
}
// Vector, Array and Pointer append their element's bytes without a length, unlike Span, which
// prefixes both of its parts.
inline Bytes Vector(const Bytes& element) { return Cat({{detail::kOpVector}, element}); }
inline Bytes Array(const Bytes& element) { return Cat({{detail::kOpArray}, element}); }
inline Bytes Pointer(const Bytes& pointee) { return Cat({{detail::kOpPointer}, pointee}); }
inline Bytes Span(const Bytes& element, const Bytes& backing) {
  return Cat({{detail::kOpSpan}, Prefixed(element), Prefixed(backing)});
}
// inner flags, presence offset, inner program
inline Bytes Optional(uint8_t inner_flags, uint32_t presence, const Bytes& inner_program) {
  // The inner program follows without a length prefix, after its flags byte and the presence
  // offset.
  return Cat({{detail::kOpOptional, inner_flags}, Var(presence), inner_program});
}
inline Bytes Ref(uint8_t index) { return {detail::kOpReference, index}; }

// An entry that keeps its encoded bytes alive. Not copyable: the entry
// points into its own bytes.
struct Entry {
  Bytes bytes;
  detail::TypeEntry entry;
  // bytes is declared before entry, so it is initialized first and entry can take bytes.data().
  explicit Entry(const Bytes& desc, const void* const* refs = nullptr)
      : bytes(Prefixed(desc)), entry{bytes.data(), refs} {}
  // A copy would point into the original's buffer; deleting copying also leaves no implicit move.
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  detail::TypeDescription Decode() const { return detail::DecodeTypeProgram(entry); }
};

template <class T>
struct Storage {
  // Raw, suitably aligned room for one T; nothing here constructs a T, and get() only reinterprets
  // these bytes.
  alignas(T) unsigned char bytes[sizeof(T)];
  T* get() { return reinterpret_cast<T*>(bytes); }
};

}  // namespace testing_programs
}  // namespace oxa
