// Squeezed images, the LZ stream and bundles. The compressor is compared with
// an independent model of the format (tests/tools/squeeze_ref.py).
#include "varno/formats/squeeze.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "fakes/shell_command.h"
#include "test_paths.h"
#include "test_util.h"

namespace VARNO {
// Named, so that its helpers stay apart from the other test files built with it.
namespace squeeze_test {
namespace {
using namespace formats_test;

Bytes Compress(const Bytes& data) {
  Bytes out;
  SqueezeCompress(data.data(), data.size(), out, NullYieldCpuContext());
  return out;
}

// The decoder returns the number of bytes produced, which must equal the expected size exactly.
Bytes Decompress(const Bytes& stream, size_t size) {
  Bytes out(size);
  size_t n = SqueezeDecompress(stream.data(), stream.size(), out.data(), out.size(),
                               NullYieldCpuContext());
  EXPECT_EQ(n, size);
  return out;
}

Bytes MakeImage(const Bytes& data, size_t extra = 0) { return MakeSqueezedImage(data, extra); }

TEST(Squeeze, HandWrittenStreams) {
  struct Case {
    const char* what;
    Bytes input;
    Bytes stream;
  };
  // A run of 258 'a' bytes: one literal, one 256-byte match, then a final literal.
  Bytes run(258, 'a');
  // Fifteen distinct bytes followed by a repeat of the first ten. The literals use up 15 control
  // bits, so the match starts on the 16th bit.
  Bytes sixteenth;
  for (uint8_t i = 0; i < 15; ++i) sixteenth.push_back(i);
  for (uint8_t i = 0; i < 10; ++i) sixteenth.push_back(i);
  Case cases[] = {
      {"empty", {}, {0x02, 0x00, 0xFF, 0x00, 0x00}},
      // A 256-byte match takes the three-byte form with 255; the last byte
      // is a literal.
      {"long run", run, {0x2D, 0x00, 'a', 0xFF, 0xF8, 0xFF, 'a', 0xFF, 0x00, 0x00}},
      // The match's first bit is the 16th: the next control word stands
      // between it and the match's second bit and bytes.
      {"16th bit", sixteenth, {0xFF, 0x7F, 0,    1,    2,    3,    4,   5,  6,
                               7,    8,    9,    10,   11,   12,   13,  14, 0x05,
                               0x00, 0xF1, 0xF8, 0x09, 0xFF, 0x00, 0x00}},
      // Short form: length 3 at distance 2, bits 0, 0, 0, 1.
      {"short match", {'a', 'b', 'a', 'b', 'a'}, {0xA3, 0x00, 'a', 'b', 0xFE, 0xFF, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    // The compressor must emit exactly these bytes, and decoding them must restore the input.
    EXPECT_EQ(Compress(c.input), c.stream) << c.what;
    EXPECT_EQ(Decompress(c.stream, c.input.size()), c.input) << c.what;
  }
}

TEST(Squeeze, DistanceOf256WithLengthTwoIsLiterals) {
  Bytes data;
  for (int i = 0; i < 256; ++i) data.push_back(uint8_t(i));
  data.push_back(0);
  data.push_back(1);
  data.push_back(7);
  // 259 literals and the end item: 261 bits in 17 words.
  EXPECT_EQ(Compress(data).size(), 259u + 3 + 34);
}

// For each input, the stream from the Python model must equal ours byte for byte, and our decoder
// must read the model's stream.
TEST(Squeeze, CompressorMatchesIndependentModel) {
  TempDir dir;
  Bytes tail(9000, 0);
  // A pattern that repeats every 251 bytes, giving long matches at a fixed distance.
  for (size_t i = 0; i < tail.size(); ++i) tail[i] = uint8_t((i * 7) % 251);
  std::vector<Bytes> inputs = {TextBytes(20000, 4), RandomBytes(3000, 5), Bytes(1000, 0), tail};
  // Repeats just inside and just outside the 8192-byte window.
  Bytes far = RandomBytes(8300, 6);
  // Copies the first 64 bytes to exactly 8192 bytes later, so each repeat sits at the edge of the
  // window.
  for (size_t i = 0; i < 64; ++i) far[8192 + i] = far[i];
  inputs.push_back(far);
  for (size_t k = 0; k < inputs.size(); ++k) {
    const Bytes& data = inputs[k];
    WriteFile(dir.File("in"), data);
    ASSERT_EQ(fakes::RunShell("python3 " VYL_SOURCE_DIR "/tests/tools/squeeze_ref.py compress '" +
                                  dir.File("in") + "' '" + dir.File("out") + "'",
                              false)
                  .status,
              0);
    Bytes model = ReadFile(dir.File("out"));
    Bytes ours = Compress(data);
    EXPECT_EQ(ours, model) << "input " << k;
    EXPECT_EQ(Decompress(model, data.size()), data) << "input " << k;
  }
}

// Each broken stream makes the decoder return 0 instead of a partial count.
TEST(Squeeze, BrokenStreamsDecodeToZero) {
  Bytes stream = Compress(TextBytes(2000, 8));
  Bytes out(2000);
  auto decode = [&](const Bytes& s, size_t room) {
    return SqueezeDecompress(s.data(), s.size(), out.data(), room, NullYieldCpuContext());
  };
  EXPECT_EQ(decode(Bytes(stream.begin(), stream.end() - 1), 2000), 0u);  // no end item
  EXPECT_EQ(decode(stream, 1999), 0u);                                   // output too small
  EXPECT_EQ(decode(Bytes{0x01}, 10), 0u);                                // no control word
  // A match reaching before the output's start.
  EXPECT_EQ(decode(Bytes{0x00, 0x00, 0xFF}, 10), 0u);
  // A literal, a no-operation item, then the end.
  Bytes noop = {0x15, 0x00, 'z', 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
  // The no-operation item produces nothing, so only the literal is counted.
  EXPECT_EQ(decode(noop, 10), 1u);
  EXPECT_EQ(out[0], 'z');
}

TEST(Squeeze, ImageRoundTripKeepsTheWholeHeader) {
  Bytes data = TextBytes(30000, 11);
  // The 8 extra bytes enlarge the header, so the plain image is a 32-byte header plus the data.
  Bytes image = MakeImage(data, 8);
  Bytes plain;
  ASSERT_TRUE(UnsqueezeImage(image, plain, NullYieldCpuContext()));
  ASSERT_EQ(plain.size(), 32 + data.size());
  EXPECT_EQ(std::memcmp(plain.data(), "SQZU", 4), 0);
  // Apart from the magic, which changes to SQZU, the whole header is carried over unchanged.
  EXPECT_TRUE(std::equal(image.begin() + 4, image.begin() + 32, plain.begin() + 4));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), plain.begin() + 32));
  Bytes again = plain;
  // The same buffer is passed as input and output, and the result must equal the original image.
  ASSERT_TRUE(SqueezeImage(again, again, NullYieldCpuContext()));  // in place
  EXPECT_EQ(again, image);

  // Changed data no longer rebuilds the stored packed size and CRC.
  plain[40] ^= 0x20;
  Bytes out = {1, 2, 3};
  // After the data changes, the stored packed size and CRC no longer match, so SqueezeImage
  // refuses.
  EXPECT_FALSE(SqueezeImage(plain, out, NullYieldCpuContext()));
}

TEST(Squeeze, BadImagesAreRefused) {
  Bytes good = MakeImage(TextBytes(500, 2));
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
  } cases[] = {{"version", 4, 2},
               {"header 23", 8, 23},
               {"header past end", 8, 9999},
               {"packed past end", 16, 9999},
               {"crc", 20, 1},
               {"unpacked larger than the stream allows", 12, 1u << 30},
               {"unpacked one more", 12, 501}};
  for (const Case& c : cases) {
    Bytes image = good;
    // Each case overwrites one 32-bit header field.
    Put32(image, c.at, c.value);
    Bytes out;
    EXPECT_FALSE(UnsqueezeImage(image, out, NullYieldCpuContext())) << c.what;
  }
  Bytes out;
  // A 23-byte image is too short for the header, a changed magic is refused, and SqueezeImage will
  // not take an already squeezed SQZE image.
  EXPECT_FALSE(UnsqueezeImage(Bytes(good.begin(), good.begin() + 23), out, NullYieldCpuContext()));
  Bytes magic = good;
  magic[3] = 'U';
  EXPECT_FALSE(UnsqueezeImage(magic, out, NullYieldCpuContext()));
  EXPECT_FALSE(SqueezeImage(good, out, NullYieldCpuContext()));  // SQZE is not SQZU
}

// Collects the messages of UnpackSqueezedFile. Each one is formatted with the file name and
// truncated to 255 characters.
std::string g_messages;
void Collect(const char* format, const char* name) {
  char text[256];
  snprintf(text, sizeof text, format, name);
  g_messages += text;
}

// Each record is "FILE", its data size, its name length, the name and the data. A negative cut
// drops trailing bytes, and a positive one appends zeros. Every byte is then XORed with
// kSqueezedBundleMask before the bytes are squeezed into an image.
Bytes Bundle(const std::vector<std::pair<std::string, Bytes>>& records, int cut = 0) {
  Bytes raw;
  for (const auto& r : records) {
    Bytes head(12);
    std::memcpy(head.data(), "FILE", 4);
    Put32(head, 4, uint32_t(r.second.size()));
    Put32(head, 8, uint32_t(r.first.size()));
    raw.insert(raw.end(), head.begin(), head.end());
    raw.insert(raw.end(), r.first.begin(), r.first.end());
    raw.insert(raw.end(), r.second.begin(), r.second.end());
  }
  raw.resize(raw.size() + cut);
  for (auto& b : raw) b ^= kSqueezedBundleMask;
  return MakeImage(raw);
}

TEST(Squeeze, BundlesYieldTheirRecordsInOrder) {
  std::vector<std::pair<std::string, Bytes>> records = {
      {"sites.xml", TextBytes(3000, 1)}, {"empty", {}}, {"", TextBytes(10, 2)}};
  std::vector<std::unique_ptr<SqueezedFileEntry>> entries;
  g_messages.clear();
  // Records come back in order, including one with no data and one with an empty name. Success
  // returns 0 with no messages.
  ASSERT_EQ(UnpackSqueezedFile({"list.xms", Bundle(records)}, entries, Collect), 0);
  ASSERT_EQ(entries.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i]->name, records[i].first);
    EXPECT_EQ(entries[i]->data, records[i].second);
  }
  EXPECT_EQ(g_messages, "");

  struct Case {
    const char* what;
    Bytes file;
    const char* message;
    size_t kept;
  };
  Bytes badVersion = Bundle(records);
  Put32(badVersion, 4, 3);
  Bytes badCrc = Bundle(records);
  // Offset 30 lies inside the packed stream, so only the CRC check fails.
  badCrc[30] ^= 1;
  Bytes longP = Bundle(records);
  // A packed size equal to the whole file runs past the end of the stream.
  Put32(longP, 16, uint32_t(longP.size()));
  Case cases[] = {
      {"short", Bytes(23, 'S'), "\"list.xms\" is not squeezed file\n", 0},
      {"version", badVersion,
       "\"list.xms\" has been squeezed by not supported version of squeeze\n", 0},
      {"packed size", longP, "\"list.xms\" is broken\n", 0},
      {"crc", badCrc, "Error: CRC check failed\n", 0},
      {"one byte short", Bundle(records, -1), "\"list.xms\" is broken\n", 2},
      {"trailing byte", Bundle(records, 1), "\"list.xms\" is broken\n", 3},
  };
  for (const Case& c : cases) {
    entries.clear();
    g_messages.clear();
    EXPECT_EQ(UnpackSqueezedFile({"list.xms", c.file}, entries, Collect), 1) << c.what;
    EXPECT_EQ(g_messages, c.message) << c.what;
    EXPECT_EQ(entries.size(), c.kept) << c.what;
  }
  entries.clear();
  // An empty bundle unpacks to no entries, and a null message callback is accepted.
  EXPECT_EQ(UnpackSqueezedFile({"x", Bundle({})}, entries, nullptr), 0);
  EXPECT_TRUE(entries.empty());
}

}  // namespace
}  // namespace squeeze_test
}  // namespace VARNO
