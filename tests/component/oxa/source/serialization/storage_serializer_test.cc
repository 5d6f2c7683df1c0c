// Described records through the storage serializer into JSON storages and
// back.
#include "oxa/serialization/storage_serializer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/framework_services.h"
#include "serialization_test_doubles.h"
#include "xml_test_support.h"
#include "oxa/serialization/json_storage.h"
#include "oxa/serialization/serializer_base.h"

// Named, so that its helpers stay apart from the other test files built with it.
namespace storage_serializer_test {
namespace {

using oxa::IStorage;
using oxa::MemberDescriptor;
using oxa::PropertyValue;
using oxa::SerObjDescriptor;
using oxa::intrusive_ptr;
using oxa::types::string_t;
using oxa::types::u16string_t;

// Element access of a std::vector member.
template <class T>
using VectorHelper = serialization_test::VectorHelper<T>;

// Record used as the nested member, as list elements and as the target of pointer members;
// kInnerType maps x with kind 13 and s with kind 64.
struct Inner {
  int32_t x = 0;
  u16string_t s;
};

// Element type of the keyed container; the round trip shows key written as the element's name
// rather than as a "key" value.
struct Keyed {
  u16string_t key;
  uint32_t v = 0;
};

// Holder for the extended optional member: value sits at offset 0 and present at offset 4,
// matching the presence byte offset in kOptionalBlock.
struct Optional {
  int32_t value = 0;
  uint8_t present = 0;
};

// Record that covers every member kind the tests exercise; its field order mirrors kOuterFields,
// and that order decides which member a strict read reports first.
struct Outer {
  uint32_t a = 0;           // kind 4: unsigned 32-bit text
  uint32_t b = 0;           // kind 18: signed 32-bit text
  uint64_t c = 0;           // kind 19: signed 64-bit text
  Inner nested;
  std::vector<Inner> list;
  std::vector<Keyed> keyed;
  std::vector<int32_t> numbers;
  Optional opt;
  // Tagged value whose tag is written as a separate "cell_type" entry next to "cell".
  PropertyValue cell;
  // Owned pointer to a record plus its descriptor and allocator; it starts all null, so reading it
  // from a null JSON value leaves it empty.
  oxa::SerObjectHolder pointer{nullptr, nullptr, nullptr};
  std::vector<oxa::SerObjectHolder> pointers;
  double d = 0;
  uint8_t flag = 0;
  string_t narrow;
  char fixed[9] = {};  // capacity 8 and the unused count
  // Described with kind 8 over a 4-byte field: 0xABCD1234 is written as 4660 (0x1234), and reading
  // stores 0x1234 with the upper half cleared.
  uint32_t short_in_word = 0;
  // Described with kind 37; none of the expected texts contain a "nothing" entry.
  uint32_t nothing = 0;

  // Frees whatever reading allocated into the pointer members, so records read in the tests do not
  // leak.
  ~Outer() {
    Release(pointer);
    for (auto& h : pointers) Release(h);
  }
  static void Release(oxa::SerObjectHolder& h);
};

// Type ids written as "unique_id"; in decimal they are 1358954497, 1358954498 and 1358954499, the
// values in the expected texts.
constexpr uint32_t kInnerId = 0x51000001u;
constexpr uint32_t kKeyedId = 0x51000002u;
constexpr uint32_t kOuterId = 0x51000003u;

// Per-type helpers the serializer calls through the descriptor to create and destroy records it
// allocates.
oxa::SerObjDescriptorImpl<Inner> g_inner_helper;
oxa::SerObjDescriptorImpl<Keyed> g_keyed_helper;
oxa::SerObjDescriptorImpl<Outer> g_outer_helper;
// Element access for each vector member, passed as the helper argument of the container
// descriptors.
VectorHelper<Inner> g_inner_vector;
VectorHelper<Keyed> g_keyed_vector;
VectorHelper<int32_t> g_int_vector;
VectorHelper<oxa::SerObjectHolder> g_holder_vector;

// Builds a descriptor whose offset and size come from the struct itself, so the table stays
// consistent with the field layout; the helper goes into the eighth slot.
#define M(kind, name, flags, type, field, helper) \
  MemberDescriptor { kind, name, flags, static_cast<uint32_t>(offsetof(type, field)), sizeof(type::field), nullptr, nullptr, helper, 0 }
// Terminator appended to every member table: null name and all flag bits set.
const MemberDescriptor kEnd{0, nullptr, 0xFFFFFFFFu, 0, 0, nullptr, nullptr, nullptr, 0};

// Member table of Inner: x as kind 13 and s as kind 64, ended by kEnd.
const MemberDescriptor kInnerFields[] = {M(13, "x", 0, Inner, x, nullptr), M(64, "s", 0, Inner, s, nullptr), kEnd};
const SerObjDescriptor kInnerType{kInnerId, "Inner", sizeof(Inner), kInnerFields, &g_inner_helper};
// Addressable pointer to the Inner descriptor, because kNestedBlock takes a pointer to a
// descriptor pointer.
const SerObjDescriptor* const kInnerCell = &kInnerType;

// The key member carries flag 0x40, and it is the only member in any table with that flag.
const MemberDescriptor kKeyedFields[] = {M(64, "key", 0x40, Keyed, key, nullptr), M(4, "v", 0, Keyed, v, nullptr),
                                         kEnd};
const SerObjDescriptor kKeyedType{kKeyedId, "Keyed", sizeof(Keyed), kKeyedFields, &g_keyed_helper};

// The optional member: extended, presence byte at offset 4 of the holder.
const oxa::ExtensionBlock kOptionalBlock{2, 0, 0x02000000u | 13, 4, 0, nullptr, nullptr, nullptr};
// Extension for "nested": its size field is sizeof(Inner), and it reaches the Inner descriptor
// through kInnerCell.
const oxa::ExtensionBlock kNestedBlock{2, 0, 0x00010000u, 0, sizeof(Inner), nullptr, &kInnerCell, nullptr};

// Order here is the order of members in the written JSON and the order in which a strict read
// checks them.
const MemberDescriptor kOuterFields[] = {
    M(4, "a", 0, Outer, a, nullptr),
    M(18, "b", 0, Outer, b, nullptr),
    M(19, "c", 0, Outer, c, nullptr),
    M(kInnerId, "nested", 0x20000000u, Outer, nested, &kNestedBlock),
    M(kInnerId, "list", 0x00012000u, Outer, list, &g_inner_vector),
    M(kKeyedId, "keyed", 0x00012000u, Outer, keyed, &g_keyed_vector),
    M(13, "numbers", 0x2000u, Outer, numbers, &g_int_vector),
    M(13, "opt", 0x20000000u, Outer, opt, &kOptionalBlock),
    M(40, "cell", 0, Outer, cell, nullptr),
    M(kInnerId, "pointer", 0x00030000u, Outer, pointer, nullptr),
    M(kInnerId, "pointers", 0x00032000u, Outer, pointers, &g_holder_vector),
    M(32, "d", 0, Outer, d, nullptr),
    M(38, "flag", 0, Outer, flag, nullptr),
    M(33, "narrow", 0, Outer, narrow, nullptr),
    MemberDescriptor{69, "fixed", 0, static_cast<uint32_t>(offsetof(Outer, fixed)), 8, nullptr, nullptr, nullptr, 0},
    M(8, "short_in_word", 0, Outer, short_in_word, nullptr),
    M(37, "nothing", 0, Outer, nothing, nullptr),
    kEnd,
};
// Descriptor registered under kOuterId; the pointer members refer back to kInnerType by the id
// kInnerId.
const SerObjDescriptor kOuterType{kOuterId, "Outer", sizeof(Outer), kOuterFields, &g_outer_helper};
#undef M

// Only holders with both an object and an allocator, which reading creates, are destroyed, freed
// and have their allocator released. Holders pointing at stack or global records carry a null
// allocator and are only reset.
void Outer::Release(oxa::SerObjectHolder& h) {
  if (h.object != nullptr && h.allocator != nullptr) {
    h.descriptor->helper->Destroy(h.object);
    h.allocator->Free(h.object);
    h.allocator->Release();
  }
  // Reset so that a second call, or the destructor after an explicit call, does nothing.
  h = oxa::SerObjectHolder{nullptr, nullptr, nullptr};
}

// Fixture: every test gets a serializer built from the locator, with the three test types
// registered in its metadata registry.
class StorageSerializerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Takes the metadata registry from the fake locator; the serializer created below finds types
    // through the same locator.
    ASSERT_EQ(oxa::kOk, locator_.get()->GetInterface(oxa::IStructMetaInfoRegistry::kIid, 0, registry_.Ref()));
    for (const SerObjDescriptor* t : {&kInnerType, &kKeyedType, &kOuterType}) {
      const oxa::result_t r = registry_->Register(t);
      // kErrFound is accepted, so a descriptor that is already registered does not fail setup.
      ASSERT_TRUE(r == oxa::kOk || r == oxa::kErrFound);
    }
    // Stores the serializer in serializer_, which the helpers and tests below all use.
    ASSERT_EQ(oxa::kOk, services::CreateStorageSerializer(locator_.get(), nullptr, true, serializer_.Ref()));
  }
  void TearDown() override {
    // Drops the serializer first, then unregisters each id; results are ignored so teardown still
    // runs after a partial SetUp.
    serializer_ = nullptr;
    if (registry_.get() != nullptr) {
      for (uint32_t id : {kInnerId, kKeyedId, kOuterId})
        static_cast<void>(registry_->Unregister(id));
    }
  }

  // Builds a record with boundary values: all bits set in a and b, only the sign bit set in c, a
  // non-ASCII string, an empty string, and three empty pointer holders.
  static Outer Sample() {
    Outer o;
    o.a = 0xFFFFFFFFu;
    o.b = 0xFFFFFFFFu;
    o.c = 0x8000000000000000ull;
    o.nested.x = 7;
    o.nested.s = u"n\u00e9";
    o.list = {Inner{1, u"one"}, Inner{2, u""}};
    o.keyed = {Keyed{u"k1", 10}, Keyed{u"k2", 20}};
    o.numbers = {-1, 0, 2147483647};
    o.opt = Optional{42, 1};
    o.cell = PropertyValue(string_t("in a cell"));
    // Three null holders; tests fill some of them, and a null one is written as JSON null.
    o.pointers.resize(3);
    return o;
  }

  // Serializes o as an Outer into node; the ref needs a mutable pointer, hence the const_cast.
  [[nodiscard]] oxa::result_t Write(const Outer& o, IStorage* node, uint32_t flags = 0) {
    oxa::SerObjectRef ref{const_cast<Outer*>(&o), &kOuterType, nullptr};
    return serializer_->SerializeEx(&ref, node, flags, nullptr);
  }

  // Deserializes node into o as an Outer; an error object is requested only when the caller passes
  // somewhere to put it.
  [[nodiscard]] oxa::result_t Read(Outer* o, IStorage* node, uint32_t flags = 0,
                                   intrusive_ptr<oxa::IErrorInfo>* error = nullptr) {
    oxa::SerObjectRef ref{o, &kOuterType, nullptr};
    return serializer_->DeserializeEx(&ref, node, flags, error != nullptr ? static_cast<oxa::IErrorInfo**>(error->Ref()) : nullptr);
  }

  static std::string Text(IStorage* root, string_t* text) {
    EXPECT_EQ(oxa::kOk, root->Commit());
    return std::string(text->data(), text->size());
  }

  fakes::FrameworkLocator locator_;
  intrusive_ptr<oxa::IStructMetaInfoRegistry> registry_;
  intrusive_ptr<oxa::IStorageSerializer2> serializer_;
};

// Compact JSON settings: the expected texts contain no spaces or line breaks.
const oxa::JsonStorageSettings kCompact{-1, -1, false, false};

// JSON storage that writes into the string text; the text holds the output only after Commit.
struct JsonDoc {
  explicit JsonDoc(const oxa::JsonStorageSettings* settings = &kCompact) {
    EXPECT_EQ(oxa::kOk, services::CreateJsonStorageOnText(&text, settings, false, root.Ref()));
  }
  // Commits pending writes into text and returns a copy of it.
  std::string Committed() {
    EXPECT_EQ(oxa::kOk, root->Commit());
    return std::string(text.data(), text.size());
  }
  string_t text;
  intrusive_ptr<IStorage> root;
};

// Parses text into a fresh storage; a parse failure is recorded as a test failure and returns an
// empty pointer.
intrusive_ptr<IStorage> Load(const std::string& text) {
  intrusive_ptr<IStorage> s;
  EXPECT_EQ(oxa::kOk, services::LoadJsonStorageFromText(text.data(), static_cast<uint32_t>(text.size()), nullptr,
                                                        nullptr, s.Ref()));
  return s;
}

// Pointees with static lifetime; holders to them keep a null allocator, so Release never frees
// them.
Inner g_pointee0{100, u"p0"};
Inner g_pointee2{102, u"p2"};

// Full round trip: write, compare against exact text, read back strictly, check every member, then
// write again and expect identical text.
TEST_F(StorageSerializerTest, RecordRoundTripsThroughJson) {
  Outer o = Sample();
  // Holders without an allocator: the serializer writes the pointee inline with its own unique_id.
  o.pointer = oxa::SerObjectHolder{&g_pointee0, &kInnerType, nullptr};
  o.pointers[0] = oxa::SerObjectHolder{&g_pointee0, &kInnerType, nullptr};
  o.pointers[2] = oxa::SerObjectHolder{&g_pointee2, &kInnerType, nullptr};
  o.d = 0.1;
  o.flag = 1;
  o.narrow = "narrow";
  std::memcpy(o.fixed, "abc", 3);
  o.fixed[8] = 5;  // 5 of 8 units unused
  // Only the low 16 bits, 0x1234 = 4660, are expected in the text.
  o.short_in_word = 0xABCD1234u;
  JsonDoc doc;
  ASSERT_EQ(oxa::kOk, Write(o, doc.root.get()));
  // The root object starts with "unique_id" 1358954499 (kOuterId) because no flag turned identity
  // off.
  const std::string json = doc.Committed();
  // Shows each conversion: b as -1, c as the smallest int64, keyed as an object named by keys,
  // "opt_initialized" before "opt", "cell_type" 14 before "cell", pointers[1] as null, d with 17
  // significant digits, and fixed as "abc" (8 minus 5 unused units).
  const char* expected_parts[] = {
      R"({"unique_id":1358954499,"a":4294967295,"b":-1,"c":-9223372036854775808,)",
      R"("nested":{"unique_id":1358954497,"x":7,"s":"n)" "\xC3\xA9" R"("},)",
      R"("list":[{"unique_id":1358954497,"x":1,"s":"one"},{"unique_id":1358954497,"x":2,"s":""}],)",
      R"("keyed":{"k1":{"unique_id":1358954498,"v":10},"k2":{"unique_id":1358954498,"v":20}},)",
      R"("numbers":[-1,0,2147483647],"opt_initialized":true,"opt":42,"cell_type":14,"cell":"in a cell",)",
      R"("pointer":{"unique_id":1358954497,"x":100,"s":"p0"},)",
      R"("pointers":[{"unique_id":1358954497,"x":100,"s":"p0"},null,{"unique_id":1358954497,"x":102,"s":"p2"}],)",
      R"("d":1.0000000000000001e-01,"flag":true,"narrow":"narrow","fixed":"abc","short_in_word":4660})",
  };
  // Joins the parts into the single compact document expected.
  std::string all;
  for (const char* part : expected_parts) all += part;
  EXPECT_EQ(all, json);

  Outer back;
  back.short_in_word = 0xFFFF0000u;  // the upper half is cleared by reading
  intrusive_ptr<IStorage> loaded = Load(json);
  // Strict read: every member must be present, which the first write guarantees.
  ASSERT_EQ(oxa::kOk, Read(&back, loaded.get(), oxa::kSerializeStrict));
  EXPECT_EQ(0xFFFFFFFFu, back.a);
  EXPECT_EQ(0xFFFFFFFFu, back.b);
  EXPECT_EQ(0x8000000000000000ull, back.c);
  EXPECT_EQ(7, back.nested.x);
  EXPECT_EQ(u"n\u00e9", std::u16string(back.nested.s.data(), back.nested.s.size()));
  ASSERT_EQ(2u, back.list.size());
  EXPECT_EQ(2, back.list[1].x);
  EXPECT_EQ(u"one", std::u16string(back.list[0].s.data(), back.list[0].s.size()));
  ASSERT_EQ(2u, back.keyed.size());
  EXPECT_EQ(u"k2", std::u16string(back.keyed[1].key.data(), back.keyed[1].key.size()));
  EXPECT_EQ(20u, back.keyed[1].v);
  EXPECT_EQ((std::vector<int32_t>{-1, 0, 2147483647}), back.numbers);
  EXPECT_EQ(1, back.opt.present);
  EXPECT_EQ(42, back.opt.value);
  EXPECT_EQ(PropertyValue::kString8, back.cell.tag());
  EXPECT_EQ("in a cell", std::string(back.cell.string8().data()));
  ASSERT_NE(nullptr, back.pointer.object);
  EXPECT_EQ(&kInnerType, back.pointer.descriptor);
  EXPECT_EQ(100, static_cast<Inner*>(back.pointer.object)->x);
  ASSERT_EQ(3u, back.pointers.size());
  EXPECT_EQ(nullptr, back.pointers[1].object);
  ASSERT_NE(nullptr, back.pointers[2].object);
  EXPECT_EQ(102, static_cast<Inner*>(back.pointers[2].object)->x);
  // Exact equality holds because 1.0000000000000001e-01 parses back to the same double as 0.1.
  EXPECT_EQ(0.1, back.d);
  EXPECT_EQ(1, back.flag);
  EXPECT_EQ("narrow", std::string(back.narrow.data()));
  EXPECT_EQ(0, std::memcmp(back.fixed, "abc", 3));
  EXPECT_EQ(5, back.fixed[8]);
  // 0xFFFF0000 before the read became 0x1234, so the whole 32-bit field was written.
  EXPECT_EQ(0x1234u, back.short_in_word);

  // Written again, the record gives the same text.
  JsonDoc again;
  // Writing the record read back must reproduce the text byte for byte, including the pointees now
  // owned through the allocator.
  ASSERT_EQ(oxa::kOk, Write(back, again.root.get()));
  EXPECT_EQ(json, again.Committed());
}

// Removes x from the second list element and then "a" from the root; a strict read reports only
// the first failing member, along with a chain of error contexts.
TEST_F(StorageSerializerTest, StrictReadingNamesTheMissingMember) {
  JsonDoc doc;
  const Outer o = Sample();
  ASSERT_EQ(oxa::kOk, Write(o, doc.root.get()));
  intrusive_ptr<IStorage> list, element;
  ASSERT_EQ(oxa::kOk, doc.root->OpenNode("list", list.Ref()));
  // "0001" opens the element at index 1, as the later error text "Outer::list[1]" confirms.
  ASSERT_EQ(oxa::kOk, list->OpenNode("0001", element.Ref()));
  const PropertyValue remove;
  // Writing an empty value removes x from the element, so a strict read no longer finds it.
  ASSERT_EQ(oxa::kOk, element->WriteValue("x", &remove, nullptr));
  ASSERT_EQ(oxa::kOk, doc.root->WriteValue("a", &remove, nullptr));

  Outer strict;
  intrusive_ptr<oxa::IErrorInfo> error;
  // Fails with kErrNotFound, and the error object describes where.
  EXPECT_EQ(oxa::kErrNotFound, Read(&strict, doc.root.get(), oxa::kSerializeStrict, &error));
  ASSERT_NE(nullptr, error.get());
  // "a" is missing too, but the walk stops at the first failing member in
  // table order: a comes first.
  u16string_t text;
  ASSERT_EQ(oxa::kOk, error->GetDescription(&text));
  EXPECT_EQ(u"Outer::a: Not found", std::u16string(text.data(), text.size()));

  // Restores "a" so the walk gets past it and fails at the list element instead.
  PropertyValue five(uint32_t{5});
  ASSERT_EQ(oxa::kOk, doc.root->WriteValue("a", &five, nullptr));
  intrusive_ptr<oxa::IErrorInfo> error2;
  Outer strict2;
  EXPECT_EQ(oxa::kErrNotFound, Read(&strict2, doc.root.get(), oxa::kSerializeStrict, &error2));
  ASSERT_NE(nullptr, error2.get());
  ASSERT_EQ(oxa::kOk, error2->GetDescription(&text));
  // Path runs from the innermost member out: x of the Inner, then element 1 of Outer::list.
  EXPECT_EQ(u"Inner::x -> Outer::list[1]: Not found", std::u16string(text.data(), text.size()));
  oxa::result_t code = 0;
  ASSERT_EQ(oxa::kOk, error2->GetResult(&code));
  EXPECT_EQ(oxa::kErrNotFound, code);
  intrusive_ptr<oxa::IStorageSerializerErrorContext> context;
  ASSERT_EQ(oxa::kOk, error2->QueryInterface(oxa::IStorageSerializerErrorContext::kIid, context.Ref()));
  oxa::StorageSerializerErrorDetails details;
  ASSERT_EQ(oxa::kOk, context->GetDetails(&details));
  // Innermost context is a plain member, not a container element, so its element index is -1.
  EXPECT_EQ(-1, details.elementIndex);
  EXPECT_TRUE(details.plainMember);
  intrusive_ptr<IStorage> at;
  ASSERT_EQ(oxa::kOk, context->GetStorage(at.Ref()));
  EXPECT_NE(nullptr, at.get());
  oxa::IStorageSerializerErrorContext* next = nullptr;
  ASSERT_EQ(oxa::kOk, context->GetNext(&next));
  intrusive_ptr<oxa::IStorageSerializerErrorContext> outer(next, false);
  ASSERT_EQ(oxa::kOk, outer->GetDetails(&details));
  // Next context is the container: member "list", element 1.
  EXPECT_EQ(1, details.elementIndex);
  EXPECT_EQ("list", std::string(details.memberName.data()));
  // End of the chain: GetNext returns kFalse and sets next to null.
  EXPECT_EQ(oxa::kFalse, outer->GetNext(&next));
  EXPECT_EQ(nullptr, next);

  // Lenient reading keeps what the member held.
  Outer lenient;
  // Values the lenient read must overwrite or keep: element 0 gets x = 1 from the document,
  // element 1 has no x and keeps -4.
  lenient.list = {Inner{-3, u""}, Inner{-4, u""}};
  ASSERT_EQ(oxa::kOk, Read(&lenient, doc.root.get()));
  EXPECT_EQ(1, lenient.list[0].x);
  EXPECT_EQ(-4, lenient.list[1].x);
}

// Covers writing without identity, type mismatch, creating a record from "unique_id", an unknown
// id, and the first interface.
TEST_F(StorageSerializerTest, IdentityRules) {
  JsonDoc doc;
  Inner in{5, u"s"};
  oxa::SerObjectRef ref{&in, &kInnerType, nullptr};
  // kSerializeNoIdentity leaves out "unique_id", as the expected text shows.
  ASSERT_EQ(oxa::kOk, serializer_->SerializeEx(&ref, doc.root.get(), oxa::kSerializeNoIdentity, nullptr));
  EXPECT_EQ(R"({"x":5,"s":"s"})", doc.Committed());
  Inner out;
  oxa::SerObjectRef read{&out, &kInnerType, nullptr};
  // Without the flag a read requires "unique_id", so the same text fails with kErrNotFound.
  EXPECT_EQ(oxa::kErrNotFound, serializer_->DeserializeEx(&read, doc.root.get(), 0, nullptr));
  ASSERT_EQ(oxa::kOk, serializer_->DeserializeEx(&read, doc.root.get(), oxa::kSerializeNoIdentity, nullptr));
  EXPECT_EQ(5, out.x);

  // 1358954498 is kKeyedId, which does not match the Inner descriptor given for the read.
  intrusive_ptr<IStorage> other = Load(R"({"unique_id":1358954498,"x":9})");
  Inner untouched{1, u""};
  oxa::SerObjectRef mismatch{&untouched, &kInnerType, nullptr};
  // A mismatch is detected before any member is read, so untouched.x stays 1.
  EXPECT_EQ(oxa::kErrNotMatched, serializer_->DeserializeEx(&mismatch, other.get(), 0, nullptr));
  EXPECT_EQ(1, untouched.x);

  // Without a type, the type comes from "unique_id" and the record is made.
  intrusive_ptr<IStorage> typed = Load(R"({"unique_id":1358954497,"x":9})");
  oxa::SerObjectRef fresh{nullptr, nullptr, nullptr};
  // Null object and descriptor: the serializer looks up kInnerId in the registry, allocates the
  // record and fills both.
  ASSERT_EQ(oxa::kOk, serializer_->DeserializeEx(&fresh, typed.get(), 0, nullptr));
  ASSERT_NE(nullptr, fresh.object);
  EXPECT_EQ(&kInnerType, fresh.descriptor);
  EXPECT_EQ(9, static_cast<Inner*>(fresh.object)->x);
  // Copies the created record into a holder so Release can destroy and free it.
  oxa::SerObjectHolder held = fresh;
  Outer::Release(held);
  intrusive_ptr<IStorage> unknown = Load(R"({"unique_id":77,"x":9})");
  oxa::SerObjectRef none{nullptr, nullptr, nullptr};
  // 77 is not registered, so no descriptor can be found for it.
  EXPECT_EQ(oxa::kErrMetaInformationNotFound, serializer_->DeserializeEx(&none, unknown.get(), 0, nullptr));

  // The first interface checks its arguments.
  intrusive_ptr<oxa::IStorageSerializer> first;
  ASSERT_EQ(oxa::kOk, serializer_->QueryInterface(oxa::IStorageSerializer::kIid, first.Ref()));
  // A null storage is rejected.
  EXPECT_TRUE(oxa::Failed(first->Serialize(nullptr, &in, &kInnerType)));
  void* created = nullptr;
  // Creates an Inner from "typed" and returns it through created.
  ASSERT_EQ(oxa::kOk, first->Deserialize(typed.get(), &created, &kInnerType));
  ASSERT_NE(nullptr, created);
  oxa::SerObjectHolder h{created, &kInnerType, nullptr};
  // The created record is destroyed through its descriptor's helper and freed with the locator's
  // allocator.
  kInnerType.helper->Destroy(created);
  intrusive_ptr<oxa::IAllocator> allocator;
  ASSERT_EQ(oxa::kOk, locator_.get()->GetInterface(oxa::IAllocator::kIid, 0, allocator.Ref()));
  allocator->Free(created);
  static_cast<void>(h);
}

// Compares an absent optional written with and without presence values, and how each text reads
// back.
TEST_F(StorageSerializerTest, OptionalsAndPresenceValues) {
  Outer o = Sample();
  o.opt = Optional{0, 0};
  JsonDoc with, without;
  ASSERT_EQ(oxa::kOk, Write(o, with.root.get()));
  // kSerializeNoPresenceValues drops "opt_initialized", and the absent "opt" itself is not written
  // either.
  ASSERT_EQ(oxa::kOk, Write(o, without.root.get(), oxa::kSerializeNoPresenceValues));
  // With presence values, the absent optional is written only as "opt_initialized":false.
  EXPECT_NE(std::string::npos, with.Committed().find(R"("opt_initialized":false,"cell_type")"));
  // Without presence values, "numbers" is followed directly by "cell_type": no opt entry at all.
  EXPECT_NE(std::string::npos, without.Committed().find(R"("numbers":[-1,0,2147483647],"cell_type")"));

  Outer back;
  // Starts as present with 9, so the read has to clear it.
  back.opt = Optional{9, 1};
  ASSERT_EQ(oxa::kOk, Read(&back, with.root.get()));
  EXPECT_EQ(0, back.opt.present);
  Outer absent;
  // Read with the same flag; the missing "opt" leaves present at 0.
  ASSERT_EQ(oxa::kOk, Read(&absent, without.root.get(), oxa::kSerializeNoPresenceValues));
  EXPECT_EQ(0, absent.opt.present);  // read as present, found missing: absent again
}

// Covers an empty cell, a cell holding an object, and a fixed string longer than its capacity.
TEST_F(StorageSerializerTest, ValueCellsFixedStringsAndKinds) {
  Outer o = Sample();
  o.cell = PropertyValue();
  JsonDoc doc;
  ASSERT_EQ(oxa::kOk, Write(o, doc.root.get()));
  // An empty cell is written as "cell_type":0 and nothing else.
  EXPECT_NE(std::string::npos, doc.Committed().find(R"("cell_type":0,"pointer")"));
  Outer back;
  back.cell = PropertyValue(int32_t{3});
  // Reading type 0 replaces the int cell with an empty one.
  ASSERT_EQ(oxa::kOk, Read(&back, doc.root.get()));
  EXPECT_EQ(PropertyValue::kEmpty, back.cell.tag());

  // An object in a cell cannot be stored: nothing is written for it.
  o.cell = PropertyValue(static_cast<oxa::IObject*>(nullptr));
  JsonDoc refused;
  // A cell holding an object pointer, even a null one, cannot be written.
  EXPECT_EQ(oxa::kErrNotSupported, Write(o, refused.root.get()));
  // Neither "cell_type" nor "cell" appears, since the search finds no "cell" at all.
  EXPECT_EQ(std::string::npos, refused.Committed().find("cell"));

  // A stored fixed string longer than the capacity is refused.
  intrusive_ptr<IStorage> long_text = Load(R"({"unique_id":1358954499,"fixed":"123456789"})");
  Outer f;
  // Nine characters do not fit the 8-unit capacity of fixed.
  EXPECT_EQ(oxa::kErrInvalidArgument, Read(&f, long_text.get()));
}

// A key with non-ASCII characters must become an element name in UTF-8 and read back into the key
// member.
TEST_F(StorageSerializerTest, KeyedElementsCarryTheKeyAsTheirName) {
  Outer o;
  o.keyed = {Keyed{u"\u00e9t\u00e9", 1}};
  JsonDoc doc;
  ASSERT_EQ(oxa::kOk, Write(o, doc.root.get()));
  const std::string json = doc.Committed();
  // The element object holds only "unique_id" and "v"; the key is its name.
  EXPECT_NE(std::string::npos, json.find("\"keyed\":{\"\xC3\xA9t\xC3\xA9\":{\"unique_id\":1358954498,\"v\":1}}"));
  Outer back;
  ASSERT_EQ(oxa::kOk, Read(&back, Load(json).get()));
  ASSERT_EQ(1u, back.keyed.size());
  EXPECT_EQ(u"\u00e9t\u00e9", std::u16string(back.keyed[0].key.data(), back.keyed[0].key.size()));
}

}  // namespace

namespace {

// A lenient read keeps containers the document lacks; a strict read of the same document fails.
TEST_F(StorageSerializerTest, MissingContainerIsKeptWhenLenient) {
  intrusive_ptr<IStorage> doc = Load(R"({"unique_id":1358954499,"a":3})");
  Outer o;
  o.numbers = {4, 5};
  o.list = {Inner{6, u""}};
  // Only "a" is present; every other member is missing and a lenient read accepts that.
  ASSERT_EQ(oxa::kOk, Read(&o, doc.get()));
  EXPECT_EQ(3u, o.a);
  EXPECT_EQ((std::vector<int32_t>{4, 5}), o.numbers);
  EXPECT_EQ(1u, o.list.size());
  intrusive_ptr<oxa::IErrorInfo> error;
  // The same record is read again strictly; the error is requested so the failing member can be
  // checked.
  EXPECT_EQ(oxa::kErrNotFound, Read(&o, doc.get(), oxa::kSerializeStrict, &error));
  u16string_t text;
  ASSERT_NE(nullptr, error.get());
  ASSERT_EQ(oxa::kOk, error->GetDescription(&text));
  // "a" is present, so the first missing member in table order is "b".
  EXPECT_EQ(u"Outer::b: Not found", std::u16string(text.data(), text.size()));
}

// Serializers made by the factory: one bound to the registry, one with no extension, and one with
// no source of types.
TEST_F(StorageSerializerTest, FactoryMakesSerializers) {
  intrusive_ptr<oxa::IStorageSerializerFactory> factory;
  ASSERT_EQ(oxa::kOk, services::CreateStorageSerializerFactory(locator_.get(), factory.Ref()));
  intrusive_ptr<oxa::IStorageSerializer2> second;
  // Second argument false, unlike the true passed in SetUp.
  ASSERT_EQ(oxa::kOk, factory->CreateSerializer(registry_.get(), false, second.Ref()));
  intrusive_ptr<oxa::IStorageSerializer> first;
  // Serializer for the first interface, made with a null extension.
  ASSERT_EQ(oxa::kOk, factory->CreateSerializerWithExtension(nullptr, first.Ref()));
  JsonDoc doc;
  Inner in{3, u"x"};
  // Types come from the given registry even without the locator's provider.
  ASSERT_EQ(oxa::kOk, first->Serialize(doc.root.get(), &in, &kInnerType));
  oxa::SerObjectRef ref{nullptr, nullptr, nullptr};
  // Reads with a null ref, so the type comes from "unique_id" through registry_.
  ASSERT_EQ(oxa::kOk, second->DeserializeEx(&ref, doc.root.get(), 0, nullptr));
  ASSERT_NE(nullptr, ref.object);
  EXPECT_EQ(3, static_cast<Inner*>(ref.object)->x);
  // Frees the record the read allocated.
  Outer::Release(ref);

  // Without any source of types a serializer is not initialised.
  intrusive_ptr<oxa::IStorageSerializer2> blind;
  // Null registry and false, so this serializer has no source of types.
  ASSERT_EQ(oxa::kOk, factory->CreateSerializer(nullptr, false, blind.Ref()));
  oxa::SerObjectRef in_ref{&in, &kInnerType, nullptr};
  // The failure shows up on the first call, not when the serializer is created.
  EXPECT_EQ(oxa::kErrNotInitialized, blind->SerializeEx(&in_ref, doc.root.get(), 0, nullptr));
}

}  // namespace

namespace {

// Documents that do not match the record: each read ends with a code (or
// succeeds leniently) and leaves the record destructible.
TEST_F(StorageSerializerTest, HostileDocumentsFailCleanly) {
  // A 300-character key, so one element name is far longer than any in the other documents.
  const std::string long_key(300, 'k');
  // Each document mismatches the record: wrong container shape, wrong value types, out-of-range
  // numbers, unknown or wrong type ids, unknown cell types, key names that differ from the key
  // member, and a root that is a string id or an array.
  const std::string documents[] = {
      R"({"unique_id":1358954499,"list":{"a":1,"b":"x"}})",
      R"({"unique_id":1358954499,"list":[1,2,{"unique_id":5}]})",
      R"({"unique_id":1358954499,"list":[{"unique_id":1358954497,"x":"text"}]})",
      R"({"unique_id":1358954499,"list":"scalar","numbers":{"x":{}}})",
      R"({"unique_id":1358954499,"numbers":["a",1.5,-99999999999]})",
      R"({"unique_id":1358954499,"keyed":{")" + long_key + R"(":{"unique_id":1358954498}}})",
      R"({"unique_id":1358954499,"keyed":{"\u00e9":{"unique_id":1358954498,"key":"ignored","v":-1}}})",
      R"({"unique_id":1358954499,"pointer":{"unique_id":77},"pointers":[{"unique_id":1358954498},{}]})",
      R"({"unique_id":1358954499,"cell_type":13,"cell":"x"})",
      R"({"unique_id":1358954499,"cell_type":17,"value":{"unique_id":1358954497,"x":4}})",
      R"({"unique_id":1358954499,"cell_type":4096})",
      R"({"unique_id":1358954499,"nested":[[[]]],"opt_initialized":"yes"})",
      R"({"unique_id":1358954499,"a":-1,"b":4294967295,"c":"9223372036854775808","short_in_word":70000})",
      R"({"unique_id":1358954499,"nested":{"unique_id":1358954498}})",
      R"({"unique_id":"1358954499"})",
      R"([{"unique_id":1358954499}])",
  };
  // Every document is read with each of three flag sets: lenient, strict, and without presence
  // values.
  for (const std::string& text : documents) {
    SCOPED_TRACE(text.substr(0, 120));
    for (uint32_t flags : {0u, oxa::kSerializeStrict, oxa::kSerializeNoPresenceValues}) {
      // Loaded again on each pass, so a read never sees a storage a previous read used.
      intrusive_ptr<IStorage> doc = Load(text);
      Outer o;
      intrusive_ptr<oxa::IErrorInfo> error;
      const oxa::result_t r = Read(&o, doc.get(), flags, &error);
      // When a read fails and produced an error object, its description must be retrievable.
      if (oxa::Failed(r) && error.get() != nullptr) {
        u16string_t description;
        EXPECT_EQ(oxa::kOk, error->GetDescription(&description));
      }
      // Whatever was read can be written again.
      JsonDoc out;
      // Writes whatever the read left in o; the result is ignored, and only the call itself is
      // exercised.
      static_cast<void>(Write(o, out.root.get()));
    }
  }
}

}  // namespace

namespace {

// Records held by pointer with their type id, and null elements kept.
struct ById {
  // Holder by type id instead of by descriptor; the read fills type_id with kInnerId.
  oxa::SerObjectHolderById one{nullptr, 0, nullptr};
  // Vector member described with flag 0x00026000, which adds 0x4000 to the flags of "one".
  std::vector<oxa::SerObjectHolderById> many;
  ~ById() {
    Free(one);
    for (auto& h : many) Free(h);
  }
  // Every pointee here is an Inner, so kInnerType's helper destroys it; holders without an
  // allocator, like the stack records below, are only reset.
  static void Free(oxa::SerObjectHolderById& h) {
    if (h.data != nullptr && h.allocator != nullptr) {
      kInnerType.helper->Destroy(h.data);
      h.allocator->Free(h.data);
      h.allocator->Release();
    }
    h = oxa::SerObjectHolderById{nullptr, 0, nullptr};
  }
};

// Type id written as 1358954500.
constexpr uint32_t kByIdId = 0x51000004u;
oxa::SerObjDescriptorImpl<ById> g_by_id_helper;
VectorHelper<oxa::SerObjectHolderById> g_by_id_vector;
// "one" has no helper; "many" uses g_by_id_vector for element access.
const MemberDescriptor kByIdFields[] = {
    MemberDescriptor{kInnerId, "one", 0x00020000u, static_cast<uint32_t>(offsetof(ById, one)),
                     sizeof(oxa::SerObjectHolderById), nullptr, nullptr, nullptr, 0},
    MemberDescriptor{kInnerId, "many", 0x00026000u, static_cast<uint32_t>(offsetof(ById, many)),
                     sizeof(std::vector<oxa::SerObjectHolderById>), nullptr, nullptr, &g_by_id_vector, 0},
    kEnd,
};
const SerObjDescriptor kByIdType{kByIdId, "ById", sizeof(ById), kByIdFields, &g_by_id_helper};

// Pointers stored by type id, including null elements, and an element with an unknown type id
// under lenient and strict reads.
TEST_F(StorageSerializerTest, PointersByTypeIdAndKeptNullElements) {
  // Without identity values a record by pointer could not name its type.
  ASSERT_EQ(oxa::kOk, registry_->Register(&kByIdType));
  Inner first{1, u"a"};
  Inner third{3, u"c"};
  ById v;
  v.one = oxa::SerObjectHolderById{&first, kInnerId, nullptr};
  // The middle element is null and must survive as JSON null.
  v.many = {{&first, kInnerId, nullptr}, {nullptr, 0, nullptr}, {&third, kInnerId, nullptr}};
  JsonDoc doc;
  oxa::SerObjectRef ref{&v, &kByIdType, nullptr};
  ASSERT_EQ(oxa::kOk, serializer_->SerializeEx(&ref, doc.root.get(), 0, nullptr));
  // Flag 0x4000 keeps an empty node for the null element.
  EXPECT_EQ(R"({"unique_id":1358954500,"one":{"unique_id":1358954497,"x":1,"s":"a"},"many":[{"unique_id":1358954497,"x":1,"s":"a"},null,)"
            R"({"unique_id":1358954497,"x":3,"s":"c"}]})",
            doc.Committed());
  // Detaches the stack records from v before the read-back section uses the document.
  v.one.data = nullptr;
  v.many.clear();

  ById back;
  oxa::SerObjectRef read{&back, &kByIdType, nullptr};
  // Both pointees are allocated from "unique_id" and stored with their type id.
  ASSERT_EQ(oxa::kOk, serializer_->DeserializeEx(&read, doc.root.get(), 0, nullptr));
  ASSERT_NE(nullptr, back.one.data);
  EXPECT_EQ(kInnerId, back.one.type_id);
  EXPECT_EQ(1, static_cast<Inner*>(back.one.data)->x);
  ASSERT_EQ(3u, back.many.size());
  EXPECT_EQ(nullptr, back.many[1].data);
  ASSERT_NE(nullptr, back.many[2].data);
  EXPECT_EQ(3, static_cast<Inner*>(back.many[2].data)->x);

  // An element of an unknown type is skipped unless strict.
  intrusive_ptr<IStorage> unknown = Load(R"({"unique_id":1358954500,"one":null,"many":[{"unique_id":77},{"unique_id":1358954497,"x":5}]})");
  ById lenient;
  oxa::SerObjectRef lenient_ref{&lenient, &kByIdType, nullptr};
  // Lenient: the element with unknown id 77 stays a null slot, keeping two elements.
  ASSERT_EQ(oxa::kOk, serializer_->DeserializeEx(&lenient_ref, unknown.get(), 0, nullptr));
  ASSERT_EQ(2u, lenient.many.size());
  EXPECT_EQ(nullptr, lenient.many[0].data);
  ASSERT_NE(nullptr, lenient.many[1].data);
  ById strict;
  oxa::SerObjectRef strict_ref{&strict, &kByIdType, nullptr};
  // Strict: the unknown id 77 fails the read with kErrMetaInformationNotFound.
  EXPECT_EQ(oxa::kErrMetaInformationNotFound,
            serializer_->DeserializeEx(&strict_ref, unknown.get(), oxa::kSerializeStrict,
                                       nullptr));
  // Removes the type registered at the start of this test.
  EXPECT_EQ(oxa::kOk, registry_->Unregister(kByIdId));
}

}  // namespace

namespace {

// Record for the XML test: a float, a narrow fixed string, and a wide fixed string, each followed
// by its unused count.
struct Lenient {
  float f = 0;
  char fixed[5] = {};  // capacity 4 and the unused count
  uint16_t wide[3] = {};  // capacity 2 units and the unused count
};
oxa::SerObjDescriptorImpl<Lenient> g_lenient_helper;
// Every size is 4: 4 bytes of float, 4 chars of narrow text, and 4 bytes, or 2 units, of wide
// text; the count after each buffer lies outside the size.
const MemberDescriptor kLenientFields[] = {
    MemberDescriptor{68, "f", 0, static_cast<uint32_t>(offsetof(Lenient, f)), 4, nullptr, nullptr, nullptr, 0},
    MemberDescriptor{69, "fixed", 0, static_cast<uint32_t>(offsetof(Lenient, fixed)), 4, nullptr, nullptr, nullptr, 0},
    MemberDescriptor{70, "wide", 0, static_cast<uint32_t>(offsetof(Lenient, wide)), 4, nullptr, nullptr, nullptr, 0},
    kEnd,
};
// Never registered; the test reads it without identity through an explicit descriptor.
const SerObjDescriptor kLenientType{0x51000009u, "Lenient", sizeof(Lenient), kLenientFields, &g_lenient_helper};

// The XML storage answers "value not found" for a missing value, which the
// serializer forgives inside the value read itself: floats and fixed strings
// must still keep what they held.
TEST_F(StorageSerializerTest, MissingFloatAndFixedStringKeepTheirValues) {
  // Each case: XML text, then the expected float, narrow text and first wide unit after the read.
  const struct {
    const char* xml;
    float f;
    const char* fixed;
    uint16_t wide0;
  } cases[] = {
      {"<r/>", 2.5f, "ab", u'x'},
      {"<r f=\"0.5\" fixed=\"wxyz\" wide=\"q\"/>", 0.5f, "wxyz", u'q'},
  };
  // Case one has no attributes, so every value must keep what it held; case two supplies all
  // three.
  for (const auto& c : cases) {
    intrusive_ptr<IStorage> doc;
    // XML storage from the support code, unlike the JSON storages in the other tests.
    ASSERT_EQ(oxa::kOk, oxa_test::XmlFactory()->LoadText(c.xml, doc.Ref()));
    Lenient v;
    v.f = 2.5f;
    std::memcpy(v.fixed, "ab", 2);
    // 4 - 2 = 2 used chars: "ab".
    v.fixed[4] = 2;
    v.wide[0] = u'x';
    // 2 - 1 = 1 used unit: 'x'; "q" is also one unit, so the count stays 1 in both cases.
    v.wide[2] = 1;
    oxa::SerObjectRef ref{&v, &kLenientType, nullptr};
    // kSerializeNoIdentity, since the XML has no "unique_id".
    ASSERT_EQ(oxa::kOk, serializer_->DeserializeEx(&ref, doc.get(), oxa::kSerializeNoIdentity, nullptr)) << c.xml;
    EXPECT_EQ(c.f, v.f) << c.xml;
    // The used length is the capacity, 4, minus the stored unused count; "wxyz" fills all 4.
    EXPECT_EQ(std::string(c.fixed), std::string(v.fixed, 4 - v.fixed[4])) << c.xml;
    EXPECT_EQ(c.wide0, v.wide[0]) << c.xml;
    EXPECT_EQ(1, v.wide[2]) << c.xml;
  }
}

}  // namespace

namespace {

// A document may name the type of a record held by pointer, so a record can
// nest itself as deep as the document goes: reading and writing stop at the
// nesting cap instead of exhausting the stack.
TEST_F(StorageSerializerTest, SelfNestingRecordsStopAtTheNestingCap) {
  // Builds documents where each Outer's pointer holds the next Outer, 50 and 1400 levels deep.
  for (const int levels : {50, 1400}) {
    std::string text;
    // Each level names the Outer type itself, so the read allocates a new Outer for every pointer.
    for (int i = 0; i < levels; ++i) text += R"({"unique_id":1358954499,"a":1,"pointer":)";
    text += "null";
    for (int i = 0; i < levels; ++i) text += "}";
    intrusive_ptr<IStorage> doc = Load(text);
    Outer o;
    const oxa::result_t r = Read(&o, doc.get());
    // The test only asserts that 50 levels succeed and 1400 fail; the cap lies somewhere between.
    if (levels < 100) {
      ASSERT_EQ(oxa::kOk, r);
      int depth = 0;
      // Follows the chain through pointer.object until the null at the bottom.
      for (const Outer* p = &o; p->pointer.object != nullptr; p = static_cast<const Outer*>(p->pointer.object)) ++depth;
      // The outermost level is o itself, so 50 levels give 49 allocated records.
      EXPECT_EQ(levels - 1, depth);
    } else {
      // Past the cap the read stops with kErrUnspecifiedError.
      EXPECT_EQ(oxa::kErrUnspecifiedError, r);
    }
  }
  // A record that points at itself.
  Outer cyclic;
  // A pointer to its own record makes writing recurse until the nesting cap, which returns
  // kErrUnspecifiedError.
  cyclic.pointer = oxa::SerObjectHolder{&cyclic, &kOuterType, nullptr};
  JsonDoc doc;
  // Writing stops at the cap just as reading does.
  EXPECT_EQ(oxa::kErrUnspecifiedError, Write(cyclic, doc.root.get()));
  cyclic.pointer = oxa::SerObjectHolder{nullptr, nullptr, nullptr};
}

}  // namespace
}  // namespace storage_serializer_test
