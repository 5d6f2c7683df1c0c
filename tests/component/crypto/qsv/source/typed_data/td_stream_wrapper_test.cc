// Stream components: the "XJsw" wrapper header on writing, the plain kinds
// on reading, registered decoders for other kinds, and reference counts.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "td_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each test first installs the td_test allocators.
class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override { td_test::InstallAllocators(); }
};

// Hands out data from offset, with at most `most` bytes per call.
struct Source {
  Bytes data;
  size_t offset = 0;
  size_t most = SIZE_MAX;  // bytes handed out per call
};

// n is the smallest of the request, the per-call limit and the bytes left. Once the data is
// exhausted, each call succeeds with zero bytes.
int ReadSource(void* buffer, size_t size, size_t* got, void* user) {
  auto* s = static_cast<Source*>(user);
  size_t n = std::min({size, s->most, s->data.size() - s->offset});
  if (n != 0) memcpy(buffer, s->data.data() + s->offset, n);
  s->offset += n;
  *got = n;
  return 1;
}

struct Sink {
  Bytes data;
  bool refuse = false;
};

int WriteSink(const void* data, size_t size, size_t* accepted, void* user) {
  auto* s = static_cast<Sink*>(user);
  // A refusing sink accepts nothing and returns failure.
  if (s->refuse) {
    *accepted = 0;
    return 0;
  }
  s->data.insert(s->data.end(), static_cast<const uint8_t*>(data),
                 static_cast<const uint8_t*>(data) + size);
  *accepted = size;
  return 1;
}

Bytes Wrapped(TD_Node* tree, size_t bufferSize) {
  Sink sink;
  TD_StreamSink sinkRecord{WriteSink, &sink};
  TD_WriterDesc entry{};
  // Opening a writer on the default registry fills entry with the flush callback and user pointer
  // that TD_Serialize then uses.
  TD_StreamRegistry* chain = TD_StreamOpenWriter(nullptr, &sinkRecord, &entry);
  EXPECT_NE(chain, nullptr);
  Bytes buffer(bufferSize);
  size_t written = 0;
  EXPECT_EQ(TD_Serialize(tree, nullptr, &entry, buffer.data(), buffer.size(), &written), 1);
  size_t accepted = 0;
  // The stream is closed by a flush carrying TD_STREAM_END. After that, the entry refuses more
  // data.
  EXPECT_EQ(entry.flush(nullptr, TD_STREAM_END, &accepted, entry.user), 1);
  EXPECT_EQ(entry.flush("x", 1, &accepted, entry.user), 0) << "the stream has ended";
  TD_StreamRegistryRelease(chain);
  return sink.data;
}

// The tree read through a reading chain of `registry`, dumped (empty when
// the read fails).
std::string ReadWrapped(TD_StreamRegistry* registry, const Bytes& data, size_t refill,
                        size_t most = SIZE_MAX) {
  // The source gives at most `most` bytes per call, and the refill buffer holds `refill` bytes.
  Source source{data, 0, most};
  TD_StreamSource sourceRecord{ReadSource, &source};
  TD_ReaderDesc entry{};
  TD_StreamRegistry* chain = TD_StreamOpenReader(registry, &sourceRecord, &entry);
  EXPECT_NE(chain, nullptr);
  Bytes buffer(refill);
  size_t consumed = 0;
  TD_Node* tree = TD_Deserialize(&entry, buffer.data(), buffer.size(), &consumed);
  // The chain is released before the tree is dumped, and the tree that was read is still used
  // afterwards.
  TD_StreamRegistryRelease(chain);
  if (tree == nullptr) return "";
  const std::string dump = td_test::DumpRoots(tree);
  td_test::FreeRoots(tree);
  return dump;
}

TEST_F(WrapperTest, WrappedStreamsRoundTripThroughTheChains) {
  TD_Node* tree = td_test::RandomTree(21, 25, 4);
  const Bytes plain = td_test::Serialize(tree);
  const std::string expected = td_test::DumpRoots(tree);
  for (size_t bufferSize : {1, 7, 16384}) {
    const Bytes wrapped = Wrapped(tree, bufferSize);
    // The wrapped stream is a six-byte header of "XJsw" and two zero bytes, followed by the plain
    // stream unchanged, whatever the buffer size.
    ASSERT_EQ(wrapped.size(), plain.size() + 6);
    EXPECT_EQ(std::string(wrapped.begin(), wrapped.begin() + 6), std::string("XJsw\0\0", 6));
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), wrapped.begin() + 6));
  }
  const Bytes wrapped = Wrapped(tree, 16384);
  for (size_t refill : {1, 7, 16384}) {
    EXPECT_EQ(ReadWrapped(nullptr, wrapped, refill), expected) << refill;
    // A source giving three bytes per call must read the same as one giving all it has.
    EXPECT_EQ(ReadWrapped(nullptr, wrapped, refill, 3), expected) << "a source in pieces";
  }
  TD_FreeNode(tree, nullptr);
}

TEST_F(WrapperTest, OnlyThePlainKindsReadWithoutADecoder) {
  TD_Node* tree = td_test::RandomTree(4, 6, 3);
  const std::string expected = td_test::DumpRoots(tree);
  const Bytes wrapped = Wrapped(tree, 64);
  TD_FreeNode(tree, nullptr);
  const struct {
    const char* header;
    bool reads;
  } cases[] = {
      {"XJsw\x00\x00", true}, {"XJsw\x03\x00", true},  {"XJsw\x01\x00", false},
      {"XJsw\x02\x00", false}, {"XJsw\x00\x03", false}, {"XJsW\x00\x00", false},
  };
  for (const auto& c : cases) {
    Bytes data = wrapped;
    memcpy(data.data(), c.header, 6);
    EXPECT_EQ(ReadWrapped(nullptr, data, 512), c.reads ? expected : "") << td_test::Hex(c.header, 6);
  }
  // Any header of six bytes or fewer, including the complete header with no body, fails.
  for (size_t n = 0; n <= 6; ++n)
    EXPECT_EQ(ReadWrapped(nullptr, Bytes(wrapped.begin(), wrapped.begin() + static_cast<long>(n)), 512), "")
        << "header cut to " << n;
}

// A decoder for kind 7 that undoes an XOR with its key, counting references.
struct XorComponent {
  // base must stay the first member, because the ops cast the TD_StreamComponent pointer back to
  // XorComponent.
  TD_StreamComponent base;
  uint8_t key;
  int references;
  int closes;
};

// The entries are, in order: add a reference, drop a reference, read, and close. The read entry
// stores self as the per-read state, and the close entry checks that the same state comes back.
const TD_StreamComponentOps kXorOps = {
    [](TD_StreamComponent* self) { ++reinterpret_cast<XorComponent*>(self)->references; },
    [](TD_StreamComponent* self) { --reinterpret_cast<XorComponent*>(self)->references; },
    [](TD_StreamComponent* self, void** state, const TD_StreamSource* source, void* buffer,
       size_t size, size_t* filled) {
      *state = self;
      // Reads through the lower source and XORs only the bytes actually filled.
      if (!source->read(buffer, size, filled, source->user)) return 0;
      for (size_t i = 0; i < *filled; ++i)
        static_cast<uint8_t*>(buffer)[i] ^= reinterpret_cast<XorComponent*>(self)->key;
      return 1;
    },
    [](TD_StreamComponent* self, void* state) {
      EXPECT_EQ(state, self);
      ++reinterpret_cast<XorComponent*>(self)->closes;
    },
};

TEST_F(WrapperTest, RegisteredDecodersServeTheirKindLatestFirst) {
  TD_Node* tree = td_test::RandomTree(8, 10, 3);
  const std::string expected = td_test::DumpRoots(tree);
  Bytes data = Wrapped(tree, 256);
  TD_FreeNode(tree, nullptr);
  // Byte 4 sets the kind to 7, and everything after the six header bytes is XORed with 0x5C.
  data[4] = 7;
  for (size_t i = 6; i < data.size(); ++i) data[i] ^= 0x5C;

  XorComponent wrong{{&kXorOps}, 0x11, 0, 0};
  XorComponent right{{&kXorOps}, 0x5C, 0, 0};
  TD_StreamRegistry* registry = TD_StreamRegistryCreate();
  ASSERT_NE(registry, nullptr);
  EXPECT_EQ(ReadWrapped(registry, data, 100), "") << "no decoder of kind 7 yet";
  ASSERT_EQ(TD_StreamRegistryAdd(registry, 7, &wrong.base), 1);
  // Both decoders serve kind 7. The read succeeds and only right is closed, so the later
  // registration is used.
  ASSERT_EQ(TD_StreamRegistryAdd(registry, 7, &right.base), 1);
  EXPECT_EQ(TD_StreamRegistryAdd(nullptr, 7, &right.base), 0) << "the default registry stays as is";
  EXPECT_EQ(ReadWrapped(registry, data, 100), expected);
  EXPECT_EQ(right.closes, 1);
  EXPECT_EQ(wrong.closes, 0);
  // The remaining reference is the registry's, and releasing the registry drops both counts to 0.
  EXPECT_EQ(right.references, 1) << "the chain let go of its reference";
  EXPECT_EQ(ReadWrapped(nullptr, data, 100), "") << "the default registry has no decoder";
  TD_StreamRegistryRelease(registry);
  EXPECT_EQ(right.references, 0);
  EXPECT_EQ(wrong.references, 0);
}

TEST_F(WrapperTest, ARefusingSinkFailsTheWrite) {
  TD_Node* tree = td_test::RandomTree(2, 4, 2);
  Sink sink;
  sink.refuse = true;
  TD_StreamSink sinkRecord{WriteSink, &sink};
  TD_WriterDesc entry{};
  TD_StreamRegistry* chain = TD_StreamOpenWriter(nullptr, &sinkRecord, &entry);
  ASSERT_NE(chain, nullptr);
  Bytes buffer(16);
  // With a 16-byte buffer the first flush reaches the refusing sink, and the write fails.
  EXPECT_EQ(TD_Serialize(tree, nullptr, &entry, buffer.data(), buffer.size(), nullptr), 0);
  TD_StreamRegistryRelease(chain);
  // Opening a writer with no sink, or a reader with no source, returns no chain.
  EXPECT_EQ(TD_StreamOpenWriter(nullptr, nullptr, &entry), nullptr);
  EXPECT_EQ(TD_StreamOpenReader(nullptr, nullptr, nullptr), nullptr);
  TD_FreeNode(tree, nullptr);
}

}  // namespace
