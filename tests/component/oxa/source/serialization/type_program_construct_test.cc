/*
 * Checks the type-program routines that build, destroy, relocate, resize, allocate and keep values
 * from a decoded type description. Each test builds a description with the fake builder helpers,
 * wraps it in an Entry, and passes Entry::Decode() with raw storage to the routine under test.
 * Storage is often prefilled with junk bytes, so a passing check shows that the routine itself
 * wrote the field. Strings get text long enough to live on the heap, so a missed destroy shows as
 * a leak and a changed data pointer shows that a buffer was not moved.
 */
#include "oxa/serialization/type_program_construct.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <stdexcept>

#include "oxa/any.h"
#include "oxa/types/string.h"
#include "oxa/types/vector.h"
#include "fakes/type_program_builder.h"

namespace oxa {
namespace detail {
namespace {

using namespace oxa::testing_programs;
using String8 = types::basic_string_t<char>;

// Record with a plain field and a string field, matched by IntAndTextDesc through offsetof and
// sizeof, so the description follows the real layout.
struct IntAndText {
  int32_t number;
  String8 text;
};

// The record's flags come from the caller while each field keeps its own (number is kPlain, text
// is not), so a test can see that construction follows each field's description rather than the
// record's.
Bytes IntAndTextDesc(uint8_t flags) {
  return Desc(flags, sizeof(IntAndText),
              Struct(Cat({Field("number", offsetof(IntAndText, number), Desc(kPlain, 4, Prim(kKindInt32))),
                          Field("text", offsetof(IntAndText, text), Desc(0, sizeof(String8), Prim(kKindString8)))})));
}

// Description of one String8, shared by the resize, field-record and keeper tests.
const Bytes kString8Desc = Desc(0, sizeof(String8), Prim(kKindString8));

TEST(TypeProgramConstruct, BuildsFieldsByTheirOwnDescriptions) {
  Entry e(IntAndTextDesc(0));
  Storage<IntAndText> s;
  // Junk bytes, so the zero and the empty string below can only come from TypeProgramConstruct.
  std::memset(s.bytes, 0xAB, sizeof(s.bytes));
  TypeProgramConstruct(e.Decode(), s.get());
  EXPECT_EQ(0, s.get()->number);
  EXPECT_TRUE(s.get()->text.empty());
  // Heap-sized text makes the string's release by TypeProgramDestroy visible to a leak checker.
  s.get()->text.assign("a text long enough to need the heap");
  TypeProgramDestroy(e.Decode(), s.get());

  // Zero-construct flag: zero bytes, no program.
  Entry zero(Desc(kPlain, 12, Struct(Field("x", 0, Desc(kPlain, 4, Prim(kKindInt32))))));
  unsigned char raw[12];
  std::memset(raw, 0xCD, sizeof(raw));
  TypeProgramConstruct(zero.Decode(), raw);
  // All 12 bytes are checked, not just the 4-byte field: the kPlain record is zeroed over its
  // whole size.
  for (unsigned char b : raw) EXPECT_EQ(0, b);

  // An empty any_t, a null object reference and an all-zero vector.
  Entry any(Desc(0, sizeof(any_t), Prim(kKindAny)));
  Storage<any_t> a;
  TypeProgramConstruct(any.Decode(), a.get());
  EXPECT_TRUE(a.get()->empty());
  EXPECT_EQ(0u, a.get()->type_code());
  TypeProgramDestroy(any.Decode(), a.get());
  Entry vec(Desc(0, sizeof(RawVector), Vector(Desc(kPlain, 4, Prim(kKindInt32)))));
  Storage<RawVector> v;
  // Filled with 0xEE so that the null begin and allocator prove the vector was written.
  std::memset(v.bytes, 0xEE, sizeof(v.bytes));
  TypeProgramConstruct(vec.Decode(), v.get());
  EXPECT_EQ(nullptr, v.get()->begin);
  EXPECT_EQ(nullptr, v.get()->allocator);
}

TEST(TypeProgramConstruct, ResizesVectorsOfStrings) {
  Entry element(kString8Desc);
  types::vector_t<String8> strings;
  strings.push_back(String8("first string, on the heap for sure"));
  strings.push_back(String8("second"));
  strings.push_back(String8("third string, also on the heap....."));
  // Kept to check, after growth, that element 0 was relocated and kept its heap buffer.
  const char* heap_text = strings[0].data();
  // The program routines work on the untyped RawVector view of the same object.
  RawVector* raw = reinterpret_cast<RawVector*>(&strings);

  ASSERT_EQ(kOk, TypeProgramResizeVector(element.Decode(), raw, 5));
  ASSERT_EQ(5u, strings.size());
  EXPECT_EQ(heap_text, strings[0].data());  // relocated: the buffer moved with it
  EXPECT_EQ("second", strings[1].view());
  EXPECT_EQ("third string, also on the heap.....", strings[2].view());
  EXPECT_TRUE(strings[3].empty());
  EXPECT_TRUE(strings[4].empty());
  strings[4].assign("grown into the new element's own heap block");

  // Shrinking to 2 destroys elements 2 to 4, including the heap text just assigned to element 4.
  ASSERT_EQ(kOk, TypeProgramResizeVector(element.Decode(), raw, 2));
  ASSERT_EQ(2u, strings.size());
  EXPECT_EQ("first string, on the heap for sure", strings[0].view());
  // Growing within the capacity constructs in place.
  ASSERT_EQ(kOk, TypeProgramResizeVector(element.Decode(), raw, 4));
  EXPECT_TRUE(strings[3].empty());

  // A size that cannot be represented fails and leaves the vector alone.
  Entry wide(Desc(kPlain, 0x10000, Prim(kKindValue128)));
  types::vector_t<unsigned char> bytes(3);
  // 0x10000-byte elements times 0x10001 is 0x100010000 bytes, past what 32 bits hold, so the call
  // fails and the three-element vector keeps its size.
  EXPECT_EQ(kErrOutOfMemory,
            TypeProgramResizeVector(wide.Decode(), reinterpret_cast<RawVector*>(&bytes), 0x10001));
  EXPECT_EQ(3u, bytes.size());
}

TEST(TypeProgramConstruct, RelocatesByProgram) {
  Entry any(Desc(0, sizeof(any_t), Prim(kKindAny)));
  Entry rec(IntAndTextDesc(0));
  IntAndText value{7, String8("the text of a relocated record value")};
  Storage<any_t> src, dst;
  // The any_t is built over value with its record description and type code 1000; after relocation
  // only dst is destroyed, since src no longer holds a live value.
  new (src.get()) any_t(rec.Decode(), &value, 1000);
  TypeProgramRelocateRange(any.Decode(), src.get(), src.get() + 1, dst.get());
  ASSERT_EQ(1000u, dst.get()->type_code());
  const auto* held = static_cast<const IntAndText*>(dst.get()->data());
  EXPECT_EQ(7, held->number);
  EXPECT_EQ("the text of a relocated record value", held->text.view());
  dst.get()->~any_t();

  // Optional strings: a present one moves its heap text, an absent one only its flag.
  struct Opt {
    String8 text;
    uint8_t present;
  };
  Entry opt(Desc(0, sizeof(Opt), Optional(0, offsetof(Opt, present), Prim(kKindString8))));
  // One block for both records: the range must be a single array.
  Storage<Opt[2]> from, to;
  Opt* source = *from.get();
  Opt* target = *to.get();
  new (&source[0].text) String8("present and on the heap, not inline");
  source[0].present = 1;
  source[1].present = 0;
  const char* text = source[0].text.data();
  // One call relocates both records of the array; only target[0].text is destroyed afterwards,
  // because target[1] never held a string.
  TypeProgramRelocateRange(opt.Decode(), from.bytes, from.bytes + sizeof from.bytes, to.bytes);
  EXPECT_EQ(1, target[0].present);
  EXPECT_EQ(text, target[0].text.data());
  EXPECT_EQ(0, target[1].present);
  target[0].text.~String8();
}

TEST(TypeProgramConstruct, PassesOverFieldRecordsWithoutADescription) {
  // A record with an empty description between the two real fields: the
  // string after it is still built and moved.
  Entry e(Desc(0, sizeof(IntAndText),
               Struct(Cat({Field("number", offsetof(IntAndText, number), Desc(kPlain, 4, Prim(kKindInt32))),
                           Field("broken", 0, {}),
                           Field("text", offsetof(IntAndText, text), kString8Desc)}))));
  // The record with an empty description must be passed over without ending the walk, both in
  // construction and in relocation.
  Storage<IntAndText> s, moved;
  std::memset(s.bytes, 0xAB, sizeof(s.bytes));
  TypeProgramConstruct(e.Decode(), s.get());
  EXPECT_EQ(0, s.get()->number);
  EXPECT_TRUE(s.get()->text.empty());
  s.get()->text.assign("a text long enough to need the heap");
  const char* text = s.get()->text.data();
  TypeProgramRelocateRange(e.Decode(), s.bytes, s.bytes + sizeof(IntAndText), moved.bytes);
  EXPECT_EQ(text, moved.get()->text.data());
  moved.get()->text.~String8();
}

// Throws on the n-th default construction; counts live values.
class ThrowingHandler final : public ITypeValueHandler {
 public:
  // Copy serves as default construction here, and the source is ignored; made_ counts every call
  // over the handler's life and is never reset.
  void Copy(void* destination, const void*) override {
    if (++made_ == throw_at) throw std::bad_alloc();
    *static_cast<int*>(destination) = 1;
    ++live;
  }
  // A bare copy of the int; live is left unchanged, since relocation neither makes nor ends a
  // value.
  void Relocate(void* destination, void* source) override {
    std::memcpy(destination, source, sizeof(int));
  }
  void Destroy(void*) noexcept override { --live; }
  int live = 0;
  // Compared with made_ after its increment, so 0 never matches once made_ counts up from 0.
  int throw_at = 0;

 private:
  int made_ = 0;
};

TEST(TypeProgramConstruct, FailedElementUndoesTheOthers) {
  ThrowingHandler handler;
  // The description reaches the handler through this table; the other slots stay null.
  const void* refs[5] = {nullptr, nullptr, nullptr, nullptr, &handler};
  Entry element(Desc(0, sizeof(int), {kOpHandler}), refs);
  types::vector_t<int> values;
  // Elements 1 to 3 are made and the fourth Copy throws; the resize must destroy those three,
  // which leaves live at 0, an empty vector and kErrOutOfMemory.
  handler.throw_at = 4;
  EXPECT_EQ(kErrOutOfMemory, TypeProgramResizeVector(element.Decode(), reinterpret_cast<RawVector*>(&values), 6));
  EXPECT_EQ(0, handler.live);
  EXPECT_TRUE(values.empty());

  // made_ is 4 now, so the next Copy makes it 5, which never equals 0.
  handler.throw_at = 0;
  // AllocateValue constructs through the handler and FreeValue destroys through it, so live goes
  // to 1 and then back to 0.
  void* one = TypeProgramAllocateValue(element.Decode());
  ASSERT_NE(nullptr, one);
  EXPECT_EQ(1, handler.live);
  TypeProgramFreeValue(element.Decode(), one);
  EXPECT_EQ(0, handler.live);
}

TEST(TypeProgramConstruct, KeeperFreesWhatItHolds) {
  Entry s(kString8Desc);
  ValueKeeper keeper;
  // Three heap-text strings are handed to the keeper; Clear must destroy and free each one.
  for (int i = 0; i < 3; ++i) {
    auto* text = static_cast<String8*>(TypeProgramAllocateValue(s.Decode()));
    ASSERT_NE(nullptr, text);
    text->assign("kept values are freed by the keeper, heap text");
    ASSERT_EQ(kOk, keeper.Keep(s.Decode(), text));
  }
  EXPECT_EQ(3u, keeper.size());
  keeper.Clear();
  EXPECT_TRUE(keeper.empty());  // leaks would show under the sanitizer
}

}  // namespace
}  // namespace detail
}  // namespace oxa
