// Index difference files and the compressed container, built by an
// independent Python generator (difflib scripts, hashlib MD5, Python lzma);
// base64 against RFC 4648 vectors.
#include "varno/formats/index_diff.h"

#include <gtest/gtest.h>

#include <cstring>

#include "fakes/shell_command.h"
#include "test_paths.h"
#include "test_util.h"

namespace VARNO {
// Named, so that its helpers stay apart from the other test files built with it.
namespace index_diff_test {
namespace {
using namespace formats_test;

const std::string kGenerator =
    "python3 " VYL_SOURCE_DIR "/tests/fixtures/updater_formats/make_index_diff.py ";

Bytes Index(const std::string& date, int version, const char* attribute = "UpdateDate") {
  std::string text = "<?xml version=\"1.0\"?>\n<Update " + std::string(attribute) + "=\"" + date +
                     "\" Version=\"" + std::to_string(version) + "\">\n";
  for (int i = 0; i < 60; ++i) {
    // Each version changes, drops and adds a few lines.
    if ((i + version) % 17 == 0) continue;
    text += "  <Entry Name=\"base" + std::to_string(i) + ".dat\" Size=\"" +
            std::to_string(i * 13 + (i % 11 == version % 11 ? version : 0)) + "\"/>\n";
    if (i % 20 == version) text += "  <Entry Name=\"added" + std::to_string(version) + "\"/>\n";
  }
  text += "</Update>\n";
  return Bytes(text.begin(), text.end());
}

class IndexDiffTest : public ::testing::Test {
 protected:
  // Writes the indexes and builds a difference file from them.
  Bytes Make(const std::string& magic, const Bytes& target, const std::vector<Bytes>& locals) {
    WriteFile(dir_.File("target"), target);
    std::string cmd =
        kGenerator + "xjd '" + dir_.File("diff") + "' " + magic + " '" + dir_.File("target") + "'";
    for (size_t i = 0; i < locals.size(); ++i) {
      std::string name = dir_.File("local" + std::to_string(i));
      WriteFile(name, locals[i]);
      cmd += " '" + name + "'";
    }
    EXPECT_EQ(fakes::RunShell(cmd, false).status, 0) << cmd;
    return ReadFile(dir_.File("diff"));
  }
  TempDir dir_;
};

TEST(IndexDateKeyTest, Values) {
  EXPECT_EQ(IndexDateKey(1, 1, 1970, 0, 0), 86400u);
  EXPECT_EQ(IndexDateKey(31, 12, 2025, 23, 59),
            55u * 32140800u + 11u * 2678400u + 31u * 86400u + 23u * 3600u + 59u * 60u);
}

TEST_F(IndexDiffTest, FullAndChainedScriptsRebuildTheTarget) {
  Bytes target = Index("150320251200", 9);
  std::vector<Bytes> locals = {Index("010320250800", 1), Index("050320250930", 2),
                               Index("10032025 1100", 3)};  // the spaced date form
  for (const char* magic : {"XJD1", "XJD2"}) {
    Bytes diff = Make(magic, target, locals);
    for (size_t i = 0; i < locals.size(); ++i) {
      Bytes out;
      ASSERT_TRUE(ApplyIndexDifference(locals[i], diff, out, NullYieldCpuContext()))
          << magic << " local " << i;
      EXPECT_EQ(out, target) << magic << " local " << i;
    }
    // A local index of a date no record covers.
    Bytes out;
    EXPECT_FALSE(ApplyIndexDifference(Index("020220250000", 1), diff, out, NullYieldCpuContext()));
  }
}

TEST_F(IndexDiffTest, DigestAndDateRules) {
  Bytes target = Index("150320251200", 9);
  Bytes local = Index("010320250800", 1);
  Bytes diff2 = Make("XJD2", target, {local});
  Bytes out;
  // A wrong digest fails even though the script works.
  Bytes bad = diff2;
  bad[10] ^= 1;
  EXPECT_FALSE(ApplyIndexDifference(local, bad, out, NullYieldCpuContext()));

  // Target date equal to the local one: XJD1 copies, XJD2 needs the digest.
  Bytes same1 = Make("XJD1", target, {local});
  EXPECT_TRUE(ApplyIndexDifference(target, same1, out, NullYieldCpuContext()));
  EXPECT_EQ(out, target);
  Bytes sameDateOther = Index("150320251200", 4);
  EXPECT_TRUE(ApplyIndexDifference(sameDateOther, diff2, out = {}, NullYieldCpuContext()) == false);
  EXPECT_TRUE(ApplyIndexDifference(target, diff2, out, NullYieldCpuContext()));
  EXPECT_EQ(out, target);

  // "Date=" serves when "UpdateDate=" is missing.
  Bytes dated = Index("010320250800", 1, "Date");
  Bytes dateOnly = Make("XJD1", target, {dated});
  EXPECT_TRUE(ApplyIndexDifference(dated, dateOnly, out, NullYieldCpuContext()));
  EXPECT_EQ(out, target);

  // No date at all, or a short or foreign file.
  Bytes undated(local);
  std::memcpy(undated.data() + 30, "Upd_teDa_e", 10);
  EXPECT_FALSE(ApplyIndexDifference(undated, diff2, out, NullYieldCpuContext()));
  EXPECT_FALSE(ApplyIndexDifference(local, Bytes(diff2.begin(), diff2.begin() + 11), out,
                                    NullYieldCpuContext()));
  Bytes foreign = diff2;
  foreign[3] = '3';
  EXPECT_FALSE(ApplyIndexDifference(local, foreign, out, NullYieldCpuContext()));
}

TEST_F(IndexDiffTest, DamagedRecordsFail) {
  Bytes target = Index("150320251200", 9);
  Bytes local = Index("010320250800", 1);
  Bytes diff = Make("XJD1", target, {local, Index("050320250930", 2)});
  Bytes out;
  // Cut anywhere inside the records: fails, never reads outside.
  for (size_t cut = 8; cut < diff.size(); cut += 7) {
    Bytes shortDiff(diff.begin(), diff.begin() + cut);
    EXPECT_FALSE(
        ApplyIndexDifference(Index("050320250930", 2), shortDiff, out, NullYieldCpuContext()))
        << cut;
  }
  // A script-over-script record with no full script before it.
  Bytes second = Make("XJD1", target, {local, Index("050320250930", 2)});
  IndexDiffRecord first;
  size_t headerLength;
  ASSERT_TRUE(ReadIndexDiffRecordHeader(&second[8], second.size() - 8, first, headerLength));
  EXPECT_EQ(first.kind, 0);
  EXPECT_LT(first.firstDate, first.lastDate);  // written reversed, read ordered
  // The header, then everything after the first record (built in one go:
  // GCC's bounds check misreads an insert after an 8-byte vector).
  Bytes orphan(second.size() - headerLength - first.scriptLength);
  std::copy(second.begin(), second.begin() + 8, orphan.begin());
  std::copy(second.begin() + 8 + headerLength + first.scriptLength, second.end(), orphan.begin() + 8);
  EXPECT_FALSE(ApplyIndexDifference(Index("050320250930", 2), orphan, out, NullYieldCpuContext()));
  // A script length beyond the file.
  Bytes longScript = diff;
  longScript[16] = 0xFF;
  longScript[17] = 0xFF;
  longScript[18] = 0x7F;
  EXPECT_FALSE(ApplyIndexDifference(local, longScript, out, NullYieldCpuContext()));
}

TEST(EditScript, CopiesSkipsAndLiterals) {
  Bytes source = {'a', 'b', 'c', 'd', 'e', 'f'};
  struct Case {
    Bytes script;
    bool ok;
    std::string result;
  } cases[] = {
      {{2, 1, 2, 'X', 'Y', 3, 0, 0, 0, 0, 0}, true, "abXYdef"},
      {{0, 0, 1, 'Z'}, true, "Z"},                         // ends at the end of its bytes
      {{0, 0, 0, 1, 0, 0}, false, ""},                     // the end triple stops early
      {{7, 0, 0}, false, ""},                              // copy past the source
      {{1, 0, 5, 'q'}, false, "a"},                        // literal past the script
      {{0x80}, false, ""},                                 // cut number
      {{1, 0x80, 0x80, 0x80, 0x80, 0x7F, 0}, false, "a"},  // over 32 bits
  };
  for (const Case& c : cases) {
    Bytes out;
    EXPECT_EQ(ApplyEditScript(source, c.script.data(), c.script.size(), out, NullYieldCpuContext()),
              c.ok);
    if (c.ok) {
      EXPECT_EQ(std::string(out.begin(), out.end()), c.result);
    }
  }
}

TEST(Xjzf, UnpacksPythonContainersAndRefusesDamage) {
  TempDir dir;
  Bytes data = TextBytes(100000, 5);
  WriteFile(dir.File("in"), data);
  ASSERT_EQ(
      fakes::RunShell(kGenerator + "xjzf '" + dir.File("out") + "' '" + dir.File("in") + "'", false)
          .status,
      0);
  Bytes container = ReadFile(dir.File("out"));
  Bytes out;
  ASSERT_TRUE(UnpackXjzf(container, out));
  EXPECT_EQ(out, data);

  auto damaged = [&](size_t at, uint8_t value) {
    Bytes c = container;
    c[at] = value;
    return c;
  };
  const Bytes cases[] = {Bytes(container.begin(), container.begin() + 19),
                         damaged(0, 'Y'),
                         damaged(7, 0x80),
                         /* negative unpacked size */ damaged(11, 0x80),
                         damaged(12, container[12] ^ 1),
                         /* checksum */ damaged(30, container[30] ^ 0x10),
                         damaged(16, 255),                      /* header past the end */
                         damaged(4, uint8_t(container[4] + 1)), /* one byte more than the stream */
                         damaged(7, 0x7F),                      /* above the cap */
                         Bytes(container.begin(), container.end() - 1)};
  for (size_t i = 0; i < std::size(cases); ++i) {
    Bytes o = {9};
    EXPECT_FALSE(UnpackXjzf(cases[i], o)) << i;
    EXPECT_EQ(o, Bytes{9}) << i;
  }
}

TEST(Base64, StandardCodecRfc4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& v : vectors) {
    Bytes raw(v.first.begin(), v.first.end());
    EXPECT_EQ(Base64EncodeStd(raw), v.second);
    EXPECT_EQ(Base64DecodeStd(v.second), raw);
  }
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = uint8_t(i);
  EXPECT_EQ(Base64DecodeStd(Base64EncodeStd(all)), all);
  // Padding and high-bit bytes are skipped, strangers read as 0.
  EXPECT_EQ(Base64DecodeStd("Zm\xC3\xA9"
                            "9v"),
            Bytes({'f', 'o', 'o'}));
  EXPECT_EQ(Base64DecodeStd("A*=="), Bytes({0}));
}

TEST(Base64, LeastSignificantFirstCodec) {
  char text[16];
  size_t written;
  const uint8_t one = 0x01;
  EXPECT_TRUE(Base64Encode(&one, 1, text, sizeof text, written, true));
  EXPECT_EQ(std::string(text, written), "BA==");
  EXPECT_TRUE(Base64Encode(&one, 1, text, sizeof text, written, false));
  EXPECT_EQ(std::string(text, written), "BA");
  // Low six bits first (0xFBFF: 63, 47, 15), the URL-safe characters.
  const uint8_t ff[2] = {0xFF, 0xFB};
  EXPECT_TRUE(Base64Encode(ff, 2, text, sizeof text, written, false));
  EXPECT_EQ(std::string(text, written), "_vP");
  EXPECT_FALSE(Base64Encode(ff, 2, text, 2, written, false));
  EXPECT_EQ(written, 2u);

  Bytes data = RandomBytes(200, 3);
  char big[400];
  ASSERT_TRUE(Base64Encode(data.data(), data.size(), big, sizeof big, written, true));
  Bytes back(200);
  size_t got;
  ASSERT_TRUE(Base64Decode(big, written, back.data(), back.size(), got));
  EXPECT_EQ(got, 200u);
  EXPECT_EQ(back, data);

  uint8_t b[4];
  EXPECT_TRUE(Base64Decode("BA==", 4, b, 4, got));
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(b[0], 1);
  EXPECT_TRUE(Base64Decode("/vP=", 4, b, 4, got));  // the standard characters too
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(b[0], 0xFF);
  EXPECT_EQ(b[1], 0xFB);
  EXPECT_FALSE(Base64Decode("BA*=", 4, b, 4, got));  // outside the alphabet
  EXPECT_FALSE(Base64Decode("BA=", 3, b, 4, got));   // not a multiple of 4
  EXPECT_FALSE(Base64Decode(nullptr, 0, b, 4, got));
  EXPECT_TRUE(Base64Decode("", 0, nullptr, 0, got));
  EXPECT_FALSE(Base64Decode("BA==", 4, nullptr, 0, got));
  EXPECT_FALSE(Base64Decode("AAAAAAAA", 8, b, 2, got));  // output full first
  EXPECT_EQ(got, 2u);
}

}  // namespace
}  // namespace index_diff_test
}  // namespace VARNO
