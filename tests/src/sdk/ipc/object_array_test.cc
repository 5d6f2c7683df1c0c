/*
 * Checks how ObjectArrayImpl encodes and decodes arrays: against a table of payloads that a
 * separate Python raw client prints, and against hand-written expected bytes. Payloads are turned
 * back into text with Render, and valid ones are re-encoded with Encode and must match byte for
 * byte. Other tests cover the request frame layout, frames built in reused storage, scalar
 * encodings, getter defaults, signature matching, the nesting cap, and how objects pass through a
 * resolver.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "fakes/shell_command.h"
#include "ipc_test_support.h"
#include "object_array_impl.h"
#include "test_paths.h"
#include "wire.h"

namespace zemsdk {
namespace ipc {
namespace {

using namespace testing_support;

// The buffer is sized by GetSerializedSize before Serialize writes into it; the resolver can stay
// null for arrays that hold no objects.
std::vector<uint8_t> Encode(const IObjectArray& array, IObjectResolver* resolver = nullptr) {
  std::vector<uint8_t> out(array.GetSerializedSize());
  array.Serialize(resolver, out.data());
  return out;
}

struct Row {
  // hex is the payload, and expect is either the Render text or "error:" followed by the decode
  // message; valid marks rows that must re-encode to the same bytes.
  std::string name, hex, expect;
  bool valid;
};

// Runs the script with "payloads" and splits each line on tabs; resize(4) pads short lines with
// empty fields, so a row with a missing flag counts as not valid.
std::vector<Row> RawClientTable() {
  const std::string text =
      fakes::RunShell(std::string("python3 ") + VYL_IPC_RAW + " payloads", false).output;
  std::vector<Row> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, '\t')) f.push_back(cell);
    f.resize(4);
    rows.push_back({f[0], f[1], f[2], f[3] == "1"});
  }
  return rows;
}

// Payloads written by the independent raw client decode as it expects, and
// valid ones come back byte for byte.
TEST(IpcObjectArray, DecodesTheRawClientsPayloads) {
  const std::vector<Row> rows = RawClientTable();
  // Requiring at least ten rows keeps the test from passing with an empty table when the script
  // prints nothing.
  ASSERT_GE(rows.size(), 10u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<uint8_t> bytes = Unhex(row.hex);
    RefResolver resolver;
    std::string got;
    std::unique_ptr<ObjectArrayImpl> array;
    try {
      array = ObjectArrayImpl::Deserialize(&resolver, bytes.data(), uint32_t(bytes.size()));
      if (row.valid) {
        // Re-encoding needs the object handles, which Render takes out.
        auto again = ObjectArrayImpl::Deserialize(&resolver, bytes.data(), uint32_t(bytes.size()));
        // Re-encoding happens before Render, because Render takes the objects out of the array it
        // is given.
        EXPECT_EQ(Hex(Encode(*again, &resolver)), row.hex);
      }
      got = Render(*array);
    } catch (const std::logic_error& e) {
      got = std::string("error:") + e.what();
    }
    EXPECT_EQ(got, row.expect);
  }
}

TEST(IpcObjectArray, RequestFrameMatchesTheDocumentedBytes) {
  auto args = CreateObjectArray();
  args->AddInt32(3);
  args->AddInt32(7);
  Header header;
  header.target_id = 2;
  header.target_flag = 1;
  header.sequence = 5;
  const FrameBuffer frame = BuildFrame(header, {}, args.get(), nullptr);
  // The frame is 48 bytes of little-endian 32-bit words: the header words hold target 2, flag 1,
  // sequence 5 and 0x18 = 24, which is the length of the 24 argument bytes that follow.
  EXPECT_EQ(frame.size(), 48u);
  EXPECT_EQ(Hex(frame.data(), frame.size()),
            "010000000000000002000000010000000500000018000000"
            "040000000400000003000000040000000400000007000000");
}

// Storage reused from an earlier frame (bigger, smaller, full of other
// bytes) yields the same frame as fresh storage.
TEST(IpcObjectArray, FrameBuiltInReusedStorageIsIdentical) {
  auto args = CreateObjectArray();
  args->AddInt32(3);
  args->AddString("name");
  args->AddBytes(std::vector<uint8_t>(5000, 0x5a));
  const FrameBuffer fresh = BuildFrame(Header{}, Int32Element(1), args.get(), nullptr);
  // The reused sizes are empty, small, one byte short, and three times too big; the 0xee fill
  // would show up in any byte that the build does not overwrite.
  for (size_t used : {size_t(0), size_t(10), fresh.size() - 1, fresh.size() * 3}) {
    SCOPED_TRACE(used);
    FrameBuffer storage(used, 0xee);
    const FrameBuffer again =
        BuildFrame(Header{}, Int32Element(1), args.get(), nullptr, std::move(storage));
    EXPECT_TRUE(again == fresh);
  }
}

TEST(IpcObjectArray, ScalarEncodings) {
  auto array = CreateObjectArray();
  array->AddInt64(int64_t(0x0000000100000002));
  array->AddBool(true);
  array->AddString(static_cast<const char*>(nullptr));
  array->AddBytes(nullptr, 5);
  EXPECT_EQ(Hex(Encode(*array)),
            "05000000080000000200000001000000"  // low word first
            "000000000400000001000000"          // bool as u32 1
            "0800000000000000"                  // null text: empty string
            "0c00000000000000");                // null data: empty bytes
  // The size is 16 + 12 + 8 + 8 = 44 bytes, matching the four encoded elements above.
  EXPECT_EQ(array->GetSerializedSize(), 44u);
}

TEST(IpcObjectArray, GettersReturnDefaultsForWrongTagOrIndex) {
  auto array = std::make_unique<ObjectArrayImpl>();
  array->AddString("x");
  array->AddInt32(-9);
  // A wrong tag or an index past the end returns a default value, such as 0, "", false, nullptr or
  // an empty vector; GetTag gives -1 past the end.
  EXPECT_EQ(array->GetInt32(0), 0);
  EXPECT_EQ(array->GetInt32(1), -9);
  EXPECT_EQ(array->GetString(1), "");
  EXPECT_EQ(array->GetString(7), "");
  EXPECT_EQ(array->GetVector(0), nullptr);
  EXPECT_TRUE(array->GetBytes(0).empty());
  EXPECT_FALSE(array->GetBool(1));
  EXPECT_EQ(array->TakeObject(0), nullptr);
  EXPECT_EQ(array->GetTag(1), kTagInt32);
  EXPECT_EQ(array->GetTag(2), -1);
  EXPECT_THROW(array->CreateLocalObject(nullptr), std::runtime_error);  // no connection
  array->Clear();
  EXPECT_EQ(array->GetCount(), 0u);
}

TEST(IpcObjectArray, MatchesSignature) {
  auto array = std::make_unique<ObjectArrayImpl>();
  array->AddInt32(0);
  array->AddString("s");
  array->AddVector(MakeObjectArray(true));
  array->AddBytes(std::vector<uint8_t>{1});
  struct Case {
    const char* signature;
    uint32_t skip;
    bool match;
  } cases[] = {{"SVa", 1, true}, {"iSVa", 0, true}, {"SV", 1, false}, {"SVaa", 1, false},
               {"", 4, true},    {"a", 9, false},   {"SAa", 1, false}};
  // skip leaves out that many leading elements, and the rest must match in full: "SV" is too
  // short, "SVaa" too long, and "" with skip 4 matches because all four elements are skipped; a
  // skip of 9, past the count, fails.
  for (const Case& c : cases)
    EXPECT_EQ(array->MatchesSignature(c.signature, c.skip), c.match) << c.signature;
}

TEST(IpcObjectArray, RefusesNestingBeyondTheCap) {
  // Wraps a one-int array in depth outer arrays; kMaxNestingDepth levels still decode, and one
  // more throws "Nesting too deep".
  auto build = [](int depth) {
    std::unique_ptr<IObjectArray> array = MakeObjectArray(int32_t(1));
    for (int k = 0; k < depth; ++k) {
      auto outer = CreateObjectArray();
      outer->AddArray(std::move(array));
      array = std::move(outer);
    }
    return Encode(*array);
  };
  const std::vector<uint8_t> ok = build(kMaxNestingDepth);
  EXPECT_NO_THROW(ObjectArrayImpl::Deserialize(nullptr, ok.data(), uint32_t(ok.size())));
  const std::vector<uint8_t> deep = build(kMaxNestingDepth + 1);
  try {
    ObjectArrayImpl::Deserialize(nullptr, deep.data(), uint32_t(deep.size()));
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Nesting too deep");
  }
}

TEST(IpcObjectArray, ObjectsAreWrittenThroughTheResolverAndCountedWhenSent) {
  RefResolver resolver;
  auto inner = CreateObjectArray();
  inner->AddObject(std::make_unique<RefObject>(ObjectRef{4, true}));
  auto array = CreateObjectArray();
  array->AddObject(std::make_unique<RefObject>(ObjectRef{3, false}));
  array->AddArray(std::move(inner));
  // The resolver writes reference ids 3 and 4, the nested one inside the array element.
  EXPECT_EQ(Hex(Encode(*array, &resolver)),
            "09000000080000000300000000000000"
            "0b0000001400000001000000090000000800000004000000"
            "01000000");
  array->ForEachObject(&resolver);
  // ForEachObject reports both objects, the nested one included; since Encode ran first and the
  // count is exactly 2, encoding alone did not call OnObjectSent.
  EXPECT_EQ(resolver.sent, 2);
}

}  // namespace
}  // namespace ipc
}  // namespace zemsdk
