/*
 * Builds a 32-bit and a 64-bit Windows executable with the mingw cross compilers at test time. It
 * then checks that the PE-aware hasher and the PE read filter both produce the SHA-256 of the
 * image with its checksum and certificate-table entry zeroed. Kind 1 stands for a PE32 image, 2
 * for PE32+, and 0 for data hashed as is. The hasher is fed in many piece patterns. Images with
 * four or fewer data directories, and inputs failing the header checks, take the fallback paths. A
 * clone taken in the middle of the checksum, and a reset with Begin, must still give the zeroed
 * digest.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>

#include "crypto/qsv_core/hasher.h"
#include "crypto/qsv_core/read_source.h"
#include "crypto/qsv_core/trailer.h"
#include "evp_digest_backend.h"
#include "fixtures.h"

// Named, so that its helpers stay apart from the other test files built with it.
namespace pe_test {
namespace {

using namespace qsvtest;

// mingw-built PE32 and PE32+ images, and the oracle's digests: sha256sum of a
// copy whose checksum (P+88, 4 bytes) and certificate-table entry (P+152 or
// P+168, 8 bytes) were overwritten with zeros by dd.
const char* kBuild = R"SH(
set -e
cd "$1"
printf 'int main(void) { return 7; }\n' > hello.c
i686-w64-mingw32-gcc -O1 -o pe32.exe hello.c
x86_64-w64-mingw32-gcc -O1 -o pe64.exe hello.c
for f in pe32 pe64; do
  P=$(od -An -tu4 -j60 -N4 $f.exe | tr -d ' ')
  if [ $f = pe32 ]; then CERT=$((P + 152)); else CERT=$((P + 168)); fi
  cp $f.exe $f.zeroed
  dd if=/dev/zero of=$f.zeroed bs=1 seek=$((P + 88)) count=4 conv=notrunc status=none
  dd if=/dev/zero of=$f.zeroed bs=1 seek=$CERT count=8 conv=notrunc status=none
  cp $f.exe $f.checksum_only
  dd if=/dev/zero of=$f.checksum_only bs=1 seek=$((P + 88)) count=4 conv=notrunc status=none
  echo $f $P $(sha256sum < $f.zeroed | cut -c1-64) $(sha256sum < $f.exe | cut -c1-64) $(sha256sum < $f.checksum_only | cut -c1-64)
done
)SH";

// One output line of the build script: the image name, the PE header offset read from byte 60, and
// three sha256sum digests (zeroed, unmodified, checksum-only).
struct Image {
  std::string name;
  uint32_t peOffset;
  std::string zeroedDigest, rawDigest, checksumOnlyDigest;
};

// Owns the temporary directory where the build script and the helpers below write their files.
class QsvPe : public DigestTest {
 protected:
  std::vector<Image> Build() {
    // The quoted here-document keeps the calling shell from expanding the script text, so $1, $f
    // and $P are expanded only by the inner sh -s. Because of set -e, a failing step stops the
    // script; MustRun then records a failure, and fewer images come back.
    std::string out =
        MustRun("sh -s " + dir_.path() + " <<'SHEOF'\n" + std::string(kBuild) + "\nSHEOF");
    std::istringstream lines(out);
    std::vector<Image> images;
    Image i;
    // The same Image is overwritten by each complete read; parsing stops at the first line that
    // does not fill all five fields.
    while (lines >> i.name >> i.peOffset >> i.zeroedDigest >> i.rawDigest >> i.checksumOnlyDigest)
      images.push_back(i);
    return images;
  }

  // Feeds the PE-aware hasher in pieces of the given sizes (cycled).
  std::string PeDigest(const Bytes& data, const std::vector<uint32_t>& pieces, uint32_t* kind) {
    QSV_Hasher* h = nullptr;
    EXPECT_EQ(QSV_PeHasher_Create(1, &h), QSV_OK);
    size_t at = 0;
    // Piece sizes cycle by index, and the last one is clipped to what remains. For example, {3,
    // 61, 1} on 100 bytes feeds 3, 61, 1, 3 and then 32. A size of 1u << 30 feeds the whole image
    // in one call.
    for (size_t i = 0; at < data.size(); ++i) {
      uint32_t n = std::min<size_t>(pieces[i % pieces.size()], data.size() - at);
      EXPECT_EQ(QSV_Hasher_Update(h, data.data() + at, n), QSV_OK);
      at += n;
    }
    uint8_t out[32];
    EXPECT_EQ(QSV_Hasher_Final(h, out, 32), QSV_OK);
    *kind = QSV_PeHasher_GetImageKind(h);
    // A finished PE hasher refuses further input, just as a plain hasher does.
    EXPECT_EQ(QSV_Hasher_Update(h, out, 1), QSV_E_WRONG_STATE);
    QSV_Hasher_Free(h);
    return Hex({out, 32});
  }

  std::string FilterDigest(const Bytes& data, uint32_t* kind) {
    QSV_PeReadFilter* filter = nullptr;
    QSV_ReadFn read = nullptr;
    // The filter wraps the buffer and hands back a read function, with itself as the context, for
    // the trailer scan.
    EXPECT_EQ(QSV_PeReadFilter_CreateBuffer(data.data(), data.size(), &filter, &read, kind), 0);
    QSV_Hasher* h = nullptr;
    EXPECT_EQ(QSV_Hasher_Create(1, &h), QSV_OK);
    uint8_t whole[32];
    QSV_TrailerScan scan;
    // The scan reads through the filter and writes the digest of the whole data into `whole`. The
    // hasher here is a plain one, so any zeroing seen in the digest comes from the filter.
    EXPECT_EQ(QSV_Trailer_Scan(read, filter, 777, true, &scan, h, nullptr, whole), 1);
    QSV_Hasher_Free(h);
    QSV_PeReadFilter_Free(filter);
    return Hex({whole, 32});
  }

  fakes::TempDir dir_;
};

TEST_F(QsvPe, MingwImagesDigestWithChecksumAndCertificateEntryZeroed) {
  auto images = Build();
  ASSERT_EQ(images.size(), 2u);
  // A fixed seed keeps the random piece sizes (1 to 97 bytes) the same on every run.
  std::mt19937 random(5);
  for (const Image& image : images) {
    SCOPED_TRACE(image.name);
    Bytes data = ReadFile(dir_ / (image.name + ".exe"));
    uint32_t expectedKind = image.name == "pe32" ? 1 : 2;
    std::vector<uint32_t> randomPieces;
    for (int i = 0; i < 50; ++i) randomPieces.push_back(1 + random() % 97);
    for (const auto& pieces : {std::vector<uint32_t>{1u << 30}, std::vector<uint32_t>{1},
                               std::vector<uint32_t>{3, 61, 1}, randomPieces}) {
      // 9 is neither 0, 1 nor 2, so a call that never writes the kind shows up as a failure.
      uint32_t kind = 9;
      EXPECT_EQ(PeDigest(data, pieces, &kind), image.zeroedDigest);
      EXPECT_EQ(kind, expectedKind);
    }
    uint32_t kind = 9;
    EXPECT_EQ(FilterDigest(data, &kind), image.zeroedDigest);
    EXPECT_EQ(kind, expectedKind);

    // Four or fewer directories: the filter zeroes only the checksum, and the
    // hasher (whose directories now miss the header's end) falls back to raw.
    Bytes few = data;
    // This is the PE NumberOfRvaAndSizes field, at the PE offset plus 116 in PE32 and plus 132 in
    // PE32+. It is set to the little-endian value 4.
    uint32_t countAt = image.peOffset + (expectedKind == 1 ? 116 : 132);
    std::memset(few.data() + countAt, 0, 4);
    few[countAt] = 4;
    WriteFile(dir_ / "few", few);
    // The filter's expected digest is that of the same bytes with only the 4-byte checksum at P+88
    // zeroed. dd changes the file "few" in place.
    MustRun("dd if=/dev/zero of=" + (dir_ / "few") + " bs=1 seek=" +
            std::to_string(image.peOffset + 88) + " count=4 conv=notrunc status=none");
    std::string fewChecksumZeroed = MustRun("sha256sum < " + (dir_ / "few")).substr(0, 64);
    EXPECT_EQ(FilterDigest(few, &kind), fewChecksumZeroed);
    // The hasher's expected digest is that of the unmodified "few" bytes. The lambda writes a
    // second copy because "few" on disk was already zeroed by dd.
    EXPECT_EQ(PeDigest(few, {1u << 30}, &kind), [&] {
      WriteFile(dir_ / "few_raw", few);
      return MustRun("sha256sum < " + (dir_ / "few_raw")).substr(0, 64);
    }());
    // Only the kind from PeDigest is checked here, since it overwrote the filter's value.
    EXPECT_EQ(kind, 0u);
  }
}

TEST_F(QsvPe, NonImagesAreHashedAsPlainData) {
  auto sha = [&](const Bytes& b) {
    WriteFile(dir_ / "x", b);
    return MustRun("sha256sum < " + (dir_ / "x")).substr(0, 64);
  };
  // 300 bytes of 0x11 that start with "MZ". Each case below breaks one header rule.
  Bytes mz(300, 0x11);
  mz[0] = 'M';
  mz[1] = 'Z';
  struct Case {
    const char* what;
    uint32_t peOffset;
    size_t size;
  } cases[] = {
      {"shorter than 64 bytes", 64, 40},
      {"PE offset below 64", 60, 300},
      {"PE offset not a multiple of 4", 66, 300},
      {"PE offset beyond the data", 1000, 300},
  };
  for (const Case& c : cases) {
    Bytes data(mz.begin(), mz.begin() + c.size);
    // The PE offset is copied into bytes 60 to 63 only when the data reaches that far. The 40-byte
    // case is refused for its length alone.
    if (c.size >= 64) std::memcpy(data.data() + 60, &c.peOffset, 4);
    uint32_t kind = 9;
    // Feeding one byte at a time checks that the fallback does not depend on the header arriving
    // in one piece.
    EXPECT_EQ(PeDigest(data, {1}, &kind), sha(data)) << c.what;
    EXPECT_EQ(kind, 0u);
    EXPECT_EQ(FilterDigest(data, &kind), sha(data)) << c.what;
    EXPECT_EQ(kind, 0u);
  }
  QSV_PeReadFilter* filter = nullptr;
  // A null buffer, or a null callback, gives -3; both calls pass nullptr for the read and kind
  // outputs.
  EXPECT_EQ(QSV_PeReadFilter_CreateBuffer(nullptr, 5, &filter, nullptr, nullptr), -3);
  EXPECT_EQ(QSV_PeReadFilter_CreateCallback(nullptr, this, &filter, nullptr, nullptr), -3);
}

TEST_F(QsvPe, CloneMidHeaderAndReset) {
  auto images = Build();
  ASSERT_FALSE(images.empty());
  Bytes data = ReadFile(dir_ / (images[0].name + ".exe"));
  QSV_Hasher* h = nullptr;
  ASSERT_EQ(QSV_PeHasher_Create(1, &h), QSV_OK);
  uint32_t half = images[0].peOffset + 90;  // inside the checksum
  ASSERT_EQ(QSV_Hasher_Update(h, data.data(), half), QSV_OK);
  QSV_Hasher* clone = nullptr;
  // The clone must carry the header-parsing state: the two checksum bytes still to come have to be
  // zeroed in the clone's input.
  ASSERT_EQ(QSV_Hasher_Clone(h, &clone), QSV_OK);
  ASSERT_EQ(QSV_Hasher_Update(clone, data.data() + half, data.size() - half), QSV_OK);
  uint8_t out[32];
  ASSERT_EQ(QSV_Hasher_Final(clone, out, 32), QSV_OK);
  EXPECT_EQ(Hex({out, 32}), images[0].zeroedDigest);
  // Begin must also reset the PE state, so that a full second pass over the image gives the same
  // digest.
  ASSERT_EQ(QSV_Hasher_Begin(h, 0), QSV_OK);
  ASSERT_EQ(QSV_Hasher_Update(h, data.data(), data.size()), QSV_OK);
  ASSERT_EQ(QSV_Hasher_Final(h, out, 32), QSV_OK);
  EXPECT_EQ(Hex({out, 32}), images[0].zeroedDigest);
  QSV_Hasher_Free(clone);
  QSV_Hasher_Free(h);
}

}  // namespace
}  // namespace pe_test
