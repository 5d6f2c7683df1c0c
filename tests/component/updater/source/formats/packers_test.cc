// Base packers: layout rules, byte-exact repacking and refused containers;
// ZIP archives from Python's zipfile checked with unzip.
#include "varno/formats/packers.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "container_builders.h"
#include "fakes/shell_command.h"
#include "test_paths.h"
#include "test_util.h"
#include "varno/formats/lzma_buffer.h"

namespace VARNO {
// Named, so that its helpers stay apart from the other test files built with it.
namespace packers_test {
namespace {
using namespace formats_test;

Bytes Take(const PackerOutput& out) { return Bytes(out.data, out.data + out.size); }

// Only kinds 2, 3 and 4 are registered. An unknown kind leaves the output empty with a null
// pointer, and an unpacked WYT reports kind 0.
TEST(Packers, LookupByKind) {
  EXPECT_EQ(GetPackerByKind(2)->kind(), 2);
  EXPECT_EQ(GetPackerByKind(3)->kind(), 3);
  EXPECT_EQ(GetPackerByKind(4)->kind(), 4);
  EXPECT_EQ(GetPackerByKind(5), nullptr);
  EXPECT_EQ(GetPackerByKind(0), nullptr);
  PackerOutput out;
  Bytes data = MakeWyt(TextBytes(1000, 1));
  EXPECT_FALSE(PackByKind(5, data.data(), data.size(), out));
  EXPECT_EQ(out.size, 0u);
  EXPECT_EQ(out.data, nullptr);
  EXPECT_FALSE(UnpackByKind(5, data.data(), data.size(), out));
  EXPECT_EQ(GetPackedKind(data.data(), data.size()), 0);  // unpacked form
  ASSERT_TRUE(PackByKind(3, data.data(), data.size(), out));
  EXPECT_EQ(GetPackedKind(out.data, out.size), 3);
  EXPECT_TRUE(IsPackedByKind(3, out.data, out.size));
  EXPECT_FALSE(IsPackedByKind(2, out.data, out.size));
}

// The test runs once with CRCs in the container and once without. The packed form must hold the
// raw LZMA stream of the data at offset 48 and its length at 24. Unpacking gives back the plain
// bytes, and repacking them must reproduce the packed bytes exactly.
TEST(Packers, WytPackUnpackAndRepackExactly) {
  for (bool crcs : {true, false}) {
    Bytes data = TextBytes(20000, 2);
    Bytes plain = MakeWyt(data, 12, crcs);
    PackerOutput packed, unpacked, again;
    ASSERT_TRUE(PackByKind(3, plain.data(), plain.size(), packed));
    Bytes p = Take(packed);
    EXPECT_EQ(p[5], 1);
    // The packed data is the raw LZMA stream of the data.
    Bytes stream(data.size() + 256);
    size_t n = stream.size();
    ASSERT_EQ(LzmaPackBuffer(data.data(), data.size(), stream.data(), &n), 0);
    EXPECT_EQ(Bytes(p.begin() + 48, p.end()), Bytes(stream.begin(), stream.begin() + n));
    // The length field is read as a 4-byte little-endian word.
    EXPECT_EQ(p[24] | p[25] << 8 | p[26] << 16 | uint32_t(p[27]) << 24, n);
    if (crcs) {
      // With CRCs on, the field at 32 holds the CRC of the packed stream itself, not of the
      // unpacked data.
      EXPECT_EQ(uint32_t(p[32] | p[33] << 8 | p[34] << 16 | uint32_t(p[35]) << 24), Crc(&p[48], n));
    }
    ASSERT_TRUE(UnpackByKind(3, p.data(), p.size(), unpacked));
    EXPECT_EQ(Take(unpacked), plain);
    ASSERT_TRUE(PackByKind(3, unpacked.data, unpacked.size, again));
    EXPECT_EQ(Take(again), p);
  }
}

// Random data gains nothing from LZMA, so PackByKind succeeds but returns the input unchanged.
TEST(Packers, WytDataThatDoesNotShrinkStaysUnpacked) {
  Bytes plain = MakeWyt(RandomBytes(3000, 3));
  PackerOutput out;
  ASSERT_TRUE(PackByKind(3, plain.data(), plain.size(), out));
  EXPECT_EQ(Take(out), plain);
}

TEST(Packers, WytRefusals) {
  Bytes plain = MakeWyt(TextBytes(2000, 4));
  PackerOutput packed;
  ASSERT_TRUE(PackByKind(3, plain.data(), plain.size(), packed));
  Bytes p = Take(packed);
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
  } cases[] = {{"magic", 3, '2'},
               {"flag", 5, 2},
               {"short header", 6, 9},
               {"header crc", 10, 0},
               {"data crc", 60, 0x55},
               {"offset", 23, 0x40},
               {"unpacked larger", 31, 0x01}};
  for (const Case& c : cases) {
    Bytes bad = p;
    // When the byte already holds the target value, value+1 is written instead, so every case
    // really changes the container.
    bad[c.at] = bad[c.at] == c.value ? uint8_t(c.value + 1) : c.value;
    PackerOutput out;
    // Each damaged container is refused, and the output is left empty.
    EXPECT_FALSE(UnpackByKind(3, bad.data(), bad.size(), out)) << c.what;
    EXPECT_EQ(out.size, 0u);
  }
  PackerOutput out;
  // A 39-byte input is too short for the header and is refused.
  EXPECT_FALSE(UnpackByKind(3, p.data(), 39, out));
  EXPECT_FALSE(PackByKind(3, p.data(), p.size(), out));  // already packed
}

// Each block is given as data, group and alignment code.
TEST(Packers, WyfPlacementGroupsAndRepack) {
  std::vector<WyfBlock> blocks = {
      {TextBytes(9000, 1), 1, 0},    // alignment 16
      {RandomBytes(300, 2), 2, 14},  // stays stored, 4096-aligned, code kept as 13
      {TextBytes(5000, 3), 3, 5},   {TextBytes(700, 4), 0, 3},  // group 0: dropped when packed
      {RandomBytes(33, 5), 1, 0},
  };
  Bytes plain = MakeWyf(blocks);
  PackerOutput packed;
  ASSERT_TRUE(PackByKind(2, plain.data(), plain.size(), packed));
  Bytes p = Take(packed);
  EXPECT_TRUE(IsPackedByKind(2, p.data(), p.size()));
  // The table offset is a 32-bit field at 36 and the table length a 16-bit field at 40. Four
  // 28-byte entries are expected because the group-0 block is not written.
  const uint32_t tableOffset = p[36] | p[37] << 8 | p[38] << 16 | uint32_t(p[39]) << 24;
  const uint32_t tableLength = p[40] | p[41] << 8;
  ASSERT_EQ(tableLength, 4u * 28);
  EXPECT_EQ(tableOffset % 16, 0u);
  // Table order follows the data offsets; field 0 tells the original entry.
  auto le = [](const uint8_t* q) { return q[0] | q[1] << 8 | q[2] << 16 | uint32_t(q[3]) << 24; };
  uint32_t lastOffset = 0;
  std::vector<uint32_t> seen;
  for (int i = 0; i < 4; ++i) {
    const uint8_t* e = &p[tableOffset + i * 28];
    // Entry layout as read here: an id (minus 0x1000) at 0, the data offset at 8, the stored size
    // at 12, the unpacked size at 16, the CRC of the stored bytes at 20, the alignment code at 25,
    // flags at 26 with the group in the low nibble, and the method at 27.
    const uint32_t id = le(e) - 0x1000, offset = le(e + 8), stored = le(e + 12);
    ASSERT_LT(id, blocks.size());
    seen.push_back(id);
    EXPECT_EQ(e[26] & 0x0F, blocks[id].group);
    EXPECT_GE(offset, lastOffset);
    lastOffset = offset;
    EXPECT_EQ(Crc(&p[offset], stored), le(e + 20));
    EXPECT_EQ(le(e + 16), blocks[id].data.size());
    // Blocks 1 and 4 are random, so they stay stored: flag 0x40 is set without 0x10, and the
    // method is 0.
    if (id == 1 || id == 4) {  // random data stays stored, at its own alignment
      EXPECT_EQ(offset % (id == 1 ? 4096 : 16), 0u);
      EXPECT_EQ(e[25], id == 1 ? 13 : 0);
      EXPECT_EQ(e[26] & 0x50, 0x40);
      EXPECT_EQ(e[27], 0);
    } else {
      // Packed blocks carry both 0x10 and 0x40 with method 1.
      EXPECT_EQ(e[26] & 0x50, 0x50);
      EXPECT_EQ(e[27], 1);
    }
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<uint32_t>{0, 1, 2, 4}));  // the group-0 entry is gone
  // Unpack, then pack again: the same bytes.
  PackerOutput unpacked, again;
  ASSERT_TRUE(UnpackByKind(2, p.data(), p.size(), unpacked));
  Bytes u = Take(unpacked);
  EXPECT_FALSE(IsPackedByKind(2, u.data(), u.size()));
  const uint32_t uTable = le(&u[36]);
  for (int i = 0; i < 4; ++i) {
    const uint8_t* e = &u[uTable + i * 28];
    const uint32_t id = le(e) - 0x1000, offset = le(e + 8), size = le(e + 16);
    ASSERT_LT(id, blocks.size());
    EXPECT_EQ(Bytes(u.begin() + offset, u.begin() + offset + size), blocks[id].data) << id;
    // Code 0 means 16-byte alignment; any other code c means 1 << (c-1). For example, code 13
    // gives 4096 and code 5 gives 16.
    EXPECT_EQ(offset % (e[25] == 0 ? 16 : 1u << (e[25] - 1)), 0u);
  }
  // Repacking the unpacked container must give the very same bytes, table order and placement
  // included.
  ASSERT_TRUE(PackByKind(2, u.data(), u.size(), again));
  EXPECT_EQ(Take(again), p);
}

TEST(Packers, WyfRefusals) {
  Bytes plain = MakeWyf({{TextBytes(3000, 1), 1, 0}});
  PackerOutput packed;
  ASSERT_TRUE(PackByKind(2, plain.data(), plain.size(), packed));
  Bytes p = Take(packed);
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
  } cases[] = {{"header words", 5, 12}, {"entry words", 7, 6},    {"flag bit 0", 4, 3},
               {"total", 27, 0x10},     {"table length", 40, 27}, {"table offset", 39, 0x20}};
  for (const Case& c : cases) {
    Bytes bad = p;
    // Each case writes one header byte to a value the reader must refuse.
    bad[c.at] = c.value;
    PackerOutput out;
    EXPECT_FALSE(UnpackByKind(2, bad.data(), bad.size(), out)) << c.what;
  }
  const uint32_t tableOffset = p[36] | p[37] << 8 | p[38] << 16 | uint32_t(p[39]) << 24;
  Bytes badCrc = p;
  // The entry's CRC at +20 and its method at +27 are corrupted in the first table entry.
  badCrc[tableOffset + 20] ^= 1;
  Bytes badMethod = p;
  badMethod[tableOffset + 27] = 2;
  for (const Bytes& bad : {badCrc, badMethod}) {
    PackerOutput out;
    EXPECT_FALSE(UnpackByKind(2, bad.data(), bad.size(), out));
  }
  PackerOutput out;
  EXPECT_FALSE(PackByKind(2, p.data(), p.size(), out));  // already packed
}

// The fixture script's zip command writes the archive, and its zipplain command writes the
// unpacked form that UnpackByKind must produce. The repacked archive must equal Python's byte for
// byte and must pass `unzip -t`.
TEST(Packers, ZipArchivesFromPythonRepackExactly) {
  TempDir dir;
  const std::string tool =
      "python3 " VYL_SOURCE_DIR "/tests/fixtures/updater_formats/make_diff.py ";
  ASSERT_EQ(fakes::RunShell(tool + "zip '" + dir.File("a.zip") + "' 5", false).status, 0);
  ASSERT_EQ(fakes::RunShell(
                tool + "zipplain '" + dir.File("a.zip") + "' '" + dir.File("a.plain") + "'", false)
                .status,
            0);
  Bytes zip = ReadFile(dir.File("a.zip"));
  EXPECT_EQ(GetPackedKind(zip.data(), zip.size()), 4);
  PackerOutput plain, packed;
  ASSERT_TRUE(UnpackByKind(4, zip.data(), zip.size(), plain));
  EXPECT_EQ(Take(plain), ReadFile(dir.File("a.plain")));
  ASSERT_TRUE(PackByKind(4, plain.data, plain.size, packed));
  EXPECT_EQ(Take(packed), zip);
  WriteFile(dir.File("b.zip"), Take(packed));
  EXPECT_EQ(fakes::RunShell("unzip -tq '" + dir.File("b.zip") + "' >/dev/null", false).status, 0);

  // Entries with data descriptors: not recognised.
  ASSERT_EQ(fakes::RunShell(tool + "zip '" + dir.File("d.zip") + "' 5 descriptor", false).status,
            0);
  Bytes descriptor = ReadFile(dir.File("d.zip"));
  // An archive whose entries use data descriptors is not reported as kind 4 and cannot be
  // unpacked.
  EXPECT_EQ(GetPackedKind(descriptor.data(), descriptor.size()), 0);
  EXPECT_FALSE(UnpackByKind(4, descriptor.data(), descriptor.size(), plain));
  // Another method (bzip2 is 12).
  Bytes other = zip;
  // Offset 8 of the local file header is the compression method.
  other[8] = 12;
  EXPECT_FALSE(IsPackedByKind(4, other.data(), other.size()));
  // A damaged deflate stream.
  Bytes damaged = zip;
  // Entry data starts after the 30-byte local header, the name (length at 26) and the extra field
  // (length at 28). Flipping the first two bytes there damages the deflate stream.
  const size_t data = 30 + (zip[26] | zip[27] << 8) + (zip[28] | zip[29] << 8);
  damaged[data] ^= 0xFF;
  damaged[data + 1] ^= 0xFF;
  EXPECT_FALSE(UnpackByKind(4, damaged.data(), damaged.size(), plain));
}

}  // namespace
}  // namespace packers_test
}  // namespace VARNO
