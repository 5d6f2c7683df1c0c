// Unpacked sizes read from a header must not reserve memory the bytes behind
// them cannot produce: every reader is run in a child process on a small
// input whose header claims far more, and the child's peak resident size
// may grow only a little.
#include <zlib.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "container_builders.h"
#include "fakes/peak_memory.h"
#include "test_util.h"
#include "varno/formats/binary_diff.h"
#include "varno/formats/index_diff.h"
#include "varno/formats/packers.h"
#include "varno/formats/squeeze.h"

// Named, so that its helpers stay apart from the other test files built with it.
namespace lying_sizes_test {
namespace {

using formats_test::Bytes;
using formats_test::Crc;
using formats_test::Put32;
using namespace VARNO;

// A raw LZMA stream that decodes a few bytes and then runs dry.
const Bytes kShortLzma(16, 0);

// A squeeze stream of literals only, without its end item: it produces
// 16 bytes for every 18 and then breaks off.
Bytes LiteralSqueezeStream(size_t groups) {
  Bytes s;
  for (size_t g = 0; g < groups; ++g) {
    s.push_back(0xFF);
    s.push_back(0xFF);
    for (int i = 0; i < 16; ++i) s.push_back(uint8_t(g + i));
  }
  return s;
}

Bytes Xjzf(uint32_t unpacked) {
  Bytes c(20, 0);
  std::memcpy(c.data(), "XJZF", 4);
  c.push_back(0);  // one stream byte: 21 bytes in all
  Put32(c, 4, unpacked);
  Put32(c, 8, 1);
  Put32(c, 12, 0);  // the raw CRC of one zero byte
  c[16] = 20;
  return c;
}

Bytes SqueezedImage(const Bytes& stream, uint32_t claimed) {
  Bytes image(24, 0);
  std::memcpy(image.data(), "SQZE", 4);
  Put32(image, 4, 1);
  Put32(image, 8, 24);
  Put32(image, 12, claimed);
  Put32(image, 16, uint32_t(stream.size()));
  Put32(image, 20, Crc(stream.data(), stream.size()));
  image.insert(image.end(), stream.begin(), stream.end());
  return image;
}

Bytes LzmaDifference(uint32_t payloadSize) {
  Bytes d(48, 0);
  std::memcpy(d.data(), "DIFF", 4);
  d[12] = 2;
  d[14] = 4;  // payload packed with LZMA
  d.insert(d.end(), kShortLzma.begin(), kShortLzma.end());
  Put32(d, 8, uint32_t(d.size()));
  Put32(d, 40, payloadSize);
  Put32(d, 4, Crc(&d[8], d.size() - 8));
  return d;
}

Bytes PackedWyt(uint32_t unpacked) {
  Bytes c(40, 0);
  std::memcpy(c.data(), "WYT1", 4);
  c[5] = 1;
  c[6] = 10;
  Put32(c, 20, 40);
  Put32(c, 24, uint32_t(kShortLzma.size()));
  Put32(c, 28, unpacked);
  c.insert(c.end(), kShortLzma.begin(), kShortLzma.end());
  return c;
}

Bytes PackedWyf(uint32_t unpacked) {
  Bytes c = formats_test::MakeWyf({{kShortLzma, 1, 4}});
  c[4] |= 2;
  uint8_t* entry = &c[c.size() - 28];
  entry[16] = uint8_t(unpacked);
  entry[17] = uint8_t(unpacked >> 8);
  entry[18] = uint8_t(unpacked >> 16);
  entry[19] = uint8_t(unpacked >> 24);
  entry[26] |= 0x10;
  entry[27] = 1;
  return c;
}

Bytes DeflatedZip(uint32_t uncompressed) {
  const Bytes body = {0x4B, 0x04, 0x00};  // raw deflate of "a"
  Bytes z(30, 0);
  Put32(z, 0, 0x04034B50);
  z[8] = 8;
  Put32(z, 18, uint32_t(body.size()));
  Put32(z, 22, uncompressed);
  z.insert(z.end(), body.begin(), body.end());
  return z;
}

TEST(LyingSizes, ReadersReserveOnlyWhatTheirBytesProduce) {
  constexpr long kAllowedKiB = 12 << 10;
  const Bytes squeezeStream = LiteralSqueezeStream(24000);  // 432 KB, ~31 MiB plausible
  const uint32_t squeezeClaim = uint32_t(squeezeStream.size() * 79);
  struct Case {
    const char* name;
    std::function<bool()> step;
  };
  const Case cases[] = {
      {"xjzf container", [] {
         Bytes out;
         return UnpackXjzf(Xjzf(kMaxXjzfUnpackedSize), out);
       }},
      {"squeezed image", [&] {
         Bytes out;
         return UnsqueezeImage(SqueezedImage(squeezeStream, squeezeClaim), out,
                               NullYieldCpuContext());
       }},
      {"squeezed bundle", [&] {
         SqueezedFile file{"sites", SqueezedImage(squeezeStream, squeezeClaim)};
         std::vector<std::unique_ptr<SqueezedFileEntry>> entries;
         return UnpackSqueezedFile(file, entries, nullptr) == 0;
       }},
      {"difference payload", [] {
         DifferenceSet set;
         Bytes out;
         return set.add(0, LzmaDifference(kMaxDiffPayloadSize)) &&
                set.apply(0, out, NullYieldCpuContext(), false);
       }},
      {"patch result", [] {
         Bytes payload(16 + 12, 0);  // one empty control triple
         payload[4] = uint8_t(kMaxDiffResultSize >> 24);
         payload[5] = uint8_t(kMaxDiffResultSize >> 16);
         payload[6] = uint8_t(kMaxDiffResultSize >> 8);
         payload[7] = uint8_t(kMaxDiffResultSize);
         payload[3] = 12;
         Bytes out;
         return ApplyPatchPayload(Bytes{1}, payload, out);
       }},
      {"wyt", [] {
         Bytes c = PackedWyt(uint32_t(kMaxUnpackedBaseSize));
         PackerOutput out;
         return UnpackByKind(3, c.data(), c.size(), out);
       }},
      {"wyf", [] {
         Bytes c = PackedWyf(uint32_t(kMaxUnpackedBaseSize) - 4096);
         PackerOutput out;
         return UnpackByKind(2, c.data(), c.size(), out);
       }},
      {"zip", [] {
         Bytes c = DeflatedZip(uint32_t(kMaxUnpackedBaseSize) - 4096);
         PackerOutput out;
         return UnpackByKind(4, c.data(), c.size(), out);
       }},
  };
  for (const Case& c : cases) {
    auto [grownKiB, succeeded] = fakes::PeakGrowthKiB(c.step);
    EXPECT_EQ(succeeded, 0) << c.name;
    EXPECT_GE(grownKiB, 0) << c.name;
    EXPECT_LT(grownKiB, kAllowedKiB) << c.name;
  }
}

}  // namespace
}  // namespace lying_sizes_test
