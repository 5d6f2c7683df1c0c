// Typed-data stream: exact layout, round trips checked by the Python
// reference reader, CRC blocks, refills and flushes, filters, and hostile
// streams refused without crashes or large allocations.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "td_test_support.h"

namespace {

using td_test::DumpRoots;
using td_test::DumpStream;
using td_test::ReferenceDecode;
using Bytes = std::vector<uint8_t>;

// Each test first installs the td_test allocators. The hostile-stream test relies on this when it
// reads LiveBytes and LargestAllocation around a single read.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { td_test::InstallAllocators(); }
};

// Roots of a stream read from memory, dumped, and freed.
std::string ReadBack(const Bytes& stream, size_t refill = 0, size_t* consumedOut = nullptr) {
  size_t consumed = 0;
  TD_Node* root = td_test::Deserialize(stream, &consumed, refill);
  // The consumed count is passed back even when the read fails, so callers can check how far a
  // refused stream got.
  if (consumedOut != nullptr) *consumedOut = consumed;
  // An empty string marks a failed read.
  if (root == nullptr) return "";
  // Passing the consumed count lets this dump be compared with one built from the source tree and
  // the full stream size.
  const std::string dump = DumpStream(root, consumed);
  td_test::FreeRoots(root);
  return dump;
}

// Only success matters here, so the roots are freed at once and only the pointer's nullness is
// returned.
bool Reads(const Bytes& stream) {
  TD_Node* root = td_test::Deserialize(stream, nullptr);
  td_test::FreeRoots(root);
  return root != nullptr;
}

// Drops the first four bytes and rounds up to 1024-byte blocks. For example, a 1028-byte stream
// gives (1024 + 1023) / 1024 = 1 block, and a 1029-byte stream gives 2.
size_t BlockCount(size_t streamSize) { return (streamSize - 4 + 1023) / 1024; }

TEST_F(StreamTest, AnEmptyRootTakesTwentyThreeBytes) {
  TD_Node* root = TD_CreateNode(nullptr, nullptr, TD_ID_OWN_VALUE, nullptr, 0);
  const Bytes stream = td_test::Serialize(root);
  TD_FreeNode(root, nullptr);
  // Only the first 19 bytes are pinned in hex. The remaining four are covered by the read-back
  // matching the Python reference decode.
  ASSERT_EQ(stream.size(), 23u);
  EXPECT_EQ(td_test::Hex(stream.data(), 19), "adad01000000fc030000010000000101000009");
  EXPECT_EQ(ReadBack(stream), ReferenceDecode(stream));
}

TEST_F(StreamTest, RandomTreesRoundTripAndMatchTheReference) {
  // Sizes chosen to span one to four CRC blocks.
  const struct {
    int nodes;
    size_t blocks;
  } sizes[] = {{3, 1}, {12, 2}, {20, 3}, {30, 4}};
  std::vector<Bytes> streams;
  std::vector<std::string> expected;
  for (const auto& size : sizes) {
    bool found = false;
    // Seeds 1 to 399 are tried until the serialized stream spans exactly the wanted number of
    // blocks. A size for which no seed fits is simply skipped, and the later check for four kept
    // streams then fails.
    for (uint32_t seed = 1; seed < 400 && !found; ++seed) {
      TD_Node* tree = td_test::RandomTree(seed, size.nodes, 4);
      ASSERT_NE(tree, nullptr);
      const Bytes stream = td_test::Serialize(tree);
      found = BlockCount(stream.size()) == size.blocks;
      if (found) {
        streams.push_back(stream);
        expected.push_back(DumpStream(tree, stream.size()));
        EXPECT_EQ(ReadBack(stream), expected.back());
        // A second pass over the read tree writes the same bytes.
        TD_Node* again = td_test::Deserialize(stream, nullptr);
        ASSERT_NE(again, nullptr);
        // Serializing the tree that was read gives byte-identical output, so reading keeps every
        // id, value and order the writer put out.
        EXPECT_EQ(td_test::Serialize(again), stream);
        TD_FreeNode(again, nullptr);
      }
      TD_FreeNode(tree, nullptr);
    }
  }
  ASSERT_EQ(streams.size(), 4u);
  std::vector<std::string> errors;
  // All four streams go through the reference decoder in one call. The errors entries in the
  // message are only evaluated by gtest when the comparison fails.
  EXPECT_EQ(ReferenceDecode(streams, &errors), expected) << errors[0] << errors[1] << errors[2] << errors[3];
}

TEST_F(StreamTest, RecordsEndingOnABlockBoundaryRepeatTheBlockCrc) {
  TD_Node* root = TD_CreateNode(nullptr, nullptr, TD_ID_OWN_VALUE, nullptr, 0);
  TD_Value* pad = TD_AddValue(root, nullptr, 0x2A000001, nullptr, 0);
  Bytes stream;
  // The single property grows one byte at a time until the stream minus its first four bytes is a
  // whole number of 1024-byte blocks.
  for (uint32_t n = 1; n < 1100; ++n) {
    const std::vector<uint8_t> fill(n, 0x5A);
    ASSERT_EQ(TD_SetValue(pad, fill.data(), n, nullptr), 1);
    stream = td_test::Serialize(root);
    if ((stream.size() - 4) % 1024 == 0) break;
  }
  // The first size found must be 1028, which is exactly one block after the four leading bytes.
  ASSERT_EQ(stream.size(), 1028u);
  // The four bytes ending the block are followed by an identical four.
  EXPECT_EQ(memcmp(&stream[1020], &stream[1024], 4), 0) << "the block CRC twice";
  size_t consumed = 0;
  const std::string read = ReadBack(stream, 0, &consumed);
  // The reader stops at 1024 and leaves the duplicate in the input.
  EXPECT_EQ(consumed, 1024u) << "the repeated CRC stays unread";
  EXPECT_EQ(read, DumpStream(root, 1024));
  EXPECT_EQ(ReferenceDecode(stream), read);
  Bytes changed = stream;
  // Flipping the last byte, which belongs to the duplicate, must still read.
  changed[1027] ^= 0xFF;
  EXPECT_TRUE(Reads(changed)) << "the unread copy is not checked";
  TD_FreeNode(root, nullptr);
}

TEST_F(StreamTest, AnyChangedByteOrTruncationFailsTheRead) {
  TD_Node* tree = td_test::RandomTree(11, 14, 3);
  const Bytes stream = td_test::Serialize(tree);
  TD_FreeNode(tree, nullptr);
  ASSERT_GE(BlockCount(stream.size()), 2u);
  size_t consumed = 0;
  ASSERT_FALSE(ReadBack(stream, 0, &consumed).empty());
  // The intact stream must first read completely, so every failure below comes from the change
  // alone.
  ASSERT_EQ(consumed, stream.size());
  // Each offset is flipped with three masks, and the stream is cut at each length from 0 up to one
  // short of the whole. That makes four reads per byte.
  for (size_t i = 0; i < stream.size(); ++i) {
    for (uint8_t mask : {0x01, 0x80, 0xFF}) {
      Bytes changed = stream;
      changed[i] ^= mask;
      EXPECT_FALSE(Reads(changed)) << "byte " << i << " ^ " << int(mask);
    }
    EXPECT_FALSE(Reads(Bytes(stream.begin(), stream.begin() + static_cast<long>(i))))
        << "cut to " << i;
  }
}

TEST_F(StreamTest, RefillsOfAnySizeGiveTheSameTree) {
  TD_Node* tree = td_test::RandomTree(5, 30, 4);
  const Bytes stream = td_test::Serialize(tree);
  const std::string expected = DumpStream(tree, stream.size());
  TD_FreeNode(tree, nullptr);
  // Refills of one byte, of seven bytes, and of a size larger than the stream must all give the
  // dump of the full read.
  for (size_t refill : {1, 7, 16384}) EXPECT_EQ(ReadBack(stream, refill), expected) << refill;
  // A refill that delivers nothing, or more than the buffer, fails the read.
  for (int mode : {0, 1, 2}) {
    struct State {
      const Bytes* data;
      int mode;
      int calls;
    } state{&stream, mode, 0};
    // On the first call the reader fills the whole 64-byte buffer from the stream, which assumes
    // the stream holds at least 64 bytes.
    TD_ReaderDesc desc{[](void* buffer, size_t size, size_t* filled, void* user) {
                         auto* s = static_cast<State*>(user);
                         if (s->calls++ == 0) {
                           memcpy(buffer, s->data->data(), size);
                           *filled = size;
                           return 1;
                         }
                         *filled = s->mode == 2 ? size + 1 : 0;
                         return s->mode == 1 ? 0 : 1;
                       },
                       &state};
    uint8_t buffer[64];
    size_t consumed = 0;
    EXPECT_EQ(TD_Deserialize(&desc, buffer, sizeof(buffer), &consumed), nullptr) << mode;
    // The first full buffer still counts as consumed when the refill after it fails.
    EXPECT_EQ(consumed, sizeof(buffer));
  }
}

// Gathers flushed bytes. refuseAt is the zero-based call index that is only half accepted, and
// SIZE_MAX means no call is refused.
struct Collector {
  Bytes bytes;
  size_t calls = 0;
  size_t refuseAt = SIZE_MAX;
};

int Collect(const void* data, size_t size, size_t* accepted, void* user) {
  auto* c = static_cast<Collector*>(user);
  // On the refused call, half the size is reported as accepted with a success return, yet none of
  // the bytes are kept. The writer must notice the short acceptance by itself.
  if (c->calls++ == c->refuseAt) {
    *accepted = size / 2;
    return 1;
  }
  c->bytes.insert(c->bytes.end(), static_cast<const uint8_t*>(data),
                  static_cast<const uint8_t*>(data) + size);
  *accepted = size;
  return 1;
}

TEST_F(StreamTest, FlushesThroughSmallBuffersAndRequiresEveryByteAccepted) {
  TD_Node* tree = td_test::RandomTree(9, 20, 3);
  const Bytes whole = td_test::Serialize(tree);
  for (size_t size : {1, 7, 1020, 16384}) {
    Collector c;
    TD_WriterDesc desc{nullptr, nullptr, 1, Collect, &c};
    Bytes buffer(size);
    size_t written = 0;
    // Buffers far smaller than the stream still succeed because each full buffer is flushed.
    // written is the total stream size, not the buffer size.
    ASSERT_EQ(TD_Serialize(tree, nullptr, &desc, buffer.data(), size, &written), 1);
    EXPECT_EQ(written, whole.size());
    EXPECT_EQ(c.bytes, whole) << size;
  }
  Collector refusing;
  // The third flush call (index 2) is the one only half accepted, and the write must fail.
  refusing.refuseAt = 2;
  TD_WriterDesc desc{nullptr, nullptr, 1, Collect, &refusing};
  Bytes buffer(64);
  size_t written = 0;
  EXPECT_EQ(TD_Serialize(tree, nullptr, &desc, buffer.data(), buffer.size(), &written), 0);
  // This assumes the tree's stream exceeds 64 bytes.
  EXPECT_EQ(TD_Serialize(tree, nullptr, nullptr, buffer.data(), buffer.size(), &written), 0)
      << "no flush callback and a stream larger than the buffer";
  // A real buffer of size zero fails. Later, a null buffer of size zero is used only to measure a
  // stream.
  EXPECT_EQ(TD_Serialize(tree, nullptr, nullptr, buffer.data(), 0, &written), 0);
  Bytes exact(whole.size());
  // A buffer exactly the stream's size succeeds with no flush callback.
  EXPECT_EQ(TD_Serialize(tree, nullptr, nullptr, exact.data(), exact.size(), &written), 1);
  EXPECT_EQ(exact, whole);
  TD_FreeNode(tree, nullptr);
}

TEST_F(StreamTest, TheReferenceWriterIsReadForEveryBlockSize) {
  // Blocks of 10 put a CRC right after the header; 0 means no CRC at all.
  const std::string roots =
      R"([{"id":687865857,"value":"2a000000","props":[[671088642,"68656c6c6f"],)"
      R"([1241513987,{"step":3,"items":[1,0,1,1,0,0,0,0,1]}],)"
      R"([1744830468,{"step":1,"items":["61",null,""]}]],)"
      R"("children":[{"id":16777221,"value":null},{"id":704643078,"value":"4142"}]}])";
  // Every block size must read and match the reference decode. Block size 9, which only
  // ReferenceMake can produce, must be refused.
  const uint32_t blocks[] = {0, 10, 11, 13, 64, 1020};
  std::vector<std::pair<std::string, uint32_t>> trees;
  for (uint32_t block : blocks) trees.push_back({roots, block});
  const std::vector<Bytes> streams = td_test::ReferenceEncode(trees);
  const std::vector<std::string> reference = ReferenceDecode(streams);
  std::string expected;
  for (size_t i = 0; i < streams.size(); ++i) {
    const std::string read = ReadBack(streams[i]);
    ASSERT_FALSE(read.empty()) << "block size " << blocks[i];
    EXPECT_EQ(read, reference[i]) << "block size " << blocks[i];
    // Only the dump from "roots" on is compared across block sizes, so stream-level details may
    // differ between them while the trees must agree.
    const std::string tree = read.substr(read.find("\"roots\""));
    if (expected.empty()) expected = tree;
    EXPECT_EQ(tree, expected) << "block size " << blocks[i];
  }
  EXPECT_FALSE(Reads(td_test::ReferenceMake({"small-block"})[0])) << "block size 9";
}

TEST_F(StreamTest, ABooleanArrayOfNineTakesTwoBytes) {
  TD_Node* root = TD_CreateNode(nullptr, nullptr, TD_ARRAY_FLAG | 0x0A000000, nullptr, 0);
  // Nine 32-bit entries go into the array. The last entry, 7, is nonzero like the other set
  // entries.
  const uint32_t bits[] = {1, 0, 0, 1, 0, 0, 0, 0, 7};
  ASSERT_EQ(TD_SetValue(TD_GetFirstValue(root, nullptr), bits, sizeof(bits), nullptr), 1);
  const Bytes stream = td_test::Serialize(root);
  // header 10, flags 1, id 4, count 2, step 2, then the packed bits
  ASSERT_EQ(stream.size(), 10u + 1 + 4 + 2 + 2 + 2 + 4 + 4);
  // The six bytes from offset 15 are the count 9, the step 1, and the packed bits. Entries
  // 1,0,0,1,0,0,0,0 pack low bit first into 0x09, and the ninth entry becomes 0x01 in the second
  // byte.
  EXPECT_EQ(td_test::Hex(&stream[15], 6), "090001000901");
  TD_FreeNode(root, nullptr);
}

TEST_F(StreamTest, FiltersDropPropertiesAndOwnValues) {
  TD_Node* root = TD_CreateNode(nullptr, nullptr, 0x09000000, TD_BY_VALUE(99), 0);
  TD_Node* child = TD_CreateNode(root, nullptr, 0x28000001, "kept?", 0);
  for (uint32_t id : {0x09000011u, 0x09000012u, 0x09000013u}) {
    TD_AddValue(root, nullptr, id, TD_BY_VALUE(id), 0);
    TD_AddValue(child, nullptr, id, TD_BY_VALUE(id), 0);
  }
  // All three property ids begin with the digits 1509 in decimal. Each match takes the nine digits
  // after its bracket, so the result lists the root's properties, then the child's.
  auto propertiesOf = [](const std::string& dump) {
    std::string ids;
    for (size_t at = dump.find("[1509"); at != std::string::npos; at = dump.find("[1509", at + 1))
      ids += dump.substr(at + 1, 9) + " ";
    return ids;
  };
  // Lists end at 0. The first include entry differs from 0x09000011 only in bit 31 yet admits it,
  // and 0x09000012 is in both lists and is dropped, so exclusion wins.
  const uint32_t include[] = {0x89000011, 0x09000012, TD_ID_OWN_VALUE, 0};
  const uint32_t exclude[] = {0x09000012, 0};
  const uint32_t none[] = {0};
  const struct {
    const uint32_t* include;
    const uint32_t* exclude;
    std::string properties;
    bool ownValues;
  } cases[] = {
      {include, exclude, "150994961 150994961 ", true},
      {nullptr, exclude, "150994961 150994963 150994961 150994963 ", true},
      {exclude, nullptr, "150994962 150994962 ", false},
      {none, none, "150994961 150994962 150994963 150994961 150994962 150994963 ", true},
  };
  std::vector<Bytes> streams;
  std::vector<std::string> reads;
  for (const auto& c : cases) {
    TD_WriterDesc desc{c.include, c.exclude, 1, nullptr, nullptr};
    streams.push_back(td_test::Serialize(root, &desc));
    // Bit 0 of the flag byte at offset 10 is set exactly when own values are written.
    EXPECT_EQ(streams.back()[10] & 1, c.ownValues ? 1 : 0) << "flag bit 0 follows the filter";
    reads.push_back(ReadBack(streams.back()));
    EXPECT_EQ(propertiesOf(reads.back()), c.properties);
    // The string searched for is the child's own value, which appears only when own values are
    // kept.
    EXPECT_EQ(reads.back().find("\"6b6570743f\"") != std::string::npos, c.ownValues);
  }
  EXPECT_EQ(reads, ReferenceDecode(streams));
  TD_FreeNode(root, nullptr);
}

TEST_F(StreamTest, SiblingsAreWrittenWhenAskedAndReadAsARootChain) {
  TD_Node* root = TD_CreateNode(nullptr, nullptr, TD_ID_OWN_VALUE, nullptr, 0);
  TD_Node* first = TD_CreateNode(root, nullptr, 0x01000001, nullptr, 0);
  TD_CreateNode(first, nullptr, 0x01000011, nullptr, 0);
  TD_CreateNode(root, nullptr, 0x09000002, TD_BY_VALUE(2), 0);
  TD_CreateNode(root, nullptr, 0x01000003, nullptr, 0);
  const std::string chain = DumpRoots(first);
  // The flag byte records all three bits when siblings are included.
  const Bytes withSiblings = td_test::Serialize(first);  // no descriptor: siblings too
  EXPECT_EQ(withSiblings[10], 1 | 2 | 4);
  TD_Node* read = td_test::Deserialize(withSiblings, nullptr);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(DumpRoots(read), chain);
  // A sibling read back as a root has no parent.
  EXPECT_EQ(TD_GetParent(TD_GetNextSibling(read, nullptr), nullptr), nullptr);
  td_test::FreeRoots(read);
  EXPECT_NE(ReferenceDecode(withSiblings).find(chain), std::string::npos);
  // A third field of 0 writes the node alone, so the read gives a single root with no next
  // sibling.
  TD_WriterDesc alone{nullptr, nullptr, 0, nullptr, nullptr};
  read = td_test::Deserialize(td_test::Serialize(first, &alone), nullptr);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(TD_GetNextSibling(read, nullptr), nullptr);
  td_test::FreeRoots(read);
  TD_FreeNode(root, nullptr);
}

TEST_F(StreamTest, ValuesTheFormatCannotHoldAreRefused) {
  struct Case {
    uint32_t id;
    std::vector<uint8_t> data;
    bool writable;
  };
  std::vector<Case> cases = {
      {0x28000001, std::vector<uint8_t>(0xFFFE, 'a'), true},
      {0x28000001, std::vector<uint8_t>(0xFFFF, 'a'), false},
      {0x29000001, std::vector<uint8_t>(0xFFFE, 'a'), true},  // sizes in 16-bit units
      {0x29000001, std::vector<uint8_t>(0x10000, 'a'), false},
      {0x2A000001, std::vector<uint8_t>(0xFFFF, 'a'), true},
      {0x2A000001, std::vector<uint8_t>(0x10000, 'a'), false},
      {TD_ARRAY_FLAG | 0x02000001, std::vector<uint8_t>(0xFFFF, 1), true},
      {TD_ARRAY_FLAG | 0x02000001, std::vector<uint8_t>(0x10000, 1), false},
      {TD_ID_END_OF_PROPS, {}, false},  // a property that would end the list
  };
  for (const Case& c : cases) {
    TD_Node* root = TD_CreateNode(nullptr, nullptr, TD_ID_OWN_VALUE, nullptr, 0);
    // The 0x29000001 type counts sizes in 16-bit units, so its byte vector is halved. For example,
    // 0x10000 bytes becomes a size of 0x8000.
    const uint32_t size = static_cast<uint32_t>(c.id == 0x29000001 ? c.data.size() / 2 : c.data.size());
    const void* data = c.id == TD_ID_END_OF_PROPS ? TD_BY_VALUE(1)
                                                  : static_cast<const void*>(c.data.data());
    ASSERT_NE(TD_AddValue(root, nullptr, c.id, data, c.id == TD_ID_END_OF_PROPS ? 0 : size),
              nullptr);
    size_t written = 0;
    // With a null buffer of size zero the call only measures. It returns 1 and the byte count for
    // a writable tree, and 0 for values the format cannot hold.
    EXPECT_EQ(TD_Serialize(root, nullptr, nullptr, nullptr, 0, &written), c.writable ? 1 : 0)
        << std::hex << c.id << " " << c.data.size();
    if (c.writable) {
      EXPECT_EQ(td_test::Serialize(root).size(), written);
    }
    TD_FreeNode(root, nullptr);
  }
  if (sizeof(void*) > 4) {
    TD_Node* root = TD_CreateNode(nullptr, nullptr, 0x12000000, TD_BY_VALUE(~uintptr_t{0}), 0);
    EXPECT_EQ(TD_Serialize(root, nullptr, nullptr, nullptr, 0, nullptr), 0)
        << "an address beyond 32 bits";
    TD_FreeNode(root, nullptr);
  }
  // Deeper than the reader accepts: refused when written, too.
  TD_Node* root = TD_CreateNode(nullptr, nullptr, TD_ID_OWN_VALUE, nullptr, 0);
  TD_Node* node = root;
  // The root plus TD_STREAM_MAX_DEPTH - 1 descendants gives TD_STREAM_MAX_DEPTH levels, which
  // still read. One more level is refused by the writer.
  for (uint32_t i = 1; i < TD_STREAM_MAX_DEPTH; ++i) node = TD_CreateNode(node, nullptr, 0x01000000 | i, nullptr, 0);
  EXPECT_EQ(ReadBack(td_test::Serialize(root)).empty(), false);
  TD_CreateNode(node, nullptr, 0x01000000, nullptr, 0);
  EXPECT_EQ(TD_Serialize(root, nullptr, nullptr, nullptr, 0, nullptr), 0);
  TD_FreeNode(root, nullptr);
}

// On Linux, ru_maxrss is the peak resident size in kilobytes. It never falls, so a difference
// taken across a read measures how far that read raised the peak.
long PeakRssKb() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(StreamTest, HostileStreamsAreRefusedWithoutLargeAllocations) {
  const std::vector<std::string> cases = {"deep",      "sibling-nest",    "huge-array",
                                          "huge-text", "huge-text-array", "huge-bool-array"};
  const std::vector<Bytes> streams = td_test::ReferenceMake(cases);
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string& name = cases[i];
    const Bytes& stream = streams[i];
    ASSERT_GT(stream.size(), 20u) << name;
    // Each hostile stream is read both with no refill buffer and with a 16384-byte one.
    for (size_t refill : {0, 16384}) {
      const long rssBefore = PeakRssKb();
      const size_t live = td_test::LiveBytes();
      // Resetting the marks makes LargestAllocation reflect only this read.
      td_test::ResetAllocationMarks();
      size_t consumed = 0;
      EXPECT_EQ(td_test::Deserialize(stream, &consumed, refill), nullptr) << name;
      EXPECT_LE(consumed, stream.size());
      EXPECT_LE(td_test::LargestAllocation(), 64u * 1024) << name << " refill " << refill;
      // Live bytes must return to their level before the read, so nothing allocated while refusing
      // is kept.
      EXPECT_EQ(td_test::LiveBytes(), live) << name;
      // 64 * 1024 kilobytes allows the peak to grow by up to 64 MiB.
      EXPECT_LE(PeakRssKb() - rssBefore, 64 * 1024) << name;
    }
  }
}

TEST_F(StreamTest, RepeatedIdsInAStreamAreRefused) {
  const char* cases[] = {
      R"([{"id":16777216,"children":[{"id":16777217},{"id":2164260865}]}])",  // bit 31 only
      R"([{"id":16777216,"props":[[150994945,"01000000"],[150994945,"02000000"]]}])",
      R"([{"id":150994944,"value":"00000000","props":[[150994944,"01000000"]]}])",
      R"([{"id":16777216,"props":[[16777216,null]]}])",  // names the own value
      R"([{"id":318767104,"value":"00000000"}])",          // type 19
  };
  // Many siblings and properties: duplicate checks stay fast and exact.
  std::string many = R"([{"id":16777216,"props":[)";
  // 3000 property ids from 0x01000001 up and 3000 child ids from 0x01000000 up overlap on 2999
  // values. Since the last stream must read, a property may share an id with a child.
  for (int i = 0; i < 3000; ++i)
    many += (i ? "," : "") + std::string("[") + std::to_string(0x01000000 + 1 + i) + ",null]";
  many += R"(],"children":[)";
  for (int i = 0; i < 3000; ++i)
    many += (i ? "," : "") + std::string("{\"id\":") + std::to_string(0x01000000 + i) + "}";
  std::vector<std::pair<std::string, uint32_t>> trees;
  for (const char* json : cases) trees.push_back({json, 1020});
  // 16777316 is 0x01000000 + 100, the id of child 100.
  trees.push_back({many + R"(,{"id":16777316}]}])", 1020});  // repeats child 100
  trees.push_back({many + "]}]", 1020});
  const std::vector<Bytes> streams = td_test::ReferenceEncode(trees);
  // Every stream but the last must be refused. The message shows the first 80 characters of the
  // JSON.
  for (size_t i = 0; i + 1 < streams.size(); ++i) EXPECT_FALSE(Reads(streams[i])) << trees[i].first.substr(0, 80);
  EXPECT_TRUE(Reads(streams.back()));
}

}  // namespace
