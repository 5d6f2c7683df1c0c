// The version-3 reader over outside bytes: a record with every kind of part
// (strings, views, vectors, spans, optionals, pointers, any_t values of
// registered types, a self-referential tree) is read from the input; a read
// that succeeds must write back to bytes that read again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>

#include "oxa/any.h"
#include "oxa/memory_io/memory_io.h"
#include "oxa/serialization/binary_serializer3.h"
#include "oxa/serialization/type_program_construct.h"
#include "oxa/types/string.h"
#include "oxa/types/vector.h"
#include "fakes/type_program_builder.h"

namespace {

using namespace oxa::testing_programs;
namespace d = oxa::detail;

// Registry serving type entries by numeric code; AddRef and Release always return 1 and count
// nothing, so its lifetime is that of the Types object holding it.
class Registry final : public oxa::ITypeProgramRegistry {
 public:
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  [[nodiscard]] oxa::result_t QueryInterface(oxa::iid_t, void** out) noexcept override {
    *out = nullptr;
    return oxa::kErrInterfaceNotSupported;
  }
  // Copies the registered entry into *entry; an unknown code leaves *entry untouched and returns
  // kErrNotFound.
  [[nodiscard]] oxa::result_t GetTypeEntry(uint32_t code, d::TypeEntry* entry) noexcept override {
    auto it = entries.find(code);
    if (it == entries.end()) return oxa::kErrNotFound;
    *entry = *it->second;
    return oxa::kOk;
  }
  // Decodes the entry into *out only when the lookup succeeded; on failure *out is left as it was
  // and the lookup's error is passed on.
  [[nodiscard]] oxa::result_t GetTypeDescription(d::TypeDescription* out,
                                                 uint32_t code) noexcept override {
    d::TypeEntry e{};
    const oxa::result_t r = GetTypeEntry(code, &e);
    if (oxa::Succeeded(r)) *out = d::DecodeTypeProgram(e);
    return r;
  }
  // Not owned: each pointer aims at an Entry inside Types, so Types must outlive every lookup.
  std::map<uint32_t, const d::TypeEntry*> entries;
};

// Sizes of the framework's pointer, string, vector and any_t on this platform, used as field sizes
// and offsets below.
constexpr uint32_t kPtr = sizeof(void*);
constexpr uint32_t kString = sizeof(oxa::types::basic_string_t<char>);
constexpr uint32_t kVector = sizeof(d::RawVector);
constexpr uint32_t kAny = sizeof(oxa::any_t);

// Lays out fields one after another at their alignment.
struct Layout {
  uint32_t size = 0;
  Bytes fields;
  // Rounds size up to the alignment before placing the field. For example, after "a" (size 1), "b"
  // with align 8 goes to (1+7)/8*8 = 8 and size becomes 16; "c" sits at 16, and "d" with align 2
  // goes to 18.
  uint32_t Add(const char* name, uint32_t align, const Bytes& desc, uint32_t field_size) {
    size = (size + align - 1) / align * align;
    const uint32_t at = size;
    fields = Cat({fields, Field(name, at, desc)});
    size += field_size;
    return at;
  }
};

// Tree layout: children at 0, name at kVector, up at kVector + kString.
constexpr uint32_t kTreeSize = kVector + kString + kPtr;

struct Types {
  // Single slot passed to the self-referencing entries; the constructor fills it with tree's entry
  // before any description is decoded.
  const void* self[1] = {nullptr};
  Entry i32{Desc(kPlain, 4, Prim(d::kKindInt32))};
  Entry text{Desc(0, kString, Prim(d::kKindString16))};
  // Tree { vector<Tree> children; string name; Tree* up; }
  Entry tree{Desc(0, kTreeSize,
                  Struct(Cat({Field("children", 0, Desc(0, kVector, Vector(Desc(0, kTreeSize, Ref(0))))),
                              Field("name", kVector, Desc(0, kString, Prim(d::kKindString8))),
                              Field("up", kVector + kString, Desc(kPlain, kPtr, Pointer(Desc(0, kTreeSize, Ref(0)))))}))),
             self};
  // Views and spans: values of this type always end in kept storage.
  Entry viewy{Desc(0, 5 * kPtr,
                   Struct(Cat({Field("v", 0, Desc(kPlain, 2 * kPtr, Prim(d::kKindView16))),
                               Field("s", 2 * kPtr, Desc(kPlain, 2 * kPtr, Span(Desc(kPlain, 4, Prim(d::kKindInt32)), Desc(0, kVector, Vector(Desc(kPlain, 4, Prim(d::kKindInt32))))))),
                               Field("p", 4 * kPtr, Desc(kPlain, kPtr, Pointer(Desc(0, kTreeSize, Ref(0)))))}))),
              self};
  // Offset of field "m", where Value stores the address of the caller's int32.
  uint32_t pointer_at = 0;
  // Total record size; the fuzzer aborts if it exceeds Value::bytes.
  uint32_t size = 0;
  Registry registry;

  Types() {
    self[0] = &tree.entry;
    Layout first, second;
    first.Add("a", 1, Desc(kPlain, 1, Prim(d::kKindUInt8)), 1);
    first.Add("b", 8, Desc(kPlain, 8, Prim(d::kKindUInt64)), 8);
    first.Add("c", 1, Desc(kPlain, 1, Prim(d::kKindBool)), 1);
    first.Add("d", 2, Desc(kPlain, 6, Array(Desc(kPlain, 2, Prim(d::kKindUInt16)))), 6);
    first.Add("e", 8, Desc(0, kString, Prim(d::kKindString8)), kString);
    first.Add("f", 8, Desc(0, kString, Prim(d::kKindString16)), kString);
    first.Add("g", 8, Desc(0, kString, Prim(d::kKindString32)), kString);
    // Second starts where first ended, so its offsets continue the same record.
    second.size = first.size;
    second.Add("i", 8, Desc(0, kVector, Vector(Desc(kPlain, 1, Prim(d::kKindUInt8)))), kVector);
    second.Add("k", 8, Desc(0, kString + 1, Optional(0, kString, Prim(d::kKindString32))), kString + 1);
    second.Add("l", 8, Desc(0, kAny, Prim(d::kKindAny)), kAny);
    pointer_at = second.Add("m", 8, Desc(kPlain, kPtr, Pointer(Desc(kPlain, 4, Prim(d::kKindInt32)))), kPtr);
    second.Add("n", 8, Desc(0, kTreeSize, Ref(0)), kTreeSize);
    size = second.size;
    // Built only here because the record's size is known only after both layouts; registered under
    // code 1002 with the others.
    record = std::make_unique<Entry>(Desc(0, size, Struct2(first.fields, second.fields)), self);
    registry.entries[20] = &i32.entry;
    registry.entries[8] = &text.entry;
    registry.entries[1000] = &tree.entry;
    registry.entries[1001] = &viewy.entry;
    registry.entries[1002] = &record->entry;
  }
  std::unique_ptr<Entry> record;
};

}  // namespace

// A constructed record whose top-level pointer aims at `pointee`.
struct Value {
  // Fixed 1024-byte buffer, aligned to 16, that the constructed record lives in.
  alignas(16) uint8_t bytes[1024];
  Value(const Types& t, const d::TypeDescription& record, int32_t* pointee) {
    // Construction comes first, then field "m" is overwritten so the pointer has an int32 to read
    // into.
    d::TypeProgramConstruct(record, bytes);
    *reinterpret_cast<int32_t**>(bytes + t.pointer_at) = pointee;
  }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once on the first input and kept for every later one.
  static Types* types = new Types();
  if (types->size > sizeof(Value::bytes)) std::abort();
  oxa::intrusive_ptr<services::BinarySerializer3> serializer(
      new oxa::Object<services::BinarySerializer3>(nullptr, 0u, &types->registry));
  // Each input gets its own decoded description, used by every construct, read, write and destroy
  // below.
  const d::TypeDescription record = types->record->Decode();
  int32_t pointee = 0;
  Value value(*types, record, &pointee);

  oxa::intrusive_ptr<oxa::IIO> in = oxa::memory_io::CreateReadOnlyMemoryIO(data, size);
  // On success: write the value, read those bytes into a fresh Value, write again, and require
  // identical bytes.
  if (oxa::Succeeded(serializer->Deserialize(in.get(), record, value.bytes))) {
    oxa::types::byte_vector_t first;
    oxa::intrusive_ptr<oxa::IIO> out = oxa::memory_io::CreateMemoryIO(&first);
    if (oxa::Failed(serializer->Serialize(record, value.bytes, out.get()))) std::abort();
    int32_t pointee2 = 0;
    Value again(*types, record, &pointee2);
    oxa::intrusive_ptr<oxa::IIO> in2 = oxa::memory_io::CreateReadOnlyMemoryIO(first.data(), first.size());
    if (oxa::Failed(serializer->Deserialize(in2.get(), record, again.bytes))) std::abort();
    oxa::types::byte_vector_t second;
    oxa::intrusive_ptr<oxa::IIO> out2 = oxa::memory_io::CreateMemoryIO(&second);
    if (oxa::Failed(serializer->Serialize(record, again.bytes, out2.get())) || !(first == second)) std::abort();
    d::TypeProgramDestroy(record, again.bytes);
  }
  // The first value is destroyed whether or not the read succeeded, so a failed read must still
  // leave it destroyable.
  d::TypeProgramDestroy(record, value.bytes);
  return 0;
}
