/*
 * Tests CryptoDevice, which stores a plaintext as a file header followed by encrypted fixed-size
 * pages. Each test writes through the device and checks the result two ways: by reading it back
 * through the device and by decrypting the raw pages with the openssl command line. Each test gets
 * a fresh random 256-bit key and a file in its own temporary directory. The tests rely on this
 * header layout: bytes 12–27 hold the IV shared by all pages, and bytes 28–31 hold the plaintext
 * size in little-endian order. Failures are checked as CryptoFileException, by both message text
 * and error number.
 */
#include "crypto_device.h"

#include <gtest/gtest.h>

#include <boost/core/ref.hpp>
#include <boost/iostreams/stream.hpp>
#include <functional>
#include <limits>
#include <random>

#include "fakes/shell_command.h"
#include "hux/crypto/crypto_key.h"
#include "hux/crypto/crypto_providers.h"
#include "prefs_test_util.h"

namespace hux {
namespace crypto {
namespace {

using fakes::ShellOutput;
using prefs_test::Hex;
using prefs_test::ReadFile;
using prefs_test::TempDir;
using prefs_test::WriteFile;

// Short names for the device's header and encrypted page sizes.
constexpr uint32_t kHeader = CryptoDevice::kHeaderSize;
constexpr uint32_t kPage = CryptoDevice::kPageSize;

// Uses a fixed seed, so each test's data is reproducible. Each char keeps the low byte of a 32-bit
// draw.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// Reads the plaintext size stored little-endian at bytes 28–31. p[3] is widened before the 24-bit
// shift so the top byte is not shifted into the sign bit of an int.
uint32_t HeaderSize(const std::string& file) {
  const auto* p = reinterpret_cast<const uint8_t*>(file.data() + 28);
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

class CryptoDeviceTest : public ::testing::Test {
 protected:
  // The providers are initialised before GetCryptoProvider is used to draw the 32 random key
  // bytes. The raw bytes are kept so openssl can be given the same key.
  void SetUp() override {
    InitCryptoProviders();
    key_bytes_ = GetCryptoProvider()->Random(32);
    key_ = std::make_shared<CryptoKey256>(key_bytes_);
    path_ = dir_.File("paged");
  }

  // Opens with truncation, so any earlier content is replaced. Closes before returning, because
  // the callers then read the raw file.
  void WriteNew(const std::string& plaintext) {
    CryptoDevice device(path_, O_WRONLY | O_CREAT | O_TRUNC, key_, 0600);
    EXPECT_EQ(static_cast<std::streamsize>(plaintext.size()),
              device.write(plaintext.data(), static_cast<std::streamsize>(plaintext.size())));
    device.close();
  }

  // The 700-byte reads straddle page boundaries. The loop stops when read returns 0 at the end or
  // -1.
  std::string ReadAll(CryptoDevice& device) {
    std::string result;
    char buffer[700];  // not a divisor of the page size
    std::streamsize n;
    while ((n = device.read(buffer, sizeof buffer)) > 0) result.append(buffer, n);
    return result;
  }

  // Decrypts every page with openssl, given the header's IV and the key.
  std::string DecryptWithOpenssl() {
    // All pages are decrypted with the one IV from the header, and each page is decrypted
    // independently of the others.
    const std::string file = ReadFile(path_);
    const std::string iv = Hex(reinterpret_cast<const uint8_t*>(file.data() + 12), 16);
    std::string plaintext;
    for (size_t offset = kHeader; offset < file.size(); offset += kPage) {
      const std::string page_path = dir_.File("page");
      WriteFile(page_path, file.substr(offset, kPage));
      const std::string page = ShellOutput("openssl enc -d -aes-256-cbc -K " +
                                           Hex(key_bytes_.data(), key_bytes_.size()) + " -iv " +
                                           iv + " -in " + page_path);
      // openssl strips each page's padding, so every page, including the last, must come back as
      // exactly kPagePlainSize bytes.
      EXPECT_EQ(CryptoDevice::kPagePlainSize, page.size()) << "page at " << offset;
      plaintext += page;
    }
    // The last page holds filler past the end of the data. Cutting to the header's size leaves
    // only the plaintext.
    return plaintext.substr(0, HeaderSize(file));
  }

  // Fails the test if the action does not throw. Other exception types escape and fail the test
  // too.
  void ExpectThrows(const std::function<void()>& action, const std::string& text, int32_t error) {
    try {
      action();
      ADD_FAILURE() << "no exception, expected " << text;
    } catch (const CryptoFileException& e) {
      EXPECT_EQ(text, e.what());
      EXPECT_EQ(error, e.error_number()) << text;
    }
  }

  TempDir dir_;
  Buffer key_bytes_;
  std::shared_ptr<IKey> key_;
  std::string path_;
};

// The cases show that 1008 bytes fill one page and 1009 need two; 5000 bytes need ceil(5000/1008)
// = 5 pages. Even empty plaintext keeps a header.
TEST_F(CryptoDeviceTest, FileSizesFollowThePageLayout) {
  struct Case {
    size_t plaintext;
    size_t file;
  } const cases[] = {{0, kHeader}, {1, kHeader + kPage}, {1008, kHeader + kPage},
                     {1009, kHeader + 2 * kPage}, {5000, kHeader + 5 * kPage}};
  for (const Case& c : cases) {
    WriteNew(RandomBytes(c.plaintext, 7));
    const std::string file = ReadFile(path_);
    EXPECT_EQ(c.file, file.size()) << c.plaintext;
    EXPECT_EQ(c.plaintext, HeaderSize(file));
    // The first 12 header bytes are a fixed prefix, compared literally for every size.
    EXPECT_EQ(std::string("xjcr\x0a\x31\x31\x0a\x01\0\0\0", 12), file.substr(0, 12));
  }
}

TEST_F(CryptoDeviceTest, EveryPageDecryptsWithOpenssl) {
  // 3·1008+17 = 3041 bytes, which fill three pages and start a fourth.
  const std::string plaintext = RandomBytes(3 * 1008 + 17, 11);
  WriteNew(plaintext);
  EXPECT_EQ(plaintext, DecryptWithOpenssl());

  CryptoDevice device(path_, O_RDONLY, key_, 0600);
  EXPECT_EQ(plaintext, ReadAll(device));
}

TEST_F(CryptoDeviceTest, WorksUnderAStandardStream) {
  const std::string plaintext = RandomBytes(2500, 3);
  {
    CryptoDevice device(path_, O_WRONLY | O_CREAT | O_TRUNC, key_, 0600);
    // The stream wraps the device by reference, so it writes through this device object and the
    // explicit close below applies to the same file.
    boost::iostreams::stream<boost::reference_wrapper<CryptoDevice>> out(boost::ref(device));
    out << plaintext;
    // flush moves the stream's buffered bytes into the device before close.
    out.flush();
    device.close();
  }
  CryptoDevice device(path_, O_RDONLY, key_, 0600);
  boost::iostreams::stream<boost::reference_wrapper<CryptoDevice>> in(boost::ref(device));
  std::string read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(plaintext, read);
}

TEST_F(CryptoDeviceTest, SeeksWithinThePlaintext) {
  const std::string plaintext = RandomBytes(100, 5);
  WriteNew(plaintext);
  CryptoDevice device(path_, O_RDONLY, key_, 0600);
  // seek returns the new position; seeking to the end of the 100 bytes gives 100.
  EXPECT_EQ(100, device.seek(0, std::ios_base::end));
  char c;
  // A read at the end returns 0 bytes.
  EXPECT_EQ(0, device.read(&c, 1));
  EXPECT_EQ(90, device.seek(-10, std::ios_base::end));
  std::string tail(10, '\0');
  EXPECT_EQ(10, device.read(&tail[0], 10));
  EXPECT_EQ(plaintext.substr(90), tail);
  // After reading 10 bytes from 90 the position is 100, so -5 from the current position gives 95.
  EXPECT_EQ(95, device.seek(-5, std::ios_base::cur));
  struct Case {
    boost::iostreams::stream_offset offset;
    std::ios_base::seekdir direction;
  } const outside[] = {
      {101, std::ios_base::beg},
      {-1, std::ios_base::beg},
      {6, std::ios_base::cur},
      {-96, std::ios_base::cur},
      {1, std::ios_base::end},
      {-101, std::ios_base::end},
      {std::numeric_limits<int64_t>::max(), std::ios_base::cur},
      {std::numeric_limits<int64_t>::max(), std::ios_base::end},
      {std::numeric_limits<int64_t>::min(), std::ios_base::cur},
      {std::numeric_limits<int64_t>::min(), std::ios_base::end},
      {int64_t{1} << 32, std::ios_base::beg},
  };
  // Each target falls below 0, goes past 100 or overflows. Every one throws error 29, and the
  // position stays at 95.
  for (const Case& c : outside) {
    SCOPED_TRACE(c.offset);
    ExpectThrows([&] { device.seek(c.offset, c.direction); }, "out of file range", 29);
    EXPECT_EQ(95u, device.position());
  }
}

TEST_F(CryptoDeviceTest, RandomWritesAcrossPagesReadBack) {
  std::string model = RandomBytes(4000, 9);
  WriteNew(model);
  {
    CryptoDevice device(path_, O_RDWR, key_, 0600);
    const std::string patch = RandomBytes(1500, 10);
    // The 1500-byte patch covers 900–2399, which touches the first three pages (0–1007, 1008–2015
    // and 2016–3023).
    device.seek(900, std::ios_base::beg);
    device.write(patch.data(), static_cast<std::streamsize>(patch.size()));
    model.replace(900, patch.size(), patch);
    // Appending "tail" makes 4004 bytes, which still fit in four pages.
    device.seek(0, std::ios_base::end);
    device.write("tail", 4);
    model += "tail";
    device.close();
  }
  CryptoDevice device(path_, O_RDONLY, key_, 0600);
  EXPECT_EQ(model, ReadAll(device));
  EXPECT_EQ(model, DecryptWithOpenssl());
}

TEST_F(CryptoDeviceTest, TruncatingOpenLeavesAFreshHeader) {
  WriteNew(RandomBytes(3000, 1));
  const std::string before = ReadFile(path_);
  {
    // A truncating open writes a new header at once: the file becomes header-only with size 0.
    CryptoDevice device(path_, O_WRONLY | O_CREAT | O_TRUNC, key_, 0600);
    const std::string after = ReadFile(path_);
    ASSERT_EQ(kHeader, after.size());
    EXPECT_EQ(0u, HeaderSize(after));
    // Bytes 12–27 hold the IV, and a fresh file must get a different one.
    EXPECT_NE(before.substr(12, 16), after.substr(12, 16)) << "IV must be new";
  }
  CryptoDevice device(path_, O_RDONLY, key_, 0600);
  char c;
  EXPECT_EQ(0, device.read(&c, 1));
}

TEST_F(CryptoDeviceTest, ResizeGrowthWritesEncryptedZeroPages) {
  const std::string start = RandomBytes(2000, 4);
  WriteNew(start);
  {
    CryptoDevice device(path_, O_RDWR, key_, 0600);
    // Shrinking to 100 leaves the rest of the last page's old bytes in place. The growth below
    // must still read back as zeros.
    device.Resize(100);  // keeps stale bytes in the last page
    device.Resize(3500);
    // Growing moves the position to the new end, 3500, so the write lands after the zeros.
    EXPECT_EQ(3500u, device.position());
    device.write("end", 3);
    device.close();
  }
  // 3503 bytes need ceil(3503/1008) = 4 pages.
  EXPECT_EQ(kHeader + 4 * kPage, ReadFile(path_).size());
  const std::string expected = start.substr(0, 100) + std::string(3400, '\0') + "end";
  CryptoDevice device(path_, O_RDONLY, key_, 0600);
  EXPECT_EQ(expected, ReadAll(device));
  EXPECT_EQ(expected, DecryptWithOpenssl());
}

TEST_F(CryptoDeviceTest, RefusesWrongKeyAndDamagedFiles) {
  WriteNew(RandomBytes(2000, 2));
  const std::string good = ReadFile(path_);
  auto other_key = std::make_shared<CryptoKey256>(GetCryptoProvider()->Random(32));
  // Opening with a different key already fails while the file is opened, before any read.
  ExpectThrows([&] { CryptoDevice d(path_, O_RDONLY, other_key, 0600); }, "decrypt failed", 14);

  struct Case {
    const char* name;
    std::function<std::string(std::string)> damage;
    const char* text;
    int32_t error;
  } const cases[] = {
      {"magic", [](std::string f) { f[0] = 'X'; return f; }, "Wrong file", 22},
      {"marker", [](std::string f) { f[5] = 0; return f; }, "Wrong file", 22},
      {"version", [](std::string f) { f[8] = 2; return f; }, "Unsupported crypto file version", 22},
      {"short header", [](std::string f) { return f.substr(0, 20); }, "Wrong file", 22},
      {"empty", [](std::string) { return std::string(); }, "Empty file", 22},
      {"size beyond pages", [](std::string f) { return f.replace(29, 1, 1, '\x10'); }, "Wrong file size", 22},
      {"missing page", [](std::string f) { return f.substr(0, kHeader + kPage); }, "Wrong file size",
       22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path_, c.damage(good));
    ExpectThrows([&] { CryptoDevice d(path_, O_RDONLY, key_, 0600); }, c.text, c.error);
  }

  // A damaged second page fails only when it is reached.
  std::string damaged = good;
  // Flips the last byte of the second page. Opening still succeeds, and the error appears only
  // when seeking to 1500, inside that page, loads it.
  damaged[kHeader + 2 * kPage - 1] ^= 0x55;
  WriteFile(path_, damaged);
  CryptoDevice device(path_, O_RDONLY, key_, 0600);
  ExpectThrows([&] { device.seek(1500, std::ios_base::beg); }, "decrypt failed", 14);
  // The error number from the throw stays readable through last_error.
  EXPECT_EQ(14, device.last_error());

  ExpectThrows([&] { CryptoDevice d(dir_.File("nope"), O_RDONLY, key_, 0600); }, "File not found",
               ENOENT);
}

TEST_F(CryptoDeviceTest, AnUnreadableHeaderIsNeverReplaced) {
  // A write-only descriptor cannot be read: the file is not empty, and a new
  // header must not be written over the existing one.
  WriteNew(RandomBytes(2000, 8));
  const std::string before = ReadFile(path_);
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A descriptor opened write-only makes the header unreadable. The device refuses with "Wrong
  // file" and leaves the existing file bytes unchanged.
  ExpectThrows([&] { CryptoDevice d(fd, GetCryptoProvider(), key_); }, "Wrong file", 22);
  ::close(fd);
  EXPECT_EQ(before, ReadFile(path_));
}

TEST_F(CryptoDeviceTest, AccessFollowsTheOpenFlags) {
  WriteNew("abc");
  {
    CryptoDevice device(path_, O_RDONLY, key_, 0600);
    // A read-only device refuses writes with error 13.
    ExpectThrows([&] { device.write("x", 1); }, "access denied", 13);
  }
  CryptoDevice device(path_, O_WRONLY, key_, 0600);
  char buffer[8];
  // The write-only device still reads back the existing 3 bytes.
  EXPECT_EQ(3, device.read(buffer, sizeof buffer));
  EXPECT_EQ("abc", std::string(buffer, 3));
  // A seekdir value outside the three standard ones throws error 22.
  ExpectThrows([&] { device.seek(0, static_cast<std::ios_base::seekdir>(7)); },
               "invalid seek direction", 22);
}

TEST_F(CryptoDeviceTest, AppendModeWritesAtTheEnd) {
  WriteNew("head");
  {
    CryptoDevice device(path_, O_WRONLY | O_APPEND, key_, 0600);
    // The position starts at 0, yet the write lands after "head", which gives "head+tail".
    device.write("+tail", 5);
    device.close();
  }
  CryptoDevice device(path_, O_RDONLY, key_, 0600);
  EXPECT_EQ("head+tail", ReadAll(device));
}

}  // namespace
}  // namespace crypto
}  // namespace hux
