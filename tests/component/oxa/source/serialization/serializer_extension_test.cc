// Serializers made with an extension object: members flagged 0x80000000
// pass through it, container kinds 0x60000 and 0x70000 through its
// transform face; the same factories without one answer the walk's codes.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "fakes/framework_services.h"
#include "oxa/serialization/binary_serializer.h"
#include "oxa/serialization/json_storage.h"
#include "oxa/serialization/serializer_base.h"
#include "oxa/serialization/storage_serializer.h"

// Named, so that its helpers stay apart from the other test files built with it.
namespace serializer_extension_test {
namespace {

using oxa::MemberDescriptor;
using oxa::SerObjDescriptor;
using oxa::intrusive_ptr;
using oxa::result_t;
using oxa::types::byte_vector_t;
using oxa::types::string_t;
using Bytes = std::vector<uint8_t>;
using Numbers = std::vector<int32_t>;

// Upper-cases byte text on the way out and lower-cases it on the way in;
// its transform face stores vectors of numbers reversed and reverses them
// back when it makes the new vector.
class TestExtension final : public oxa::ISerializerExtension {
 public:
  // Reference counting is fixed at 1 because each test keeps the extension on its stack.
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  // The transform face is given out only while with_transform is set; clearing it makes the
  // serializer see an extension without one.
  result_t QueryInterface(oxa::iid_t iid, void** out) noexcept override {
    if (iid == oxa::ISerializerExtension::kIid) {
      *out = static_cast<oxa::ISerializerExtension*>(this);
      return oxa::kOk;
    }
    if (iid == oxa::ISerializerTransform::kIid && with_transform) {
      *out = static_cast<oxa::ISerializerTransform*>(&transform);
      return oxa::kOk;
    }
    *out = nullptr;
    return oxa::kErrInterfaceNotSupported;
  }
  // Each input byte is passed through toupper. A non-kOk answer returns before anything is
  // written, so the serializer decides what to do with the original bytes.
  result_t EncodeMember(const MemberDescriptor*, const void* data, byte_vector_t* out) override {
    if (answer != oxa::kOk) return answer;
    const auto* in = static_cast<const byte_vector_t*>(data);
    for (uint8_t c : *in) out->push_back(static_cast<uint8_t>(std::toupper(c)));
    return oxa::kOk;
  }
  // The target is cleared first, so decoded text replaces the member's old bytes instead of being
  // appended to them.
  result_t DecodeMember(const MemberDescriptor*, const byte_vector_t& in, void* data) override {
    if (answer != oxa::kOk) return answer;
    auto* out = static_cast<byte_vector_t*>(data);
    out->clear();
    for (uint8_t c : in) out->push_back(static_cast<uint8_t>(std::tolower(c)));
    return oxa::kOk;
  }

  class Reverser final : public oxa::ISerializerTransform {
   public:
    uint32_t AddRef() noexcept override { return 1; }
    uint32_t Release() noexcept override { return 1; }
    result_t QueryInterface(oxa::iid_t, void** out) noexcept override {
      *out = nullptr;
      return oxa::kErrInterfaceNotSupported;
    }
    // Writes each element as 4 little-endian bytes, from the last element to the first. For {1, 2}
    // that is 02 00 00 00 01 00 00 00. A null pointee writes no bytes.
    result_t Save(const MemberDescriptor*, uintptr_t, const void* held, byte_vector_t* out) override {
      if (held == nullptr) return oxa::kOk;
      const auto* v = static_cast<const Numbers*>(held);
      for (auto it = v->rbegin(); it != v->rend(); ++it) {
        for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(static_cast<uint32_t>(*it) >> (8 * i)));
      }
      return oxa::kOk;
    }
    // Rejects a length that is not a multiple of 4, and makes a null pointee from no bytes.
    // Otherwise it reads 4-byte groups from the end back to the start, so the order that Save
    // reversed is restored. Because the length is a multiple of 4, the unsigned counter stops at 0
    // and does not wrap.
    result_t Load(const MemberDescriptor*, uintptr_t, const byte_vector_t& in, void** made) override {
      if (in.size() % 4 != 0) return oxa::kErrInvalidArgument;
      if (in.empty()) {
        *made = nullptr;
        return oxa::kOk;
      }
      auto* v = new Numbers();
      for (size_t i = in.size(); i >= 4; i -= 4) {
        uint32_t u = 0;
        for (int k = 0; k < 4; ++k) u |= static_cast<uint32_t>(in[i - 4 + k]) << (8 * k);
        v->push_back(static_cast<int32_t>(u));
      }
      *made = v;
      return oxa::kOk;
    }
    // Counts each vector it deletes, so a test can tell which old pointees the serializer handed
    // back for freeing.
    void Free(const MemberDescriptor*, uintptr_t, void* object) noexcept override {
      ++frees;
      delete static_cast<Numbers*>(object);
    }
    int frees = 0;
  };

  Reverser transform;
  bool with_transform = true;
  // Returned from EncodeMember and DecodeMember in place of their work, whenever it is not kOk.
  result_t answer = oxa::kOk;
};

// The members with flags 0x60000 and 0x70000 point at a vector that the serializer can only reach
// through the transform face.
struct Doc {
  byte_vector_t text;
  Numbers* shared = nullptr;  // 0x60000: the pointee is not the member's
  Numbers* owned = nullptr;   // 0x70000: the member owns its pointee
  uint32_t tail = 0;
};
// Has only the byte text and a plain number, so it can be serialized with no transform face.
struct TextOnly {
  byte_vector_t text;
  uint32_t tail = 0;
};

constexpr uint32_t kDocId = 0x52200001u;
constexpr uint32_t kTextOnlyId = 0x52200002u;
oxa::SerObjDescriptorImpl<Doc> g_doc_helper;
oxa::SerObjDescriptorImpl<TextOnly> g_text_only_helper;

// Builds one member descriptor from a kind, a name, flags, and the field's offset and size, with
// the remaining fields null or zero.
#define M(kind, name, flags, type, field) \
  MemberDescriptor { kind, name, flags, static_cast<uint32_t>(offsetof(type, field)), sizeof(type::field), nullptr, nullptr, nullptr, 0 }
// Ends each member list; its flags are all ones and its name is null.
const MemberDescriptor kEnd{0, nullptr, 0xFFFFFFFFu, 0, 0, nullptr, nullptr, nullptr, 0};
const MemberDescriptor kDocFields[] = {
    M(15, "text", 0x80002000u, Doc, text),
    M(0, "shared", 0x00060000u, Doc, shared),
    M(0, "owned", 0x00070000u, Doc, owned),
    M(4, "tail", 0, Doc, tail),
    kEnd,
};
const SerObjDescriptor kDocType{kDocId, "Doc", sizeof(Doc), kDocFields, &g_doc_helper};
const MemberDescriptor kTextOnlyFields[] = {M(15, "text", 0x80002000u, TextOnly, text), M(4, "tail", 0, TextOnly, tail),
                                            kEnd};
const SerObjDescriptor kTextOnlyType{kTextOnlyId, "TextOnly", sizeof(TextOnly), kTextOnlyFields,
                                     &g_text_only_helper};
#undef M

// Copies the characters up to the terminator, without it.
byte_vector_t Text(const char* s) {
  byte_vector_t v;
  for (; *s != 0; ++s) v.push_back(static_cast<uint8_t>(*s));
  return v;
}

class SerializerExtensionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(oxa::kOk, locator_.get()->GetInterface(oxa::IAllocator::kIid, 0, allocator_.Ref()));
    ASSERT_EQ(oxa::kOk, services::CreateBinarySerializerFactory2(locator_.get(), binary_factory_.Ref()));
    ASSERT_EQ(oxa::kOk, services::CreateStorageSerializerFactory(locator_.get(), storage_factory_.Ref()));
  }

  // Each serializer is created from the factory with the given extension object, which may be
  // null.
  intrusive_ptr<oxa::IBinarySerializer2> Binary(oxa::IObject* extension) {
    intrusive_ptr<oxa::IBinarySerializer2> s;
    EXPECT_EQ(oxa::kOk, binary_factory_->CreateSerializerEx(nullptr, 0, true, extension, s.Ref()));
    return s;
  }
  intrusive_ptr<oxa::IStorageSerializer2> Storage(oxa::IObject* extension) {
    intrusive_ptr<oxa::IStorageSerializer2> s;
    EXPECT_EQ(oxa::kOk, storage_factory_->CreateSerializerEx(nullptr, true, extension, s.Ref()));
    return s;
  }

  // The serializer allocates the output with the fixture's allocator. The bytes are copied out
  // first and the block is then freed through the same allocator, also when the call failed after
  // allocating.
  result_t WriteBinary(oxa::IBinarySerializer2* s, const void* data, const SerObjDescriptor* type, Bytes* out) {
    oxa::SerObjectRef ref{const_cast<void*>(data), type, nullptr};
    oxa::BinarySerializerFormat f{0x10, 0};
    oxa::BinaryOutputRange range{nullptr, nullptr};
    const result_t r = s->SerializeEx(&ref, allocator_.get(), &f, &range, nullptr);
    out->assign(range.begin, range.end);
    if (range.begin != nullptr) allocator_->Free(range.begin);
    return r;
  }
  // The input range points into the caller's vector, so the vector must outlive the call.
  result_t ReadBinary(oxa::IBinarySerializer2* s, const Bytes& in, void* data, const SerObjDescriptor* type) {
    oxa::SerObjectRef ref{data, type, nullptr};
    oxa::BinarySerializerFormat f{0x10, 0};
    oxa::BinaryInputRange range{in.data(), in.data() + in.size()};
    return s->DeserializeEx(&ref, &f, &range, nullptr);
  }

  fakes::FrameworkLocator locator_;
  intrusive_ptr<oxa::IAllocator> allocator_;
  intrusive_ptr<oxa::IBinarySerializerFactory2> binary_factory_;
  intrusive_ptr<oxa::IStorageSerializerFactory> storage_factory_;
};

TEST_F(SerializerExtensionTest, BinaryBytesAndValuesShowTheExtensionAndTransform) {
  TestExtension extension;
  Numbers shared{1, 2};
  Doc doc;
  doc.text = Text("Hello");
  doc.shared = &shared;
  Numbers owned{9};
  doc.owned = &owned;
  doc.tail = 42;
  Bytes out;
  auto s = Binary(&extension);
  ASSERT_EQ(oxa::kOk, WriteBinary(s.get(), &doc, &kDocType, &out));
  const Bytes expected{0x85, 0x91, 0x80, 0x80, 0x01,       // identity
                       0x05, 'H', 'E', 'L', 'L', 'O',      // text, upper-cased
                       0x08, 2, 0, 0, 0, 1, 0, 0, 0,       // shared, reversed
                       0x04, 9, 0, 0, 0,                   // owned
                       0x2A};                              // tail
  EXPECT_EQ(expected, out);

  // The existing pointees show how the two kinds differ on reading. The shared pointee is replaced
  // but left alone, while the owned one is handed to Free before it is replaced.
  Numbers before{5};
  auto* old_owned = new Numbers{6};
  Doc back;
  back.shared = &before;
  back.owned = old_owned;
  ASSERT_EQ(oxa::kOk, ReadBinary(s.get(), out, &back, &kDocType));
  EXPECT_EQ(Text("hello"), back.text);
  ASSERT_NE(&before, back.shared);  // replaced, and not freed
  EXPECT_EQ((Numbers{1, 2}), *back.shared);
  EXPECT_EQ((Numbers{5}), before);
  EXPECT_EQ((Numbers{9}), *back.owned);
  EXPECT_EQ(1, extension.transform.frees);  // the old owned vector only
  EXPECT_EQ(42u, back.tail);
  // Both vectors made by Load belong to the test now and must be deleted here.
  delete back.shared;
  delete back.owned;
}

// The same Doc goes through JSON storage instead: the member bytes are stored as hex text, and the
// owned member is left null, so it has no bytes.
TEST_F(SerializerExtensionTest, JsonRoundTripThroughTheExtension) {
  TestExtension extension;
  Numbers shared{3, -4, 5};
  Doc doc;
  doc.text = Text("MiXed");
  doc.shared = &shared;
  doc.tail = 7;
  string_t json;
  intrusive_ptr<oxa::IStorage> root;
  const oxa::JsonStorageSettings compact{-1, -1, false, false};
  ASSERT_EQ(oxa::kOk, services::CreateJsonStorageOnText(&json, &compact, false, root.Ref()));
  auto s = Storage(&extension);
  oxa::SerObjectRef ref{&doc, &kDocType, nullptr};
  ASSERT_EQ(oxa::kOk, s->SerializeEx(&ref, root.get(), 0, nullptr));
  ASSERT_EQ(oxa::kOk, root->Commit());

  intrusive_ptr<oxa::IStorage> loaded;
  ASSERT_EQ(oxa::kOk, services::LoadJsonStorageFromText(json.data(), static_cast<uint32_t>(json.size()), nullptr,
                                                        nullptr, loaded.Ref()));
  Doc back;
  oxa::SerObjectRef back_ref{&back, &kDocType, nullptr};
  ASSERT_EQ(oxa::kOk, s->DeserializeEx(&back_ref, loaded.get(), oxa::kSerializeStrict, nullptr));
  EXPECT_EQ(Text("mixed"), back.text);
  ASSERT_NE(nullptr, back.shared);
  EXPECT_EQ(shared, *back.shared);
  EXPECT_EQ(nullptr, back.owned);  // null pointee: no bytes
  EXPECT_EQ(7u, back.tail);
  delete back.shared;
  delete back.owned;

  // The stored bytes are the upper-cased text and the reversed numbers.
  const std::string text(json.data(), json.size());
  // "MiXed" upper-cased is MIXED, which is 4d 49 58 45 44. {3, -4, 5} reversed is 5, -4, 3,
  // written as 4 little-endian bytes each.
  EXPECT_NE(std::string::npos, text.find(R"("text":"4d 49 58 45 44")")) << text;
  EXPECT_NE(std::string::npos, text.find(R"("shared":"05 00 00 00 fc ff ff ff 03 00 00 00")")) << text;
}

// Without an extension object (or with one that has no transform face) the
// flagged bytes are handled as they are and transform kinds answer
// kErrInvalidState; answers of the extension other than 0 and 1 fail the member.
TEST_F(SerializerExtensionTest, WithoutExtensionTheWalksCodes) {
  // Without an extension, the text bytes are written as they are, so "Keep" keeps its case.
  TextOnly t;
  t.text = Text("Keep");
  t.tail = 1;
  Bytes out;
  auto plain = Binary(nullptr);
  ASSERT_EQ(oxa::kOk, WriteBinary(plain.get(), &t, &kTextOnlyType, &out));
  EXPECT_EQ((Bytes{0x85, 0x91, 0x80, 0x80, 0x02, 0x04, 'K', 'e', 'e', 'p', 0x01}), out);

  Numbers shared{1};
  Doc doc;
  doc.shared = &shared;
  // The Doc has transform-kind members, so serializing it fails whether there is no extension at
  // all or an extension with no transform face.
  EXPECT_EQ(oxa::kErrInvalidState, WriteBinary(plain.get(), &doc, &kDocType, &out));
  TestExtension no_face;
  no_face.with_transform = false;
  EXPECT_EQ(oxa::kErrInvalidState, WriteBinary(Binary(&no_face).get(), &doc, &kDocType, &out));

  const struct {
    result_t answer;
    result_t expected;
    const char* stored;
  } cases[] = {
      {oxa::kFalse, oxa::kOk, "Keep"},                 // used unchanged
      {oxa::MakeResult(0x5), oxa::kErrUnexpected, ""},  // positive, not 1
      {oxa::kErrAccessDenied, oxa::kErrAccessDenied, ""},
  };
  for (const auto& c : cases) {
    TestExtension extension;
    extension.answer = c.answer;
    out.clear();
    EXPECT_EQ(c.expected, WriteBinary(Binary(&extension).get(), &t, &kTextOnlyType, &out)) << std::hex << c.answer;
    // A kFalse answer writes the same bytes as with no extension, and reading them back keeps
    // "Keep" unchanged.
    if (c.expected == oxa::kOk) {
      EXPECT_EQ((Bytes{0x85, 0x91, 0x80, 0x80, 0x02, 0x04, 'K', 'e', 'e', 'p', 0x01}), out);
      TextOnly back;
      ASSERT_EQ(oxa::kOk, ReadBinary(Binary(&extension).get(), out, &back, &kTextOnlyType));
      EXPECT_EQ(Text(c.stored), back.text);
    }
  }
}

}  // namespace
}  // namespace serializer_extension_test
