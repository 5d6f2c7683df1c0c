/*
 * Tests the runtime that copies and destroys values described by encoded type programs. The
 * builder helpers (Desc, Prim, Field, Struct, Cat, Var) produce the byte descriptions, and Entry
 * holds one with its reference table. Entry's Decode yields the TypeDescription that the copy,
 * destroy and range functions and any_t consume. CountingAllocator tracks live blocks and
 * allocator references and can fail a chosen allocation, so each test checks three things: a copy
 * allocates exactly what it needs, a destroy releases it once, and a failure part way through
 * undoes what was already built.
 */
#include "oxa/type_program.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "fakes/counting_allocator.h"
#include "fakes/type_program_builder.h"
#include "oxa/any.h"
#include "oxa/object.h"
#include "oxa/types/string.h"
#include "oxa/types/vector.h"

namespace oxa {
namespace detail {
namespace {

using String8 = types::basic_string_t<char>;
using String16 = types::basic_string_t<char16_t>;
using String32 = types::basic_string_t<char32_t>;
using namespace oxa::testing_programs;

// The texts passed in are long enough to need a heap block. Short strings such as u"short" stay
// inline and do not show up in the counts.
String16 Long16(const char16_t* text, fakes::CountingAllocator* a) {
  return String16(text, abi_v1_allocator(a));
}

// Each byte gives seven low bits, least significant first, and its high bit means more follow. For
// example, 0x96 0x01 is 22 + 1·128 = 150. Reading stops after five bytes even if the fifth still
// says more.
TEST(TypeProgram, ReadsVarints) {
  struct Case {
    Bytes in;
    uint32_t value;
    size_t consumed;
  } cases[] = {
      {{0x00}, 0, 1},
      {{0x7F}, 127, 1},
      {{0x96, 0x01}, 150, 2},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0xFFFFFFFFu, 5},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 0, 5},  // fifth byte says "more"
  };
  for (const Case& c : cases) {
    const uint8_t* p = c.in.data();
    EXPECT_EQ(c.value, ReadVarUInt32(p));
    EXPECT_EQ(c.consumed, static_cast<size_t>(p - c.in.data()));
  }
}

TEST(TypeProgram, DecodesEntry) {
  // The reference table passes through unchanged. Flags and value size round-trip, and the program
  // is one op byte followed by one kind byte.
  const void* refs[1] = {nullptr};
  Entry e(Desc(0x0C, 300, Prim(kKindInt32)), refs);
  TypeDescription d = e.Decode();
  EXPECT_EQ(refs, d.refs);
  EXPECT_EQ(0x0C, d.flags);
  EXPECT_EQ(300u, d.value_size);
  ASSERT_EQ(2u, d.program_length);
  EXPECT_EQ(kOpPrimitive, d.program[0]);
  EXPECT_EQ(kKindInt32, d.program[1]);
}

// Mixes a plain integer with two strings, so a struct copy has to handle each field by its own
// description.
struct Rec {
  int32_t number;
  String16 text;
  String8 narrow;
};

// The integer is marked kPlain so it is copied as bytes; the strings are copied by kind.
Bytes RecDesc() {
  return Desc(0, sizeof(Rec),
              Struct(Cat({Field("number", offsetof(Rec, number), Desc(kPlain, 4, Prim(kKindInt32))),
                          Field("text", offsetof(Rec, text), Desc(0, sizeof(String16), Prim(kKindString16))),
                          Field("narrow", offsetof(Rec, narrow), Desc(0, sizeof(String8), Prim(kKindString8)))})));
}

TEST(TypeProgram, StructCopySharesStringAllocatorAndDestroysOnce) {
  fakes::CountingAllocator alloc;
  {
    Entry e(RecDesc());
    const TypeDescription d = e.Decode();
    Rec src{42, Long16(u"a text longer than inline", &alloc), String8("narrow text beyond fifteen", abi_v1_allocator(&alloc))};
    const int32_t blocks = alloc.Live();
    Storage<Rec> dst;
    // The copies get their own buffers but share the source's allocator, adding two blocks.
    TypeProgramCopyValue(d, dst.get(), &src);
    EXPECT_EQ(42, dst.get()->number);
    EXPECT_EQ(src.text.view(), dst.get()->text.view());
    EXPECT_NE(src.text.data(), dst.get()->text.data());
    EXPECT_EQ(&alloc, dst.get()->text.get_allocator().get());
    EXPECT_EQ(src.narrow.view(), dst.get()->narrow.view());
    EXPECT_EQ(blocks + 2, alloc.Live());
    TypeProgramDestroy(d, dst.get());
    EXPECT_EQ(blocks, alloc.Live());
  }
}

// Struct2 holds two parts, each preceded by its length as a varint. Field b reaches the String32
// entry through reference index 0.
TEST(TypeProgram, TwoPartStructAndReferencedTypes) {
  fakes::CountingAllocator alloc;
  struct Two {
    String16 a;
    int64_t plain;
    String32 b;
  };
  // Field b refers to a nested type entry through op 0.
  Entry string32(Desc(0, sizeof(String32), Prim(kKindString32)));
  const void* refs[] = {&string32.entry};
  Bytes first = Field("a", offsetof(Two, a), Desc(0, sizeof(String16), Prim(kKindString16)));
  Bytes second = Cat({Field("plain", offsetof(Two, plain), Desc(kPlain, 8, Prim(kKindInt64))),
                      Field("b", offsetof(Two, b), Desc(0, sizeof(String32), {kOpReference, 0}))});
  Entry e(Desc(0, sizeof(Two), Cat({{kOpStruct2, 7}, Var(first.size()), first, Var(second.size()), second})),
          refs);
  {
    Two src{Long16(u"first part, heap text", &alloc), -5,
            String32(U"second part on heap", abi_v1_allocator(&alloc))};
    Storage<Two> dst;
    TypeProgramCopy(e.Decode(), dst.get(), &src);
    EXPECT_EQ(src.a.view(), dst.get()->a.view());
    EXPECT_EQ(-5, dst.get()->plain);
    EXPECT_EQ(src.b.view(), dst.get()->b.view());
    // Two source strings and two copies make 4 blocks; destroying the copy leaves 2.
    EXPECT_EQ(4, alloc.Live());
    TypeProgramDestroy(e.Decode(), dst.get());
    EXPECT_EQ(2, alloc.Live());
  }
}

TEST(TypeProgram, FixedArrayOfStringsDestroysEachOnce) {
  fakes::CountingAllocator alloc;
  // The array op carries no count. Three elements follow from the value size being three element
  // sizes.
  Entry e(Desc(0, 3 * sizeof(String16), Cat({{kOpArray}, Desc(0, sizeof(String16), Prim(kKindString16))})));
  {
    String16 src[3] = {Long16(u"element zero, heap", &alloc), String16(u"short"),
                       Long16(u"element two, on heap", &alloc)};
    Storage<String16[3]> dst;
    TypeProgramCopy(e.Decode(), dst.get(), src);
    String16* copies = *dst.get();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(src[i].view(), copies[i].view()) << i;
    // Two long sources and their two copies; the short element adds nothing.
    EXPECT_EQ(4, alloc.Live());
    // Applied over one array value, this releases the two heap copies.
    ApplyCompactMetaInfo(e.Decode(), dst.get(), dst.get() + 1);
    EXPECT_EQ(2, alloc.Live());
  }
  // An array of plain elements is one byte copy, and destroying it does nothing.
  Entry ints(Desc(0, 12, Cat({{kOpArray}, Desc(kPlain, 4, Prim(kKindInt32))})));
  const int32_t src[3] = {1, -2, 3};
  int32_t dst[3] = {};
  // Plain elements are copied as bytes, and destroying them leaves the values in place.
  TypeProgramCopy(ints.Decode(), dst, src);
  EXPECT_EQ(0, std::memcmp(src, dst, sizeof(src)));
  TypeProgramDestroy(ints.Decode(), dst);
  EXPECT_EQ(-2, dst[1]);
}

TEST(TypeProgram, OptionalCopiesPresenceAndValue) {
  fakes::CountingAllocator alloc;
  struct Opt {
    String16 value;
    uint8_t present;
  };
  // The program stores the presence byte's offset as a varint, then the element's kind.
  Entry e(Desc(0, sizeof(Opt), Cat({{kOpOptional, 0}, Var(offsetof(Opt, present)), Prim(kKindString16)})));
  const TypeDescription d = e.Decode();
  {
    Opt absent{String16(), 0};
    Storage<Opt> dst;
    std::memset(dst.bytes, 0xAB, sizeof(dst.bytes));
    // An absent source sets only the presence flag.
    TypeProgramCopy(d, dst.get(), &absent);
    EXPECT_EQ(0, dst.get()->present);
    EXPECT_EQ(0xAB, dst.bytes[0]);  // only the presence byte was written
    TypeProgramDestroy(d, dst.get());  // nothing to destroy

    Opt present{Long16(u"optional text on the heap", &alloc), 1};
    Storage<Opt> dst2;
    TypeProgramCopy(d, dst2.get(), &present);
    EXPECT_EQ(1, dst2.get()->present);
    EXPECT_EQ(present.value.view(), dst2.get()->value.view());
    // One source string and one copy.
    EXPECT_EQ(2, alloc.Live());
    TypeProgramDestroy(d, dst2.get());
    EXPECT_EQ(1, alloc.Live());
  }
}

using StringVector = types::vector_t<String16>;
using ByteVector = types::vector_t<uint8_t>;
// The runtime handles every vector as a RawVector, so descriptions built with sizeof(RawVector)
// must match the framework types.
static_assert(sizeof(StringVector) == sizeof(RawVector) && sizeof(ByteVector) == sizeof(RawVector),
              "the runtime's view of a framework vector");

Bytes VectorDesc(const Bytes& element) {
  return Desc(0, sizeof(RawVector), Cat({{kOpVector}, element}));
}

TEST(TypeProgram, VectorOfStringsSharesAllocator) {
  fakes::CountingAllocator alloc;
  Entry e(VectorDesc(Desc(0, sizeof(String16), Prim(kKindString16))));
  const TypeDescription d = e.Decode();
  {
    StringVector src{abi_v1_allocator(&alloc)};
    src.push_back(Long16(u"first element on the heap", &alloc));
    src.push_back(String16(u"second"));
    const int32_t live = alloc.Live();
    // refs counts handles held on the allocator, separately from the blocks.
    const uint32_t refs = alloc.refs();

    Storage<StringVector> dst;
    TypeProgramCopy(d, dst.get(), &src);
    StringVector& copy = *dst.get();
    EXPECT_EQ(&alloc, copy.get_allocator().get());
    ASSERT_EQ(2u, copy.size());
    EXPECT_EQ(2u, copy.capacity());  // exactly the source's size
    EXPECT_EQ(u"first element on the heap", copy[0].view());
    EXPECT_EQ(u"second", copy[1].view());
    EXPECT_EQ(live + 2, alloc.Live());  // the block and one heap string
    EXPECT_EQ(refs + 2, alloc.refs());  // the vector's handle and the string's

    // The framework vector destroys what the runtime built, and vice versa.
    copy.~StringVector();
    EXPECT_EQ(live, alloc.Live());
    EXPECT_EQ(refs, alloc.refs());
    new (dst.get()) StringVector(src);
    TypeProgramDestroy(d, dst.get());
    EXPECT_EQ(live, alloc.Live());
    EXPECT_EQ(refs, alloc.refs());
  }
  // Once the source is gone, no allocator handle remains.
  EXPECT_EQ(0u, alloc.refs());

  // An empty vector copies to one with no buffer.
  StringVector empty;
  Storage<StringVector> copy;
  TypeProgramCopy(d, copy.get(), &empty);
  EXPECT_EQ(nullptr, copy.get()->data());
  EXPECT_EQ(0u, copy.get()->capacity());
  TypeProgramDestroy(d, copy.get());

  // Plain elements without an allocator: one byte copy on the C heap.
  Entry bytes(VectorDesc(Desc(kPlain, 1, Prim(kKindUInt8))));
  const uint8_t abc[] = {'a', 'b', 'c'};
  ByteVector heap(abc, abc + 3);
  Storage<ByteVector> bytes_copy;
  TypeProgramCopy(bytes.Decode(), bytes_copy.get(), &heap);
  ASSERT_EQ(3u, bytes_copy.get()->size());
  EXPECT_EQ(0, std::memcmp(bytes_copy.get()->data(), abc, 3));
  TypeProgramDestroy(bytes.Decode(), bytes_copy.get());
}

TEST(TypeProgram, VectorCopyAllocationFailureThrowsAndLeaksNothing) {
  fakes::CountingAllocator alloc;
  Entry e(VectorDesc(Desc(0, sizeof(String16), Prim(kKindString16))));
  {
    StringVector src{abi_v1_allocator(&alloc)};
    for (int i = 0; i < 3; ++i) src.push_back(Long16(u"heap element text", &alloc));
    const int32_t live = alloc.Live();
    const uint32_t refs = alloc.refs();
    // After each failure, blocks and handles are back where they were before the copy.
    for (int fail_at = 1; fail_at <= 4; ++fail_at) {  // the block, then each element
      alloc.FailAt(fail_at);
      Storage<StringVector> dst;
      EXPECT_THROW(TypeProgramCopy(e.Decode(), dst.get(), &src), std::bad_alloc) << fail_at;
      EXPECT_EQ(live, alloc.Live()) << fail_at;
      EXPECT_EQ(refs, alloc.refs()) << fail_at;
    }
    // Disarms failures before the source strings are destroyed.
    alloc.FailAt(0);
  }
}

TEST(TypeProgram, RangeCopyThrowOnThirdElementDestroysFirstTwo) {
  fakes::CountingAllocator alloc;
  Entry e(Desc(0, sizeof(String16), Prim(kKindString16)));
  String16 src[4] = {Long16(u"element number one", &alloc), Long16(u"element number two", &alloc),
                     Long16(u"element number three", &alloc), Long16(u"element number four", &alloc)};
  Storage<String16[4]> dst;
  // The third copy fails. The second call succeeds, so the armed failure does not repeat.
  alloc.FailAt(3);
  EXPECT_THROW(TypeProgramCopyRange(e.Decode(), src, src + 4, dst.get()), std::bad_alloc);
  EXPECT_EQ(4, alloc.Live());  // the two copies made were destroyed
  TypeProgramCopyRange(e.Decode(), src, src + 4, dst.get());
  EXPECT_EQ(8, alloc.Live());
  TypeProgramDestroyRange(e.Decode(), *dst.get(), *dst.get() + 4);
  EXPECT_EQ(4, alloc.Live());
}

TEST(TypeProgram, StructCopyFailureUndoesEarlierFields) {
  fakes::CountingAllocator alloc;
  Entry e(RecDesc());
  Rec src{1, Long16(u"a text longer than inline", &alloc), String8("narrow text beyond fifteen", abi_v1_allocator(&alloc))};
  Storage<Rec> dst;
  alloc.FailAt(2);  // the narrow string's copy
  EXPECT_THROW(TypeProgramCopy(e.Decode(), dst.get(), &src), std::bad_alloc);
  // Only the two source strings remain, because the text field's copy was undone.
  EXPECT_EQ(2, alloc.Live());
}

TEST(TypeProgramDeathTest, FieldWithoutDescriptionIsFatal) {
  Bytes bad_field = Cat({{1, 'x'}, Var(0), Var(0)});
  Entry e(Desc(0, 8, Struct(bad_field)));
  uint64_t src = 0, dst = 0;
  // A field with an empty description ends the process rather than returning.
  EXPECT_DEATH(TypeProgramCopy(e.Decode(), &dst, &src), "");
}

// A minimal interface whose protected destructor leaves destruction to reference counting.
class ICounted : public IObject {
 public:
  static constexpr iid_t kIid = 0x44440001u;

 protected:
  ~ICounted() = default;
};
class Counted : public ObjectRootEx<NoServiceStrategy>, public object::Ifaces<ICounted> {};

TEST(TypeProgram, ObjectReferencesAreCounted) {
  auto obj = MakeObject<Counted>();
  // The object pointer is described directly here. The entry below describes it through reference
  // index 0, which points at this entry.
  Entry op6(Desc(0, sizeof(void*), Cat({{kOpObject}, {0x33, 0x44, 0x55, 0x66}, Var(1), Var(2), Var(3), {0xAA, 0xBB, 0xCC}})));
  Entry plain(Desc(kPlain, 4, Prim(kKindInt32)));
  const void* refs[] = {&op6.entry, &plain.entry};
  Entry op9(Desc(0, sizeof(void*), {kOpObjectRef, 0}), refs);
  // Index 1 points at a plain int32 entry, so the pointer is copied as plain data without
  // counting.
  Entry op9_not_object(Desc(0, sizeof(void*), {kOpObjectRef, 1}), refs);

  ICounted* src = obj.get();
  // Both forms add one reference on copy and drop it on destroy.
  for (const Entry* e : {&op6, &op9}) {
    ICounted* dst = nullptr;
    TypeProgramCopy(e->Decode(), &dst, &src);
    EXPECT_EQ(src, dst);
    EXPECT_EQ(2, obj->GetRefCount());
    TypeProgramDestroy(e->Decode(), &dst);
    EXPECT_EQ(1, obj->GetRefCount());
  }
  ICounted* dst = nullptr;
  TypeProgramCopy(op9_not_object.Decode(), &dst, &src);  // plain data
  EXPECT_EQ(1, obj->GetRefCount());
  TypeProgramDestroy(op9_not_object.Decode(), &dst);
  EXPECT_EQ(1, obj->GetRefCount());

  ICounted* null_src = nullptr;
  // A null object copies as null, and destroying it does nothing.
  TypeProgramCopy(op6.Decode(), &dst, &null_src);
  EXPECT_EQ(nullptr, dst);
  TypeProgramDestroy(op6.Decode(), &dst);
}

// copies counts attempts and throw_at makes the Nth attempt throw before anything is built. live
// counts built minus destroyed values, and Destroy writes -1 so destroyed slots can be seen.
class CountingHandler final : public ITypeValueHandler {
 public:
  void Copy(void* dst, const void* src) override {
    if (++copies == throw_at) throw std::bad_alloc();
    *static_cast<int*>(dst) = src ? *static_cast<const int*>(src) : 0;
    ++live;
  }
  void Relocate(void* dst, void* src) override { *static_cast<int*>(dst) = *static_cast<int*>(src); }
  void Destroy(void* value) noexcept override {
    --live;
    *static_cast<int*>(value) = -1;
  }
  int copies = 0;
  int live = 0;
  int throw_at = 0;
};

TEST(TypeProgram, HandlerValuesAndPointersSpans) {
  CountingHandler handler;
  // Only slot 4 is used here, for the handler; the other slots stay null.
  const void* refs[] = {nullptr, nullptr, nullptr, nullptr, &handler};
  Entry e(Desc(0, sizeof(int), {kOpHandler}), refs);
  int src[3] = {7, 8, 9};
  int dst[3] = {};
  TypeProgramCopyRange(e.Decode(), src, src + 3, dst);
  EXPECT_EQ(3, handler.live);
  EXPECT_EQ(9, dst[2]);
  TypeProgramDestroyRange(e.Decode(), dst, dst + 3);
  EXPECT_EQ(0, handler.live);

  handler.copies = 0;
  handler.throw_at = 3;
  // The third copy throws, and the two values already built are destroyed through the handler.
  EXPECT_THROW(TypeProgramCopyRange(e.Decode(), src, src + 3, dst), std::bad_alloc);
  EXPECT_EQ(0, handler.live);  // the two made were destroyed through the handler

  // Pointers and spans are not owned: copied as plain words, destroy is a no-op.
  struct Span {
    const int* data;
    uint32_t size;
  };
  Entry ptr(Desc(0, sizeof(void*), Cat({{kOpPointer}, Desc(kPlain, 4, Prim(kKindInt32))})));
  Bytes sub = Desc(kPlain, 4, Prim(kKindInt32));
  // The span's two sub-descriptions are each preceded by their length.
  Entry span(Desc(0, sizeof(Span), Cat({{kOpSpan}, Var(sub.size()), sub, Var(sub.size()), sub})));
  const int* p = src;
  const int* q = nullptr;
  TypeProgramCopy(ptr.Decode(), &q, &p);
  EXPECT_EQ(p, q);
  TypeProgramDestroy(ptr.Decode(), &q);
  Span s{src, 3}, t{nullptr, 0};
  TypeProgramCopy(span.Decode(), &t, &s);
  EXPECT_EQ(src, t.data);
  EXPECT_EQ(3u, t.size);
  TypeProgramDestroy(span.Decode(), &t);
  // Destroying the copied span leaves the data it pointed at untouched.
  EXPECT_EQ(7, src[0]);
}

TEST(AnyValue, HoldsCopiesOfDescribedValues) {
  fakes::CountingAllocator alloc;
  Entry rec(RecDesc());
  struct Holder {
    any_t inner;
    int32_t tag;
  };
  // Descriptions are constant data that outlive the values they describe.
  Entry holder(Desc(0, sizeof(Holder),
                    Struct(Cat({Field("inner", offsetof(Holder, inner), Desc(0, sizeof(any_t), Prim(kKindAny))),
                                Field("tag", offsetof(Holder, tag), Desc(kPlain, 4, Prim(kKindInt32)))}))));
  {
    Rec value{7, Long16(u"any holds this text", &alloc), String8("")};
    // The any_t copies the value, so its heap text plus the copy make 2 blocks; copying the any_t
    // adds a third.
    any_t a(rec.Decode(), &value, 0);
    EXPECT_EQ(2, alloc.Live());
    any_t b = a;
    EXPECT_EQ(3, alloc.Live());
    EXPECT_EQ(u"any holds this text", static_cast<const Rec*>(b.data())->text.view());

    // A struct holding an any_t: kind 32 copies carry the type code.
    Holder h{any_t(rec.Decode(), &value, 99), 5};
    EXPECT_EQ(4, alloc.Live());
    any_t outer(holder.Decode(), &h, 0);
    EXPECT_EQ(5, alloc.Live());
    const Holder* held = static_cast<const Holder*>(outer.data());
    EXPECT_EQ(99u, held->inner.type_code());
    EXPECT_EQ(5, held->tag);
    any_t moved(std::move(outer));
    EXPECT_TRUE(outer.empty());
    EXPECT_EQ(0u, outer.type_code());
    b = moved;  // copy assignment destroys b's old value
    // b's old copy is freed and a copy of the holder's text replaces it, so the count stays at 5.
    EXPECT_EQ(5, alloc.Live());
  }
  EXPECT_EQ(0, alloc.Live());

  // A value copy that throws leaves nothing behind.
  {
    Rec value{7, Long16(u"any holds this text", &alloc), String8("")};
    alloc.FailAt(1);
    // The first allocation of the copy fails, leaving only the value's own string.
    EXPECT_THROW(any_t(rec.Decode(), &value, 0), std::bad_alloc);
    EXPECT_EQ(1, alloc.Live());
  }

  // Value size 0: no buffer, nothing freed.
  Entry nothing(Desc(0x1F, 0, Prim(kKindNothing)));
  // The type code is kept even with no buffer.
  any_t zero(nothing.Decode(), nullptr, 20);
  EXPECT_EQ(nullptr, zero.data());
  any_t zero_copy = zero;
  EXPECT_EQ(nullptr, zero_copy.data());
  EXPECT_EQ(20u, zero_copy.type_code());

  // A signed 32-bit value, the shape of a result-code property.
  Entry i32(Desc(kPlain, 4, Prim(kKindInt32)));
  // A value with the sign bit set must read back unchanged.
  const int32_t code = static_cast<int32_t>(0x80000046u);
  any_t rc(i32.Decode(), &code, kKindInt32);
  EXPECT_EQ(code, *static_cast<const int32_t*>(rc.data()));
}

}  // namespace
}  // namespace detail
}  // namespace oxa
