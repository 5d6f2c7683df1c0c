// Described records through the descriptor-driven binary serializer.
#include "oxa/serialization/binary_serializer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fakes/framework_services.h"
#include "oxa/any.h"
#include "oxa/memory_io/memory_io.h"
#include "oxa/serialization/serializer_base.h"
#include "binary_test_records.h"

// Named, so that its helpers stay apart from the other test files built with it.
namespace binary_serializer_test {
namespace {

using oxa::MemberDescriptor;
using oxa::SerObjDescriptor;
using oxa::intrusive_ptr;
using oxa::result_t;
using oxa::types::string_t;
using oxa::types::u16string_t;
using Bytes = std::vector<uint8_t>;
using namespace binary_records;
using binary_records::kEnd;  // not the other test files' terminators

// Fixture shared by every test. SetUp gets the registry and allocator from the locator, registers
// every descriptor in kAllTypes, and opens the serializer through two of its interfaces. Write and
// Read wrap the range-based calls, so each test deals only in byte vectors and records. TearDown
// drops the serializers before unregistering the types.
class BinarySerializerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(oxa::kOk, locator_.get()->GetInterface(oxa::IStructMetaInfoRegistry::kIid, 0, registry_.Ref()));
    for (const SerObjDescriptor* t : kAllTypes) {
      const result_t r = registry_->Register(t);
      // kErrFound is accepted so that a type that is already registered does not fail setup; any
      // other result aborts the test.
      ASSERT_TRUE(r == oxa::kOk || r == oxa::kErrFound);
    }
    // The serializer is requested as IBinarySerializer2; the older IBinarySerializer face below is
    // queried from the same object.
    ASSERT_EQ(oxa::kOk, services::CreateBinarySerializer(locator_.get(), nullptr, 0, true, nullptr,
                                                         oxa::IBinarySerializer2::kIid,
                                                         serializer_.Ref()));
    // plain_ serves the pointer-and-size calls that BuffersAndSizes checks.
    ASSERT_EQ(oxa::kOk, serializer_->QueryInterface(oxa::IBinarySerializer::kIid,
                                                    plain_.Ref()));
    ASSERT_EQ(oxa::kOk, locator_.get()->GetInterface(oxa::IAllocator::kIid, 0, allocator_.Ref()));
  }
  void TearDown() override {
    serializer_ = nullptr;
    plain_ = nullptr;
    // The registry may still be null when SetUp stopped at its first assertion, so it is checked
    // before unregistering.
    if (registry_.get() != nullptr) {
      // Unregister results are discarded because a test may already have removed a type.
      for (const SerObjDescriptor* t : kAllTypes)
        static_cast<void>(registry_->Unregister(t->type_id));
    }
  }

  // Serializes into memory that the serializer takes from allocator_, copies it into a vector and
  // frees it. When success is expected, it also checks that GetSerializedSize predicts exactly the
  // number of bytes written. When failure is expected the size check is skipped, and whatever
  // bytes came back, possibly none, are returned.
  Bytes Write(const void* data, const SerObjDescriptor* type, uint32_t format = 0, result_t expected = oxa::kOk) {
    oxa::SerObjectRef ref{const_cast<void*>(data), type, nullptr};
    oxa::BinarySerializerFormat f{format, 0};
    // A null output range makes the serializer allocate the buffer itself through the allocator
    // passed in.
    oxa::BinaryOutputRange range{nullptr, nullptr};
    EXPECT_EQ(expected, serializer_->SerializeEx(&ref, allocator_.get(), &f, &range, nullptr));
    Bytes out(range.begin, range.end);
    // The buffer came from allocator_, so it goes back there; a null begin means nothing was
    // allocated.
    if (range.begin != nullptr) allocator_->Free(range.begin);
    uint32_t size = 0;
    if (expected == oxa::kOk) {
      EXPECT_EQ(oxa::kOk, serializer_->GetSerializedSize(&ref, &f, &size, nullptr));
      EXPECT_EQ(out.size(), size);
    }
    return out;
  }
  // Deserializes a byte vector into an existing record and returns the serializer's result
  // unchanged. It can also hand back the error object and the span the serializer left in the
  // range, which the tests read as the number of bytes consumed.
  result_t Read(const Bytes& in, void* data, const SerObjDescriptor* type, uint32_t format = 0,
                intrusive_ptr<oxa::IErrorInfo>* error = nullptr, size_t* consumed = nullptr) {
    oxa::SerObjectRef ref{data, type, nullptr};
    oxa::BinarySerializerFormat f{format, 0};
    static const uint8_t kNothing = 0;
    // data() of an empty vector may be null, so a static byte supplies a real address and empty
    // input arrives as begin == end rather than as a null range.
    oxa::BinaryInputRange range{in.empty() ? &kNothing : in.data(), nullptr};
    range.end = range.begin + in.size();
    const result_t r = serializer_->DeserializeEx(
        &ref, &f, &range, error != nullptr ? static_cast<oxa::IErrorInfo**>(error->Ref()) : nullptr);
    // After the call, end - begin is the span the serializer marked; ReadOutcomes expects it to
    // equal the whole 9-byte input.
    if (consumed != nullptr) *consumed = static_cast<size_t>(range.end - range.begin);
    return r;
  }

  // The locator supplies the registry and the allocator that the fixture uses.
  fakes::FrameworkLocator locator_;
  intrusive_ptr<oxa::IStructMetaInfoRegistry> registry_;
  intrusive_ptr<oxa::IBinarySerializer2> serializer_;
  intrusive_ptr<oxa::IBinarySerializer> plain_;
  intrusive_ptr<oxa::IAllocator> allocator_;
};

// Pins the exact bytes of each layout. Comparing outputs shows that format 0 starts with a
// four-byte header word that 0x10 leaves out. 0x200000 puts a 12-byte stream header first and
// writes the narrow string with a trailing zero, counted in its length.
TEST_F(BinarySerializerTest, WritesTheDocumentedBytes) {
  Plain plain{300, string_t("abc")};
  EXPECT_EQ((Bytes{0x01, 0x00, 0x00, 0x00, 0xA4, 0x34, 0x82, 0x2C, 0x03, 0x61, 0x62, 0x63}),
            Write(&plain, &kPlainType));
  EXPECT_EQ((Bytes{0xA4, 0x34, 0x82, 0x2C, 0x03, 0x61, 0x62, 0x63}), Write(&plain, &kPlainType, 0x10));
  EXPECT_EQ((Bytes{0x73, 0x74, 0x72, 0x6D, 2, 0, 0, 0, 3, 0, 0, 0, 0xA4, 0x34, 0x82, 0x2C, 0x04, 0x61, 0x62, 0x63, 0x00}),
            Write(&plain, &kPlainType, 0x200000));
  Plain back;
  // A round trip in the default layout restores both members.
  ASSERT_EQ(oxa::kOk, Read(Write(&plain, &kPlainType), &back, &kPlainType));
  EXPECT_EQ(300u, back.a);
  EXPECT_EQ("abc", back.narrow.view());

  WithSmall small{{0x0102}};
  // With 0x10, a nested record carries a four-byte length before its members; adding 0x8 (0x18
  // below) drops that length.
  EXPECT_EQ((Bytes{0x05, 0x02, 0x00, 0x00, 0x00, 0x02, 0x01}), Write(&small, &kWithSmallType, 0x10));
  EXPECT_EQ((Bytes{0x05, 0x02, 0x01}), Write(&small, &kWithSmallType, 0x18));
  // Absolute end positions, the top level framed too.
  EXPECT_EQ((Bytes{0x05, 0x0B, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x02, 0x01}),
            Write(&small, &kWithSmallType, 0x100010));
  WithSmall small_back;
  // The absolute-position layout reads back to the same value 0x0102.
  ASSERT_EQ(oxa::kOk, Read({0x05, 0x0B, 0, 0, 0, 0x0B, 0, 0, 0, 0x02, 0x01}, &small_back, &kWithSmallType, 0x100010));
  EXPECT_EQ(0x0102, small_back.inner.v);

  WithPointer none;
  // A record pointer that holds nothing is written as a single zero byte after the leading type
  // byte.
  EXPECT_EQ((Bytes{0x06, 0x00}), Write(&none, &kWithPointerType, 0x10));

  WithAny any;
  const int32_t five = 5;
  // The any_t carries type code 20, written as 0x14 ahead of the value 5.
  any.v = oxa::any_t(kInt32Description, &five, 20);
  EXPECT_EQ((Bytes{0x07, 0x14, 0x05}), Write(&any, &kWithAnyType, 0x10));
  WithAny any_back;
  ASSERT_EQ(oxa::kOk, Read({0x07, 0x14, 0x05}, &any_back, &kWithAnyType, 0x10));
  ASSERT_EQ(20u, any_back.v.type_code());
  EXPECT_EQ(5, *static_cast<const int32_t*>(any_back.v.data()));

  Strings empty;
  EXPECT_EQ((Bytes{0x08, 0x00, 0x00}), Write(&empty, &kStringsType, 0x10));
  // The stream layout of the empty record is 15 bytes: the 12-byte stream header, then the same
  // three bytes as the 0x10 layout.
  const Bytes empty_stream = Write(&empty, &kStringsType, 0x200010);
  ASSERT_EQ(15u, empty_stream.size());
  EXPECT_EQ((Bytes{0x08, 0x00, 0x00}), Bytes(empty_stream.begin() + 12, empty_stream.end()));
  Strings ab{string_t("ab"), u16string_t(u"ab\u20AC")};
  // Each UTF-16 unit is written as its own varint, so the non-ASCII unit takes two bytes where
  // each ASCII unit takes one.
  EXPECT_EQ((Bytes{0x08, 0x02, 'a', 'b', 0x03, 'a', 'b', 0xC1, 0x2C}), Write(&ab, &kStringsType, 0x10));
  Strings ab_stream{string_t("abc"), u16string_t(u"ab")};
  const Bytes stream = Write(&ab_stream, &kStringsType, 0x200000);
  EXPECT_EQ((Bytes{0x08, 0x04, 'a', 'b', 'c', 0x00, 0x06, 'a', 'b', 0x00}), Bytes(stream.begin() + 12, stream.end()));
  Strings stream_back;
  // A stream-mode read starts past the 12-byte stream header.
  ASSERT_EQ(oxa::kOk, Read(Bytes(stream.begin() + 12, stream.end()), &stream_back, &kStringsType, 0x200000));
  EXPECT_EQ("abc", stream_back.n.view());
  EXPECT_TRUE(stream_back.w.view() == u"ab");
}

// Truncated and altered inputs and the result each one produces.
TEST_F(BinarySerializerTest, ReadOutcomes) {
  const Bytes full = {0x01, 0x00, 0x00, 0x00, 0xA4, 0x34, 0x82, 0x2C, 0x03, 0x61, 0x62, 0x63};
  // Cut between the two members: read, the second keeps its value.
  Plain cut{7, string_t("old")};
  // Eight bytes hold the header (4), the identity (2) and 300 as two varint bytes, so the read
  // succeeds before the string member begins.
  ASSERT_EQ(oxa::kOk, Read(Bytes(full.begin(), full.begin() + 8), &cut, &kPlainType));
  EXPECT_EQ(300u, cut.a);
  EXPECT_EQ("old", cut.narrow.view());
  // Every cut either reads a prefix or fails with the format's codes.
  for (size_t n = 0; n <= full.size(); ++n) {
    Plain p;
    const result_t r = Read(Bytes(full.begin(), full.begin() + static_cast<long>(n)), &p, &kPlainType);
    // Traced over the 12-byte input: cuts inside the header or the identity alternate between
    // out-of-space and invalid-size; n = 6 (identity complete) and n = 8 (a complete) read as a
    // prefix; cuts at 9 to 11 fall inside the text and fail; n = 12 reads everything.
    const result_t expected = n == 0 || n == 2 || n == 4      ? oxa::kErrOutOfSpace
                              : n == 1 || n == 3 || n == 5 || n == 7 ? oxa::kErrInvalidSize
                              : n >= 9 && n <= 11                   ? oxa::kErrUnspecifiedError
                                                                    : oxa::kOk;
    EXPECT_EQ(expected, r) << n;
  }
  // The header word: any when the caller's low bits are 0, else equal.
  const Bytes word5 = {0x01, 0x00, 0x05, 0x00, 0xA4, 0x34, 0x01, 0x00};
  Plain p;
  EXPECT_EQ(oxa::kOk, Read(word5, &p, &kPlainType, 0));
  EXPECT_EQ(oxa::kOk, Read(word5, &p, &kPlainType, 5));
  EXPECT_EQ(oxa::kErrInvalidSignature, Read(word5, &p, &kPlainType, 4));
  // Identity differs from the descriptor.
  EXPECT_EQ(oxa::kErrNotMatched, Read({0x01, 0x00, 0x00, 0x00, 0xA4, 0x35, 0x01, 0x00}, &p, &kPlainType));
  // Nested object claiming more bytes than remain.
  WithSmall s{{9}};
  // The nested length of 9 runs past the seven bytes given; the serializer treats this as input
  // running out and still returns kOk.
  EXPECT_EQ(oxa::kOk, Read({0x05, 0x09, 0x00, 0x00, 0x00, 0x02, 0x01}, &s, &kWithSmallType, 0x10));
  EXPECT_EQ(9, s.inner.v);  // the level was cut off before its members
  // Unknown bytes at the end of a nested level are skipped, not with 0x8.
  WithSmall tail{{0}};
  size_t consumed = 0;
  // The length 4 covers the two value bytes plus two 0xEE bytes, which are skipped; the whole
  // 9-byte input counts as consumed.
  ASSERT_EQ(oxa::kOk, Read({0x05, 0x04, 0, 0, 0, 0x02, 0x01, 0xEE, 0xEE}, &tail, &kWithSmallType, 0x10, nullptr, &consumed));
  EXPECT_EQ(0x0102, tail.inner.v);
  EXPECT_EQ(9u, consumed);
}

// A list count far larger than the bytes that follow must not make the reader pre-size the list.
// The resize counter staying unchanged shows that no resize happened.
TEST_F(BinarySerializerTest, HostileCountAllocatesNothing) {
  Holder h;
  Bytes hostile = Write(&h, &kHolderType, 0x10);  // the type id, then the count 0
  ASSERT_EQ(0x00, hostile.back());
  hostile.pop_back();
  // 0x87 0x68 is the varint 7*128 + 104 = 1000, followed by only ten zero bytes.
  hostile.insert(hostile.end(), {0x87, 0x68});  // 1000 items
  hostile.insert(hostile.end(), 10, 0x00);
  Holder back;
  const int before = g_inner_vector.resizes;
  EXPECT_EQ(oxa::kOk,
            Read(hostile, &back, &kHolderType, 0x10));  // kErrOutOfSpace ends the record early
  EXPECT_EQ(before, g_inner_vector.resizes);
  EXPECT_TRUE(back.list.empty());
  // After the two inserts, size - 12 is the count's first byte. Setting it to 0x8F and inserting
  // four bytes after it turns the count into the five-byte varint 0x8F FF FF FF 7F. The old 0x68
  // becomes the first item byte.
  hostile[hostile.size() - 12] = 0x8F;  // 0xFFFFFFFF items
  hostile.insert(hostile.end() - 11, {0xFF, 0xFF, 0xFF, 0x7F});
  EXPECT_EQ(oxa::kOk, Read(hostile, &back, &kHolderType, 0x10));
  EXPECT_EQ(before, g_inner_vector.resizes);
  // Counts of 0xFFFFFFFF in strings and byte data fail as over-long.
  Strings s;
  // The text claims 0xFFFFFFFF units with one byte present; this fails with kErrUnspecifiedError
  // rather than being read as a short prefix.
  EXPECT_EQ(oxa::kErrUnspecifiedError, Read({0x08, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 'a'}, &s, &kStringsType, 0x10));
}

TEST_F(BinarySerializerTest, BuffersAndSizes) {
  Plain plain{300, string_t("abc")};
  uint8_t* buffer = nullptr;
  uint32_t size = 0;
  // With no allocator and no buffer, Serialize reports kErrBufferTooSmall.
  EXPECT_EQ(oxa::kErrBufferTooSmall, plain_->Serialize(&plain, &kPlainType, nullptr, &buffer, &size));
  oxa::SerObjectRef ref{&plain, &kPlainType, nullptr};
  size = 0;
  // With 0x100 and no buffer, SerializeObject answers with the 12 bytes needed and leaves buffer
  // null.
  EXPECT_EQ(oxa::kErrBufferTooSmall, plain_->SerializeObject(&ref, nullptr, &buffer, &size, 0x100));
  EXPECT_EQ(12u, size);
  EXPECT_EQ(nullptr, buffer);
  // Without that flag, the same call with a null buffer pointer fails.
  EXPECT_TRUE(oxa::Failed(plain_->SerializeObject(&ref, nullptr, nullptr, &size, 0)));

  // A caller's buffer of 8 bytes is replaced by one from the allocator.
  Plain big{1, string_t(std::string(95, 'x').c_str())};
  // The 103 bytes needed exceed these 8, so the serializer allocates a new buffer, replaces the
  // pointer and sets the size; mine is not freed.
  uint8_t mine[8] = {};
  buffer = mine;
  size = sizeof(mine);
  ASSERT_EQ(oxa::kOk, plain_->Serialize(&big, &kPlainType, allocator_.get(), &buffer, &size));
  EXPECT_NE(mine, buffer);
  EXPECT_EQ(103u, size);  // header 4, identity 2, a 1, text 1 + 95
  Plain back;
  void* record = &back;
  // Deserialize fills the record that record points at.
  ASSERT_EQ(oxa::kOk, plain_->Deserialize(buffer, size, &record, &kPlainType));
  EXPECT_EQ(95u, back.narrow.size());
  // A null record and no descriptor: the type comes from the identity.
  void* created = nullptr;
  // With a null record and no descriptor, the serializer resolves the type from the identity in
  // the bytes and allocates the record itself.
  ASSERT_EQ(oxa::kOk, plain_->Deserialize(buffer, size, &created, nullptr));
  ASSERT_NE(nullptr, created);
  EXPECT_EQ(95u, static_cast<Plain*>(created)->narrow.size());
  // The record's members are destroyed through its descriptor's helper before its storage goes
  // back to the allocator.
  kPlainType.helper->Destroy(created);
  allocator_->Free(created);
  allocator_->Free(buffer);

  // A buffer that fits is used as it is.
  uint8_t room[64];
  // A preset range with room for the result and no allocator: the bytes are written in place, and
  // the range ends 12 bytes after room.
  oxa::BinaryOutputRange range{room, room + sizeof(room)};
  oxa::BinarySerializerFormat f{0, 0};
  ASSERT_EQ(oxa::kOk, serializer_->SerializeEx(&ref, nullptr, &f, &range, nullptr));
  EXPECT_EQ(room, range.begin);
  EXPECT_EQ(12, range.end - range.begin);
}

TEST_F(BinarySerializerTest, ErrorChainsNameThePath) {
  Rec r;
  r.holder.list = {Inner{1, u"good"}, Inner{2, u"BAD"}};
  // Two list elements are written in the default layout, so the second string's bytes can be found
  // by content.
  Bytes bytes = Write(&r, &kRecType);
  // The second element's string: make its unit count run past the element.
  const Bytes bad = {0x03, 'B', 'A', 'D'};
  // 0x03 followed by BAD is the second element's unit count and text. Raising the count to 0x7F
  // makes the string claim 127 units, past the end of its element.
  auto at = std::search(bytes.begin(), bytes.end(), bad.begin(), bad.end());
  ASSERT_NE(bytes.end(), at);
  *at = 0x7F;
  Rec back;
  intrusive_ptr<oxa::IErrorInfo> error;
  EXPECT_EQ(oxa::kErrUnspecifiedError, Read(bytes, &back, &kRecType, 0, &error));
  ASSERT_NE(nullptr, error.get());
  u16string_t text;
  ASSERT_EQ(oxa::kOk, error->GetDescription(&text));
  std::string narrow(text.begin(), text.end());
  // The description names the innermost member first, then each enclosing member with its list
  // index, then the shared message.
  EXPECT_EQ("Inner::s -> Holder::list[1] -> Rec::holder: Serializer can't deserialize specified object with "
            "specified descriptor",
            narrow);
  intrusive_ptr<oxa::IBinarySerializerErrorContext> context;
  ASSERT_EQ(oxa::kOk, error->QueryInterface(oxa::IBinarySerializerErrorContext::kIid,
                                            context.Ref()));
  uint32_t offset = 0;
  // The error's context also reports a byte offset into the input, which is nonzero here.
  ASSERT_EQ(oxa::kOk, context->GetOffset(&offset));
  EXPECT_GT(offset, 0u);
}

// Writes a record with an Inner held by pointer, then removes Inner from the registry. A lenient
// read leaves the pointer null, and the 0x10000 strict read fails with
// kErrMetaInformationNotFound. Inner is registered again at the end.
TEST_F(BinarySerializerTest, StrictCoversTopLevelMembersOnly) {
  // A record by pointer whose type is unknown when it is read back.
  WithPointer w;
  auto* inner = new Inner{3, u"x"};
  w.p = oxa::SerObjectHolder{inner, &kInnerType, nullptr};
  const Bytes bytes = Write(&w, &kWithPointerType);
  // The pointer is cleared before the delete so that w refers to no freed object.
  w.p.object = nullptr;
  delete inner;
  ASSERT_EQ(oxa::kOk, registry_->Unregister(kInnerId));
  WithPointer lenient, strict;
  EXPECT_EQ(oxa::kOk, Read(bytes, &lenient, &kWithPointerType));
  EXPECT_EQ(nullptr, lenient.p.object);
  EXPECT_EQ(oxa::kErrMetaInformationNotFound, Read(bytes, &strict, &kWithPointerType, 0x10000));
  ASSERT_EQ(oxa::kOk, registry_->Register(&kInnerType));
}

// Random records of every member form round-trip in every layout, and the
// size query matches the bytes written.
TEST_F(BinarySerializerTest, RandomRecordsRoundTrip) {
  // A fixed seed makes every iteration reproducible, so a failure's index identifies its record.
  std::mt19937 rng(1212);
  // The last entry is 0x1234 with bit 0x10 cleared, i.e. 0x1224, so the header word is kept with
  // extra bits set.
  const uint32_t formats[] = {0, 0x8, 0x10, 0x18, 0x100000, 0x100010, 0x200000, 0x200003, 0x100, 0x1234 & ~0x10u};
  auto text16 = [&] {
    static const char16_t pool[] = u"aZ \u00E9\u0416\u20AC\u4E2D\uFFFD\U0001F600";
    u16string_t s;
    // sizeof(pool) / 2 counts char16_t units including the terminator; subtracting one keeps the
    // zero out of the picks.
    for (int n = rng() % 10; n > 0; --n) s.push_back(pool[rng() % (sizeof(pool) / 2 - 1)]);
    return s;
  };
  auto inner = [&] { return Inner{static_cast<int32_t>(rng()), text16()}; };
  for (int i = 0; i < 3000; ++i) {
    // Iterations cycle through the ten formats in order.
    const uint32_t format = formats[i % (sizeof(formats) / sizeof(formats[0]))];
    Rec r;
    r.a = rng();
    // The narrow string is one letter repeated 0 to 29 times.
    r.narrow = string_t(std::string(rng() % 30, static_cast<char>('a' + rng() % 26)).c_str());
    r.nested = inner();
    for (int n = rng() % 4; n > 0; --n) r.list.push_back(inner());
    for (int n = rng() % 6; n > 0; --n) r.numbers.push_back(static_cast<int32_t>(rng()));
    // Pointees are allocated with new and deleted by hand at the end of the iteration.
    if (rng() % 2) r.pointer = oxa::SerObjectHolder{new Inner(inner()), &kInnerType, nullptr};
    for (int n = rng() % 3; n > 0; --n) {
      // About two thirds of pointer slots hold an Inner; the rest are empty holders with no
      // descriptor.
      r.pointers.push_back(rng() % 3 ? oxa::SerObjectHolder{new Inner(inner()), &kInnerType, nullptr}
                                     : oxa::SerObjectHolder{nullptr, nullptr, nullptr});
    }
    r.d = static_cast<double>(rng()) / 3.0;
    r.flag = rng() % 2;
    // Two 32-bit draws fill the high and low halves of the 64-bit member.
    r.big = static_cast<int64_t>(uint64_t{rng()} << 32 | rng());
    r.small = static_cast<uint16_t>(rng());
    if (rng() % 2) {
      const int32_t v = static_cast<int32_t>(rng());
      r.dyn = oxa::any_t(kInt32Description, &v, 20);
    }
    r.f = static_cast<float>(rng()) / 7.0f;
    for (int n = rng() % 3; n > 0; --n) r.holder.list.push_back(inner());

    const Bytes written = Write(&r, &kRecType, format);
    // A stream-mode reader starts after the stream header, which its caller skips.
    const Bytes bytes((format & 0x200000) != 0 ? written.begin() + 12 : written.begin(), written.end());
    Rec back;
    EXPECT_EQ(oxa::kOk, Read(bytes, &back, &kRecType, format)) << i;
    // Writing the read-back record must reproduce the bytes exactly, which checks every member at
    // once.
    EXPECT_EQ(written, Write(&back, &kRecType, format)) << i;
    EXPECT_TRUE(back.nested.s == r.nested.s);
    EXPECT_EQ(r.f, back.f);
    EXPECT_EQ(r.pointers.size(), back.pointers.size());
    // Hand-made pointees go back to the heap they came from.
    delete static_cast<Inner*>(r.pointer.object);
    r.pointer.object = nullptr;
    for (auto& h : r.pointers) {
      delete static_cast<Inner*>(h.object);
      h.object = nullptr;
    }
    // i takes 0, 300, …, 2700, each divisible by 10, so the prefix check runs ten times and always
    // with formats[0], that is format 0.
    if (i % 300 == 0) {
      // Every prefix reads or fails with the format's codes, never more.
      for (size_t n = 0; n < bytes.size(); ++n) {
        Rec part;
        const result_t got = Read(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(n)), &part, &kRecType, format);
        EXPECT_TRUE(got == oxa::kOk || got == oxa::kErrOutOfSpace || got == oxa::kErrInvalidSize ||
                    got == oxa::kErrUnspecifiedError)
            << i << " cut " << n << " " << std::hex << got;
      }
    }
  }
}

// Checks the extra interface and which versions the factory accepts.
TEST_F(BinarySerializerTest, FacesAndFactories) {
  void* face = nullptr;
  // A raw QueryInterface holds a reference that no intrusive_ptr releases, so the next line
  // releases it by hand.
  ASSERT_EQ(oxa::kOk, serializer_->QueryInterface(oxa::detail::IBinarySerializer4::kIid, &face));
  static_cast<oxa::IObject*>(face)->Release();
  intrusive_ptr<oxa::IBinarySerializerFactory> factory;
  ASSERT_EQ(oxa::kOk, services::CreateBinarySerializerFactory(locator_.get(), factory.Ref()));
  intrusive_ptr<oxa::IBinarySerializer2> made;
  // The factory accepts 1 as the second argument and refuses 2, leaving the output null.
  EXPECT_EQ(oxa::kOk, factory->CreateSerializer(nullptr, 1, true, made.Ref()));
  intrusive_ptr<oxa::IBinarySerializer2> refused;
  EXPECT_TRUE(oxa::Failed(factory->CreateSerializer(nullptr, 2, true, refused.Ref())));
  EXPECT_EQ(nullptr, refused.get());
}

}  // namespace

namespace {

// A version-2 custom member: two bytes, little-endian.
class ShortField final : public oxa::FieldSerializer2 {
 public:
  // The storage-based forms report kErrNotImplemented; only the binary forms are exercised.
  result_t WriteWithContext(oxa::IServiceLocator*, const void*, oxa::IStorage*) override { return oxa::kErrNotImplemented; }
  // Writes the 16-bit value low byte first and replaces anything already in out, so it holds
  // exactly two bytes.
  result_t WriteBinaryWithContext(oxa::IServiceLocator*, const void* value, oxa::types::vector_t<uint8_t>* out) override {
    const uint16_t v = *static_cast<const uint16_t*>(value);
    const uint8_t bytes[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    out->clear();
    out->append(bytes, 2);
    return oxa::kOk;
  }
  result_t ReadWithContext(oxa::IServiceLocator*, void*, oxa::IStorage*) override { return oxa::kErrNotImplemented; }
  result_t ReadBinaryWithContext(oxa::IServiceLocator*, void* value, oxa::FieldByteRange* range) override {
    // Fewer than two bytes left fails with kErrInvalidSize without moving the cursor.
    if (range->end - range->cursor < 2) return oxa::kErrInvalidSize;
    *static_cast<uint16_t*>(value) = static_cast<uint16_t>(range->cursor[0] | range->cursor[1] << 8);
    // Advancing the cursor lets the serializer continue with the next member after these two
    // bytes.
    range->cursor += 2;
    return oxa::kOk;
  }
};
// A single instance, referenced by pointer from the custom member's descriptor.
ShortField g_short_field;

// One member of each byte form: a growable byte vector, a fixed 8-byte block, a custom two-byte
// field and a plain number after them.
struct Blobs {
  oxa::PropertyByteVector v;
  uint8_t block[8] = {};
  uint16_t custom = 0;
  uint32_t after = 0;
};
struct Outer2 {
  WithPointer inner;
};
oxa::SerObjDescriptorImpl<Blobs> g_blobs_helper;
oxa::SerObjDescriptorImpl<Outer2> g_outer2_helper;
// v and block share code 15 and differ only in their flag words; custom names g_short_field as its
// serializer.
const MemberDescriptor kBlobsFields[] = {
    {15, "v", 0x2000u, offsetof(Blobs, v), sizeof(Blobs::v), nullptr, nullptr, nullptr, 0},
    {15, "block", 0x4000u, offsetof(Blobs, block), 8, nullptr, nullptr, nullptr, 0},
    {3, "custom", 0x40000000u, offsetof(Blobs, custom), 2, &g_short_field, nullptr, nullptr, 0},
    {4, "after", 0, offsetof(Blobs, after), 4, nullptr, nullptr, nullptr, 0},
    kEnd,
};
// Type id 0x09 is the first byte of the 0x10 layout checked below.
const SerObjDescriptor kBlobsType{0x09, "Blobs", sizeof(Blobs), kBlobsFields, &g_blobs_helper};
const MemberDescriptor kOuter2Fields[] = {
    {kWithPointerId, "inner", 0x00010000u, offsetof(Outer2, inner), sizeof(WithPointer), nullptr, nullptr, nullptr, 0},
    kEnd,
};
const SerObjDescriptor kOuter2Type{0x0A, "Outer2", sizeof(Outer2), kOuter2Fields, &g_outer2_helper};

using serialization_test::StreamHost;

TEST_F(BinarySerializerTest, ByteDataCustomMembersAndStreams) {
  // Both local descriptors are registered for this test and unregistered at its end.
  for (const SerObjDescriptor* t : {&kBlobsType, &kOuter2Type}) ASSERT_EQ(oxa::kOk, registry_->Register(t));
  Blobs b;
  b.v = {1, 2, 3};
  std::memcpy(b.block, "ABCDEFGH", 8);
  b.custom = 0x0102;
  b.after = 300;
  const Bytes bytes = Write(&b, &kBlobsType, 0x10);
  // The byte vector is written as its count 3 and the data. The block is written with its length
  // 8. The custom member contributes 0x02 0x01, low byte first, and 300 is the two-byte varint
  // 0x82 0x2C.
  EXPECT_EQ((Bytes{0x09, 0x03, 1, 2, 3, 0x08, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 0x02, 0x01, 0x82, 0x2C}), bytes);
  Blobs back;
  ASSERT_EQ(oxa::kOk, Read(bytes, &back, &kBlobsType, 0x10));
  EXPECT_EQ(b.v, back.v);
  EXPECT_EQ(0, std::memcmp(b.block, back.block, 8));
  EXPECT_EQ(0x0102, back.custom);
  EXPECT_EQ(300u, back.after);
  // A block longer than the member fails the read.
  Bytes long_block = bytes;
  // Byte 5 is the block's length; 9 exceeds the 8-byte member.
  long_block[5] = 0x09;
  EXPECT_EQ(oxa::kErrUnspecifiedError, Read(long_block, &back, &kBlobsType, 0x10));

  // Through an outside stream, which is left after the record.
  oxa::types::byte_vector_t medium = {0xEE};
  // The medium already holds one byte, and seeking to the end places the record after it.
  intrusive_ptr<oxa::IIO> io = oxa::memory_io::CreateMemoryIO(&medium);
  ASSERT_EQ(oxa::kOk, io->Seek(oxa::kSeekEnd, 0, nullptr));
  StreamHost host(io.get());
  intrusive_ptr<oxa::detail::IBinarySerializer4> streams;
  ASSERT_EQ(oxa::kOk, serializer_->QueryInterface(oxa::detail::IBinarySerializer4::kIid, streams.Ref()));
  oxa::SerObjectRef ref{&b, &kBlobsType, nullptr};
  oxa::BinarySerializerFormat f{0, 0};
  ASSERT_EQ(oxa::kOk, streams->SerializeToStream(&ref, &f, &host, nullptr));
  // One byte already present, the four-byte header of format 0, then the same body as the 0x10
  // layout.
  EXPECT_EQ(1u + 4u + bytes.size(), medium.size());
  // A byte after the record; the read starts at offset 1, past the leading byte.
  medium.push_back(0xDD);
  ASSERT_EQ(oxa::kOk, io->Seek(oxa::kSeekBegin, 1, nullptr));
  Blobs from_stream;
  oxa::SerObjectRef into{&from_stream, &kBlobsType, nullptr};
  f = oxa::BinarySerializerFormat{0, 0};
  ASSERT_EQ(oxa::kOk, streams->DeserializeFromStream(&into, &f, &host, nullptr));
  // The read reports the header version found in the stream back through f.
  EXPECT_EQ(1u, f.headerVersion);
  EXPECT_EQ(300u, from_stream.after);
  uint64_t position = 0;
  ASSERT_EQ(oxa::kOk, io->GetPosition(&position));
  EXPECT_EQ(medium.size(), position);  // an unframed record ends at the end of the input

  // Strict reading covers the top-level members only: an unknown record by
  // pointer inside a nested record is still passed over.
  Outer2 o;
  auto* inner = new Inner{3, u"x"};
  o.inner.p = oxa::SerObjectHolder{inner, &kInnerType, nullptr};
  // Written in the default layout, then Inner is unregistered. With 0x10000 the read still
  // succeeds because the unknown pointer is inside the nested WithPointer, not a top-level member.
  const Bytes nested = Write(&o, &kOuter2Type);
  o.inner.p.object = nullptr;
  delete inner;
  ASSERT_EQ(oxa::kOk, registry_->Unregister(kInnerId));
  Outer2 strict;
  EXPECT_EQ(oxa::kOk, Read(nested, &strict, &kOuter2Type, 0x10000));
  EXPECT_EQ(nullptr, strict.inner.p.object);
  ASSERT_EQ(oxa::kOk, registry_->Register(&kInnerType));
  for (const SerObjDescriptor* t : {&kBlobsType, &kOuter2Type})
    static_cast<void>(registry_->Unregister(t->type_id));
}

}  // namespace

namespace {

// A record that holds a record of its own type.
struct Node {
  // Holds the next node by pointer with its descriptor, so each level nests another Node.
  oxa::SerObjectHolder next{nullptr, nullptr, nullptr};
  // The destructor releases whatever next holds, so stack nodes must be unhooked before they go
  // out of scope.
  ~Node() { ReleaseHolder(next); }
};
oxa::SerObjDescriptorImpl<Node> g_node_helper;
const MemberDescriptor kNodeFields[] = {
    {0x0B, "next", 0x00030000u, offsetof(Node, next), sizeof(Node::next), nullptr, nullptr, nullptr, 0}, kEnd};
const SerObjDescriptor kNodeType{0x0B, "Node", sizeof(Node), kNodeFields, &g_node_helper};

TEST_F(BinarySerializerTest, NestingIsCapped) {
  ASSERT_EQ(oxa::kOk, registry_->Register(&kNodeType));
  // A short chain reads back.
  Node tail;
  Node head;
  // head points at a stack node; head.next is cleared before the test ends so that head's
  // destructor does not release tail.
  head.next = oxa::SerObjectHolder{&tail, &kNodeType, nullptr};
  const Bytes two = Write(&head, &kNodeType, 0x18);
  EXPECT_EQ((Bytes{0x0B, 0x01, 0x0B, 0x00}), two);
  Node back;
  ASSERT_EQ(oxa::kOk, Read(two, &back, &kNodeType, 0x18));
  ASSERT_NE(nullptr, back.next.object);
  // A chain of 1000 levels is refused without exhausting the stack.
  Bytes deep = {0x0B};
  // Each 0x01 0x0B pair opens one more level, and a final zero ends the innermost node.
  for (int i = 0; i < 1000; ++i) deep.insert(deep.end(), {0x01, 0x0B});
  deep.push_back(0x00);
  Node refused;
  // The deep chain is refused as a whole, and no partial chain is attached to the record.
  EXPECT_EQ(oxa::kErrUnspecifiedError, Read(deep, &refused, &kNodeType, 0x18));
  EXPECT_EQ(nullptr, refused.next.object);
  // A cycle is refused when written.
  Node loop;
  // A node that points at itself; writing it would recurse without end, so the serializer refuses
  // it.
  loop.next = oxa::SerObjectHolder{&loop, &kNodeType, nullptr};
  // Write skips its size check when failure is expected.
  Write(&loop, &kNodeType, 0x18, oxa::kErrUnspecifiedError);
  // Cleared so that loop's destructor does not release loop itself.
  loop.next.object = nullptr;
  head.next.object = nullptr;
  static_cast<void>(registry_->Unregister(kNodeType.type_id));
}

}  // namespace

namespace {

struct Floats {
  float f = 0;
  double d = 0;
};
oxa::SerObjDescriptorImpl<Floats> g_floats_helper;
const MemberDescriptor kFloatsFields[] = {
    {68, "f", 0, offsetof(Floats, f), 4, nullptr, nullptr, nullptr, 0},
    {32, "d", 0, offsetof(Floats, d), 8, nullptr, nullptr, nullptr, 0},
    kEnd};
// Type id 0x0C leads the 0x10 layout below.
const SerObjDescriptor kFloatsType{0x0C, "Floats", sizeof(Floats), kFloatsFields, &g_floats_helper};

// Floating point travels as the varint of its IEEE-754 bits.
TEST_F(BinarySerializerTest, FloatingPointBits) {
  ASSERT_EQ(oxa::kOk, registry_->Register(&kFloatsType));
  // 1.0f and -2.0 have simple bit patterns with few set bits.
  Floats v{1.0f, -2.0};
  const Bytes bytes = Write(&v, &kFloatsType, 0x10);
  // 1.0f is 0x3F800000; -2.0 is 0xC000000000000000 (ten bytes).
  EXPECT_EQ((Bytes{0x0C, 0x83, 0xFC, 0x80, 0x80, 0x00, 0x81, 0xC0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
            bytes);
  Floats back;
  ASSERT_EQ(oxa::kOk, Read(bytes, &back, &kFloatsType, 0x10));
  EXPECT_EQ(1.0f, back.f);
  EXPECT_EQ(-2.0, back.d);
  static_cast<void>(registry_->Unregister(kFloatsType.type_id));
}

}  // namespace

namespace {

struct AnyThenNumber {
  oxa::any_t v;
  uint32_t n = 0;
};
oxa::SerObjDescriptorImpl<AnyThenNumber> g_any_then_number_helper;
const MemberDescriptor kAnyThenNumberFields[] = {
    {71, "v", 0, static_cast<uint32_t>(offsetof(AnyThenNumber, v)), sizeof(oxa::any_t), nullptr, nullptr, nullptr, 0},
    {4, "n", 0, static_cast<uint32_t>(offsetof(AnyThenNumber, n)), 4, nullptr, nullptr, nullptr, 0},
    {0, nullptr, 0xFFFFFFFFu, 0, 0, nullptr, nullptr, nullptr, 0},
};
// Type id 0x55 is the first byte of every case below.
const SerObjDescriptor kAnyThenNumberType{0x55u, "AnyThenNumber", sizeof(AnyThenNumber), kAnyThenNumberFields,
                                          &g_any_then_number_helper};

// A type-erased member that holds a described record (bit 32 of its type
// word) is followed by the record's embedded level: a lenient read passes
// over the level by its length field and goes on with the next member.
TEST_F(BinarySerializerTest, AnyHoldingARecordIsPassedOverByItsLength) {
  // Each case gives the input, the format, the expected result and the value n should hold
  // afterwards.
  const struct {
    Bytes in;
    uint32_t format;
    result_t expected;
    uint32_t n;
  } cases[] = {
      {{0x55, 0x90, 0x80, 0x81, 0x86, 0x21, 0x03, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0x07}, 0x10, oxa::kOk, 7},
      {{0x55, 0x90, 0x80, 0x81, 0x86, 0x21, 0x03, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0x07}, 0x10010,
       oxa::kErrMetaInformationNotFound, 0},
      // A level past the end of the input: the data ran out, so the record
      // counts as read and the members after the cut keep their values.
      {{0x55, 0x90, 0x80, 0x81, 0x86, 0x21, 0x09, 0, 0, 0, 0xAA}, 0x10, oxa::kOk, 0},
      // Without length fields the level cannot be passed over.
      {{0x55, 0x90, 0x80, 0x81, 0x86, 0x21, 0xAA, 0x07}, 0x18, oxa::kErrUnexpected, 0},
  };
  for (const auto& c : cases) {
    AnyThenNumber back;
    EXPECT_EQ(c.expected, Read(c.in, &back, &kAnyThenNumberType, c.format)) << std::hex << c.format;
    // In every case v stays empty; the held record is never built, only passed over or refused.
    EXPECT_TRUE(back.v.empty());
    EXPECT_EQ(c.n, back.n) << std::hex << c.format;
  }
}

}  // namespace

namespace {

// A stream that claims to move more bytes than it was asked to.
class OverclaimingIO final : public oxa::IIO {
 public:
  // The reference count is fixed at 1 because the object lives on the stack and must never be
  // deleted through Release.
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  result_t QueryInterface(oxa::iid_t, void** out) noexcept override {
    *out = nullptr;
    return oxa::kErrInterfaceNotSupported;
  }
  // Reports 100 bytes more than requested, for reads and writes alike.
  result_t Read(uint8_t*, uint32_t size, uint32_t* read) noexcept override {
    *read = size + 100;
    return oxa::kOk;
  }
  result_t Write(const uint8_t*, uint32_t size, uint32_t* written) noexcept override {
    *written = size + 100;
    return oxa::kOk;
  }
  result_t Seek(int32_t, int64_t, uint64_t*) noexcept override { return oxa::kOk; }
  result_t GetPosition(uint64_t* position) noexcept override {
    *position = 0;
    return oxa::kOk;
  }
  // The stream claims a size of 8 bytes.
  result_t GetSize(uint64_t* size) noexcept override {
    *size = 8;
    return oxa::kOk;
  }
  result_t SetSize(uint64_t) noexcept override { return oxa::kErrNotSupported; }
  result_t Flush() noexcept override { return oxa::kOk; }
};

TEST_F(BinarySerializerTest, OverclaimingStreamFailsTheCall) {
  intrusive_ptr<oxa::detail::IBinarySerializer4> streams;
  ASSERT_EQ(oxa::kOk, serializer_->QueryInterface(oxa::detail::IBinarySerializer4::kIid, streams.Ref()));
  OverclaimingIO io;
  StreamHost host(&io);
  Plain plain{300, string_t("abc")};
  oxa::SerObjectRef ref{&plain, &kPlainType, nullptr};
  oxa::BinarySerializerFormat f{0, 0};
  // The serializer catches the overclaimed count and fails with kErrBufferTooSmall when writing
  // and when reading.
  EXPECT_EQ(oxa::kErrBufferTooSmall, streams->SerializeToStream(&ref, &f, &host, nullptr));
  Plain back;
  oxa::SerObjectRef holder{&back, &kPlainType, nullptr};
  EXPECT_EQ(oxa::kErrBufferTooSmall, streams->DeserializeFromStream(&holder, &f, &host, nullptr));
}

}  // namespace
}  // namespace binary_serializer_test
