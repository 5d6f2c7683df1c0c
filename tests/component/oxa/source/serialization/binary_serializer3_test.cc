/*
 * Checks BinarySerializer3 against hand-built type programs. Each Entry wraps description bytes
 * from builders such as Desc, Prim, Struct and Vector, and its Decode gives the TypeDescription
 * passed to Serialize or Deserialize. The fixture sends every write into a growing memory IO and
 * every read through a read-only memory IO. FakeRegistry resolves any_t type codes for the
 * serializer that holds it. The cases pin exact bytes, error codes for bad headers, kinds and
 * pointers, the failing of reads that would have to allocate, caps on counts and nesting, and a
 * random round trip cut at every prefix.
 */
#include "oxa/serialization/binary_serializer3.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "oxa/any.h"
#include "oxa/memory_io/memory_io.h"
#include "oxa/serialization/type_program_construct.h"
#include "oxa/types/string.h"
#include "oxa/types/vector.h"
#include "fakes/counting_allocator.h"
#include "fakes/type_program_builder.h"

namespace oxa {
// Named, so that its helpers stay apart from the other test files built with it.
namespace binary_serializer3_test {
namespace {

using namespace oxa::testing_programs;
using detail::RawSpan;
using detail::RawVector;
using detail::RawView;
using detail::TypeDescription;
using String8 = types::basic_string_t<char>;
using String16 = types::basic_string_t<char16_t>;
using String32 = types::basic_string_t<char32_t>;

// Every stream begins with these four bytes; a header that differs only in its third byte is
// refused with kErrInvalidVersion.
const Bytes kHeader3 = {0x01, 0x00, 0x08, 0x00};

// Resolves any_t type codes from a fixed table.
class FakeRegistry final : public ITypeProgramRegistry {
 public:
  // Reference counts are fixed at 1 because the registry is a fixture member, so the fixture
  // decides its lifetime, not the serializer.
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  [[nodiscard]] result_t QueryInterface(iid_t, void** out) noexcept override {
    *out = nullptr;
    return kErrInterfaceNotSupported;
  }
  // Copies the stored entry into *entry by value; an unknown code leaves *entry untouched and
  // returns kErrNotFound.
  [[nodiscard]] result_t GetTypeEntry(uint32_t code, detail::TypeEntry* entry) noexcept override {
    auto it = entries_.find(code);
    if (it == entries_.end()) return kErrNotFound;
    *entry = *it->second;
    return kOk;
  }
  [[nodiscard]] result_t GetTypeDescription(TypeDescription* description,
                                            uint32_t code) noexcept override {
    detail::TypeEntry entry{};
    const result_t r = GetTypeEntry(code, &entry);
    // Decodes only on success, so a failed lookup leaves *description as the caller had it.
    if (Succeeded(r)) *description = detail::DecodeTypeProgram(entry);
    return r;
  }
  // Stores only the pointer, so the Entry must outlive every lookup; adding a code twice replaces
  // the earlier entry.
  void Add(uint32_t code, const detail::TypeEntry* entry) { entries_[code] = entry; }

 private:
  std::map<uint32_t, const detail::TypeEntry*> entries_;
};

class BinarySerializer3Test : public ::testing::Test {
 protected:
  // Checks the result against expected, then returns whatever bytes reached the buffer, even on
  // failure, so failure cases can ignore the return value.
  Bytes Write(const TypeDescription& d, const void* value, result_t expected = kOk) {
    types::byte_vector_t out;
    intrusive_ptr<IIO> io = memory_io::CreateMemoryIO(&out);
    EXPECT_EQ(expected, serializer_->Serialize(d, value, io.get()));
    return Bytes(out.begin(), out.end());
  }
  [[nodiscard]] result_t Read(const Bytes& in, const TypeDescription& d, void* value) {
    // The read-only IO reads in's storage directly, so in must stay alive for the whole call.
    intrusive_ptr<IIO> io = memory_io::CreateReadOnlyMemoryIO(in.data(), in.size());
    return serializer_->Deserialize(io.get(), d, value);
  }
  static Bytes Body(const Bytes& b) { return Bytes(b.begin() + 4, b.end()); }
  // Puts kHeader3 in front of a body so that cases can spell out only the payload.
  static Bytes WithHeader(const Bytes& b) { return Cat({kHeader3, b}); }

  // Declared before serializer_, so it is built first and destroyed last, outliving the pointer
  // the serializer keeps to it.
  FakeRegistry registry_;
  intrusive_ptr<::services::BinarySerializer3> serializer_{
      new Object<::services::BinarySerializer3>(nullptr, 0u, &registry_)};
};

TEST_F(BinarySerializer3Test, WritesTheDocumentedBytes) {
  Entry u32(Desc(kPlain, 4, Prim(detail::kKindUInt32)));
  const uint32_t v300 = 300;
  // A uint32 goes out as 7-bit groups with the high group first: 300 = 2*128 + 44, so 0x82 (2 plus
  // the continuation bit) comes before 0x2C.
  EXPECT_EQ((Bytes{1, 0, 8, 0, 0x82, 0x2C}), Write(u32.Decode(), &v300));

  struct ByteAndText {
    uint8_t b;
    String8 text;
  };
  // Fields are written in order with no names or padding: the byte 7, then the string as its
  // length 2 followed by its bytes.
  Entry rec(Desc(0, sizeof(ByteAndText),
                 Struct(Cat({Field("b", offsetof(ByteAndText, b), Desc(kPlain, 1, Prim(detail::kKindUInt8))),
                             Field("text", offsetof(ByteAndText, text), Desc(0, sizeof(String8), Prim(detail::kKindString8)))}))));
  ByteAndText value{7, String8("ab")};
  const Bytes bytes = Write(rec.Decode(), &value);
  EXPECT_EQ((Bytes{1, 0, 8, 0, 0x07, 0x02, 0x61, 0x62}), bytes);
  // back starts with other text, so the check sees the read replace the string rather than append
  // to it.
  ByteAndText back{0, String8("old")};
  ASSERT_EQ(kOk, Read(bytes, rec.Decode(), &back));
  EXPECT_EQ(7, back.b);
  EXPECT_EQ("ab", back.text.view());

  // A vector is its element count followed by its elements, and one-byte elements go out
  // unchanged.
  Entry bytes_vec(Desc(0, sizeof(RawVector), Vector(Desc(kPlain, 1, Prim(detail::kKindUInt8)))));
  types::byte_vector_t three = {1, 2, 3};
  EXPECT_EQ(WithHeader({3, 1, 2, 3}), Write(bytes_vec.Decode(), &three));

  Entry any(Desc(0, sizeof(any_t), Prim(detail::kKindAny)));
  any_t empty;
  // An empty any_t is just the type code 0, and reading that back leaves the value empty.
  EXPECT_EQ(WithHeader({0}), Write(any.Decode(), &empty));
  ASSERT_EQ(kOk, Read(WithHeader({0}), any.Decode(), &empty));
  EXPECT_TRUE(empty.empty());

  Entry arr(Desc(kPlain, 8, Array(Desc(kPlain, 2, Prim(detail::kKindUInt16)))));
  uint16_t four[4] = {1, 0x203, 4, 0xFFFF};
  // A fixed array still writes its count (4) first, and each uint16 becomes two low-byte-first
  // bytes: 0x203 becomes 3, 2 and 0xFFFF becomes 0xFF, 0xFF.
  EXPECT_EQ(WithHeader({4, 1, 0, 3, 2, 4, 0, 0xFF, 0xFF}), Write(arr.Decode(), four));
  uint16_t read[4] = {};
  ASSERT_EQ(kOk, Read(WithHeader({9, 1, 0, 3, 2, 4, 0, 0xFF, 0xFF}), arr.Decode(), read));  // count ignored
  EXPECT_EQ(0, std::memcmp(four, read, sizeof(four)));

  // Strings of every unit width travel as UTF-8.
  Entry s16(Desc(0, sizeof(String16), Prim(detail::kKindString16)));
  String16 euro(u"\u20AC\U0001F600");
  // U+20AC takes three UTF-8 bytes and U+1F600, a surrogate pair in UTF-16, takes four, which
  // gives the length 7.
  EXPECT_EQ(WithHeader({7, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}), Write(s16.Decode(), &euro));
  Entry s32(Desc(0, sizeof(String32), Prim(detail::kKindString32)));
  String32 back32;
  // The same bytes read into a 32-bit string decode back to the two code points.
  ASSERT_EQ(kOk, Read(WithHeader({7, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}), s32.Decode(), &back32));
  EXPECT_TRUE(back32.view() == std::u32string_view(U"\u20AC\U0001F600"));
}

TEST_F(BinarySerializer3Test, Failures) {
  Entry u32(Desc(kPlain, 4, Prim(detail::kKindUInt32)));
  uint32_t v = 0;
  EXPECT_EQ(kErrInvalidVersion, Read({1, 0, 9, 0, 5}, u32.Decode(), &v));
  // A header cut to three bytes, or a full header with no value after it, is kErrBufferTooSmall.
  EXPECT_EQ(kErrBufferTooSmall, Read({1, 0, 8}, u32.Decode(), &v));
  EXPECT_EQ(kErrBufferTooSmall, Read(kHeader3, u32.Decode(), &v));

  // Pointer at the top level: the caller's pointer decides.
  Entry ptr(Desc(kPlain, sizeof(void*), Pointer(Desc(kPlain, 4, Prim(detail::kKindInt32)))));
  int32_t* null_pointer = nullptr;
  // With a null caller pointer, a present flag (1) fails with kErrInvalidType, while an absent
  // flag (0) matches and succeeds.
  EXPECT_EQ(kErrInvalidType, Read(WithHeader({1, 5}), ptr.Decode(), &null_pointer));
  EXPECT_EQ(kOk, Read(WithHeader({0}), ptr.Decode(), &null_pointer));
  int32_t target = 0;
  int32_t* pointer = &target;
  // A non-null caller pointer needs a present flag; the value 0x2A (42) is then written through it
  // into target.
  EXPECT_EQ(kErrInvalidType, Read(WithHeader({0}), ptr.Decode(), &pointer));
  EXPECT_EQ(kOk, Read(WithHeader({1, 0x2A}), ptr.Decode(), &pointer));
  EXPECT_EQ(42, target);

  // Unknown kinds and ops, object references, handlers.
  Entry bad_kind(Desc(kPlain, 4, Prim(99)));
  // Kind 99 is unknown, so reading and writing both fail with kErrInvalidType.
  EXPECT_EQ(kErrInvalidType, Read(WithHeader({0}), bad_kind.Decode(), &v));
  Write(bad_kind.Decode(), &v, kErrInvalidType);
  Entry object(Desc(0, sizeof(void*), {detail::kOpObject, 0, 0, 0, 0, 0, 0, 0}));
  void* none = nullptr;
  Write(object.Decode(), &none, kErrNotImplemented);
  // refs holds the entries that an object reference can name, and index 0 points at the uint32
  // entry.
  const void* refs[1] = {&u32.entry};
  Entry object_ref(Desc(0, sizeof(void*), {detail::kOpObjectRef, 0}), refs);
  Write(object_ref.Decode(), &none, kErrInvalidType);  // entry 0 is not an object
  Entry handler(Desc(0, 4, {detail::kOpHandler}));
  // A handler op is refused on read with kErrNotSupported.
  EXPECT_EQ(kErrNotSupported, Read(WithHeader({0}), handler.Decode(), &v));
  // A field record without a description, after a good field.
  Entry broken(Desc(0, 4, Struct(Cat({Field("a", 0, Desc(kPlain, 4, Prim(detail::kKindUInt32))),
                                      Field("b", 0, {})}))));
  // Field b has an empty description, so the write fails even though field a is valid.
  Write(broken.Decode(), &v, kErrInvalidType);

  // any_t codes need the registry.
  Entry any(Desc(0, sizeof(any_t), Prim(detail::kKindAny)));
  any_t a;
  // 0x14 is type code 20, which is not registered here, so the read fails and a stays empty.
  EXPECT_EQ(kErrInvalidType, Read(WithHeader({0x14, 5}), any.Decode(), &a));
  EXPECT_TRUE(a.empty());
}

TEST_F(BinarySerializer3Test, AnyValuesThroughTheRegistry) {
  Entry i32(Desc(kPlain, 4, Prim(detail::kKindInt32)));
  Entry s8(Desc(0, sizeof(String8), Prim(detail::kKindString8)));
  // Codes 20 and 7 map to an int32 entry and a string entry; the bytes carry the code, then the
  // value in that type's own form.
  registry_.Add(20, &i32.entry);
  registry_.Add(7, &s8.entry);
  Entry any(Desc(0, sizeof(any_t), Prim(detail::kKindAny)));
  const int32_t five = 5;
  any_t a(i32.Decode(), &five, 20);
  EXPECT_EQ(WithHeader({0x14, 0x05}), Write(any.Decode(), &a));
  any_t back;
  ASSERT_EQ(kOk, Read(WithHeader({0x14, 0x05}), any.Decode(), &back));
  EXPECT_EQ(20u, back.type_code());
  EXPECT_EQ(5, *static_cast<const int32_t*>(back.data()));
  // Reading a different code replaces the held type 20 with the string type 7.
  ASSERT_EQ(kOk, Read(WithHeader({0x07, 0x02, 'h', 'i'}), any.Decode(), &back));
  EXPECT_EQ(7u, back.type_code());
  EXPECT_EQ("hi", static_cast<const String8*>(back.data())->view());
  // A failed read of the held value leaves the previous content.
  EXPECT_EQ(kErrBufferTooSmall, Read(WithHeader({0x14}), any.Decode(), &back));
  EXPECT_EQ(7u, back.type_code());
  // Code 21 (0x15) has no registry entry.
  EXPECT_EQ(kErrInvalidType, Read(WithHeader({0x15, 0x05}), any.Decode(), &back));
}

// Values the reader has to allocate make the read fail; what referred to
// them is reset before they are freed.
TEST_F(BinarySerializer3Test, KeptValuesFailAndLeaveNoDanglingReferences) {
  // Views, a span with no storage and a held record with a pointer all need memory the reader
  // would have to allocate.
  struct Holder {
    RawView<char> view;
    RawView<char16_t> wide;
    RawSpan span;
    any_t held;  // holds a record whose pointer is at depth 1
  };
  struct Boxed {
    int32_t* p;
  };
  // Type code 1000 names a record whose only field is an owned pointer, so reading it through the
  // any_t puts that pointer one level below the top.
  Entry boxed(Desc(0, sizeof(Boxed), Struct(Field("p", 0, Desc(kPlain, sizeof(void*), Pointer(Desc(kPlain, 4, Prim(detail::kKindInt32))))))));
  registry_.Add(1000, &boxed.entry);
  const Bytes i32 = Desc(kPlain, 4, Prim(detail::kKindInt32));
  const Bytes vec_i32 = Desc(0, sizeof(RawVector), Vector(i32));
  Entry holder(Desc(0, sizeof(Holder),
                    Struct(Cat({Field("view", offsetof(Holder, view), Desc(kPlain, sizeof(RawView<char>), Prim(detail::kKindView8))),
                                Field("wide", offsetof(Holder, wide), Desc(kPlain, sizeof(RawView<char16_t>), Prim(detail::kKindView16))),
                                Field("span", offsetof(Holder, span), Desc(kPlain, sizeof(RawSpan), Span(i32, vec_i32))),
                                Field("held", offsetof(Holder, held), Desc(0, sizeof(any_t), Prim(detail::kKindAny)))}))));
  Holder h{};
  // The input is a 3-byte view, a 4-byte UTF-8 wide view, a span of two int32 values (7, 8), then
  // an any_t with code 1000 (0x87 0x68 = 7*128 + 104), a present flag and 42.
  const Bytes in = WithHeader({0x03, 'a', 'b', 'c', 0x04, 0xC3, 0xA9, 'x', 'y', 0x02, 0x07, 0x08, 0x87, 0x68, 0x01, 0x2A});
  EXPECT_EQ(kErrNotSupported, Read(in, holder.Decode(), &h));
  EXPECT_EQ(nullptr, h.view.data);
  EXPECT_EQ(0u, h.view.size);
  EXPECT_EQ(nullptr, h.wide.data);
  EXPECT_EQ(nullptr, h.span.begin);
  EXPECT_EQ(nullptr, h.span.end);
  // The any_t keeps its type code 1000, but the pointer inside its record is nulled.
  ASSERT_EQ(1000u, h.held.type_code());
  EXPECT_EQ(nullptr, static_cast<const Boxed*>(h.held.data())->p);

  // A span with room reads in place and keeps nothing.
  int32_t room[3] = {};
  Entry span(Desc(kPlain, sizeof(RawSpan), Span(i32, vec_i32)));
  // The span covers three int32 slots; reading two values fills the first two and moves end back
  // to room + 2.
  RawSpan s{reinterpret_cast<uint8_t*>(room), reinterpret_cast<uint8_t*>(room + 3)};
  ASSERT_EQ(kOk, Read(WithHeader({0x02, 0x05, 0x06}), span.Decode(), &s));
  EXPECT_EQ(reinterpret_cast<uint8_t*>(room + 2), s.end);
  EXPECT_EQ(6, room[1]);
}

TEST_F(BinarySerializer3Test, HostileCountsAllocateNothing) {
  fakes::CountingAllocator counting;
  // Eight-byte elements make the claimed count need far more bytes than the input holds.
  Entry vec(Desc(0, sizeof(RawVector), Vector(Desc(kPlain, 8, Prim(detail::kKindUInt64)))));
  types::vector_t<uint64_t> values{abi_v1_allocator(&counting)};
  // 0x8F 0xFF 0xFF 0xFF 0x7F carries 4 + 4*7 = 32 one bits, the count 0xFFFFFFFF, followed by only
  // 10 bytes, so the read must fail before it reserves anything.
  const Bytes in = WithHeader(Cat({{0x8F, 0xFF, 0xFF, 0xFF, 0x7F}, Bytes(10, 1)}));
  EXPECT_EQ(kErrBufferTooSmall, Read(in, vec.Decode(), &values));
  // The vector draws from the counting allocator, so any reservation for the claimed count would
  // show up here.
  EXPECT_EQ(0, counting.Allocations());
  Entry s8(Desc(0, sizeof(String8), Prim(detail::kKindString8)));
  String8 text;
  // The same count in front of a single byte of text must not size a string either.
  EXPECT_EQ(kErrBufferTooSmall, Read(WithHeader({0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 'a'}), s8.Decode(), &text));
  // A huge varint of any length drops its high bits but still needs the data.
  EXPECT_EQ(kErrBufferTooSmall, Read(WithHeader(Cat({Bytes(40, 0xFF), {0x7F}})), vec.Decode(), &values));
}

// Self-referential types: nesting is capped when reading and writing.
TEST_F(BinarySerializer3Test, NestingIsCapped) {
  struct Node {
    Node* next;
  };
  const void* refs[1] = {nullptr};
  // Ref(0) points back through refs to the node's own entry, which is filled in after the Entry
  // exists.
  Entry node(Desc(0, sizeof(Node), Struct(Field("next", 0, Desc(kPlain, sizeof(void*), Pointer(Desc(0, sizeof(Node), Ref(0))))))), refs);
  refs[0] = &node.entry;
  Node tail{nullptr};
  Node head{&tail};
  // head (caller's) -> tail (caller's) -> 200 new nodes.
  Bytes chain(1 + 200, 1);
  // The 201 present flags go past the nesting cap, so the read fails with kErrInvalidType before
  // the closing 0.
  chain.push_back(0);
  EXPECT_EQ(kErrInvalidType, Read(WithHeader(chain), node.Decode(), &head));
  EXPECT_EQ(nullptr, tail.next);  // the allocated chain was freed and unlinked
  // A short chain is read and then refused because its nodes were allocated.
  EXPECT_EQ(kErrNotSupported, Read(WithHeader({1, 1, 0}), node.Decode(), &head));
  EXPECT_EQ(nullptr, tail.next);

  Node loop{nullptr};
  loop.next = &loop;
  // A node that links to itself would nest without end, so the writer stops at the cap.
  Write(node.Decode(), &loop, kErrInvalidType);

  struct Tree {
    RawVector children;
  };
  // Each tree holds a vector of trees, again through Ref(0).
  Entry tree(Desc(0, sizeof(Tree), Struct(Field("children", 0, Desc(0, sizeof(RawVector), Vector(Desc(0, sizeof(Tree), Ref(0))))))), refs);
  refs[0] = &tree.entry;
  Storage<Tree> t;
  // The storage is raw, so the vector must be constructed from the type program before the read
  // and destroyed after it.
  detail::TypeProgramConstruct(tree.Decode(), t.get());
  // 300 bytes of 1 are 300 one-child vectors nested inside each other, deeper than the cap.
  Bytes deep(300, 1);
  EXPECT_EQ(kErrInvalidType, Read(WithHeader(deep), tree.Decode(), t.get()));
  detail::TypeProgramDestroy(tree.Decode(), t.get());
}

// A record with every kind of part, filled at random.
struct Inner {
  uint8_t tag;
  types::byte_vector_t blob;
  String8 name;
};
struct Record {
  int32_t number;
  uint64_t big;
  bool flag;
  uint16_t pair[3];
  String16 wide;
  String8 narrow;
  types::vector_t<Inner> items;
  struct {
    String32 text;
    // The Optional for maybe reads and writes this flag next to text.
    uint8_t present;
  } maybe;
  any_t dynamic;
  Inner* link;  // top-level pointer into the caller's storage
  double real;
};

class RandomRecords : public BinarySerializer3Test {
 protected:
  // inner_ stays as raw description bytes so it can be nested in items and link, and also wrapped
  // in an Entry for the registry.
  const Bytes inner_ = Desc(0, sizeof(Inner),
                            Struct(Cat({Field("tag", offsetof(Inner, tag), Desc(kPlain, 1, Prim(detail::kKindUInt8))),
                                        Field("blob", offsetof(Inner, blob), Desc(0, sizeof(RawVector), Vector(Desc(kPlain, 1, Prim(detail::kKindUInt8))))),
                                        Field("name", offsetof(Inner, name), Desc(0, sizeof(String8), Prim(detail::kKindString8)))})));
  Entry inner_entry_{inner_};
  Entry i32_{Desc(kPlain, 4, Prim(detail::kKindInt32))};
  // maybe is an Optional whose flag lies at the offset of present within it; link points to the
  // same Inner description the registry serves as code 1000.
  Entry record_{Desc(
      0, sizeof(Record),
      Struct2(Cat({Field("number", offsetof(Record, number), Desc(kPlain, 4, Prim(detail::kKindInt32))),
                   Field("big", offsetof(Record, big), Desc(kPlain, 8, Prim(detail::kKindUInt64))),
                   Field("flag", offsetof(Record, flag), Desc(kPlain, 1, Prim(detail::kKindBool))),
                   Field("pair", offsetof(Record, pair), Desc(kPlain, 6, Array(Desc(kPlain, 2, Prim(detail::kKindUInt16))))),
                   Field("wide", offsetof(Record, wide), Desc(0, sizeof(String16), Prim(detail::kKindString16))),
                   Field("narrow", offsetof(Record, narrow), Desc(0, sizeof(String8), Prim(detail::kKindString8)))}),
              Cat({Field("items", offsetof(Record, items), Desc(0, sizeof(RawVector), Vector(inner_))),
                   Field("maybe", offsetof(Record, maybe),
                         Desc(0, sizeof(Record::maybe), Optional(0, offsetof(decltype(Record::maybe), present), Prim(detail::kKindString32)))),
                   Field("dynamic", offsetof(Record, dynamic), Desc(0, sizeof(any_t), Prim(detail::kKindAny))),
                   Field("link", offsetof(Record, link), Desc(kPlain, sizeof(void*), Pointer(inner_))),
                   Field("real", offsetof(Record, real), Desc(kPlain, 8, Prim(detail::kKindValue64)))})))};

  void SetUp() override {
    // Codes 20 and 1000 let dynamic hold either an int32 or an Inner.
    registry_.Add(20, &i32_.entry);
    registry_.Add(1000, &inner_entry_.entry);
  }

  std::u16string Text16(std::mt19937& rng) {
    // The pool mixes ASCII, two-byte and three-byte UTF-8 characters, so several UTF-16 to UTF-8
    // widths occur.
    static const char16_t pool[] = u"aZ \u00E9\u00DF\u0416\u20AC\u4E2D\uFFFD";
    std::u16string s;
    for (int n = rng() % 12; n > 0; --n) {
      // About one character in eight is the emoji, a surrogate pair in UTF-16.
      if (rng() % 8 == 0) {
        s += u"\U0001F600";
      } else {
        // sizeof(pool) / 2 - 1 counts the char16_t units without the terminator.
        s.push_back(pool[rng() % (sizeof(pool) / 2 - 1)]);
      }
    }
    return s;
  }
  void FillInner(std::mt19937& rng, Inner* in) {
    in->tag = static_cast<uint8_t>(rng());
    in->blob.clear();
    for (int n = rng() % 40; n > 0; --n) in->blob.push_back(static_cast<uint8_t>(rng()));
    // The name repeats one random letter 0 to 19 times.
    in->name.assign(std::string(rng() % 20, static_cast<char>('a' + rng() % 26)).c_str());
  }
  void Fill(std::mt19937& rng, Record* r, Inner* linked) {
    r->number = static_cast<int32_t>(rng());
    // Shifting a 64-bit random value right by 0 to 63 bits spreads values over every magnitude.
    r->big = (uint64_t{rng()} << 32 | rng()) >> (rng() % 64);
    r->flag = rng() % 2;
    for (uint16_t& p : r->pair) p = static_cast<uint16_t>(rng());
    const std::u16string w = Text16(rng);
    r->wide.assign(w.data(), static_cast<uint32_t>(w.size()));
    r->narrow.assign("plain narrow text");
    r->items.clear();
    for (int n = rng() % 5; n > 0; --n) {
      r->items.emplace_back();
      FillInner(rng, &r->items.back());
    }
    if (rng() % 2) {
      r->maybe.text.assign(U"\u00E9t\u00E9 \U0001F600");
      r->maybe.present = 1;
    }
    switch (rng() % 3) {
      case 0:
        r->dynamic = any_t();
        break;
      case 1: {
        const int32_t v = static_cast<int32_t>(rng());
        r->dynamic = any_t(i32_.Decode(), &v, 20);
        break;
      }
      default: {
        Inner in;
        FillInner(rng, &in);
        r->dynamic = any_t(inner_entry_.Decode(), &in, 1000);
      }
    }
    // link is set only half the time, so the caller must prepare the destination to match.
    if (rng() % 2) {
      FillInner(rng, linked);
      r->link = linked;
    }
    r->real = static_cast<double>(rng()) / 7.0;
  }
};

TEST_F(RandomRecords, RoundTripAndEveryCut) {
  // A fixed seed makes every run draw the same 2000 records.
  std::mt19937 rng(20261212);
  for (int i = 0; i < 2000; ++i) {
    Storage<Record> src, dst;
    detail::TypeProgramConstruct(record_.Decode(), src.get());
    detail::TypeProgramConstruct(record_.Decode(), dst.get());
    Inner linked_src, linked_dst;
    Fill(rng, src.get(), &linked_src);
    // The reader fills a top-level pointer only through the caller's own, so dst gets storage
    // exactly when src has a link.
    if (src.get()->link != nullptr) dst.get()->link = &linked_dst;
    const Bytes bytes = Write(record_.Decode(), src.get());
    ASSERT_EQ(kOk, Read(bytes, record_.Decode(), dst.get())) << i;
    // Writing back what was read must give identical bytes, which covers every field at once.
    EXPECT_EQ(bytes, Write(record_.Decode(), dst.get())) << i;
    EXPECT_EQ(src.get()->wide.view(), dst.get()->wide.view());
    if (i % 50 == 0) {
      // Every prefix fails cleanly and leaves a destructible value.
      for (size_t cut = 0; cut < bytes.size(); ++cut) {
        Storage<Record> part;
        detail::TypeProgramConstruct(record_.Decode(), part.get());
        Inner linked_part;
        if (src.get()->link != nullptr) part.get()->link = &linked_part;
        // cut runs from 0 (empty input) to one byte short of the whole stream.
        const Bytes prefix(bytes.begin(), bytes.begin() + static_cast<long>(cut));
        const result_t r = Read(prefix, record_.Decode(), part.get());
        EXPECT_EQ(kErrBufferTooSmall, r) << i << " cut " << cut;
        // Destroying the partly read value proves the failed read left it consistent.
        detail::TypeProgramDestroy(record_.Decode(), part.get());
      }
    }
    detail::TypeProgramDestroy(record_.Decode(), src.get());
    detail::TypeProgramDestroy(record_.Decode(), dst.get());
  }
}

TEST(BinarySerializerFactory3, CreatesSerializers) {
  intrusive_ptr<Object<::services::BinarySerializerFactory3>> factory(
      new Object<::services::BinarySerializerFactory3>(nullptr));
  // 77 is the word the created serializer must report back.
  const BinarySerializer3Creation made = factory->CreateSerializer(77, nullptr);
  ASSERT_FALSE(made.failed);
  // false adopts the returned reference instead of adding another.
  intrusive_ptr<IBinarySerializer3> serializer(made.serializer, false);
  void* same = nullptr;
  // Querying this interface id gives back the same object pointer.
  ASSERT_EQ(kOk, serializer->QueryInterface(0x7FC56A0Au, &same));
  EXPECT_EQ(static_cast<void*>(serializer.get()), same);
  // This Release balances the reference that the successful query handed out.
  serializer->Release();
  EXPECT_EQ(77u, static_cast<::services::BinarySerializer3*>(serializer.get())->word());
}

}  // namespace
}  // namespace binary_serializer3_test
}  // namespace oxa

namespace oxa {
namespace binary_serializer3_test {
namespace {

// A stream that answers every read and write with a fixed count.
class FixedCountIO final : public IIO {
 public:
  // count is reported for every transfer, whatever size was asked for.
  explicit FixedCountIO(uint32_t count) : count_(count) {}
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  [[nodiscard]] result_t QueryInterface(iid_t, void** out) noexcept override {
    *out = nullptr;
    return kErrInterfaceNotSupported;
  }
  [[nodiscard]] result_t Read(uint8_t*, uint32_t, uint32_t* read) noexcept override {
    *read = count_;
    return kOk;
  }
  [[nodiscard]] result_t Write(const uint8_t*, uint32_t, uint32_t* written) noexcept override {
    *written = count_;
    return kOk;
  }
  [[nodiscard]] result_t Seek(int32_t, int64_t, uint64_t*) noexcept override {
    return kErrNotSupported;
  }
  [[nodiscard]] result_t GetPosition(uint64_t* position) noexcept override {
    *position = 0;
    return kOk;
  }
  [[nodiscard]] result_t GetSize(uint64_t* size) noexcept override {
    *size = 100;
    return kOk;
  }
  [[nodiscard]] result_t SetSize(uint64_t) noexcept override { return kErrNotSupported; }
  [[nodiscard]] result_t Flush() noexcept override { return kOk; }

 private:
  uint32_t count_;
};

// A stream that takes or gives no bytes, or claims more than it was asked
// for, fails the call with kErrBufferTooSmall instead of looping or overrunning.
TEST(BinarySerializer3Streams, ShortAndOverlongTransfersFail) {
  const uint32_t value = 300;
  Entry u32(Desc(0, 4, Prim(detail::kKindUInt32)));
  // No registry is given, since only a uint32 is moved.
  intrusive_ptr<::services::BinarySerializer3> serializer(new Object<::services::BinarySerializer3>(nullptr, 0u, nullptr));
  // A count of 0 makes no progress and 1000 claims more than was asked; both must end in
  // kErrBufferTooSmall.
  for (const uint32_t count : {0u, 1000u}) {
    FixedCountIO io(count);
    EXPECT_EQ(kErrBufferTooSmall, serializer->Serialize(u32.Decode(), &value, &io)) << count;
    uint32_t back = 0;
    EXPECT_EQ(kErrBufferTooSmall, serializer->Deserialize(&io, u32.Decode(), &back)) << count;
  }
}

}  // namespace
}  // namespace binary_serializer3_test
}  // namespace oxa
