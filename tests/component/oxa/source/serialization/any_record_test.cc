// Described records held by type-erased (kind 71) members, through every
// serializer: binary, JSON, XML and the version 3 layout.
#include "oxa/serialization/any_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/framework_services.h"
#include "serialization_test_doubles.h"
#include "oxa/auto_object.h"
#include "oxa/memory_io/memory_io.h"
#include "oxa/serialization/binary_serializer.h"
#include "oxa/serialization/binary_serializer3.h"
#include "oxa/serialization/json_storage.h"
#include "oxa/serialization/serializer_base.h"
#include "oxa/serialization/storage_serializer.h"
#include "xml_test_support.h"

namespace {

using oxa::MemberDescriptor;
using oxa::SerObjDescriptor;
using oxa::intrusive_ptr;
using oxa::result_t;
using oxa::types::string_t;
using Bytes = std::vector<uint8_t>;

template <class T>
using VectorHelper = serialization_test::VectorHelper<T>;

// A small described record used as the payload of the any members.
struct Leaf {
  uint32_t id = 0;
  string_t name;
};
// The three kind-71 members are a single any, a vector of any with a helper, and a pointer to an
// any, each described with different flags; tail follows them so tests can check that reading goes
// on past them.
struct Box {
  oxa::any_t item;
  std::vector<oxa::any_t> items;
  oxa::any_t* ptr = nullptr;
  uint32_t tail = 0;
};

// Both ids are at least 0x1000, which MakeRecordAny requires. In decimal they are 1376780289 and
// 1376780290, the unique_id values in the JSON texts.
constexpr uint32_t kLeafId = 0x52100001u;
constexpr uint32_t kBoxId = 0x52100002u;

oxa::SerObjDescriptorImpl<Leaf> g_leaf_helper;
oxa::SerObjDescriptorImpl<Box> g_box_helper;
VectorHelper<oxa::any_t> g_any_vector;

// Builds one MemberDescriptor from the field's offset and size; the two pointer slots are null and
// the last value is 0.
#define M(kind, name, flags, type, field, helper) \
  MemberDescriptor { kind, name, flags, static_cast<uint32_t>(offsetof(type, field)), sizeof(type::field), nullptr, nullptr, helper, 0 }
// Ends each field list; its flags are all ones.
const MemberDescriptor kEnd{0, nullptr, 0xFFFFFFFFu, 0, 0, nullptr, nullptr, nullptr, 0};
const MemberDescriptor kLeafFields[] = {M(4, "id", 0, Leaf, id, nullptr), M(33, "name", 0, Leaf, name, nullptr), kEnd};
const SerObjDescriptor kLeafType{kLeafId, "Leaf", sizeof(Leaf), kLeafFields, &g_leaf_helper};
const MemberDescriptor kBoxFields[] = {
    M(71, "item", 0, Box, item, nullptr),
    M(71, "items", 0x2000u, Box, items, &g_any_vector),
    M(71, "ptr", 0x10u, Box, ptr, nullptr),
    M(4, "tail", 0, Box, tail, nullptr),
    kEnd,
};
const SerObjDescriptor kBoxType{kBoxId, "Box", sizeof(Box), kBoxFields, &g_box_helper};
#undef M

// Wraps a record in an any and records a test failure, not an abort, if MakeRecordAny fails; the
// returned any is then whatever the call left.
oxa::any_t AnyOf(const SerObjDescriptor* type, const void* record) {
  oxa::any_t a;
  EXPECT_EQ(oxa::kOk, oxa::MakeRecordAny(type, record, &a));
  return a;
}

// Gives the Leaf only when the any holds a record of kLeafType, so one call serves as both type
// check and access.
const Leaf* LeafIn(const oxa::any_t& a) {
  return oxa::AnyRecordType(a) == &kLeafType ? static_cast<const Leaf*>(a.data()) : nullptr;
}

// The media a record travels through; each writes and reads one Box.
enum class Medium { kBinary, kJson, kXml };

class AnyRecordTest : public ::testing::TestWithParam<Medium> {
 protected:
  void SetUp() override {
    // The registry, serializers and allocator all come from the fake locator.
    ASSERT_EQ(oxa::kOk, locator_.get()->GetInterface(oxa::IStructMetaInfoRegistry::kIid, 0, registry_.Ref()));
    Register(&kLeafType);
    Register(&kBoxType);
    ASSERT_EQ(oxa::kOk, services::CreateBinarySerializer(locator_.get(), nullptr, 0, true, nullptr,
                                                         oxa::IBinarySerializer2::kIid, binary_.Ref()));
    ASSERT_EQ(oxa::kOk, services::CreateStorageSerializer(locator_.get(), nullptr, true, storage_.Ref()));
    ASSERT_EQ(oxa::kOk, locator_.get()->GetInterface(oxa::IAllocator::kIid, 0, allocator_.Ref()));
  }
  void TearDown() override {
    // Results are ignored because UnknownRecordTypeLeavesTheTargetUnchanged has already removed
    // Leaf.
    static_cast<void>(registry_->Unregister(kLeafId));
    static_cast<void>(registry_->Unregister(kBoxId));
  }
  void Register(const SerObjDescriptor* t) {
    const result_t r = registry_->Register(t);
    // kErrFound is accepted too, so a type already registered counts as registered.
    ASSERT_TRUE(r == oxa::kOk || r == oxa::kErrFound);
  }

  // The medium's bytes or text of `box`.
  result_t Write(Medium m, const Box& box, std::string* out) {
    // The serializer takes a non-const object reference, though Write only reads the box.
    oxa::SerObjectRef ref{const_cast<Box*>(&box), &kBoxType, nullptr};
    if (m == Medium::kBinary) {
      oxa::BinarySerializerFormat f{0x10, 0};
      oxa::BinaryOutputRange range{nullptr, nullptr};
      // The output buffer is allocated through allocator_; after being copied into out, it is
      // returned to the same allocator.
      const result_t r = binary_->SerializeEx(&ref, allocator_.get(), &f, &range, nullptr);
      out->assign(reinterpret_cast<const char*>(range.begin), static_cast<size_t>(range.end - range.begin));
      if (range.begin != nullptr) allocator_->Free(range.begin);
      return r;
    }
    intrusive_ptr<oxa::IStorage> root;
    string_t json;
    // XML writing starts from a one-element "<Box/>" document; JSON starts from an empty string.
    oxa::types::u16string_t xml = u"<Box/>";
    if (m == Medium::kJson) {
      // The expected JSON texts below contain no whitespace.
      const oxa::JsonStorageSettings compact{-1, -1, false, false};
      EXPECT_EQ(oxa::kOk, services::CreateJsonStorageOnText(&json, &compact, false, root.Ref()));
    } else {
      EXPECT_EQ(oxa::kOk, oxa_test::XmlFactory()->OpenString(&xml, false, root.Ref()));
    }
    const result_t r = storage_->SerializeEx(&ref, root.get(), 0, nullptr);
    // out is filled only after Commit; the SerializeEx result is returned for the caller to check,
    // not asserted here.
    EXPECT_EQ(oxa::kOk, root->Commit());
    if (m == Medium::kJson) {
      out->assign(json.data(), json.size());
    } else {
      string_t utf8;
      // The XML text is UTF-16 and is converted so every medium returns a byte string.
      EXPECT_EQ(oxa::kOk, oxa::text::AppendUtf16AsUtf8(xml.data(), xml.data() + xml.size(), utf8, 0));
      out->assign(utf8.data(), utf8.size());
    }
    return r;
  }

  result_t Read(Medium m, const std::string& in, Box* box, bool strict = false) {
    oxa::SerObjectRef ref{box, &kBoxType, nullptr};
    if (m == Medium::kBinary) {
      // strict selects format 0x10010 for binary and kSerializeStrict for the storage media.
      oxa::BinarySerializerFormat f{strict ? 0x10010u : 0x10u, 0};
      static const uint8_t kNothing = 0;
      // Empty input still gets a non-null begin, the address of a static byte, with end equal to
      // begin.
      oxa::BinaryInputRange range{in.empty() ? &kNothing : reinterpret_cast<const uint8_t*>(in.data()), nullptr};
      range.end = range.begin + in.size();
      return binary_->DeserializeEx(&ref, &f, &range, nullptr);
    }
    intrusive_ptr<oxa::IStorage> root;
    if (m == Medium::kJson) {
      EXPECT_EQ(oxa::kOk, services::LoadJsonStorageFromText(in.data(), static_cast<uint32_t>(in.size()), nullptr,
                                                            nullptr, root.Ref()));
    } else {
      EXPECT_EQ(oxa::kOk, oxa_test::XmlFactory()->LoadText(in.c_str(), root.Ref()));
    }
    // If loading failed there is no root, and kErrUnexpected is returned before anything
    // dereferences it.
    if (!root) return oxa::kErrUnexpected;
    return storage_->DeserializeEx(&ref, root.get(), strict ? oxa::kSerializeStrict : 0, nullptr);
  }

  // The interface pointers are declared after locator_, so they are released before the fake
  // locator is destroyed.
  fakes::FrameworkLocator locator_;
  intrusive_ptr<oxa::IStructMetaInfoRegistry> registry_;
  intrusive_ptr<oxa::IBinarySerializer2> binary_;
  intrusive_ptr<oxa::IStorageSerializer2> storage_;
  intrusive_ptr<oxa::IAllocator> allocator_;
};

TEST(AnyRecord, HoldsDeepCopiesAndRefusesLowTypeIds) {
  Leaf leaf{7, string_t("seven")};
  oxa::any_t a = AnyOf(&kLeafType, &leaf);
  // Changing the source after wrapping must not show in the any, and the copy on the next line
  // gets its own record too (data pointers differ).
  leaf.name = string_t("changed");
  oxa::any_t copy = a;
  ASSERT_NE(nullptr, LeafIn(copy));
  EXPECT_EQ(kLeafId, copy.type_code());
  EXPECT_EQ("seven", std::string(LeafIn(copy)->name.data(), LeafIn(copy)->name.size()));
  EXPECT_NE(LeafIn(a), LeafIn(copy));
  // A default record when no source is given.
  oxa::any_t fresh = AnyOf(&kLeafType, nullptr);
  ASSERT_NE(nullptr, LeafIn(fresh));
  EXPECT_EQ(0u, LeafIn(fresh)->id);
  // One description per type.
  EXPECT_EQ(oxa::RecordAnyDescription(&kLeafType), oxa::RecordAnyDescription(&kLeafType));
  // Type ids below 0x1000 are the built-in codes' space.
  const SerObjDescriptor low{0x0FFF, "Low", sizeof(Leaf), kLeafFields, &g_leaf_helper};
  oxa::any_t untouched;
  EXPECT_EQ(oxa::kErrInvalidArgument, oxa::MakeRecordAny(&low, &leaf, &untouched));
  EXPECT_TRUE(untouched.empty());
  // A primitive is no record.
  const uint8_t program[] = {oxa::detail::kOpPrimitive, oxa::detail::kKindInt32};
  const int32_t five = 5;
  // An any built from a primitive description has no record type, so AnyRecordType returns null.
  oxa::any_t number(oxa::detail::TypeDescription{nullptr, 4, 0x1E, program, 2}, &five, 0x2000);
  EXPECT_EQ(nullptr, oxa::AnyRecordType(number));
}

// The any-member's type word has bit 32 set and the record follows as an
// embedded level: length field and body, no identity of its own.
TEST_F(AnyRecordTest, BinaryLayoutOfARecordInAnAnyMember) {
  const Leaf leaf{300, string_t("abc")};
  Box box;
  box.item = AnyOf(&kLeafType, &leaf);
  std::string out;
  ASSERT_EQ(oxa::kOk, Write(Medium::kBinary, box, &out));
  // The body, 0x82 0x2C 0x03 and "abc", is six bytes, the count the four-byte length field holds.
  // The empty vector takes one zero byte and the null pointer none.
  const Bytes expected{0x85, 0x90, 0xC0, 0x80, 0x02,        // identity of Box
                       0x95, 0x90, 0xC0, 0x80, 0x01,        // item_type: 1 << 32 | Leaf's id
                       0x06, 0x00, 0x00, 0x00,              // length of Leaf's body
                       0x82, 0x2C, 0x03, 0x61, 0x62, 0x63,  // 300, "abc"
                       0x00,                                // items: none
                       0x00};                               // tail (ptr is null: nothing)
  EXPECT_EQ(expected, Bytes(out.begin(), out.end()));
}

TEST_F(AnyRecordTest, JsonTextOfARecordInAnAnyMember) {
  const Leaf leaf{300, string_t("abc")};
  Box box;
  box.item = AnyOf(&kLeafType, &leaf);
  std::string out;
  ASSERT_EQ(oxa::kOk, Write(Medium::kJson, box, &out));
  // item_type is 2^32 + 1376780289 = 5671747585. The inner record repeats its own unique_id, the
  // empty vector is null and the null pointer is left out.
  EXPECT_EQ(R"({"unique_id":1376780290,"item_type":5671747585,"item":{"unique_id":1376780289,"id":300,)"
            R"("name":"abc"},"items":null,"tail":0})",
            out);
}

// Covers a Box inside a Box, a vector whose middle entry is empty, and a pointed-to any, in each
// medium.
TEST_P(AnyRecordTest, NestedVectorAndPointedRecordsRoundTrip) {
  const Leaf a{1, string_t("one")};
  const Leaf b{2, string_t("two")};
  Box inner;
  inner.item = AnyOf(&kLeafType, &a);
  inner.tail = 9;
  Box box;
  box.item = AnyOf(&kBoxType, &inner);  // a record holding a record
  box.items.push_back(AnyOf(&kLeafType, &b));
  box.items.emplace_back();  // empty
  box.items.push_back(AnyOf(&kLeafType, &a));
  oxa::any_t pointed = AnyOf(&kLeafType, &b);
  box.ptr = &pointed;
  box.tail = 77;

  std::string out;
  ASSERT_EQ(oxa::kOk, Write(GetParam(), box, &out));
  Box back;
  oxa::any_t target;
  // back.ptr points at target before reading, and the pointed value is then checked in target.
  back.ptr = &target;
  ASSERT_EQ(oxa::kOk, Read(GetParam(), out, &back, true)) << out;

  ASSERT_EQ(&kBoxType, oxa::AnyRecordType(back.item)) << out;
  const auto* got_inner = static_cast<const Box*>(back.item.data());
  ASSERT_NE(nullptr, LeafIn(got_inner->item));
  EXPECT_EQ(1u, LeafIn(got_inner->item)->id);
  EXPECT_EQ(9u, got_inner->tail);
  ASSERT_EQ(3u, back.items.size());
  ASSERT_NE(nullptr, LeafIn(back.items[0]));
  EXPECT_EQ("two", std::string(LeafIn(back.items[0])->name.data(), LeafIn(back.items[0])->name.size()));
  // An empty entry stays empty and keeps its place, so indices 0 and 2 still match the written
  // order.
  EXPECT_TRUE(back.items[1].empty());
  ASSERT_NE(nullptr, LeafIn(back.items[2]));
  EXPECT_EQ(1u, LeafIn(back.items[2])->id);
  ASSERT_NE(nullptr, LeafIn(target));
  EXPECT_EQ(2u, LeafIn(target)->id);
  EXPECT_EQ(77u, back.tail);
}

// A record type the reader does not know: kErrMetaInformationNotFound, the member keeps what
// it held, and a lenient read goes on with the members after it.
TEST_P(AnyRecordTest, UnknownRecordTypeLeavesTheTargetUnchanged) {
  const Leaf leaf{5, string_t("five")};
  Box box;
  box.item = AnyOf(&kLeafType, &leaf);
  box.tail = 42;
  std::string out;
  ASSERT_EQ(oxa::kOk, Write(GetParam(), box, &out));
  // The record is written while Leaf is known and read after it is gone.
  ASSERT_EQ(oxa::kOk, registry_->Unregister(kLeafId));

  const Leaf old{8, string_t("old")};
  Box strict;
  strict.item = AnyOf(&kLeafType, &old);
  // A strict read fails, and item still holds the old Leaf with id 8.
  EXPECT_EQ(oxa::kErrMetaInformationNotFound, Read(GetParam(), out, &strict, true)) << out;
  ASSERT_NE(nullptr, LeafIn(strict.item));
  EXPECT_EQ(8u, LeafIn(strict.item)->id);

  Box lenient;
  lenient.item = AnyOf(&kLeafType, &old);
  EXPECT_EQ(oxa::kOk, Read(GetParam(), out, &lenient, false));
  ASSERT_NE(nullptr, LeafIn(lenient.item));
  EXPECT_EQ(8u, LeafIn(lenient.item)->id);
  // The lenient read succeeds, skips item and still reads tail.
  EXPECT_EQ(42u, lenient.tail);
}

INSTANTIATE_TEST_SUITE_P(Media, AnyRecordTest, ::testing::Values(Medium::kBinary, Medium::kJson, Medium::kXml),
                         [](const ::testing::TestParamInfo<Medium>& info) {
                           // Names each instance after its medium, e.g.
                           // AnyRecordTest/NestedVectorAndPointedRecordsRoundTrip/Json.
                           return info.param == Medium::kBinary ? "Binary"
                                  : info.param == Medium::kJson ? "Json"
                                                                : "Xml";
                         });

// Writes that cannot be done leave no trace: the storage media have no form
// for a type-erased primitive, and the version 3 layout none for a record.
TEST_F(AnyRecordTest, WritesThatCannotBeDoneWriteNothing) {
  const uint8_t program[] = {oxa::detail::kOpPrimitive, oxa::detail::kKindInt32};
  const int32_t five = 5;
  Box box;
  // A primitive any with the built-in code 20, which no storage medium can write.
  box.item = oxa::any_t(oxa::detail::TypeDescription{nullptr, 4, 0x1E, program, 2}, &five, 20);
  std::string out;
  ASSERT_EQ(oxa::kOk, Write(Medium::kJson, box, &out));
  // JSON omits item and item_type entirely yet the write still returns kOk.
  EXPECT_EQ(R"({"unique_id":1376780290,"items":null,"tail":0})", out);
  ASSERT_EQ(oxa::kOk, Write(Medium::kBinary, box, &out));
  // After the five bytes of Box's identity, the type byte is 0x14 (20, the code given), followed
  // by 0x05.
  EXPECT_EQ(std::string("\x14\x05", 2), out.substr(5, 2));

  const Leaf leaf{1, string_t("x")};
  const oxa::any_t record = AnyOf(&kLeafType, &leaf);
  oxa::AutoObject<services::BinarySerializer3> v3(nullptr, 0u, nullptr);
  oxa::types::byte_vector_t bytes;
  oxa::AutoObject<oxa::memory_io::MemIOReadWrite> io(&bytes);
  const uint8_t any_program[] = {oxa::detail::kOpPrimitive, oxa::detail::kKindAny};
  const oxa::detail::TypeDescription any_description{nullptr, sizeof(oxa::any_t), 0, any_program, 2};
  // The version 3 serializer, given an any-typed description, refuses an any holding a record and
  // writes no byte to the memory stream.
  EXPECT_EQ(oxa::kErrNotSupported, v3.Serialize(any_description, &record, &io));
  EXPECT_EQ(0u, bytes.size());
}

}  // namespace

namespace {

// Resolves one type code above the built-in ones to a signed 32-bit value.
class OneTypeInfo final : public oxa::ITypeInfoService {
 public:
  static constexpr uint32_t kCode = 0x2000;
  // Fixed counts: the object lives on the test's stack and is never freed through them.
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  // Only ITypeInfoService is served; any other iid clears *out and fails.
  result_t QueryInterface(oxa::iid_t iid, void** out) noexcept override {
    if (iid == oxa::ITypeInfoService::kIid) {
      *out = static_cast<oxa::ITypeInfoService*>(this);
      return oxa::kOk;
    }
    *out = nullptr;
    return oxa::kErrInterfaceNotSupported;
  }
  // Never finds an entry; only GetTypeDescription matters here.
  result_t GetTypeEntry(uint32_t, oxa::detail::TypeEntry*) override { return oxa::kErrNotFound; }
  // Only kCode resolves, to the int32 description below; other codes return kErrNotFound.
  result_t GetTypeDescription(oxa::detail::TypeDescription* d, uint32_t code) override {
    if (code != kCode) return oxa::kErrNotFound;
    *d = Description();
    return oxa::kOk;
  }
  // Shared by the service and the test, which builds its any from the same description.
  static oxa::detail::TypeDescription Description() {
    static const uint8_t program[] = {oxa::detail::kOpPrimitive, oxa::detail::kKindInt32};
    return oxa::detail::TypeDescription{nullptr, 4, 0x1E, program, 2};
  }
};

// Type codes of 0x1000 and more that are not records are resolved through
// the locator's type-information service; without one they are unknown.
TEST(AnyRecord, HighTypeCodesThroughTheTypeInformationService) {
  OneTypeInfo info;
  const int32_t value = -7;
  Box box;
  box.item = oxa::any_t(OneTypeInfo::Description(), &value, OneTypeInfo::kCode);
  box.tail = 3;
  Bytes bytes;
  // The pass with the service runs first and fills bytes, which the second pass reads through a
  // fresh locator that has no such service.
  for (bool with_service : {true, false}) {
    fakes::FrameworkLocator locator;
    intrusive_ptr<oxa::IStructMetaInfoRegistry> registry;
    ASSERT_EQ(oxa::kOk, locator.get()->GetInterface(oxa::IStructMetaInfoRegistry::kIid, 0, registry.Ref()));
    // Each pass registers Box with its own locator's registry and removes it again at the end of
    // the pass.
    const result_t registered = registry->Register(&kBoxType);
    ASSERT_TRUE(registered == oxa::kOk || registered == oxa::kErrFound);
    if (with_service) {
      ASSERT_EQ(oxa::kOk, locator.locator()->RegisterService(locator.locator()->NextServiceId(), &info,
                                                             {oxa::ITypeInfoService::kIid}));
    }
    intrusive_ptr<oxa::IBinarySerializer2> s;
    ASSERT_EQ(oxa::kOk, services::CreateBinarySerializer(locator.get(), nullptr, 0, true, nullptr,
                                                         oxa::IBinarySerializer2::kIid, s.Ref()));
    intrusive_ptr<oxa::IAllocator> allocator;
    ASSERT_EQ(oxa::kOk, locator.get()->GetInterface(oxa::IAllocator::kIid, 0, allocator.Ref()));
    if (with_service) {
      oxa::SerObjectRef ref{&box, &kBoxType, nullptr};
      oxa::BinarySerializerFormat f{0x10, 0};
      oxa::BinaryOutputRange range{nullptr, nullptr};
      ASSERT_EQ(oxa::kOk, s->SerializeEx(&ref, allocator.get(), &f, &range, nullptr));
      bytes.assign(range.begin, range.end);
      allocator->Free(range.begin);
      // Type word 0x2000, then the value's version 3 bytes.
      EXPECT_EQ((Bytes{0xC0, 0x00, 0x8F, 0xFF, 0xFF, 0xFF, 0x79}), Bytes(bytes.begin() + 5, bytes.begin() + 12));
    }
    Box back;
    oxa::SerObjectRef into{&back, &kBoxType, nullptr};
    // A strict read, the same format Read uses when strict is true.
    oxa::BinarySerializerFormat f{0x10010, 0};
    oxa::BinaryInputRange range{bytes.data(), bytes.data() + bytes.size()};
    const result_t r = s->DeserializeEx(&into, &f, &range, nullptr);
    if (with_service) {
      ASSERT_EQ(oxa::kOk, r);
      EXPECT_EQ(OneTypeInfo::kCode, back.item.type_code());
      ASSERT_FALSE(back.item.empty());
      EXPECT_EQ(-7, *static_cast<const int32_t*>(back.item.data()));
      EXPECT_EQ(3u, back.tail);
    } else {
      // Without the service code 0x2000 cannot be resolved: the strict read fails with
      // kErrMetaInformationNotFound and item stays empty.
      EXPECT_EQ(oxa::kErrMetaInformationNotFound, r);
      EXPECT_TRUE(back.item.empty());
    }
    static_cast<void>(registry->Unregister(kBoxId));
  }
}

}  // namespace
