// Library initialisation, contexts, result texts, parameter lists and objects.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "crypto/qsv/nolt/nolt.h"
#include "fakes/exec_wrapper.h"
#include "crypto/qsv/publisher/publisher_constants.h"
#include "nolt_internal.h"
#include "nolt_support.h"
#include "test_paths.h"

using crypto::qsv::publisher::kNoltPublisherKeyCurrent;
using crypto::qsv::publisher::kNoltPublisherKeyLegacy;

namespace {

using nolt_test::Bytes;

// Each test starts with the library initialised and an empty parameter list in list_. TearDown
// frees the list only when one was made, so a failed SetUp does not free a null list.
class NoltTest : public ::testing::Test {
 protected:
  // Init must come before the list is created, because list creation before NOLT_Init answers
  // NOLT_E_NOT_INITIALIZED (see EverythingRefusedBeforeInit). An ASSERT here ends the test at the
  // first failing step.
  void SetUp() override {
    ASSERT_EQ(NOLT_Init(), NOLT_OK);
    ASSERT_EQ(NOLT_ParList_Create(&list_), NOLT_OK);
  }
  void TearDown() override {
    if (list_ != nullptr) {
      EXPECT_EQ(NOLT_ParList_Free(list_), NOLT_OK);
    }
  }
  // Returns the 16-bit index the list gave an object, so tests can compare index patterns
  // directly.
  uint16_t Index(NOLT_Object* o) { return NOLT_ParList_GetObjectIndex(list_, o); }

  NOLT_ParList* list_ = nullptr;
};

// Runs in a fresh process so that nothing initialised the library before.
bool EverythingRefusedBeforeInit() {
  NOLT_ParList* list = nullptr;
  const char* version = nullptr;
  uint8_t* out = nullptr;
  uint32_t n = 0;
  uint64_t offset = 0;
  uint8_t byte = 1;
  // The array is filled in declaration order, so every call runs before any result is inspected.
  // The arguments are nulls and one-byte placeholders, yet the expected answer is still
  // NOT_INITIALIZED rather than an argument error, so the init check must answer before argument
  // checks.
  const NOLT_RESULT codes[] = {
      NOLT_ParList_Create(&list),
      NOLT_ParList_Free(nullptr),
      NOLT_ReleaseContext(nullptr),
      NOLT_GetCryptoVersion(nullptr, &version),
      NOLT_ParList_GetLastResult(nullptr),
      NOLT_Object_SetProperty(nullptr, nullptr, 20, &byte, 1),
      NOLT_Object_GetProperty(nullptr, nullptr, 20, nullptr, &n),
      NOLT_Object_AddHash(nullptr, nullptr, &byte, 1),
      NOLT_CalcObjectHashes(nullptr, nullptr, &out, &n),
      NOLT_ParList_ReadObjectAppend(nullptr, nullptr, nullptr, 0, &out, &n),
      NOLT_ParList_RemoveObjectByIndex(nullptr, 1),
      NOLT_ParList_RemoveObject(nullptr, nullptr),
      NOLT_FindSignatureBlock(nullptr, &byte, 1, &n, &n),
      NOLT_MakeSignatureBlock(nullptr, &byte, 1, &out, &n),
      NOLT_ReadSignatureBlock(nullptr, &byte, 1, &out, &n),
      NOLT_ParseSignatureBlock(nullptr, &byte, 1, nullptr),
      NOLT_MakeMultiSignatureBlock(nullptr, nullptr, &out, &n),
      NOLT_ExtractSignature(nullptr, &byte, 1, nullptr, nullptr, &out, &n, &offset),
      NOLT_CalcHash(nullptr, &byte, 1, nullptr, nullptr, &out, &n),
      NOLT_CalcHashSized(nullptr, &byte, 1, nullptr, nullptr, &byte, &n),
      NOLT_VerifyHashSignature(nullptr, &byte, 1, &byte, 1, &byte, 1),
      NOLT_VerifyObjectSignature(nullptr, nullptr, nullptr),
      NOLT_PrepareRegistrySet(nullptr, nullptr, 0),
      NOLT_CheckRegistrySet(nullptr, nullptr, 0),
      NOLT_ExtractRegistryKeys(nullptr, nullptr, 1, 1, &byte, 1, &list),
      NOLT_GetRegistryKey(nullptr, nullptr, 1, &byte, 1, &out, &n),
      NOLT_SelectRegistryKeys(nullptr, nullptr, 1, nullptr, nullptr),
      NOLT_CreateHashRegistry(nullptr, nullptr, 1, 0, &out, &n),
      NOLT_AddRegistryKey(nullptr, nullptr, 1, 1, &byte, 1, nullptr, 0, &out, &n),
      NOLT_ReadHashRegistry(nullptr, &byte, 1, &list, &n, &n),
      NOLT_CheckObjects(nullptr, nullptr, 0),
      NOLT_CheckObjectSignatures(nullptr, nullptr, nullptr),
  };
  // A single other code, such as NOLT_E_INVALID_PARAMETER from a null argument, fails the whole
  // check.
  for (NOLT_RESULT c : codes) {
    if (c != NOLT_E_NOT_INITIALIZED) return false;
  }
  // Calls that return pointers signal refusal with nullptr instead of a code, and NOLT_Deinit
  // without an earlier NOLT_Init is expected to answer NOLT_OK.
  return NOLT_CreateContext(1) == nullptr && NOLT_CreateContext(0) == nullptr &&
         NOLT_ParList_GetFirstObject(nullptr) == nullptr && NOLT_Deinit() == NOLT_OK;
}

TEST(NoltBeforeInit, EveryOperationAnswersNotInitialized) {
  fakes::UseThreadsafeDeathTests();
  // EXPECT_EXIT runs the check in a child process that no earlier test in this binary has
  // initialised; exit code 0 stands for true.
  EXPECT_EXIT(std::exit(EverythingRefusedBeforeInit() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// Only four codes have their own text. Every other value falls back to "Unexpected error",
// including real codes such as NOLT_E_NO_MEMORY and an arbitrary value like 0x12345678.
TEST(NoltCodes, TextsOfTheTableAndUnexpectedOtherwise) {
  const struct {
    NOLT_RESULT code;
    const char* text;
  } cases[] = {{NOLT_OK, "success"},
               {NOLT_E_NOT_INITIALIZED, "not initialized"},
               {NOLT_E_MORE_THAN_ONE_KEY, "More then one key"},
               {NOLT_E_ANOTHER_SIGNATURE, "Another signature is found"},
               {NOLT_E_NO_MEMORY, "Unexpected error"},
               {NOLT_E_NEED_MORE_DATA, "Unexpected error"},
               {0x12345678u, "Unexpected error"}};
  // std::hex prints a failing code in hexadecimal in the failure message.
  for (const auto& c : cases) EXPECT_STREQ(NOLT_ResultText(c.code), c.text) << std::hex << c.code;
}

TEST_F(NoltTest, ContextsOfBothKindsAndNone) {
  EXPECT_EQ(NOLT_Init(), NOLT_OK);  // the same pair again
  // Only kinds 0 and 1 are accepted, so kind 2 gives no context. Releasing a null context
  // succeeds, and a null context reports kind 0.
  EXPECT_EQ(NOLT_CreateContext(2), nullptr);
  EXPECT_EQ(NOLT_ReleaseContext(nullptr), NOLT_OK);
  EXPECT_EQ(NOLT_GetContextKind(nullptr), 0u);
  const struct {
    uint32_t kind;
    const char* version;
  } kinds[] = {{0, "<cryptoc:ver:2.0.1>"}, {1, "<crypto_pro:ver:1.0.1>"}};
  // For each kind the root id, the kind and the version text are checked. The method table's
  // format version is kind+1, and the same number appears at byte 4 of the built-in registry
  // image: kind 1 gives format version 2 and image[4] == 2.
  for (const auto& k : kinds) {
    NOLT_Context* c = NOLT_CreateContext(k.kind);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(TD_GetId(c, nullptr), 0x01150000u);
    EXPECT_EQ(NOLT_GetContextKind(c), k.kind);
    const char* version = nullptr;
    EXPECT_EQ(NOLT_GetCryptoVersion(c, &version), NOLT_OK);
    EXPECT_STREQ(version, k.version);
    // A null out-pointer for the version text is refused rather than ignored.
    EXPECT_EQ(NOLT_GetCryptoVersion(c, nullptr), NOLT_E_INVALID_PARAMETER);
    // The legacy kind keeps its generator record and verification context.
    EXPECT_EQ(TD_FindValue(c, nullptr, 0x2A3C0001u) != nullptr, k.kind == 0);
    EXPECT_EQ(TD_FindValue(c, nullptr, 0x2A3C0002u) != nullptr, k.kind == 0);
    const nolt::NoltContextMethods* m = nolt::MethodsOf(c);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->reattach(c), NOLT_OK);
    EXPECT_EQ(m->getFormatVersion(), k.kind + 1);
    const uint8_t* image = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(m->getBuiltinRegistry(&image, &length), NOLT_OK);
    // The length is checked before the header bytes are compared, so a tiny image stops the test
    // at this point.
    ASSERT_GT(length, 8u);
    EXPECT_EQ(std::memcmp(image, "XJrg", 4), 0);
    EXPECT_EQ(length, 120u);
    EXPECT_EQ(image[4], k.kind + 1);
    EXPECT_EQ(std::memcmp(image + 8, "XJsw\0\0", 6), 0);
    // The stream holds the publisher key with the master-signing usage, read
    // by the independent stream reader.
    fakes::TempDir dir;
    // Only the bytes after the 14-byte header ("XJrg", the version byte, three more bytes, then
    // "XJsw" and two zero bytes) are written out and decoded by td_stream.py.
    nolt_test::WriteFile(dir / "tree", Bytes(image + 14, image + length));
    const auto decoded =
        fakes::RunShell("python3 '" + std::string(VYL_SOURCE_DIR) +
                            "/tests/tools/td_stream.py' decode '" + (dir / "tree") + "'",
                        false);
    // The expected key follows the kind: kind 1 looks for the current publisher key, kind 0 for
    // the legacy one.
    const uint8_t* key = k.kind == 1 ? kNoltPublisherKeyCurrent : kNoltPublisherKeyLegacy;
    std::string key_hex;
    // Hex-encodes the 64-byte key in lowercase, high nibble first, to match the decoder's text.
    // For example, byte 0x3A becomes "3a".
    for (int i = 0; i < 64; ++i) {
      static const char* digits = "0123456789abcdef";
      key_hex += digits[key[i] >> 4];
      key_hex += digits[key[i] & 15];
    }
    EXPECT_NE(decoded.output.find(key_hex), std::string::npos) << decoded.output;
    // The usage value is matched as the literal hex text the decoder prints.
    EXPECT_NE(decoded.output.find("fcff7f00"), std::string::npos) << decoded.output;
    EXPECT_EQ(NOLT_ReleaseContext(c), NOLT_OK);
  }
  // A null context with a null out-pointer also answers NOLT_E_INVALID_PARAMETER.
  EXPECT_EQ(NOLT_GetCryptoVersion(nullptr, nullptr), NOLT_E_INVALID_PARAMETER);
  // A tree without an operation table is freed too.
  EXPECT_EQ(NOLT_ReleaseContext(TD_CreateNode(nullptr, nullptr, 0x01150000u, nullptr, 0)), NOLT_OK);
}

TEST_F(NoltTest, FreeIndexesFillTheTopDigitFirst) {
  const uint8_t byte = 7;
  std::vector<uint16_t> got;
  // Index 0 asks the list to choose a free index for each new object.
  for (int i = 0; i < 18; ++i) {
    NOLT_Object* o = NOLT_ParList_AddObjectData(list_, 0, &byte, 1);
    ASSERT_NE(o, nullptr);
    got.push_back(Index(o));
  }
  std::vector<uint16_t> want;
  // i << 12 gives 0x1000, 0x2000 … 0xF000, so the top hex digit is used first. After that come
  // 0x0100, 0x1100 and 0x2100: the next digit steps to 1 and the top digit cycles again. Index 0
  // itself is never handed out.
  for (uint16_t i = 1; i <= 15; ++i) want.push_back(static_cast<uint16_t>(i << 12));
  want.insert(want.end(), {0x0100, 0x1100, 0x2100});
  EXPECT_EQ(got, want);
  // An explicit index can be used once per kind. A second data object at index 5 is refused with
  // null, and the list's last result becomes NOLT_E_DATA_PROCESSING.
  ASSERT_NE(NOLT_ParList_AddObjectData(list_, 5, &byte, 1), nullptr);
  EXPECT_EQ(NOLT_ParList_AddObjectData(list_, 5, &byte, 1), nullptr);
  EXPECT_EQ(NOLT_ParList_GetLastResult(list_), NOLT_E_DATA_PROCESSING);
  // Another kind has its own indexes.
  NOLT_Object* b = NOLT_ParList_AddObjectBuffer(list_, 0, &byte, 1, nullptr, nullptr);
  EXPECT_EQ(Index(b), 0x1000);
}

TEST(NoltFreeIndex, TheLastFreeIndexIsFoundAndAFullSpaceFails) {
  // The missing value is placed at the bottom, in the middle, at the top and at the half point of
  // the 1..0xFFFF range.
  for (uint16_t missing : {0x0001, 0x1234, 0xFFFF, 0x8000}) {
    std::vector<uint16_t> used;
    // The counter is uint32_t so the loop ends after 0xFFFF; a uint16_t would wrap to 0 and never
    // stop. This builds 65534 used values.
    for (uint32_t i = 1; i <= 0xFFFF; ++i) {
      if (i != missing) used.push_back(static_cast<uint16_t>(i));
    }
    uint16_t index = 0;
    ASSERT_TRUE(nolt::FreeIndex(used, &index));
    EXPECT_EQ(index, missing);
    used.push_back(missing);
    // With all 65535 non-zero indexes in use, FreeIndex reports failure.
    EXPECT_FALSE(nolt::FreeIndex(used, &index));
  }
}

TEST_F(NoltTest, ObjectDataAndProperties) {
  const Bytes data = {1, 2, 3, 4, 5};
  NOLT_Object* o = NOLT_ParList_AddObjectData(list_, 9, data.data(), 5);
  ASSERT_NE(o, nullptr);
  uint32_t size = 0;
  // A null buffer turns the call into a size query: the object is returned and size is set to 5.
  EXPECT_EQ(NOLT_ParList_GetObjectData(list_, 9, nullptr, &size), o);
  EXPECT_EQ(size, 5u);
  Bytes out(4);
  // size carries the buffer capacity in and the needed length out. A 4-byte buffer fails with
  // NOLT_E_SIZE_INVALID, and size is set back to 5.
  size = 4;
  EXPECT_EQ(NOLT_ParList_GetObjectData(list_, 9, out.data(), &size), nullptr);
  EXPECT_EQ(NOLT_ParList_GetLastResult(list_), NOLT_E_SIZE_INVALID);
  EXPECT_EQ(size, 5u);
  out.resize(5);
  EXPECT_EQ(NOLT_ParList_GetObjectData(list_, 9, out.data(), &size), o);
  EXPECT_EQ(out, data);
  EXPECT_EQ(NOLT_ParList_GetObjectData(list_, 10, nullptr, &size), nullptr);
  EXPECT_EQ(NOLT_ParList_GetLastResult(list_), NOLT_E_OBJECT_NOT_FOUND);

  // Property 3: the status while it is a failure.
  uint32_t status = 0;
  size = 4;
  // A new object starts with status NOLT_E_NOT_CHECKED, which also makes it the first failed
  // object.
  ASSERT_EQ(NOLT_Object_GetProperty(list_, o, 3, &status, &size), NOLT_OK);
  EXPECT_EQ(status, NOLT_E_NOT_CHECKED);
  uint16_t failed_status_index = NOLT_ParList_GetFirstFailedObject(list_, &status);
  EXPECT_EQ(failed_status_index, 9);
  // 0 from GetNextFailedObject means no further failed object follows index 9.
  EXPECT_EQ(NOLT_ParList_GetNextFailedObject(list_, 9, &status), 0);
  // Writing NOLT_OK into value 0x09280001, which property 3 reads, makes property 3 disappear. The
  // status is exposed only while it is a failure, and the object drops out of the failed walk.
  ASSERT_TRUE(nolt::SetU32(o, 0x09280001u, NOLT_OK));
  EXPECT_EQ(NOLT_Object_GetProperty(list_, o, 3, &status, &size), NOLT_E_PROPERTY_NOT_FOUND);
  EXPECT_EQ(NOLT_ParList_GetFirstFailedObject(list_, &status), 0);

  // Caller numbers: any length, size queries, a short buffer.
  const char tag[] = "update-file";
  // Property 16 stores caller bytes of any length. sizeof(tag) counts the terminating NUL, so 12
  // bytes are stored.
  EXPECT_EQ(NOLT_Object_SetProperty(list_, o, 16, tag, sizeof(tag)), NOLT_OK);
  size = 0;
  EXPECT_EQ(NOLT_Object_GetProperty(list_, o, 16, nullptr, &size), NOLT_OK);
  EXPECT_EQ(size, sizeof(tag));
  char small[4];
  size = sizeof(small);
  EXPECT_EQ(NOLT_Object_GetProperty(list_, o, 16, small, &size), NOLT_E_SIZE_INVALID);
  EXPECT_EQ(size, sizeof(tag));
  // Property 17 was never set, and property 7 does not exist on a data object.
  EXPECT_EQ(NOLT_Object_GetProperty(list_, o, 17, nullptr, &size), NOLT_E_PROPERTY_NOT_FOUND);
  EXPECT_EQ(NOLT_Object_GetProperty(list_, o, 7, nullptr, &size), NOLT_E_PROPERTY_NOT_FOUND);
  // Data objects hold no reference.
  void* p = &size;
  EXPECT_EQ(NOLT_Object_SetProperty(list_, o, 1, &p, sizeof(p)), NOLT_E_INVALID_PARAMETER);
  EXPECT_EQ(NOLT_Object_GetProperty(list_, o, 1, nullptr, &size), NOLT_E_PROPERTY_NOT_FOUND);
  // A null size pointer is rejected as a parameter error before the property is looked up.
  EXPECT_EQ(NOLT_Object_GetProperty(list_, o, 1, nullptr, nullptr), NOLT_E_INVALID_PARAMETER);
}

TEST_F(NoltTest, ReferencesArePointerWide) {
  uint8_t buffer[16] = {};
  int caller = 0;
  // A reader object keeps the buffer pointer as property 1 and the caller context as property 2.
  NOLT_Object* o = NOLT_ParList_AddObjectReader(list_, 0, buffer, sizeof(buffer),
                                                nolt_test::ChunkedReader::Call, &caller);
  ASSERT_NE(o, nullptr);
  void* got = nullptr;
  uint32_t size = sizeof(got);
  ASSERT_EQ(NOLT_Object_GetProperty(list_, o, 1, &got, &size), NOLT_OK);
  EXPECT_EQ(size, sizeof(void*));
  EXPECT_EQ(got, buffer);
  ASSERT_EQ(NOLT_Object_GetProperty(list_, o, 2, &got, &size), NOLT_OK);
  EXPECT_EQ(got, &caller);
  int other = 0;
  void* next = &other;
  EXPECT_EQ(NOLT_Object_SetProperty(list_, o, 2, &next, sizeof(next)), NOLT_OK);
  ASSERT_EQ(NOLT_Object_GetProperty(list_, o, 2, &got, &size), NOLT_OK);
  EXPECT_EQ(got, &other);
  // A size one byte short of pointer width is refused, so no partial pointer can be stored.
  EXPECT_EQ(NOLT_Object_SetProperty(list_, o, 2, &next, sizeof(next) - 1),
            NOLT_E_INVALID_PARAMETER);
  size = 0;
  // A reader object's data is the pointer itself, so its data size is sizeof(void*).
  EXPECT_EQ(NOLT_ParList_GetObjectData(list_, Index(o), nullptr, &size), o);
  EXPECT_EQ(size, sizeof(void*));
  // A null buffer with a non-zero size is refused, and so is a zero-sized buffer.
  EXPECT_EQ(NOLT_ParList_AddObjectReader(list_, 0, nullptr, 4, nullptr, nullptr), nullptr);
  EXPECT_EQ(NOLT_ParList_GetLastResult(list_), NOLT_E_INVALID_PARAMETER);
  EXPECT_EQ(NOLT_ParList_AddObjectReader(list_, 0, buffer, 0, nullptr, nullptr), nullptr);
}

TEST_F(NoltTest, WalkingAndRemovingObjects) {
  const uint8_t byte = 1;
  NOLT_Object* a = NOLT_ParList_AddObjectData(list_, 3, &byte, 1);
  // The attribute node is a child of the list but not an object, so the object walk below skips
  // it.
  ASSERT_NE(TD_CreateNode(list_, nullptr, 0x01090000u, nullptr, 0), nullptr);  // an attribute node
  NOLT_Object* b = NOLT_ParList_AddObjectBuffer(list_, 3, &byte, 1, nullptr, nullptr);
  EXPECT_EQ(NOLT_ParList_GetFirstObject(list_), a);
  EXPECT_EQ(NOLT_ParList_GetNextObject(list_, a), b);
  EXPECT_EQ(NOLT_ParList_GetNextObject(list_, b), nullptr);
  // Running past the last object records NOLT_E_OBJECT_NOT_FOUND as the last result.
  EXPECT_EQ(NOLT_ParList_GetLastResult(list_), NOLT_E_OBJECT_NOT_FOUND);
  // The subnode walk returns only non-object nodes: here just the attribute node. Object a has
  // none.
  TD_Node* sub = NOLT_GetFirstSubnode(list_, nullptr);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(TD_GetId(sub, nullptr), 0x01090000u);
  EXPECT_EQ(NOLT_GetNextSubnode(list_, sub), nullptr);
  EXPECT_EQ(NOLT_GetFirstSubnode(list_, a), nullptr);
  EXPECT_EQ(NOLT_ParList_RemoveObjectByIndex(list_, 3), NOLT_OK);  // both kinds
  EXPECT_EQ(NOLT_ParList_GetFirstObject(list_), nullptr);
  EXPECT_EQ(NOLT_ParList_RemoveObjectByIndex(list_, 3), NOLT_E_OBJECT_NOT_FOUND);
  NOLT_Object* c = NOLT_ParList_AddObjectData(list_, 0, &byte, 1);
  EXPECT_EQ(NOLT_ParList_RemoveObject(list_, c), NOLT_OK);
  // RemoveObject also removes a non-object node such as the attribute subnode. A null object is
  // reported as not found, and a null object's index is 0.
  EXPECT_EQ(NOLT_ParList_RemoveObject(list_, sub), NOLT_OK);
  EXPECT_EQ(NOLT_ParList_RemoveObject(list_, nullptr), NOLT_E_OBJECT_NOT_FOUND);
  EXPECT_EQ(NOLT_ParList_GetObjectIndex(list_, nullptr), 0);
}

TEST_F(NoltTest, HashAddendaOnlyForHashableKinds) {
  const uint8_t byte = 1;
  NOLT_Object* data = NOLT_ParList_AddObjectData(list_, 0, &byte, 1);
  NOLT_Object* buffer = NOLT_ParList_AddObjectBuffer(list_, 0, &byte, 1, nullptr, nullptr);
  // Each addendum on a data object is stored under its own value id: the first under 0x2A641000,
  // the second under 0x2A642000. Buffer objects refuse addenda, and null data is refused.
  EXPECT_EQ(NOLT_Object_AddHash(list_, data, "a", 1), NOLT_OK);
  EXPECT_EQ(NOLT_Object_AddHash(list_, data, "b", 1), NOLT_OK);
  EXPECT_NE(TD_FindValue(data, nullptr, 0x2A641000u), nullptr);
  EXPECT_NE(TD_FindValue(data, nullptr, 0x2A642000u), nullptr);
  EXPECT_EQ(NOLT_Object_AddHash(list_, buffer, "a", 1), NOLT_E_INVALID_PARAMETER);
  EXPECT_EQ(NOLT_Object_AddHash(list_, data, nullptr, 1), NOLT_E_INVALID_PARAMETER);
}

TEST_F(NoltTest, ReadObjectAppendReadsTheFirstReader) {
  NOLT_Context* ctx = NOLT_CreateContext(1);
  const Bytes content = {'a', 'b', 'c', 'd', 'e', 'f', 'g'};
  nolt_test::ChunkedReader reader;
  reader.data = &content;
  reader.chunks = {2, 3};
  uint8_t buffer[4];
  uint8_t* out = nullptr;
  uint32_t n = 0;
  // With no reader object in the list yet, the call is refused.
  EXPECT_EQ(NOLT_ParList_ReadObjectAppend(ctx, list_, "XY", 2, &out, &n), NOLT_E_INVALID_PARAMETER);
  ASSERT_NE(NOLT_ParList_AddObjectReader(list_, 0, buffer, sizeof(buffer),
                                         nolt_test::ChunkedReader::Call, &reader),
            nullptr);
  // The output is the reader's seven bytes followed by the two appended bytes. The caller frees it
  // with std::free.
  ASSERT_EQ(NOLT_ParList_ReadObjectAppend(ctx, list_, "XY", 2, &out, &n), NOLT_OK);
  EXPECT_EQ(Bytes(out, out + n), Bytes({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'X', 'Y'}));
  std::free(out);
  // Each call opens and closes the reader once.
  EXPECT_EQ(reader.opens, 1);
  EXPECT_EQ(reader.closes, 1);
  // The failure point is set one past the reads done so far, so the next call's read fails. The
  // call answers NOLT_E_CALLBACK_READ and still closes the reader.
  reader.fail_at_read = reader.reads + 1;
  EXPECT_EQ(NOLT_ParList_ReadObjectAppend(ctx, list_, "XY", 2, &out, &n), NOLT_E_CALLBACK_READ);
  EXPECT_EQ(reader.closes, 2);  // closed after the failed read too
  EXPECT_EQ(NOLT_ReleaseContext(ctx), NOLT_OK);
}

TEST_F(NoltTest, StatusCopyBackFromWorkingCopies) {
  const uint8_t byte = 1;
  NOLT_Object* verified = NOLT_ParList_AddObjectData(list_, 0, &byte, 1);
  NOLT_Object* failed = NOLT_ParList_AddObjectData(list_, 0, &byte, 1);
  NOLT_Object* registry = NOLT_ParList_AddObjectBuffer(list_, 0, &byte, 1, nullptr, nullptr);
  NOLT_Object* no_status = NOLT_ParList_AddObjectData(list_, 0, &byte, 1);
  // MakeWorkingCopy copies the objects into a separate tree. Each copy records its original's
  // address under kOriginalId, which CopyBackStatuses uses to find where to write.
  TD_Node* working = nolt::MakeWorkingCopy(list_);
  ASSERT_NE(working, nullptr);
  // Each copy points back to its original.
  TD_Node* copies[4];
  TD_Node* c = TD_GetFirstChild(working, nullptr, 0);
  // The copies are taken in child order, which matches the order the objects were added; copies[1]
  // pointing back to failed confirms this.
  for (TD_Node*& slot : copies) {
    ASSERT_NE(c, nullptr);
    slot = c;
    c = TD_GetNextSibling(c, nullptr);
  }
  uintptr_t original = 0;
  // TD_GetValueById returns the number of bytes it read, which must be the full pointer width.
  ASSERT_EQ(TD_GetValueById(copies[1], nullptr, nolt::kOriginalId, &original, sizeof(original)),
            sizeof(original));
  EXPECT_EQ(reinterpret_cast<NOLT_Object*>(original), failed);
  // Each copy now takes one outcome: freed (0), failure status (1), success with a registry type
  // (2), and status value removed (3).
  TD_FreeNode(copies[0], nullptr);  // consumed by a verification
  ASSERT_TRUE(nolt::SetU32(copies[1], 0x09280001u, NOLT_E_SIGNATURE_NOT_VALID));
  ASSERT_TRUE(nolt::SetU32(copies[2], 0x09280001u, NOLT_OK));
  ASSERT_TRUE(nolt::SetU32(copies[2], nolt::kRegistryTypeId, 0x7FFFFC));
  TD_RemoveValue(copies[3], nullptr, 0x09280001u);
  nolt::CopyBackStatuses(working, list_);
  TD_FreeNode(working, nullptr);

  uint32_t status = 0, size = 4;
  // A freed copy and a copy with no status both leave the original with no status value, which
  // reads as success. A failure status is copied back, and so is the registry type, which property
  // 5 exposes.
  EXPECT_EQ(NOLT_Object_GetProperty(list_, verified, 3, &status, &size), NOLT_E_PROPERTY_NOT_FOUND);
  EXPECT_EQ(TD_FindValue(verified, nullptr, 0x09280001u), nullptr);
  ASSERT_EQ(NOLT_Object_GetProperty(list_, failed, 3, &status, &size), NOLT_OK);
  EXPECT_EQ(status, NOLT_E_SIGNATURE_NOT_VALID);
  uint32_t type = 0;
  size = 4;
  ASSERT_EQ(NOLT_Object_GetProperty(list_, registry, 5, &type, &size), NOLT_OK);
  EXPECT_EQ(type, 0x7FFFFCu);
  EXPECT_EQ(TD_FindValue(no_status, nullptr, 0x09280001u), nullptr);

  // Once every object is marked as failed, the first failed object is the first one added,
  // verified, and it carries the status that was set.
  nolt::SetAllStatuses(list_, NOLT_E_NOT_INITIALIZED);
  EXPECT_EQ(NOLT_ParList_GetFirstFailedObject(list_, &status), Index(verified));
  EXPECT_EQ(status, NOLT_E_NOT_INITIALIZED);
}

}  // namespace
