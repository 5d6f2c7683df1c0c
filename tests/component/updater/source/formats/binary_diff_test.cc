// Binary differences: DIFF files converted from Debian's bsdiff output by an
// independent script must apply to what bspatch produces, for plain,
// squeezed, Wyt, Wyf and ZIP bases, and the stored form must come back
// byte-identical.
#include "varno/formats/binary_diff.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "container_builders.h"
#include "fakes/shell_command.h"
#include "test_paths.h"
#include "test_util.h"
#include "varno/base/md5.h"
#include "varno/formats/packers.h"

namespace VARNO {
// Named, so that its helpers stay apart from the other test files built with it.
namespace binary_diff_test {
namespace {
using namespace formats_test;

// The subcommand ("diff", "zip", "zipplain") and its quoted arguments are appended after the
// trailing space.
const std::string kTool = "python3 " VYL_SOURCE_DIR "/tests/fixtures/updater_formats/make_diff.py ";

// The input must be at least about 750 bytes, since the block taken at one third of the size is
// 500 bytes long. For 40000 bytes, the block at 13333 moves to 39500 / 6 = 6583, and 300 fresh
// bytes go in 100 bytes before the end, giving 40300 bytes. The same seed always gives the same
// result.
Bytes Mutate(Bytes data, uint32_t seed) {
  std::mt19937 rng(seed);
  for (int i = 0; i < 20; ++i) data[rng() % data.size()] ^= uint8_t(rng());
  // Move a block forward and insert fresh bytes: bsdiff then seeks backwards.
  size_t at = data.size() / 3;
  Bytes block(data.begin() + at, data.begin() + at + 500);
  data.erase(data.begin() + at, data.begin() + at + 500);
  data.insert(data.begin() + data.size() / 6, block.begin(), block.end());
  Bytes fresh = RandomBytes(300, seed);
  data.insert(data.end() - 100, fresh.begin(), fresh.end());
  return data;
}

// The fixture keeps a temporary directory for the tools' files, and bspatched_ holds bspatch's
// output from the most recent MakeDiff.
class BinaryDiffTest : public ::testing::Test {
 protected:
  // A DIFF from the plain forms, checked against bspatch on the way.
  Bytes MakeDiff(const Bytes& oldPlain, const Bytes& newPlain, const std::string& options = "") {
    WriteFile(dir_.File("old"), oldPlain);
    WriteFile(dir_.File("new"), newPlain);
    // The options go unquoted, so "lzma trailer" reaches the script as two arguments.
    EXPECT_EQ(fakes::RunShell(kTool + "diff '" + dir_.File("old") + "' '" + dir_.File("new") +
                                  "' '" + dir_.File("diff") + "' " + options,
                              false)
                  .status,
              0);
    // "&&" runs bspatch only after bsdiff succeeds, and its output becomes the reference that
    // ApplyBinaryDifference must match.
    EXPECT_EQ(fakes::RunShell("bsdiff '" + dir_.File("old") + "' '" + dir_.File("new") + "' '" +
                                  dir_.File("p") + "' && bspatch '" + dir_.File("old") + "' '" +
                                  dir_.File("bspatched") + "' '" + dir_.File("p") + "'",
                              false)
                  .status,
              0);
    bspatched_ = ReadFile(dir_.File("bspatched"));
    return ReadFile(dir_.File("diff"));
  }
  TempDir dir_;
  Bytes bspatched_;
};

TEST_F(BinaryDiffTest, PlainBasesInEveryPayloadForm) {
  Bytes oldPlain = TextBytes(40000, 1);
  Bytes newPlain = Mutate(oldPlain, 2);
  for (const char* options : {"", "lzma", "trailer", "lzma trailer"}) {
    Bytes diff = MakeDiff(oldPlain, newPlain, options);
    Bytes out;
    ASSERT_TRUE(ApplyBinaryDifference(oldPlain, diff, out, NullYieldCpuContext())) << options;
    Bytes expected = bspatched_;
    // With "trailer", the expected result is bspatch's output followed by the bytes 0, 1, ..., 63.
    if (std::strstr(options, "trailer") != nullptr)
      for (int i = 0; i < 64; ++i) expected.push_back(uint8_t(i));
    EXPECT_EQ(out, expected) << options;
  }
}

TEST_F(BinaryDiffTest, SqueezedBasesAreResqueezed) {
  Bytes oldData = TextBytes(30000, 3), newData = Mutate(oldData, 4);
  Bytes oldImage = MakeSqueezedImage(oldData, 4), newImage = MakeSqueezedImage(newData, 4);
  Bytes oldPlain, newPlain;
  ASSERT_TRUE(UnsqueezeImage(oldImage, oldPlain, NullYieldCpuContext()));
  ASSERT_TRUE(UnsqueezeImage(newImage, newPlain, NullYieldCpuContext()));
  // The difference is made between the unsqueezed forms, but it is applied to the squeezed old
  // image, and the result must equal the squeezed new image byte for byte.
  Bytes diff = MakeDiff(oldPlain, newPlain, "lzma");
  EXPECT_EQ(bspatched_, newPlain);
  Bytes out;
  ASSERT_TRUE(ApplyBinaryDifference(oldImage, diff, out, NullYieldCpuContext()));
  EXPECT_EQ(out, newImage);

  // A result whose stored packed CRC the resqueeze cannot reproduce fails.
  Bytes lying = newPlain;
  lying[20] ^= 1;
  Bytes bad = MakeDiff(oldPlain, lying, "lzma");
  EXPECT_FALSE(ApplyBinaryDifference(oldImage, bad, out, NullYieldCpuContext()));
}

// The caller's MD5 of a plain base stands for hashing it again: the right one
// applies as before, a wrong one refuses the difference; a squeezed base is
// matched by the MD5 of its plain form, whatever the caller's says.
TEST_F(BinaryDiffTest, BaseMd5FromTheCallerServesAPlainBaseOnly) {
  const Bytes oldPlain = TextBytes(40000, 5), newPlain = Mutate(oldPlain, 6);
  const Bytes diff = MakeDiff(oldPlain, newPlain, "lzma");
  uint8_t digest[16];
  CalculateMd5(oldPlain.data(), oldPlain.size(), digest);
  const Bytes md5(digest, digest + 16);
  Bytes wrong = md5;
  // Flipping one bit makes a digest that cannot match the base.
  wrong[3] ^= 0x40;
  Bytes out;
  // This overload takes the caller's 16-byte MD5 between the base and the difference.
  ASSERT_TRUE(ApplyBinaryDifference(oldPlain, md5, diff, out, NullYieldCpuContext()));
  EXPECT_EQ(out, bspatched_);
  EXPECT_FALSE(ApplyBinaryDifference(oldPlain, wrong, diff, out, NullYieldCpuContext()));

  const Bytes oldData = TextBytes(30000, 7), newData = Mutate(oldData, 8);
  const Bytes oldImage = MakeSqueezedImage(oldData, 4), newImage = MakeSqueezedImage(newData, 4);
  Bytes squeezedOld, squeezedNew;
  ASSERT_TRUE(UnsqueezeImage(oldImage, squeezedOld, NullYieldCpuContext()));
  ASSERT_TRUE(UnsqueezeImage(newImage, squeezedNew, NullYieldCpuContext()));
  const Bytes squeezedDiff = MakeDiff(squeezedOld, squeezedNew, "lzma");
  ASSERT_TRUE(ApplyBinaryDifference(oldImage, wrong, squeezedDiff, out, NullYieldCpuContext()));
  EXPECT_EQ(out, newImage);
}

// Wyf entries in groups 1, 2, 3, 1, ... with 16-byte alignment.
Bytes WyfPlain(const std::vector<Bytes>& parts) {
  std::vector<WyfBlock> blocks;
  for (size_t i = 0; i < parts.size(); ++i) blocks.push_back({parts[i], uint8_t(1 + i % 3), 0});
  return MakeWyf(blocks);
}

TEST_F(BinaryDiffTest, PackedBasesAreRepackedExactly) {
  Bytes a = TextBytes(20000, 5), b = TextBytes(7000, 6);
  struct Case {
    const char* what;
    int kind;
    Bytes oldBuilt, newBuilt;
  } cases[] = {
      {"wyt", 3, MakeWyt(a), MakeWyt(Mutate(a, 7))},
      {"wyf", 2, WyfPlain({a, RandomBytes(500, 1), b}),
       WyfPlain({Mutate(a, 8), RandomBytes(500, 1), b, TextBytes(3000, 9)})},
  };
  // Each container is packed and then unpacked, so both plain forms come from the packer. The
  // difference is made between the plain forms, but the base handed in is the packed old
  // container, and the output must equal the packed new container exactly. Kind 3 is used for the
  // Wyt case and kind 2 for the Wyf case.
  for (const Case& c : cases) {
    PackerOutput oldPacked, newPacked, oldPlain, newPlain;
    ASSERT_TRUE(PackByKind(c.kind, c.oldBuilt.data(), c.oldBuilt.size(), oldPacked)) << c.what;
    ASSERT_TRUE(PackByKind(c.kind, c.newBuilt.data(), c.newBuilt.size(), newPacked)) << c.what;
    ASSERT_TRUE(UnpackByKind(c.kind, oldPacked.data, oldPacked.size, oldPlain)) << c.what;
    ASSERT_TRUE(UnpackByKind(c.kind, newPacked.data, newPacked.size, newPlain)) << c.what;
    Bytes base(oldPacked.data, oldPacked.data + oldPacked.size);
    Bytes want(newPacked.data, newPacked.data + newPacked.size);
    Bytes diff = MakeDiff(Bytes(oldPlain.data, oldPlain.data + oldPlain.size),
                          Bytes(newPlain.data, newPlain.data + newPlain.size), "lzma");
    Bytes out;
    ASSERT_TRUE(ApplyBinaryDifference(base, diff, out, NullYieldCpuContext())) << c.what;
    EXPECT_EQ(out, want) << c.what;
  }
}

TEST_F(BinaryDiffTest, ZipBasesFromPython) {
  // The script builds two ZIP files from the arguments 11 and 12, and "zipplain" then writes the
  // plain form of each.
  ASSERT_EQ(fakes::RunShell(kTool + "zip '" + dir_.File("a.zip") + "' 11", false).status, 0);
  ASSERT_EQ(fakes::RunShell(kTool + "zip '" + dir_.File("b.zip") + "' 12", false).status, 0);
  for (const char* n : {"a", "b"})
    ASSERT_EQ(fakes::RunShell(kTool + "zipplain '" + dir_.File(std::string(n) + ".zip") + "' '" +
                                  dir_.File(std::string(n) + ".plain") + "'",
                              false)
                  .status,
              0);
  Bytes diff = MakeDiff(ReadFile(dir_.File("a.plain")), ReadFile(dir_.File("b.plain")), "lzma");
  EXPECT_EQ(bspatched_, ReadFile(dir_.File("b.plain")));
  Bytes out;
  ASSERT_TRUE(
      ApplyBinaryDifference(ReadFile(dir_.File("a.zip")), diff, out, NullYieldCpuContext()));
  EXPECT_EQ(out, ReadFile(dir_.File("b.zip")));
  // Beyond byte equality, unzip's archive test must also accept the rebuilt file.
  WriteFile(dir_.File("out.zip"), out);
  EXPECT_EQ(fakes::RunShell("unzip -tq '" + dir_.File("out.zip") + "' >/dev/null", false).status,
            0);
}

// Rewrites a header field and the header CRC after it.
Bytes Patched(Bytes diff, size_t at, const Bytes& value) {
  std::copy(value.begin(), value.end(), diff.begin() + at);
  // The total length is read as a little-endian 32-bit value from bytes 8 to 11.
  const uint32_t total = diff[8] | diff[9] << 8 | diff[10] << 16 | uint32_t(diff[11]) << 24;
  // The CRC at offset 4 covers bytes 8 up to the total length, capped at the file size. The cap
  // keeps crc32 inside the buffer when the total is patched to 0xFFFF on a shorter file.
  // Recomputing the CRC means each patched case fails on its own field and not on the header CRC.
  Put32(diff, 4, uint32_t(crc32(0, &diff[8], uInt(std::min<size_t>(total, diff.size()) - 8))));
  return diff;
}

TEST_F(BinaryDiffTest, RefusedDifferences) {
  Bytes oldPlain = TextBytes(5000, 21);
  Bytes diff = MakeDiff(oldPlain, Mutate(oldPlain, 22));
  Bytes biggerBase = oldPlain;
  biggerBase.push_back('x');
  // This value is one more than the base length, so writing it into the base-size field at offset
  // 32 makes it disagree with the base passed in.
  uint32_t size = uint32_t(oldPlain.size() + 1);
  struct Case {
    const char* what;
    Bytes base, diff;
  } cases[] = {
      {"other base", TextBytes(5000, 23), diff},
      {"base size differs", oldPlain,
       Patched(diff, 32, {uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), 0})},
      {"version 1", oldPlain, Patched(diff, 12, {1, 0})},
      {"header crc", oldPlain, Bytes(diff.begin(), diff.end() - 1)},
      {"total 48", oldPlain, Patched(diff, 8, {48, 0, 0, 0})},
      {"total past end", oldPlain, Patched(diff, 8, {0xFF, 0xFF, 0, 0})},
      {"payload crc", oldPlain, Patched(diff, 44, {uint8_t(diff[44] ^ 1)})},
      {"result digest", oldPlain, Patched(diff, 24, {uint8_t(diff[24] ^ 1)})},
      {"result size", oldPlain, Patched(diff, 36, {uint8_t(diff[36] ^ 1)})},
      {"payload over cap", oldPlain, Patched(diff, 40, {0, 0, 0xE0, 0x01})},
      {"trailer flag without room", oldPlain, Patched(diff, 14, {8, 0})},
      {"empty base", {}, diff},
      {"dift", oldPlain, Bytes{'D', 'I', 'F', 'T', 0}},
  };
  for (const Case& c : cases) {
    Bytes out;
    EXPECT_FALSE(ApplyBinaryDifference(c.base, c.diff, out, NullYieldCpuContext())) << c.what;
  }
  // The four letters alone do not pass, because the check also needs the fifth, zero byte.
  EXPECT_TRUE(HasDiftMagic({'D', 'I', 'F', 'T', 0}));
  EXPECT_FALSE(HasDiftMagic({'D', 'I', 'F', 'T'}));
  Bytes out;
  // The untouched difference still applies, so each failure above comes from its own change.
  EXPECT_TRUE(ApplyBinaryDifference(oldPlain, diff, out, NullYieldCpuContext()));
}

// The payload starts with four big-endian words: control length in bytes, new size, diff length
// and extra length. The control words follow, then the diff block and the extra block. For
// example, Payload({4, 1, 0}, {1, 1, 1, 9}, {7}, 5) is 16 + 12 + 4 + 1 = 33 bytes.
Bytes Payload(const std::vector<uint32_t>& control, const Bytes& diff, const Bytes& extra,
              uint32_t newSize) {
  Bytes p;
  auto be = [&p](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) p.push_back(uint8_t(v >> s));
  };
  be(uint32_t(control.size() * 4));
  be(newSize);
  be(uint32_t(diff.size()));
  be(uint32_t(extra.size()));
  for (uint32_t v : control) be(v);
  p.insert(p.end(), diff.begin(), diff.end());
  p.insert(p.end(), extra.begin(), extra.end());
  return p;
}

// Controls come in triples: bytes taken from the diff block, bytes copied from the extra block,
// and a signed seek in the base. In "before the base", a seek of -1 puts the position at -1, so
// the first diff byte 5 stays 5. The second diff byte is added to base[0] = 10, giving 15.
TEST(PatchPayload, HandWrittenControls) {
  const Bytes base = {10, 20, 30};
  struct Case {
    const char* what;
    Bytes payload;
    bool ok;
    Bytes result;
  } cases[] = {
      // Base bytes past the end are not added.
      {"past the base", Payload({4, 1, 0}, {1, 1, 1, 9}, {7}, 5), true, {11, 21, 31, 9, 7}},
      // z = -3 moves back to the start; a second pass adds the base again.
      {"backwards",
       Payload({2, 0, 0xFFFFFFFE, 3, 0, 0}, {0, 0, 1, 1, 1}, {}, 5),
       true,
       {10, 20, 11, 21, 31}},
      // A base position below 0 wraps: nothing is added until it is back.
      {"before the base", Payload({0, 0, 0xFFFFFFFF, 2, 0, 0}, {5, 5}, {}, 2), true, {5, 15}},
      {"control cut", Payload({2, 0}, {0, 0}, {}, 2), false, {}},
      {"diff block short", Payload({3, 0, 0}, {1, 1}, {}, 3), false, {}},
      {"extra block short", Payload({0, 2, 0}, {}, {1}, 2), false, {}},
      {"past the new size", Payload({2, 2, 0}, {0, 0}, {1, 1}, 3), false, {}},
      {"new size over cap", Payload({}, {}, {}, 0x1DFFFF1), false, {}},
      {"header only", Bytes(15, 0), false, {}},
  };
  for (const Case& c : cases) {
    Bytes out;
    EXPECT_EQ(ApplyPatchPayload(base, c.payload, out), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(out, c.result) << c.what;
    }
  }
  Bytes lengthsTooLong = Payload({0, 1, 0}, {}, {1}, 1);
  // Byte 15 is the low byte of the big-endian extra length, so it rises from 1 to 2 while only one
  // extra byte follows.
  lengthsTooLong[15] = 2;  // extra block claims more than remains
  Bytes out;
  EXPECT_FALSE(ApplyPatchPayload(base, lengthsTooLong, out));
  // An empty base is refused even with an empty payload and a new size of 0.
  EXPECT_FALSE(ApplyPatchPayload({}, Payload({}, {}, {}, 0), out));
}

TEST(FoldedMd5Test, FoldsTheDigest) {
  // MD5("abc") = 900150983cd24fb0 d6963f7d28e17f72.
  const std::array<uint8_t, 8> want = {0x90 ^ 0xd6, 0x01 ^ 0x96, 0x50 ^ 0x3f, 0x98 ^ 0x7d,
                                       0x3c ^ 0x28, 0xd2 ^ 0xe1, 0x4f ^ 0x7f, 0xb0 ^ 0x72};
  // Each of the 8 bytes is digest[i] XOR digest[i + 8]: for instance, the first is 0x90 ^ 0xd6 and
  // the last is 0xb0 ^ 0x72.
  EXPECT_EQ(FoldedMd5({'a', 'b', 'c'}), want);
}

}  // namespace
}  // namespace binary_diff_test
}  // namespace VARNO
