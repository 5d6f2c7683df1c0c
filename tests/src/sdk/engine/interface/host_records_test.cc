// Result narrowing and callback names of the engine host interface.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zemsdk/engine/host_records.h"

namespace zemsdk {
namespace engine {
namespace {

// 0 and a fixed list of codes pass unchanged, and 0x41 becomes 0. Every other value becomes
// 0x8000004B, including near neighbours of kept codes such as 0x80000042, 0x1ABE0003 and
// 0x9ABF0006.
TEST(NormalizeResult, PassesTheFixedSetAndNarrowsEverythingElse) {
  struct Case {
    uint32_t in;
    uint32_t out;
  };
  const Case cases[] = {
      {0, 0}, {0x41, 0}, {1, 0x8000004B}, {5, 0x8000004B}, {0x40, 0x8000004B},
      {0x1ABE0001, 0x1ABE0001}, {0x1ABE0002, 0x1ABE0002}, {0x1ABE0003, 0x8000004B},
      {0x7FFFFFFF, 0x8000004B},
      {0x80000040, 0x80000040}, {0x80000041, 0x80000041}, {0x80000042, 0x8000004B},
      {0x80000043, 0x80000043}, {0x80000044, 0x8000004B}, {0x80000045, 0x80000045},
      {0x80000046, 0x80000046}, {0x8000004B, 0x8000004B}, {0x8000004C, 0x8000004C},
      {0x8000004D, 0x8000004D}, {0x8000004F, 0x8000004F}, {0x80000051, 0x80000051},
      {0x80000058, 0x80000058}, {0x80000062, 0x80000062}, {0x80000067, 0x80000067},
      {0x800000C2, 0x800000C2}, {0x800000CA, 0x800000CA}, {0x800000CB, 0x800000CB},
      {0x800000D8, 0x800000D8}, {0x80000221, 0x8000004B}, {0x9ABE0004, 0x8000004B},
      {0x9ABF0000, 0x8000004B}, {0x9ABF0001, 0x9ABF0001}, {0x9ABF0005, 0x9ABF0005},
      {0x9ABF0006, 0x8000004B}, {0xA0000010, 0x8000004B}, {0xFFFFFFFF, 0x8000004B},
  };
  for (const Case& c : cases) {
    // Casting back to uint32_t lets the hexadecimal table values be compared directly, and the
    // failure message prints the input in hex.
    EXPECT_EQ(static_cast<uint32_t>(NormalizeResult(static_cast<ZemResult>(c.in))), c.out)
        << std::hex << c.in;
  }
}

// CallbackName writes into the caller's buffer and returns that buffer, cutting names to size
// minus one characters (514 into 8 bytes gives 7). Codes without a name are written as CB 0x with
// at least four hex digits, so 0x12345 keeps all five. A zero size or a null buffer returns a
// fixed error text instead.
TEST(CallbackName, CutsNamesAndFormatsUnnamedCodes) {
  char buffer[32];
  EXPECT_STREQ(CallbackName(514, buffer, 32), "ZEM_CALLBACK_OBJECT_DETECT");
  char small[8];
  EXPECT_EQ(CallbackName(514, small, sizeof(small)), small);
  EXPECT_STREQ(small, "ZEM_CAL");
  EXPECT_STREQ(CallbackName(0x401, buffer, 32), "CB 0x0401");
  EXPECT_STREQ(CallbackName(288, buffer, 32), "CB 0x0120");
  EXPECT_STREQ(CallbackName(0x12345, buffer, 32), "CB 0x12345");
  char four[4];
  // A 4-byte buffer holds only the first 3 characters of the formatted text.
  EXPECT_STREQ(CallbackName(0x401, four, 4), "CB ");
  EXPECT_STREQ(CallbackName(514, buffer, 0), "<invalid parameters>");
  EXPECT_STREQ(CallbackName(514, nullptr, 32), "<invalid parameters>");
}

// Every named code here is forwarded to the user by default and the listed unnamed codes are not.
// 1024 is forwarded although it has no name, which matches the routing test, where 1024 reaches
// the user and 1025 does not.
TEST(CallbackName, EveryNamedCodeHasItsName) {
  const std::pair<uint32_t, const char*> names[] = {
      {273, "ZEM_CALLBACK_DB_LOAD_PROGRESS"}, {280, "ZEM_CALLBACK_GET_ENV_VAR"},
      {512, "ZEM_CALLBACK_OBJECT_BEGIN"}, {513, "ZEM_CALLBACK_OBJECT_DONE"},
      {514, "ZEM_CALLBACK_OBJECT_DETECT"}, {517, "ZEM_CALLBACK_OBJECT_SKIPPED"},
      {521, "ZEM_CALLBACK_PACKER_FOUND"}, {522, "ZEM_CALLBACK_ARCHIVE_FOUND"},
      {523, "ZEM_CALLBACK_OBJECT_ARCHIVE_OBJECT"}, {524, "ZEM_CALLBACK_OBJECT_ARCHIVE_DONE"},
      {525, "ZEM_CALLBACK_OBJECT_CORRUPTED"}, {526, "ZEM_CALLBACK_OBJECT_PROTECTED"},
      {529, "ZEM_CALLBACK_GET_PASSWORD"}, {531, "ZEM_CALLBACK_OBJECT_PROCESSING_ERROR"},
      {768, "ZEM_CALLBACK_OBJECT_CURED"}, {769, "ZEM_CALLBACK_OBJECT_CURE_FAILED"},
      {770, "ZEM_CALLBACK_OBJECT_DELETED"}, {771, "ZEM_CALLBACK_OBJECT_DELETE_FAILED"},
  };
  for (const auto& n : names) {
    ASSERT_NE(CallbackCodeName(n.first), nullptr) << n.first;
    EXPECT_STREQ(CallbackCodeName(n.first), n.second);
    EXPECT_TRUE(IsCallbackForwardedByDefault(n.first));
  }
  for (uint32_t code : {288u, 307u, 308u, 516u, 1025u, 9999u}) {
    EXPECT_FALSE(IsCallbackForwardedByDefault(code)) << code;
  }
  EXPECT_TRUE(IsCallbackForwardedByDefault(1024));
}

// The class is read from the top byte with bit 3 (0x08) cleared. So top bytes 0x06 and 0x0E both
// give the string class, and 0x10 and 0x18 both give the block class.
TEST(PropertyIds, ValueClassIgnoresBit3OfTheTopByte) {
  EXPECT_EQ(PropertyValueClass(0x6000102), kPropertyClassString);
  EXPECT_EQ(PropertyValueClass(0x0E000102), kPropertyClassString);
  EXPECT_EQ(PropertyValueClass(0x7000020), kPropertyClassPointer);
  EXPECT_EQ(PropertyValueClass(0x2001200), kPropertyClassInt2);
  EXPECT_EQ(PropertyValueClass(0x10000001), kPropertyClassBlock);
  EXPECT_EQ(PropertyValueClass(0x18000001), kPropertyClassBlock);
}

// The offsets fix the record layouts where the engine reads them. Two depend on pointer size: on a
// 64-bit build flags sits at 4 × 8 = 32 and abortFunction at 12 + 8 + 4 = 24, while on a 32-bit
// build both are at 16.
TEST(Records, FieldsSitWhereTheEngineReadsThem) {
  EXPECT_EQ(offsetof(ZemDbInfo, year), 4u);
  EXPECT_EQ(offsetof(ZemDbInfo, second), 14u);
  EXPECT_EQ(offsetof(ZemScanParams, property2001103), 24u);
  EXPECT_EQ(offsetof(ZemLoadParams, flags), 4 * sizeof(void*));
  EXPECT_EQ(offsetof(ZemRtlInitRecord, abortFunction), 12 + sizeof(void*) + (sizeof(void*) - 4));
}

}  // namespace
}  // namespace engine
}  // namespace zemsdk
