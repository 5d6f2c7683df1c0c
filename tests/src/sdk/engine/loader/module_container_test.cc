// The module container reader against containers from the test writer:
// byte-exact reads of stored, squeezed and empty blocks and gaps, damaged
// blocks and headers, and the squeezed format's edge cases.
#include "zemsdk/engine/loader/module_container.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "fakes/engine_allocator.h"
#include "fakes/engine_stream.h"
#include "fixtures/engine_loader/container_writer.h"
#include "loader_test_util.h"

namespace zemsdk {
namespace engine {
namespace {

using fixtures::ContainerWriter;

// Builds module containers with the fixture writer, opens them with OpenModuleContainer over an
// in-memory stream, and compares what the reader returns with the flat image each container stands
// for. Pattern supplies repeatable mixed data. Opened holds the heap, log, stream and container
// for one case and checks on destruction that the heap has nothing live. MakeSample lays out one
// container holding every block kind together with its matching image. The tests cover whole and
// random partial reads, reads at the virtual end, a damaged block, damaged headers and tables,
// header probing and hand-made squeezed streams.
std::string Pattern(size_t n, uint32_t seed) {
  // A fixed seed makes each (n, seed) pair give the same bytes on every run, so a failing range
  // can be reproduced.
  std::mt19937 rng(seed);
  static const char* words[] = {"engine ",
                                "module ",
                                "container ",
                                "\177ELF",
                                "\0\0\0\0",
                                "abcabcabc",
                                "z"};
  std::string out;
  while (out.size() < n) {
    // About one draw in four appends one random byte. The rest append whole words, whose repeats
    // give the squeezer something to match.
    if (rng() % 4 == 0) {
      out.push_back(static_cast<char>(rng()));
    } else {
      const size_t w = rng() % 7;
      // Word 4 is four NUL bytes, which strlen would measure as zero, so its length is given
      // explicitly.
      out += std::string(words[w], w == 4 ? 4 : strlen(words[w]));
    }
  }
  // The last word can run past n, so the result is cut back to exactly n bytes.
  out.resize(n);
  return out;
}

// The open result is kept rather than asserted, so a test can check a refused open just as well as
// a successful one.
struct Opened {
  explicit Opened(const std::string& file, uint32_t flags = 0) : stream(file) {
    EXPECT_EQ(CreateModuleContainer(heap.get(), log.get(), &container), 0);
    open = OpenModuleContainer(container, stream.get(), flags);
  }
  ~Opened() {
    // The container is reached and released through its embedded stream. The empty-heap check that
    // follows then catches leaks after failed opens as well as good ones.
    container->stream.table->release(&container->stream);
    EXPECT_EQ(heap.live(), 0);
  }
  [[nodiscard]] ZemResult Read(uint64_t offset, std::string& out, uint32_t size, uint32_t* count) {
    // Filling with 0x55 first makes any byte the reader failed to write stand out against the
    // zeros expected in gaps.
    out.assign(size, '\x55');
    // count may be nullptr. The tests show that a short read is then reported differently.
    return container->stream.table->read(&container->stream, offset, &out[0], size, count);
  }
  fakes::EngineAllocator heap;
  fakes::RecordingEngineLog log;
  fakes::MemoryStream stream;
  ModuleContainer* container = nullptr;
  ZemResult open;
};

// A container of every block kind and the image it stands for.
struct Sample {
  ContainerWriter writer;
  // The bytes of the whole virtual range: block data where the writer puts it, zeros everywhere
  // else.
  std::string image;
  // Counts of the item kinds the writer emitted for block b. They are checked so the byte-exact
  // test is known to cover each kind.
  fixtures::SqueezeStats stats;
};
// Every block is given to the writer and copied into image at the same offset, so image is exactly
// what a full read must return. a covers 100..3100, b covers 3100..12100, the empty block covers
// 12100..13100, 13100..14000 is a gap, the run covers 14000..18000 and c covers 18000..18500, with
// zeros after that up to 30000.
Sample MakeSample(uint8_t headerLength, uint8_t entrySize) {
  Sample s;
  s.writer.headerLength = headerLength;
  s.writer.entrySize = entrySize;
  s.image.assign(30000, '\0');
  auto put = [&](uint32_t at, const std::string& data) { s.image.replace(at, data.size(), data); };
  const std::string a = Pattern(3000, 1), b = Pattern(9000, 2), c = Pattern(500, 3);
  // 0..100 gap, stored, squeezed (with no-op items), a block without data, a
  // gap, a squeezed run of one byte, squeezed; zeros up to the virtual size.
  s.writer.AddStored(100, a);
  put(100, a);
  s.stats = s.writer.AddSqueezed(3100, b, 7);
  put(3100, b);
  // This block has a length of 1000 but no stored bytes, so image keeps its zeros there.
  s.writer.AddEmpty(12100, 1000);
  const std::string run(4000, 'r');
  s.writer.AddSqueezed(14000, run);
  put(14000, run);
  s.writer.AddSqueezed(18000, c);
  put(18000, c);
  s.writer.virtualSize = 30000;
  return s;
}

TEST(ModuleContainer, EveryBlockKindReadsBackByteExact) {
  // Each layout is built and read in full, so the reader is exercised with both header and entry
  // sizes.
  for (auto [headerLength, entrySize] : {std::pair<int, int>{36, 20}, {48, 28}}) {
    SCOPED_TRACE(headerLength);
    Sample s = MakeSample(static_cast<uint8_t>(headerLength), static_cast<uint8_t>(entrySize));
    // These checks guard the sample itself: if the writer stopped emitting an item kind, the
    // byte-exact comparison would no longer cover it.
    EXPECT_GT(s.stats.literals, 0);
    EXPECT_GT(s.stats.shortMatches, 0);
    EXPECT_GT(s.stats.longMatches, 0);
    EXPECT_GT(s.stats.longMatchesWithLength, 0);
    EXPECT_GT(s.stats.noOps, 0);
    Opened o(s.writer.Build());
    ASSERT_EQ(o.open, 0) << o.log.All();
    EXPECT_TRUE(o.log.Has("MOXM: OPEN"));
    EXPECT_TRUE(o.log.Has("MOXM: HDR 65:7:40:3"));
    EXPECT_EQ(ContainerPayloadKind(o.container), 1u);
    uint64_t size = 0;
    ASSERT_EQ(o.container->stream.table->getSize(&o.container->stream, &size), 0);
    // The size reported is the virtual size from the writer, not the length of the file.
    EXPECT_EQ(size, 30000u);
    std::string out;
    uint32_t count = 0;
    ASSERT_EQ(o.Read(0, out, 30000, &count), 0) << o.log.All();
    EXPECT_EQ(count, 30000u);
    EXPECT_TRUE(out == s.image);
    // Ranges that start and end inside blocks, gaps and the tail.
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
      // length is at least 1 and never more than what remains after at. For example, at = 29999
      // allows only length 1, so every range lies inside the image.
      const uint32_t at = rng() % 30000, length = rng() % (30000 - at) + 1;
      // No count pointer is passed here, so any range that came up short would fail the assert.
      ASSERT_EQ(o.Read(at, out, length, nullptr), 0);
      ASSERT_TRUE(out == s.image.substr(at, length)) << at << "+" << length;
    }
  }
}

TEST(ModuleContainer, ReadsAtAndPastTheVirtualSize) {
  Sample s = MakeSample(36, 20);
  Opened o(s.writer.Build());
  ASSERT_EQ(o.open, 0);
  std::string out;
  uint32_t count = 99;
  // A read of 100 bytes from 29990 overlaps the end by 90. With a count pointer it succeeds and
  // reports the 10 bytes that exist.
  EXPECT_EQ(o.Read(29990, out, 100, &count), 0);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(out.substr(0, 10), std::string(10, '\0'));
  // The same short read without a count pointer returns an error code instead of success.
  EXPECT_EQ(U(o.Read(29990, out, 100, nullptr)), 0x80000049u);
  // A read that starts exactly at the end follows the same split: zero bytes with a count pointer,
  // an error code without one.
  EXPECT_EQ(o.Read(30000, out, 10, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(U(o.Read(30000, out, 10, nullptr)), 0x800000CAu);
  // A zero-length read succeeds.
  EXPECT_EQ(o.Read(5, out, 0, &count), 0);
  // An offset of 2^63, far past any block, returns a code of its own.
  EXPECT_EQ(U(o.Read(uint64_t{1} << 63, out, 4, &count)), 0x80000046u);
}

// A container with no blocks at all reads as zeros across its whole virtual size.
TEST(ModuleContainer, ZeroBlocksReadAsZeros) {
  ContainerWriter w;
  w.virtualSize = 5000;
  Opened o(w.Build());
  ASSERT_EQ(o.open, 0) << o.log.All();
  std::string out;
  uint32_t count = 0;
  EXPECT_EQ(o.Read(0, out, 5000, &count), 0);
  EXPECT_EQ(out, std::string(5000, '\0'));
}

TEST(ModuleContainer, AFlippedByteFailsOnlyItsBlock) {
  Sample s = MakeSample(36, 20);
  std::string file = s.writer.Build();
  // The 36-byte header is followed by the first block's stored bytes, so this is the file offset
  // where the second block's data begins.
  const size_t squeezedAt = 36 + s.writer.blocks[0].stored.size();  // second block's bytes
  file[squeezedAt + 10] ^= 0x01;
  Opened o(file);
  ASSERT_EQ(o.open, 0);
  std::string out;
  uint32_t count = 0;
  // 3200 lies inside b (3100..12100), so the read reaches the damaged block.
  EXPECT_EQ(U(o.Read(3200, out, 10, &count)), 0x800000D8u);
  char line[64];
  // The expected log line gives the damaged block's file offset and stored length in hex.
  snprintf(line, sizeof(line), "MOXM: !CRC(@0x%zX [0x%zX])", squeezedAt,
           s.writer.blocks[1].stored.size());
  EXPECT_TRUE(o.log.Has(line)) << o.log.All();
  // Block a and the blocks from 14000 to 18500 (the run and c) still read correctly, so the damage
  // fails only its own block.
  ASSERT_EQ(o.Read(100, out, 3000, &count), 0);
  EXPECT_EQ(out, s.image.substr(100, 3000));
  ASSERT_EQ(o.Read(14000, out, 4500, &count), 0);
  EXPECT_EQ(out, s.image.substr(14000, 4500));
}

TEST(ModuleContainer, DamagedHeadersAndTablesAreRefused) {
  // A header length of 40 is used here. It is the length that rewrite reads back from byte 20 when
  // resealing the header CRC.
  const std::string good = MakeSample(40, 20).writer.Build();
  auto rewrite = [](std::string f, const std::function<void(std::string&)>& change,
                    bool fixHeaderCrc) {
    change(f);
    if (fixHeaderCrc) {
      // The header CRC at offset 32 is zeroed before the CRC is taken over the first f[20] bytes,
      // so the stored value does not feed into its own sum.
      const size_t length = static_cast<uint8_t>(f[20]);
      fixtures::Put32(f, 32, 0);
      fixtures::Put32(f, 32, fixtures::Crc(f.substr(0, length)));
    }
    return f;
  };
  auto fixTable = [](std::string& f) {
    // The table offset is taken from bytes 24..25, the entry count from bytes 22..23 and the entry
    // size from byte 21. The table CRC at offset 28 is then recomputed over count × size bytes.
    const uint32_t at = static_cast<uint8_t>(f[24]) | static_cast<uint8_t>(f[25]) << 8;
    const size_t n = (static_cast<uint8_t>(f[22]) | static_cast<uint8_t>(f[23]) << 8) *
                     static_cast<size_t>(static_cast<uint8_t>(f[21]));
    fixtures::Put32(f, 28, fixtures::Crc(f.substr(at, n)));
  };
  auto tableAt = [](const std::string& f) {
    // Reads the table offset from bytes 24..26, little-endian.
    return static_cast<size_t>(static_cast<uint8_t>(f[24]) | static_cast<uint8_t>(f[25]) << 8 |
                               static_cast<uint8_t>(f[26]) << 16);
  };
  struct Case {
    const char* what;
    std::string file;
    uint32_t code;
    const char* line;
  };
  // Each case alters one field of a good file. Cases that pass true get a fresh header CRC, so the
  // field itself is what the reader refuses. The magic and version cases keep a stale CRC yet
  // report HDR, which shows those checks run before the header CRC check.
  const std::vector<Case> cases = {
      {"short file", good.substr(0, 20), 0x8000004C, "MOXM: !OPEN(HSZ): 0x8000004C"},
      {"magic",
       rewrite(
           good, [](std::string& f) { f[0] = 'X'; }, false),
       0x8000004C, "MOXM: !OPEN(HDR): 0x8000004C"},
      {"version",
       rewrite(
           good, [](std::string& f) { f[3] = 0x20; }, false),
       0x8000004C, "MOXM: !OPEN(HDR): 0x8000004C"},
      {"platform",
       rewrite(
           good, [](std::string& f) { f[5] = 0x42; }, true),
       0x9ABE0003, "MOXM: !OPEN(PLF): 0x9ABE0003"},
      {"header CRC",
       rewrite(
           good, [](std::string& f) { f[38] ^= 1; }, false),
       0x800000D8, "MOXM: !OPEN(RD): 0x800000D8"},
      {"header length",
       rewrite(
           good, [](std::string& f) { f[20] = 30; }, true),
       0x800000D8, "MOXM: !OPEN(RD): 0x800000D8"},
      {"entry size 22",
       rewrite(
           good, [](std::string& f) { f[21] = 22; }, true),
       0x800000D8, "MOXM: !OPEN(RD): 0x800000D8"},
      {"table offset",
       rewrite(
           good, [](std::string& f) { fixtures::Put32(f, 24, 0x7FFFFFF0); }, true),
       0x800000D8, "MOXM: !OPEN(RD): 0x800000D8"},
      {"table CRC",
       rewrite(
           good, [&](std::string& f) { f[tableAt(f) + 12] ^= 1; }, false),
       0x800000D8, "MOXM: !OPEN(RD): 0x800000D8"},
      {"block past the end",
       rewrite(
           good,
           [&](std::string& f) {
             // Writes 0x10000000 at offset 4 of the first table entry, then reseals the table CRC
             // so that only the entry's value is wrong.
             fixtures::Put32(f, tableAt(f) + 4, 0x10000000);
             fixTable(f);
           },
           true),
       0x800000D8, "MOXM: !OPEN(RD): 0x800000D8"},
      {"blocks out of order",
       rewrite(
           good,
           [&](std::string& f) {
             // Changes the field at offset 12 of the second 20-byte entry to 50, then reseals the
             // table CRC.
             fixtures::Put32(f, tableAt(f) + 20 + 12, 50);
             fixTable(f);
           },
           true),
       0x800000D8, "MOXM: !OPEN(RD): 0x800000D8"},
      {"virtual end wraps",
       rewrite(
           good,
           [&](std::string& f) {
             // Puts a value near the 32-bit top at offset 12 of the fifth entry, then reseals the
             // table CRC.
             fixtures::Put32(f, tableAt(f) + 4 * 20 + 12, 0xFFFFFF00);
             fixTable(f);
           },
           true),
       0x800000D8, "MOXM: !OPEN(RD): 0x800000D8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Opened o(c.file);
    EXPECT_EQ(U(o.open), c.code);
    EXPECT_TRUE(o.log.Has(c.line)) << o.log.All();
    std::string out;
    uint32_t count;
    // After any refused open, reads return one fixed code instead of touching the stream.
    EXPECT_EQ(U(o.Read(0, out, 4, &count)), 0x800000C2u);  // stays closed
  }
  // A platform mismatch is accepted when asked to skip the check.
  Opened skip(rewrite(
                  good, [](std::string& f) { f[5] = 0x42; }, true),
              kContainerSkipPlatform);
  EXPECT_EQ(skip.open, 0);
  // The container is opened a second time, now over a stream whose every read fails. The open
  // stops at the header read, before any check of its contents.
  fakes::MemoryStream failing(good);
  failing.failReads = true;
  Opened unreadable(good);
  EXPECT_EQ(U(OpenModuleContainer(unreadable.container, failing.get(), 0)), 0x800000CAu);
  EXPECT_TRUE(unreadable.log.Has("MOXM: !OPEN(RDH): 0x800000CA"));
}

TEST(ModuleContainer, ProbeLooksAtTheFirstBytes) {
  const std::string good = MakeSample(36, 20).writer.Build();
  std::string other = good;
  // The probe refuses this copy unless the platform check is skipped, so byte 9 is one of the
  // bytes that check reads.
  other[9] = 9;
  // 36 bytes are enough for the probe and 35 are refused.
  EXPECT_EQ(ProbeModuleContainer(nullptr, good.data(), 36, 0), 0);
  EXPECT_EQ(U(ProbeModuleContainer(nullptr, good.data(), 35, 0)), 0x8000004Cu);
  EXPECT_EQ(U(ProbeModuleContainer(nullptr,
                                   "\x7f"
                                   "ELF plus enough bytes to be long enough",
                                   40, 0)),
            0x8000004Cu);
  EXPECT_EQ(U(ProbeModuleContainer(nullptr, other.data(), 36, 0)), 0x9ABE0002u);
  EXPECT_EQ(ProbeModuleContainer(nullptr, other.data(), 36, kContainerSkipPlatform), 0);
}

// Hand-made squeezed streams: (control bits) items.
TEST(ModuleContainer, SqueezedEdgeCases) {
  struct Case {
    const char* what;
    std::string squeezed;
    // The size the raw block declares once unpacked. It is also the length read back.
    uint32_t unpacked;
    bool ok;
    std::string expected;
  };
  // Bits 1 (A), 0 1 (no-op), 1 (B), 0 1 (end): 0b101101.
  const std::string noOp(
      "\x2D\x00"
      "A"
      "\x00\x00\x01"
      "B"
      "\x00\x00\x00",
      10);
  // 14 literals, then the end marker whose second bit is the 16th: a further
  // control word must come before the marker's bytes.
  const std::string fourteen = std::string("\xFF\xBF", 2) + "abcdefghijklmn";
  // noOp is reused with wrong declared sizes. With 3, the end marker arrives one byte before the
  // block is full. With 1, the room is used up before B is written.
  const std::vector<Case> cases = {
      {"no-op item", noOp, 2, true, "AB"},
      {"end marker one byte early", noOp, 3, false, ""},
      {"end marker with room used up", noOp, 1, false, ""},
      {"16th bit ends a marker",
       fourteen + std::string("\0\0"
                              "\0\0\0",
                              5),
       14, true, "abcdefghijklmn"},
      {"no control word after the 16th bit", fourteen + std::string("\0\0\0", 3), 14, false, ""},
      // Bits 1 (x), 0 0 1 1 (short match of 5 at distance 1), 0 1 (end).
      {"overlapping short match",
       std::string("\x59\x00"
                   "x"
                   "\xFF"
                   "\x00\x00\x00",
                   7),
       6, true, "xxxxxx"},
      {"match before the start",
       std::string("\x59\x00"
                   "x"
                   "\xFE"
                   "\x00\x00\x00",
                   7),
       6, false, ""},
      {"one byte", std::string("\x01", 1), 1, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ContainerWriter w;
    // A 4-byte stored block first places the squeezed block at virtual offset 4 and directly after
    // the stored bytes in the file.
    w.AddStored(0, "head");
    w.AddRawSqueezed(4, c.squeezed, c.unpacked);
    w.virtualSize = 4 + c.unpacked;
    Opened o(w.Build());
    ASSERT_EQ(o.open, 0);
    std::string out;
    uint32_t count = 0;
    const ZemResult r = o.Read(4, out, c.unpacked, &count);
    if (c.ok) {
      EXPECT_EQ(r, 0) << o.log.All();
      EXPECT_EQ(out, c.expected);
    } else {
      EXPECT_EQ(U(r), 0x800000D8u);
      // 0x28 = 40 is the squeezed block's file offset: the 36-byte header plus the 4 stored bytes.
      EXPECT_TRUE(o.log.HasPrefix("MOXM: !UNSQ(@0x28 [")) << o.log.All();
    }
  }
}

TEST(ModuleContainer, ABlockWithoutDataReadsAsZeros) {
  ContainerWriter w;
  // The block without data comes first, followed by a stored block, so the read crosses from zeros
  // into data.
  w.AddEmpty(0, 100);
  w.AddStored(100, "tail");
  w.virtualSize = 104;
  Opened o(w.Build());
  ASSERT_EQ(o.open, 0);
  std::string out;
  uint32_t count = 0;
  ASSERT_EQ(o.Read(0, out, 104, &count), 0);
  EXPECT_EQ(out, std::string(100, '\0') + "tail");
}

}  // namespace
}  // namespace engine
}  // namespace zemsdk
