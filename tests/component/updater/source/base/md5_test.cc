/*
 * Checks the MD5 routines three ways: one-shot hashing of fixed texts against known digests,
 * incremental hashing through Md5Context with many chunk sizes against the one-shot result, and
 * file hashing against the md5sum command on random files. The Md5File fixture writes random files
 * into a temporary folder with head and /dev/urandom. Every digest is turned into lowercase hex
 * with Hex, so it can be compared as text.
 */
#include "varno/base/md5.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fakes/shell_command.h"
#include "temp_dir.h"

namespace VARNO {
namespace {

// Turns n bytes into 2n lowercase hex characters, high nibble first, so the byte 0xd4 gives "d4".
std::string Hex(const uint8_t* d, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

// Hashes the whole string in one CalculateMd5 call; the piecewise and file tests compare against
// this one-shot result.
std::string Md5Hex(const std::string& text) {
  uint8_t digest[16];
  CalculateMd5(text.data(), text.size(), digest);
  return Hex(digest, 16);
}

std::string Md5sum(const std::string& path) {
  // md5sum prints the 32 hex characters of the digest first and the file name after them, so only
  // the first 32 are kept.
  return fakes::ShellOutput("md5sum " + path).substr(0, 32);
}

TEST(Md5, Rfc1321Suite) {
  struct Case {
    const char* text;
    const char* digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) EXPECT_EQ(Md5Hex(c.text), c.digest) << c.text;
  uint8_t digest[16];
  // A null pointer with a nonzero length is expected to hash as empty input, giving the same
  // digest as the empty string above.
  CalculateMd5(nullptr, 5, digest);
  EXPECT_EQ(Hex(digest, 16), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5, PiecewiseUpdatesAndFinishedContext) {
  std::string data(1000, '\0');
  // Each byte is i*7+3 truncated to char, so a wrong chunk split would change the digest.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  const std::string whole = Md5Hex(data);
  // Steps below, at and above the 64-byte block size fill a block partly, exactly or across its
  // boundary; 1000 is a multiple only of 1 and 200, so every other step ends with a short chunk.
  for (size_t step : {1u, 3u, 63u, 64u, 65u, 200u}) {
    Md5Context ctx;
    ctx.Init();
    for (size_t i = 0; i < data.size(); i += step) ctx.Update(data.data() + i, std::min(step, data.size() - i));
    ctx.Final();
    EXPECT_EQ(Hex(ctx.digest, 16), whole) << step;
    // After Final, further Update and Final calls are expected to leave the digest unchanged.
    ctx.Update("more", 4);
    ctx.Final();
    EXPECT_EQ(Hex(ctx.digest, 16), whole) << "Update after Final must change nothing";
  }
}

class Md5File : public ::testing::Test {
 protected:
  // Writes size random bytes to name in the temporary folder and returns the path; a failing
  // command only marks the test failed, and the path is still returned.
  std::string Write(const std::string& name, size_t size) {
    const std::string path = dir_ / name;
    const std::string cmd = "head -c " + std::to_string(size) + " /dev/urandom > " + path;
    EXPECT_EQ(fakes::RunShell(cmd, false).status, 0);
    return path;
  }
  testing_support::TempDir dir_;
};

// The thread-sanitized build (MD5 is single-threaded) stops at 16 MiB to
// keep the test fast there.
#if defined(__SANITIZE_THREAD__)
constexpr size_t kLargest = size_t{16} << 20;
#else
constexpr size_t kLargest = size_t{100} << 20;
#endif

TEST_F(Md5File, EqualsMd5sumFromEmptyTo100MiB) {
  // 55 and 56 straddle the last length at which the padding and 8-byte length still fit in one
  // 64-byte block, 63 to 65 straddle a block boundary, and 65535 to 65537 straddle 64 KiB.
  for (size_t size : {size_t{0}, size_t{1}, size_t{55}, size_t{56}, size_t{63}, size_t{64}, size_t{65},
                      size_t{65535}, size_t{65536}, size_t{65537}, kLargest}) {
    const std::string path = Write("f" + std::to_string(size), size);
    // The vector starts as 40 bytes of 0xAA, so the size check below proves CalculateFileMd5
    // resizes it to exactly 16.
    std::vector<uint8_t> digest(40, 0xAA);
    ASSERT_TRUE(CalculateFileMd5(NoCaseString(path.c_str()), digest)) << size;
    ASSERT_EQ(digest.size(), 16u);
    EXPECT_EQ(Hex(digest.data(), 16), Md5sum(path)) << size;
    // Each file is removed before the next, so at most one large file exists at a time.
    std::remove(path.c_str());
  }
}

TEST_F(Md5File, MissingOrUnreadableFileLeavesOutputAlone) {
  // On failure the output must keep its size and bytes, checked here with three 7s.
  std::vector<uint8_t> digest(3, 7);
  EXPECT_FALSE(CalculateFileMd5(NoCaseString((dir_ / "missing").c_str()), digest));
  EXPECT_EQ(digest, std::vector<uint8_t>(3, 7));
  // A folder opens but cannot be read.
  EXPECT_FALSE(CalculateFileMd5(NoCaseString(dir_.path().c_str()), digest));
  EXPECT_EQ(digest, std::vector<uint8_t>(3, 7));
}

}  // namespace
}  // namespace VARNO
