// Registries, the registry set and object checks, over a signed chain made at
// build time by tests/fixtures/crypto_nolt/make_registry.py (trees written by
// the independent stream writer, signatures by OpenSSL's GOST engine).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>

#include "crypto/qsv/nolt/nolt.h"
#include "crypto/qsv/publisher/publisher_constants.h"
#include "nolt_registry_internal.h"
#include "nolt_support.h"
#include "test_paths.h"

namespace {

using nolt_test::Bytes;
using nolt_test::ChunkedReader;
using nolt_test::FromHex;

// Attribute value nodes use this id; they sit under a list or an object's attribute node, with the
// attribute number as their value.
constexpr uint32_t kAttribute = 0x09010001u;  // group 1, low 1

// Fixture files are read once per suite into static members. Each test gets a fresh context of the
// current kind, and every list made through NewList, or pushed onto lists_, is freed in TearDown
// before the context is released.
class RegistryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string dir = NOLT_REGISTRY_DIR;
    for (const char* name : {"master.reg", "master_other.reg", "intermediate.reg", "typed.reg",
                             "typed_children.reg", "typed_base2.reg", "typed_foreign.reg",
                             "typed6.reg", "typed_claims6.reg", "v1.reg", "bad_magic.reg",
                             "object_t.bin", "object_f.bin"}) {
      // Unreadable files are not rejected here. SetUp asserts that each file is non-empty, so
      // every test fails on its own.
      files_[name] = nolt_test::ReadFile(dir + "/" + name);
    }
    hashes_ = Lines(dir + "/hashes.txt");
    keys_ = Lines(dir + "/keys.txt");
  }
  // Decodes each line of a text file from hex, so "0aff" becomes {0x0A, 0xFF}. It is used for
  // hashes.txt and keys.txt.
  static std::vector<Bytes> Lines(const std::string& path) {
    const Bytes text = nolt_test::ReadFile(path);
    std::istringstream in(std::string(text.begin(), text.end()));
    std::vector<Bytes> out;
    for (std::string line; std::getline(in, line);) out.push_back(FromHex(line));
    return out;
  }

  void SetUp() override {
    ASSERT_EQ(NOLT_Init(), NOLT_OK);
    context_ = NOLT_CreateContext(NOLT_CONTEXT_CURRENT);
    ASSERT_NE(context_, nullptr);
    // The tests index up to hashes_[7] and keys_[3], so exactly 8 hashes and 4 keys are required.
    ASSERT_EQ(hashes_.size(), 8u);
    ASSERT_EQ(keys_.size(), 4u);
    for (const auto& f : files_) ASSERT_FALSE(f.second.empty()) << f.first;
  }
  void TearDown() override {
    for (NOLT_ParList* l : lists_) EXPECT_EQ(NOLT_ParList_Free(l), NOLT_OK);
    EXPECT_EQ(NOLT_ReleaseContext(context_), NOLT_OK);
  }

  NOLT_ParList* NewList() {
    NOLT_ParList* l = nullptr;
    EXPECT_EQ(NOLT_ParList_Create(&l), NOLT_OK);
    lists_.push_back(l);
    return l;
  }
  static NOLT_Object* AddImage(NOLT_ParList* l, const std::string& name) {
    const Bytes& b = files_.at(name);
    // Index 0 lets the list choose, and there is no reader callback. The object points into
    // files_, which lives for the whole suite.
    return NOLT_ParList_AddObjectBuffer(l, 0, b.data(), static_cast<uint32_t>(b.size()), nullptr,
                                        nullptr);
  }
  static NOLT_Object* AddHash(NOLT_ParList* l, const Bytes& hash) {
    return NOLT_ParList_AddObjectData(l, 0, hash.data(), static_cast<uint32_t>(hash.size()));
  }
  // A missing property 3 is read as NOLT_OK, because the library drops the status once an object
  // succeeds. Any other answer returns the status read into status.
  [[nodiscard]] static NOLT_RESULT Status(NOLT_ParList* l, NOLT_Object* o) {
    uint32_t status = 0, size = 4;
    const NOLT_RESULT r = NOLT_Object_GetProperty(l, o, 3, &status, &size);
    return r == NOLT_E_PROPERTY_NOT_FOUND ? NOLT_OK : status;
  }
  // Gives 0 when the property is absent or unreadable, so 0 cannot be told apart from a stored
  // zero.
  static uint32_t Property(NOLT_ParList* l, NOLT_Object* o, uint32_t number) {
    uint32_t value = 0, size = 4;
    return NOLT_Object_GetProperty(l, o, number, &value, &size) == NOLT_OK ? value : 0;
  }
  // Prepares master -> intermediate -> the named typed registries.
  [[nodiscard]] NOLT_RESULT PrepareChain(std::vector<std::string> typed,
                                         NOLT_ParList** out = nullptr) {
    // Images are added in chain order and the set is prepared with type 0. The list stays in
    // lists_, so its objects' statuses can still be read through out.
    NOLT_ParList* l = NewList();
    AddImage(l, "master.reg");
    AddImage(l, "intermediate.reg");
    for (const auto& name : typed) AddImage(l, name);
    if (out != nullptr) *out = l;
    return NOLT_PrepareRegistrySet(context_, l, 0);
  }
  // A type that was never loaded has no node and counts as 0 registries.
  size_t LoadedOfType(uint32_t type) {
    TD_Node* node = nolt::TypedNode(context_, type);
    size_t n = 0;
    for (TD_Node* c = node == nullptr ? nullptr : TD_GetFirstChild(node, nullptr, 0); c != nullptr;
         c = TD_GetNextSibling(c, nullptr)) {
      ++n;
    }
    return n;
  }

  static std::map<std::string, Bytes> files_;
  static std::vector<Bytes> hashes_;
  static std::vector<Bytes> keys_;
  NOLT_Context* context_ = nullptr;
  std::vector<NOLT_ParList*> lists_;
};

std::map<std::string, Bytes> RegistryTest::files_;
std::vector<Bytes> RegistryTest::hashes_;
std::vector<Bytes> RegistryTest::keys_;

TEST_F(RegistryTest, ChainPreparesAndObjectsVerifyByHashListAndBySignature) {
  NOLT_ParList* l = nullptr;
  ASSERT_EQ(PrepareChain({"typed.reg"}, &l), NOLT_OK);
  // expected_types is indexed by walk position: master, intermediate, then typed.reg as type 5.
  const uint32_t expected_types[] = {NOLT_REGISTRY_MASTER, NOLT_REGISTRY_INTERMEDIATE, 5};
  int i = 0;
  for (NOLT_Object* o = NOLT_ParList_GetFirstObject(l); o != nullptr;
       o = NOLT_ParList_GetNextObject(l, o), ++i) {
    EXPECT_EQ(Status(l, o), NOLT_OK) << i;
    EXPECT_EQ(Property(l, o, NOLT_PROPERTY_REGISTRY_TYPE), expected_types[i]) << i;
  }
  // Checking the set succeeds for the loaded type 5 and for type 0, but not for type 6, which
  // nothing loaded.
  EXPECT_EQ(NOLT_CheckRegistrySet(context_, l, 5), NOLT_OK);
  EXPECT_EQ(NOLT_CheckRegistrySet(context_, l, 6), NOLT_E_REGISTRY_SET_NOT_INITIALIZED);
  EXPECT_EQ(NOLT_CheckRegistrySet(context_, l, 0), NOLT_OK);

  // Listed, unlisted, signed by a typed-registry key, signed by a foreign key.
  NOLT_ParList* check = NewList();
  NOLT_Object* listed = AddHash(check, hashes_[1]);
  NOLT_Object* unlisted = AddHash(check, hashes_[7]);
  const Bytes& signed_t = files_.at("object_t.bin");
  const Bytes& signed_f = files_.at("object_f.bin");
  // object_t.bin is read in chunks of 5 and 17 bytes; object_f.bin uses the reader's default
  // chunking.
  ChunkedReader rt{&signed_t, {5, 17}}, rf{&signed_f, {}};
  Bytes bt(64), bf(64);
  NOLT_Object* by_key = NOLT_ParList_AddObjectReader(check, 0, bt.data(), 64, ChunkedReader::Call,
                                                     &rt);
  NOLT_Object* foreign = NOLT_ParList_AddObjectReader(check, 0, bf.data(), 64,
                                                      ChunkedReader::Call, &rf);
  AddImage(check, "typed.reg");  // buffer objects are not checked
  // One failing object makes the whole check answer NOLT_E_OBJECT_LIST. Each object keeps its own
  // status: mode and property 10 are 1 for a hash-list match and 2 for a signature match.
  EXPECT_EQ(NOLT_CheckObjects(context_, check, 0), NOLT_E_OBJECT_LIST);
  EXPECT_EQ(Status(check, listed), NOLT_OK);
  EXPECT_EQ(Property(check, listed, NOLT_PROPERTY_MODE), 1u);
  EXPECT_EQ(Property(check, listed, 10), 1u);
  EXPECT_EQ(Status(check, by_key), NOLT_OK);
  EXPECT_EQ(Property(check, by_key, NOLT_PROPERTY_MODE), 2u);
  EXPECT_EQ(Property(check, by_key, 10), 2u);
  // Data objects carry no signature: an unlisted hash ends so.
  EXPECT_EQ(Status(check, unlisted), NOLT_E_SIGNATURE_NOT_VALID);
  EXPECT_EQ(Property(check, unlisted, NOLT_PROPERTY_MODE), 0u);
  EXPECT_EQ(Status(check, foreign), NOLT_E_SIGNATURE_NOT_VALID);

  // Only the verified ones again: success, modes set anew.
  NOLT_ParList* good = NewList();
  AddHash(good, hashes_[0]);
  ChunkedReader again{&signed_t, {}};
  Bytes b2(32);
  NOLT_ParList_AddObjectReader(good, 0, b2.data(), 32, ChunkedReader::Call, &again);
  EXPECT_EQ(NOLT_CheckObjects(context_, good, 0), NOLT_OK);
  EXPECT_EQ(NOLT_CheckObjects(context_, good, 5), NOLT_OK);
}

TEST_F(RegistryTest, PositionAndElementLength) {
  ASSERT_EQ(PrepareChain({"typed.reg", "typed_children.reg"}), NOLT_OK);
  // typed.reg and typed_children.reg are both type 5, so both are loaded.
  ASSERT_EQ(LoadedOfType(5), 2u);
  struct Case {
    // Position -1 leaves the position property unset, so any match counts. Otherwise the hash must
    // sit at exactly that element: h3 verifies at position 2 but fails at 1, 3 or 9.
    int hash;          // index into the generator's hashes
    int32_t position;  // -1: none
    bool verified;
  };
  const Case cases[] = {
      {2, -1, true}, {2, 2, true}, {2, 3, false}, {2, 1, false}, {2, 9, false},
      // The array's 4th element holds the first 16 bytes of h4 only.
      {3, -1, false}, {3, 3, false},
      // A registry without an array lists its hashes as children, counted from 1.
      {4, -1, true}, {4, 1, true}, {5, 2, true}, {5, 1, false}, {5, 7, false},
  };
  for (const Case& c : cases) {
    NOLT_ParList* l = NewList();
    NOLT_Object* o = AddHash(l, hashes_[c.hash]);
    if (c.position >= 0) {
      // The position is passed as a 4-byte int32_t.
      ASSERT_EQ(NOLT_Object_SetProperty(l, o, NOLT_PROPERTY_POSITION, &c.position, 4), NOLT_OK);
    }
    const NOLT_RESULT r = NOLT_CheckObjects(context_, l, 0);
    EXPECT_EQ(r, c.verified ? NOLT_OK : NOLT_E_OBJECT_LIST) << c.hash << " at " << c.position;
    EXPECT_EQ(Status(l, o), c.verified ? NOLT_OK : NOLT_E_SIGNATURE_NOT_VALID) << c.hash;
  }
}

TEST_F(RegistryTest, RefusedRegistriesCarryTheirCodesAndTheOthersLoad) {
  // A reader that delivers 7 bytes of an image.
  const Bytes& typed = files_.at("typed.reg");
  // Only the first 7 bytes of a valid image are delivered, through a reader on a buffer object.
  // Preparation answers NOLT_E_REGISTRY_READ for it.
  const Bytes seven(typed.begin(), typed.begin() + 7);
  ChunkedReader short_reader{&seven, {}};
  Bytes read_buffer(64);

  NOLT_ParList* l = NewList();
  NOLT_Object* master = AddImage(l, "master.reg");
  NOLT_Object* second_master = AddImage(l, "master_other.reg");
  AddImage(l, "intermediate.reg");
  NOLT_Object* base = AddImage(l, "typed.reg");
  NOLT_Object* duplicate = AddImage(l, "typed.reg");
  NOLT_Object* base2 = AddImage(l, "typed_base2.reg");
  NOLT_Object* foreign = AddImage(l, "typed_foreign.reg");
  NOLT_Object* extra = AddImage(l, "typed_children.reg");
  NOLT_Object* claims6 = AddImage(l, "typed_claims6.reg");
  NOLT_Object* v1 = AddImage(l, "v1.reg");
  NOLT_Object* magic = AddImage(l, "bad_magic.reg");
  NOLT_Object* too_short = NOLT_ParList_AddObjectBuffer(
      l, 0, read_buffer.data(), static_cast<uint32_t>(read_buffer.size()), ChunkedReader::Call,
      &short_reader);
  NOLT_Object* data = AddHash(l, hashes_[0]);
  // Bad registries do not fail the preparation as a whole; each carries its own code in its
  // status.
  ASSERT_EQ(NOLT_PrepareRegistrySet(context_, l, 0), NOLT_OK);

  EXPECT_EQ(Status(l, master), NOLT_OK);
  // A second master is refused as the wrong registry type, and a second base registry of type 5
  // gets NOLT_E_ANOTHER_BASE_REGISTRY.
  EXPECT_EQ(Status(l, second_master), NOLT_E_REGISTRY_OBJECT_TYPE);
  EXPECT_EQ(Status(l, base), NOLT_OK);
  // The exact duplicate still reports success and type 5 on its object.
  EXPECT_EQ(Status(l, duplicate), NOLT_OK);
  EXPECT_EQ(Property(l, duplicate, NOLT_PROPERTY_REGISTRY_TYPE), 5u);
  EXPECT_EQ(Status(l, base2), NOLT_E_ANOTHER_BASE_REGISTRY);
  EXPECT_EQ(Status(l, foreign), NOLT_E_SIGNATURE_NOT_VALID);
  // A registry with an invalid signature gets no type property.
  EXPECT_EQ(Property(l, foreign, NOLT_PROPERTY_REGISTRY_TYPE), 0u);
  EXPECT_EQ(Status(l, extra), NOLT_OK);
  // Signed as type 5, its tree claims type 6: taken for neither.
  EXPECT_EQ(Status(l, claims6), NOLT_E_INVALID_OBJECT_TYPE);
  EXPECT_EQ(LoadedOfType(6), 0u);
  EXPECT_EQ(Status(l, v1), NOLT_E_REGISTRY_VERSION);
  EXPECT_EQ(Status(l, magic), NOLT_E_REGISTRY_INVALID);
  EXPECT_EQ(Status(l, too_short), NOLT_E_REGISTRY_READ);
  // Preparation leaves non-registry objects untouched, so the data object keeps its initial
  // status.
  EXPECT_EQ(Status(l, data), NOLT_E_NOT_CHECKED) << "not a registry object";
  // The duplicate and the refused ones were not loaded.
  EXPECT_EQ(LoadedOfType(5), 2u);

  // The foreign registry's hash is not accepted; the extra registry's is.
  NOLT_ParList* check = NewList();
  NOLT_Object* h8 = AddHash(check, hashes_[7]);
  NOLT_Object* h5 = AddHash(check, hashes_[4]);
  NOLT_Object* h7 = AddHash(check, hashes_[6]);
  // Type 5 is requested. h8 is listed only for type 6, which this list does not load, so the whole
  // check answers NOLT_E_OBJECT_LIST while h5 still passes.
  EXPECT_EQ(NOLT_CheckObjects(context_, check, 5), NOLT_E_OBJECT_LIST);
  EXPECT_NE(Status(check, h8), NOLT_OK);
  EXPECT_NE(Status(check, h7), NOLT_OK);
  EXPECT_EQ(Status(check, h5), NOLT_OK);
}

TEST_F(RegistryTest, PreparationStagesAndGrowth) {
  // A master alone: no intermediate, the master stays.
  NOLT_ParList* only = NewList();
  NOLT_Object* master = AddImage(only, "master.reg");
  // Preparation stops without an intermediate, but the master is kept. Its group node exists in
  // the context, though the set still counts as not initialised.
  EXPECT_EQ(NOLT_PrepareRegistrySet(context_, only, 0), NOLT_E_REGISTRY_NOT_FOUND);
  EXPECT_EQ(Status(only, master), NOLT_OK);
  EXPECT_NE(nolt::SetNode(context_, nolt::kMasterGroup), nullptr);
  EXPECT_EQ(NOLT_CheckRegistrySet(context_, only, 0), NOLT_E_REGISTRY_SET_NOT_INITIALIZED);

  // No intermediate in the list: a typed registry is no substitute.
  NOLT_ParList* wrong = NewList();
  NOLT_Object* typed_as_intermediate = AddImage(wrong, "typed.reg");
  EXPECT_EQ(NOLT_PrepareRegistrySet(context_, wrong, 0), NOLT_E_REGISTRY_NOT_FOUND);
  // Without an earlier master, the typed registry is refused as the wrong registry type.
  EXPECT_EQ(Status(wrong, typed_as_intermediate), NOLT_E_REGISTRY_OBJECT_TYPE);

  // The chain, then a later preparation with a registry of another type only.
  ASSERT_EQ(PrepareChain({"typed.reg"}), NOLT_OK);
  NOLT_ParList* later = NewList();
  NOLT_Object* six = AddImage(later, "typed6.reg");
  // The context keeps the intermediate from the chain prepared just above, so a list holding only
  // a type-6 registry prepares. The type-5 registry loaded earlier stays alongside it.
  EXPECT_EQ(NOLT_PrepareRegistrySet(context_, later, 6), NOLT_OK);
  EXPECT_EQ(Status(later, six), NOLT_OK);
  EXPECT_EQ(Property(later, six, NOLT_PROPERTY_REGISTRY_TYPE), 6u);
  EXPECT_EQ(LoadedOfType(5), 1u);
  EXPECT_EQ(LoadedOfType(6), 1u);
  EXPECT_EQ(NOLT_CheckRegistrySet(context_, later, 6), NOLT_OK);

  // The type list filters by the list's attributes: key T (type 5) carries
  // attribute 7, key U (type 6) none.
  NOLT_ParList* filtered = NewList();
  AddHash(filtered, hashes_[7]);
  ASSERT_NE(TD_CreateNode(filtered, nullptr, kAttribute, TD_BY_VALUE(8), 0), nullptr);
  // The list's attribute 8 excludes type 5, whose key carries attribute 7. Type 6 carries no
  // attribute and remains, so h8 verifies under it.
  EXPECT_EQ(nolt::TypesFor(context_, filtered, 0), (std::vector<uint32_t>{6}));
  EXPECT_EQ(NOLT_CheckObjects(context_, filtered, 0), NOLT_OK) << "h8 is listed for type 6";

  // Argument checks.
  EXPECT_EQ(NOLT_PrepareRegistrySet(nullptr, later, 0), NOLT_E_INVALID_PARAMETER);
  EXPECT_EQ(NOLT_PrepareRegistrySet(context_, nullptr, 0), NOLT_E_INVALID_PARAMETER);
  // An empty list is reported as NOLT_E_OBJECT_NOT_FOUND instead of being prepared trivially.
  EXPECT_EQ(NOLT_PrepareRegistrySet(context_, NewList(), 0), NOLT_E_OBJECT_NOT_FOUND);
}

TEST_F(RegistryTest, CheckArgumentsAndObjectsWithTheirOwnAttributes) {
  ASSERT_EQ(PrepareChain({"typed.reg", "typed6.reg"}), NOLT_OK);
  EXPECT_EQ(NOLT_CheckObjects(context_, nullptr, 0), NOLT_E_INVALID_PARAMETER);
  NOLT_ParList* l = NewList();
  NOLT_Object* h = AddHash(l, hashes_[0]);
  // With a null context, the list's objects are still stamped with NOLT_E_INVALID_PARAMETER.
  EXPECT_EQ(NOLT_CheckObjects(nullptr, l, 0), NOLT_E_INVALID_PARAMETER);
  EXPECT_EQ(Status(l, h), NOLT_E_INVALID_PARAMETER);
  NOLT_ParList* buffers = NewList();
  NOLT_Object* b = AddImage(buffers, "typed.reg");
  // A list with only buffer objects has nothing to check; the result, not found, is also written
  // to the buffer object.
  EXPECT_EQ(NOLT_CheckObjects(context_, buffers, 0), NOLT_E_OBJECT_NOT_FOUND);
  EXPECT_EQ(Status(buffers, b), NOLT_E_OBJECT_NOT_FOUND);

  // An object with an attribute node checks against the matching types only.
  struct Case {
    int hash;
    uint32_t attribute;
    uint32_t requested;
    NOLT_RESULT status;
  };
  const Case cases[] = {
      {0, 7, 0, NOLT_OK},                      // type 5 lists h1
      {7, 7, 5, NOLT_E_SIGNATURE_NOT_VALID},   // h8 is listed for type 6 only
      {0, 9, 0, NOLT_OK},                      // type 6 fails, the list's types find it
      {0, 9, 5, NOLT_E_INVALID_OBJECT_TYPE}};  // no type for the object's attributes
  for (const Case& c : cases) {
    NOLT_ParList* one = NewList();
    NOLT_Object* o = AddHash(one, hashes_[c.hash]);
    // The attribute node hangs under the object itself, and the attribute value goes beneath it.
    TD_Node* node = TD_CreateNode(o, nullptr, nolt::kAttributeNodeId, nullptr, 0);
    ASSERT_NE(node, nullptr);
    ASSERT_NE(TD_CreateNode(node, nullptr, kAttribute, TD_BY_VALUE(c.attribute), 0), nullptr);
    // Only the object's status is compared here, so the call's result is ignored.
    static_cast<void>(NOLT_CheckObjects(context_, one, c.requested));
    EXPECT_EQ(Status(one, o), c.status) << c.hash << " with " << c.attribute;
  }
}

TEST_F(RegistryTest, RegistryOperations) {
  const Bytes& master = files_.at("master.reg");
  const Bytes& intermediate = files_.at("intermediate.reg");
  NOLT_ParList* keys = nullptr;
  // The master image is asked for its key of intermediate usage, signed under master type. It
  // holds one key, keys_[0].
  ASSERT_EQ(NOLT_ExtractRegistryKeys(context_, nullptr, NOLT_REGISTRY_INTERMEDIATE,
                                     NOLT_REGISTRY_MASTER, master.data(),
                                     static_cast<uint32_t>(master.size()), &keys),
            NOLT_OK);
  lists_.push_back(keys);
  uint32_t size = 64;
  Bytes key(64);
  NOLT_Object* first = NOLT_ParList_GetFirstObject(keys);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(NOLT_ParList_GetObjectData(keys, NOLT_ParList_GetObjectIndex(keys, first), key.data(),
                                       &size),
            nullptr);
  EXPECT_EQ(key, keys_[0]);
  EXPECT_EQ(NOLT_ParList_GetNextObject(keys, first), nullptr);
  NOLT_ParList* none = nullptr;
  // A usage the master does not hold gives NOLT_E_KEY_NOT_FOUND. Naming the wrong registry type
  // for the image gives NOLT_E_REGISTRY_OBJECT_TYPE. In both cases the output list stays null.
  EXPECT_EQ(NOLT_ExtractRegistryKeys(context_, nullptr, 5, NOLT_REGISTRY_MASTER, master.data(),
                                     static_cast<uint32_t>(master.size()), &none),
            NOLT_E_KEY_NOT_FOUND);
  EXPECT_EQ(NOLT_ExtractRegistryKeys(context_, nullptr, NOLT_REGISTRY_INTERMEDIATE, 5,
                                     master.data(), static_cast<uint32_t>(master.size()), &none),
            NOLT_E_REGISTRY_OBJECT_TYPE);
  EXPECT_EQ(none, nullptr);

  // One key of usage 5 (attribute 7 filters), none with attribute 8.
  uint8_t* one = nullptr;
  uint32_t one_length = 0;
  NOLT_ParList* filter = NewList();
  ASSERT_NE(TD_CreateNode(filter, nullptr, kAttribute, TD_BY_VALUE(8), 0), nullptr);
  // Attribute 8 filters out the only usage-5 key. Usage 0 matches more than one key. Usage 5
  // without a filter returns keys_[1] in a buffer the caller frees.
  EXPECT_EQ(NOLT_GetRegistryKey(context_, filter, 5, intermediate.data(),
                                static_cast<uint32_t>(intermediate.size()), &one, &one_length),
            NOLT_E_KEY_NOT_FOUND);
  EXPECT_EQ(NOLT_GetRegistryKey(context_, nullptr, 0, intermediate.data(),
                                static_cast<uint32_t>(intermediate.size()), &one, &one_length),
            NOLT_E_MORE_THAN_ONE_KEY);
  ASSERT_EQ(NOLT_GetRegistryKey(context_, nullptr, 5, intermediate.data(),
                                static_cast<uint32_t>(intermediate.size()), &one, &one_length),
            NOLT_OK);
  EXPECT_EQ(Bytes(one, one + one_length), keys_[1]);
  std::free(one);
  // With no list and no requested type, the context reports exactly type 5 at this point.
  EXPECT_EQ(nolt::TypesFor(context_, nullptr, 0), (std::vector<uint32_t>{5}));

  // A key added to a new registry with an attribute, then selected by it.
  NOLT_ParList* attributes = NewList();
  ASSERT_NE(TD_CreateNode(attributes, nullptr, kAttribute, TD_BY_VALUE(3), 0), nullptr);
  uint8_t* image = nullptr;
  uint32_t length = 0;
  // With no existing image (nullptr, 0), a new registry of type 9 is built, holding keys_[3] under
  // usage 40 and the list's attribute 3. holder frees the image with std::free.
  ASSERT_EQ(NOLT_AddRegistryKey(context_, attributes, 9, 40, keys_[3].data(), 64, nullptr, 0,
                                &image, &length),
            NOLT_OK);
  std::unique_ptr<uint8_t, decltype(&std::free)> holder(image, &std::free);
  NOLT_ParList* selected = NewList();
  NOLT_Object* reg = NOLT_ParList_AddObjectBuffer(selected, 0, image, length, nullptr, nullptr);
  TD_Node* out = TD_CreateNode(nullptr, nullptr, 0x01000000u, nullptr, 0);
  // Selection by attribute 3 finds the key, and selection by attribute 8 finds none. The count of
  // 1 shows the failed selection added nothing to out.
  EXPECT_EQ(NOLT_SelectRegistryKeys(context_, attributes, 9, reg, out), NOLT_OK);
  EXPECT_EQ(NOLT_SelectRegistryKeys(context_, filter, 9, reg, out), NOLT_E_KEY_NOT_FOUND);
  size_t count = 0;
  for (TD_Node* k = TD_GetFirstChild(out, nullptr, 0); k != nullptr;
       k = TD_GetNextSibling(k, nullptr)) {
    ++count;
  }
  EXPECT_EQ(count, 1u);
  TD_FreeNode(out, nullptr);
  NOLT_ParList* bad = NewList();
  ASSERT_NE(TD_CreateNode(bad, nullptr, 0x09050001u, TD_BY_VALUE(3), 0), nullptr);
  uint8_t* unused = nullptr;
  // A list whose node id is not the attribute id is refused as an invalid parameter. Registry type
  // 0 is refused as an invalid object type.
  EXPECT_EQ(NOLT_AddRegistryKey(context_, bad, 9, 40, keys_[3].data(), 64, nullptr, 0, &unused,
                                &length),
            NOLT_E_INVALID_PARAMETER);
  EXPECT_EQ(NOLT_AddRegistryKey(context_, nullptr, 0, 40, keys_[3].data(), 64, nullptr, 0, &unused,
                                &length),
            NOLT_E_INVALID_OBJECT_TYPE);
}

TEST_F(RegistryTest, BuiltInRegistriesHoldThePublisherKeysOfTheirKind) {
  namespace pub = crypto::qsv::publisher;
  const struct {
    uint32_t kind;
    const uint8_t* image;
    uint32_t length;
    const uint8_t* key;
    const uint8_t* foreign;  // the other kind's image
    uint32_t foreign_length;
  } kinds[] = {{NOLT_CONTEXT_CURRENT, pub::kNoltBuiltinRegistryCurrent,
                sizeof(pub::kNoltBuiltinRegistryCurrent), pub::kNoltPublisherKeyCurrent,
                pub::kNoltBuiltinRegistryLegacy, sizeof(pub::kNoltBuiltinRegistryLegacy)},
               {NOLT_CONTEXT_LEGACY, pub::kNoltBuiltinRegistryLegacy,
                sizeof(pub::kNoltBuiltinRegistryLegacy), pub::kNoltPublisherKeyLegacy,
                pub::kNoltBuiltinRegistryCurrent, sizeof(pub::kNoltBuiltinRegistryCurrent)}};
  // Each kind's built-in image yields that kind's 64-byte publisher key as its master key. The
  // other kind's image differs in the version byte (kind+1), so it is refused with
  // NOLT_E_REGISTRY_VERSION.
  for (const auto& k : kinds) {
    NOLT_Context* ctx = NOLT_CreateContext(k.kind);
    ASSERT_NE(ctx, nullptr);
    uint8_t* key = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(NOLT_GetRegistryKey(ctx, nullptr, NOLT_REGISTRY_MASTER, k.image, k.length, &key,
                                  &length),
              NOLT_OK);
    EXPECT_EQ(Bytes(key, key + length), Bytes(k.key, k.key + 64)) << k.kind;
    std::free(key);
    EXPECT_EQ(NOLT_GetRegistryKey(ctx, nullptr, NOLT_REGISTRY_MASTER, k.foreign,
                                  k.foreign_length, &key, &length),
              NOLT_E_REGISTRY_VERSION);
    EXPECT_EQ(NOLT_ReleaseContext(ctx), NOLT_OK);
  }
}

TEST_F(RegistryTest, HashRegistryRoundTripAndIndependentReader) {
  NOLT_ParList* l = NewList();
  for (int i : {2, 0, 1}) AddHash(l, hashes_[i]);
  uint8_t* image = nullptr;
  uint32_t length = 0;
  // The hashes are added in the order 2, 0, 1. The registry is created as type 77 with 1 as its
  // additional argument.
  ASSERT_EQ(NOLT_CreateHashRegistry(context_, l, 77, 1, &image, &length), NOLT_OK);
  const Bytes bytes(image, image + length);
  std::free(image);
  ASSERT_GE(bytes.size(), 14u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), (Bytes{'X', 'J', 'r', 'g'}));
  // Byte 4 is the format version: 2 for the current kind. Bytes 5..7 hold the type as a 23-bit
  // little-endian number, so 77 = 0x4D gives bytes[5] = 0x4D and the rest 0. The high bit of byte
  // 7 is set for this registry, created with additional 1.
  EXPECT_EQ(bytes[4], 2u);
  EXPECT_EQ(bytes[5] | bytes[6] << 8 | (bytes[7] & 0x7F) << 16, 77);
  EXPECT_EQ(bytes[7] & 0x80, 0x80);

  // The independent reader sees the same hashes in list order.
  fakes::TempDir dir;
  nolt_test::WriteFile(dir / "stream", Bytes(bytes.begin() + 14, bytes.end()));
  const auto r = fakes::RunShell("python3 '" + std::string(VYL_SOURCE_DIR) +
                                 "/tests/tools/td_stream.py' decode '" + (dir / "stream") + "'");
  ASSERT_EQ(r.status, 0);
  std::string expected;
  // Builds the hashes as hex strings joined by the decoder's "\",\"" separator. substr then drops
  // the trailing three-character separator.
  for (int i : {2, 0, 1}) {
    for (uint8_t b : hashes_[i]) {
      char hex[3];
      std::snprintf(hex, sizeof(hex), "%02x", b);
      expected += hex;
    }
    expected += "\",\"";
  }
  EXPECT_NE(r.output.find(expected.substr(0, expected.size() - 3)), std::string::npos) << r.output;

  NOLT_ParList* read = nullptr;
  uint32_t type = 0, additional = 0;
  ASSERT_EQ(NOLT_ReadHashRegistry(context_, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                  &read, &type, &additional),
            NOLT_OK);
  lists_.push_back(read);
  EXPECT_EQ(type, 77u);
  EXPECT_EQ(additional, 1u);
  int n = 0;
  for (NOLT_Object* o = NOLT_ParList_GetFirstObject(read); o != nullptr;
       o = NOLT_ParList_GetNextObject(read, o), ++n) {
    Bytes h(32);
    uint32_t size = 32;
    ASSERT_NE(NOLT_ParList_GetObjectData(read, NOLT_ParList_GetObjectIndex(read, o), h.data(),
                                         &size),
              nullptr);
    // Read-back order equals list order: n = 0 gives hashes_[2], n = 1 gives hashes_[0], n = 2
    // gives hashes_[1].
    EXPECT_EQ(h, hashes_[n == 0 ? 2 : n - 1]);
  }
  EXPECT_EQ(n, 3);

  // Children-listed registries read the same way; reserved types and bad
  // images are refused.
  const Bytes& children = files_.at("typed_children.reg");
  ASSERT_EQ(NOLT_ReadHashRegistry(context_, children.data(),
                                  static_cast<uint32_t>(children.size()), &read, &type,
                                  &additional),
            NOLT_OK);
  lists_.push_back(read);
  EXPECT_EQ(type, 5u);
  const struct {
    const char* name;
    NOLT_RESULT code;
  } refused[] = {{"master.reg", NOLT_E_REGISTRY_OBJECT_TYPE},
                 {"v1.reg", NOLT_E_REGISTRY_VERSION},
                 {"bad_magic.reg", NOLT_E_REGISTRY_INVALID}};
  // The master image is refused for its type, v1.reg for its version and bad_magic.reg for its
  // magic. No list is returned for any of them.
  for (const auto& c : refused) {
    const Bytes& b = files_.at(c.name);
    NOLT_ParList* none = nullptr;
    EXPECT_EQ(NOLT_ReadHashRegistry(context_, b.data(), static_cast<uint32_t>(b.size()), &none,
                                    &type, &additional),
              c.code)
        << c.name;
    EXPECT_EQ(none, nullptr);
  }
  // Dropping the last 3 bytes leaves an image that passes the header checks but fails while its
  // data is processed.
  Bytes cut(bytes.begin(), bytes.end() - 3);
  NOLT_ParList* none = nullptr;
  EXPECT_EQ(NOLT_ReadHashRegistry(context_, cut.data(), static_cast<uint32_t>(cut.size()), &none,
                                  &type, &additional),
            NOLT_E_DATA_PROCESSING);
}

TEST_F(RegistryTest, CheckObjectSignaturesWithAKeyList) {
  NOLT_ParList* holder = NewList();
  NOLT_Object* reg = AddImage(holder, "intermediate.reg");
  TD_Node* keys = TD_CreateNode(nullptr, nullptr, 0x01000000u, nullptr, 0);
  // Only usage-5 keys are taken from the intermediate image, with no prepared set, into a
  // standalone key tree that the test frees at the end.
  ASSERT_EQ(NOLT_SelectRegistryKeys(context_, nullptr, 5, reg, keys), NOLT_OK);
  const Bytes& signed_t = files_.at("object_t.bin");
  const Bytes& signed_f = files_.at("object_f.bin");
  ChunkedReader rt{&signed_t, {}}, rf{&signed_f, {}};
  Bytes bt(128), bf(128);
  NOLT_ParList* l = NewList();
  NOLT_Object* good = NOLT_ParList_AddObjectReader(l, 0, bt.data(), 128, ChunkedReader::Call, &rt);
  NOLT_Object* data = AddHash(l, hashes_[0]);
  // The data object fails for lack of a signature, yet the overall result is NOLT_OK. Only after
  // the foreign-signed reader is added does the overall result become NOLT_E_SIGNATURE_NOT_VALID.
  EXPECT_EQ(NOLT_CheckObjectSignatures(context_, l, keys), NOLT_OK);
  EXPECT_EQ(Status(l, good), NOLT_OK);
  EXPECT_EQ(Status(l, data), NOLT_E_SIGNATURE_NOT_VALID);
  NOLT_Object* bad = NOLT_ParList_AddObjectReader(l, 0, bf.data(), 128, ChunkedReader::Call, &rf);
  EXPECT_EQ(NOLT_CheckObjectSignatures(context_, l, keys), NOLT_E_SIGNATURE_NOT_VALID);
  EXPECT_EQ(Status(l, bad), NOLT_E_SIGNATURE_NOT_VALID);
  // An empty list is refused as an invalid parameter.
  EXPECT_EQ(NOLT_CheckObjectSignatures(context_, NewList(), keys), NOLT_E_INVALID_PARAMETER);
  TD_FreeNode(keys, nullptr);
}

}  // namespace
