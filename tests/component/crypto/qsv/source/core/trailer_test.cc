/*
 * Checks the trailer scanner, finder and decoder on files made by the fixture generator's Python
 * helper, then checks magic search, argument errors and the base64 helpers. Every file is read
 * through ReadMemory at many block sizes. Each result is compared with sha256sum of the whole file
 * and of the bytes before the trailer, and with the signed length that the script prints next to
 * each file name. Most tests use the DigestTest fixture; without it, the entry points return -1.
 */
#include "crypto/qsv_core/trailer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "evp_digest_backend.h"
#include "fixtures.h"

// Named, so that its helpers stay apart from the other test files built with it.
namespace trailer_test {
namespace {

using namespace qsvtest;

// Read context over a byte vector. Setting fail makes every read return -5.
struct Memory {
  const Bytes* bytes;
  bool fail = false;
};

[[nodiscard]] int32_t ReadMemory(void* context, uint64_t offset, uint8_t* destination,
                                 uint32_t capacity, uint32_t* count) {
  auto* m = static_cast<Memory*>(context);
  if (m->fail) return -5;
  // Copies min(remaining, capacity) bytes and reports 0 at or past the end. For example, a
  // 100-byte vector read at offset 90 with capacity 64 gives 10 bytes.
  uint64_t left = offset >= m->bytes->size() ? 0 : m->bytes->size() - offset;
  uint32_t n = left < capacity ? static_cast<uint32_t>(left) : capacity;
  if (n != 0) std::memcpy(destination, m->bytes->data() + offset, n);
  *count = n;
  return 0;
}

// Files built by the fixture generator's trailer writer, with the length of
// their signed part (-1: no valid trailer).
const char* kScript = R"PY(
import os, random, struct, sys, base64, zlib
sys.path.insert(0, os.path.dirname(sys.argv[1]))
import make_signing_fixtures as g
out = sys.argv[2]
r = random.Random(7)
def content(n):
    return bytes(r.randrange(256) for _ in range(n)).replace(b'\r\n=!', b'\r\n=?')
def body(n):
    return content(n)
files = {}
c = content(5000)
files['none'] = (c + b'\r\n=' + content(10) + b'\r\n=!short', -1)
t1 = g.trailer(body(300))
files['one_raw'] = (c + t1, len(c))
t2 = g.trailer(body(301), base64_body=True)
files['one_b64'] = (c + t2, len(c))
files['two'] = (c + t1 + t2, len(c + t1))
files['bad_crc_last'] = (c + t1 + g.trailer(body(50), bad_crc=True), len(c))
files['bad_crc_only'] = (c + g.trailer(body(50), bad_crc=True) + content(20), -1)
files['with_tail'] = (c + t1 + content(777), len(c))
head = struct.pack('<BBB', 1, 0, 0) + struct.pack('<I', 5000)[:3] + b'\0' * 6
long_claim = b'\r\n=!' + base64.b64encode(head) + content(40)
files['long_claim'] = (c + long_claim + t2 + content(3), len(c + long_claim))
zero = b'\r\n=!' + base64.b64encode(bytes([1, 0, 0, 0, 0, 0]) + struct.pack('<I', zlib.crc32(b'')) + b'\0\0') + b'%%'
files['zero_length'] = (c + zero + content(30), -1)
files['trailer_only'] = (t1, 0)
files['near_misses'] = (c + b'\r\n=!' * 9 + b'\r\n=!AAAA' + t1 + b'\r\n', len(c + b'\r\n=!' * 9 + b'\r\n=!AAAA'))
# Fake trailers back to back, each announcing a body that covers the next
# ones and ends on "%%" (only the CRC tells them apart), before a real trailer
# and, announcing more than is left, around one.
def fakes(n, length):
    head = struct.pack('<BBB', 1, 0, 0) + struct.pack('<I', length)[:3] + b'\0' * 6
    return (b'\r\n=!' + base64.b64encode(head)) * n
run = fakes(30, 2000)
filler = bytearray(content(2700))
for i in range(30):
    filler[20 * i + 20 + 2000 - len(run):20 * i + 22 + 2000 - len(run)] = b'%%'
files['overlapping'] = (c + run + bytes(filler) + t1, len(c + run + bytes(filler)))
files['overlapping_at_end'] = (c + t1 + fakes(30, 5000) + t2, len(c + t1 + fakes(30, 5000)))
for name, (data, signed) in sorted(files.items()):
    open(os.path.join(out, name), 'wb').write(data)
    print(name, signed)
)PY";

class QsvTrailer : public DigestTest {
 protected:
  // Runs the embedded script through a heredoc and parses its "name signedLength" lines; a signed
  // length of -1 means no valid trailer is expected.
  std::vector<std::pair<std::string, long>> MakeFiles() {
    std::string output = MustRun("/usr/bin/python3 - " + FixtureTool() + " " + dir_.path() +
                                 " <<'PYEOF'\n" + kScript + "\nPYEOF");
    std::istringstream lines(output);
    std::vector<std::pair<std::string, long>> files;
    std::string name;
    long signedLength = 0;
    while (lines >> name >> signedLength) files.emplace_back(name, signedLength);
    return files;
  }
  fakes::TempDir dir_;
};

std::string Sha256File(const std::string& path, long length = -1) {
  // A negative length hashes the whole file; otherwise head -c limits the hash to the first length
  // bytes. Only the 64 hex characters of the digest are kept.
  std::string source =
      length < 0 ? "cat " + path : "head -c " + std::to_string(length) + " " + path;
  return MustRun(source + " | sha256sum").substr(0, 64);
}

TEST_F(QsvTrailer, ScanFindsLastValidTrailerWithBothDigests) {
  auto files = MakeFiles();
  ASSERT_EQ(files.size(), 13u);
  for (const auto& [name, signedLength] : files) {
    const std::string path = dir_ / name;
    Bytes data = ReadFile(path);
    const std::string whole = Sha256File(path);
    const std::string signedPart = signedLength < 0 ? "" : Sha256File(path, signedLength);
    // Small blocks split the magic and the header at every possible point.
    for (uint32_t block : {1u, 2u, 3u, 5u, 21u, 22u, 23u, 64u, 4096u, 1u << 20}) {
      SCOPED_TRACE(name + " block " + std::to_string(block));
      Memory memory{&data};
      QSV_Hasher* hasher = nullptr;
      ASSERT_EQ(QSV_Hasher_Create(1, &hasher), QSV_OK);
      uint8_t signedDigest[32];
      uint8_t wholeDigest[32];
      // The 0xEE fill lets the test see that a scan finding no trailer leaves the signed digest
      // untouched.
      std::memset(signedDigest, 0xEE, sizeof signedDigest);
      QSV_TrailerScan scan;
      int32_t rc = QSV_Trailer_Scan(ReadMemory, &memory, block, true, &scan, hasher, signedDigest,
                                    wholeDigest);
      QSV_Hasher_Free(hasher);
      // The whole-file digest and total size are produced whether or not a trailer is found; rc 1
      // means none was found.
      EXPECT_EQ(scan.total, data.size());
      EXPECT_EQ(Hex({wholeDigest, 32}), whole);
      if (signedLength < 0) {
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(Hex({signedDigest, 32}), std::string(64, 'e'));  // left as the caller set it
      } else {
        ASSERT_EQ(rc, 0);
        // The trailer starts exactly where the signed part ends, and scan.trailer holds a byte
        // copy of the file from that offset.
        EXPECT_EQ(scan.trailerOffset, static_cast<uint64_t>(signedLength));
        EXPECT_EQ(Hex({signedDigest, 32}), signedPart);
        ASSERT_LE(scan.trailerOffset + scan.trailer.length, data.size());
        EXPECT_EQ(
            std::memcmp(scan.trailer.data, data.data() + scan.trailerOffset, scan.trailer.length),
            0);
      }
      QSV_Buffer_Free(&scan.trailer);
      // Run once per file, because the buffer and stream finders and QSV_HashContent do not take a
      // block size.
      if (block == 1) {
        // The same answers without digests, in memory and through a stream.
        const uint8_t* at = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(QSV_FindTrailerInBuffer(data.data(), data.size(), &at, &length),
                  signedLength < 0 ? 1 : 0);
        if (signedLength >= 0) {
          EXPECT_EQ(at - data.data(), signedLength);
        }
        QSV_Buffer copy;
        uint64_t offset = 0;
        ASSERT_EQ(QSV_FindTrailerInStream(ReadMemory, &memory, &copy, &offset),
                  signedLength < 0 ? 1 : 0);
        if (signedLength >= 0) {
          EXPECT_EQ(offset, static_cast<uint64_t>(signedLength));
        }
        QSV_Buffer_Free(&copy);
        uint8_t content[32];
        ASSERT_EQ(QSV_HashContent(ReadMemory, &memory, 1, 1, content, 32), QSV_OK);
        EXPECT_EQ(Hex({content, 32}), whole);
      }
    }
  }
}

TEST_F(QsvTrailer, DecodeRawAndBase64Bodies) {
  Bytes body = {'b', 'o', 'd', 'y', '!'};
  WriteFile(dir_ / "body", body);
  for (const char* flag : {"", "--base64"}) {
    MustRun("/usr/bin/python3 " + FixtureTool() + " trailer " + (dir_ / "body") + " " +
            (dir_ / "t") + " " + flag);
    Bytes t = ReadFile(dir_ / "t");
    uint32_t total = 0;
    EXPECT_EQ(QSV_Trailer_Check(t.data(), static_cast<uint32_t>(t.size()), &total), 0);
    EXPECT_EQ(total, t.size());
    // With only 22 bytes, Check returns 2 when the full trailer is longer than that, and 0
    // otherwise.
    EXPECT_EQ(QSV_Trailer_Check(t.data(), 22, &total), t.size() > 22 ? 2 : 0);
    QSV_Buffer decoded;
    ASSERT_EQ(QSV_DecodeTrailer(t.data(), static_cast<uint32_t>(t.size()), &decoded), 0) << flag;
    EXPECT_EQ(Bytes(decoded.data, decoded.data + decoded.length), body);
    QSV_Buffer_Free(&decoded);
    Bytes longer = t;
    // One byte inserted before the last two makes the stored body longer than its header says, so
    // decoding fails.
    longer.insert(longer.end() - 2, 'x');
    EXPECT_EQ(QSV_DecodeTrailer(longer.data(), static_cast<uint32_t>(longer.size()), &decoded),
              QSV_E_MALFORMED);
  }
  // A base64 body of 4 bytes under a header announcing 5 (same stored length): -4.
  const char* script = R"PY(
import base64, struct, zlib, sys
stored = base64.b64encode(b'abcd')
head = bytes([1, 1, 0]) + struct.pack('<I', 5)[:3] + struct.pack('<I', zlib.crc32(stored)) + b'\0\0'
sys.stdout.write((b'\r\n=!' + base64.b64encode(head) + stored + b'%%').hex())
)PY";
  std::string hex = MustRun("/usr/bin/python3 - <<'PYEOF'\n" + std::string(script) + "\nPYEOF");
  Bytes t;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    t.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  uint32_t total = 0;
  // Check accepts this trailer because the stored length and CRC agree. Decoding fails only
  // because 4 decoded bytes do not match the 5 announced.
  EXPECT_EQ(QSV_Trailer_Check(t.data(), static_cast<uint32_t>(t.size()), &total), 0);
  QSV_Buffer decoded;
  EXPECT_EQ(QSV_DecodeTrailer(t.data(), static_cast<uint32_t>(t.size()), &decoded),
            QSV_E_MALFORMED);
  // Decode gets a bare error where Check, given the same 22 bytes, would ask for more.
  EXPECT_EQ(QSV_DecodeTrailer(t.data(), 22, &decoded), QSV_E_BAD_ARGUMENT);
}

TEST_F(QsvTrailer, MagicSearchArgumentsAndReadErrors) {
  const uint8_t text[] = {'a', '\r', '\n', '=', '!', 'b', '\r', '\n'};
  uint32_t at = 99;
  // Returns how many magic bytes matched and sets at to where they begin. A match cut off at the
  // buffer's end counts as partial, so "b\r\n" gives 2 at position 1, and a buffer with no magic
  // byte gives 0.
  EXPECT_EQ(QSV_Trailer_FindMagic(text, 8, &at), 4u);
  EXPECT_EQ(at, 1u);
  EXPECT_EQ(QSV_Trailer_FindMagic(text + 5, 3, &at), 2u);
  EXPECT_EQ(at, 1u);
  EXPECT_EQ(QSV_Trailer_FindMagic(text, 3, &at), 2u);
  EXPECT_EQ(QSV_Trailer_FindMagic(text + 5, 1, &at), 0u);

  Bytes data(100, 'x');
  Memory memory{&data};
  QSV_TrailerScan scan;
  QSV_Hasher* hasher = nullptr;
  ASSERT_EQ(QSV_Hasher_Create(1, &hasher), QSV_OK);
  uint8_t digest[32];
  // Each of these call shapes is rejected with -3: a zero block size, a hasher without digest
  // outputs, digest outputs without a hasher, and the false flag with no outputs.
  EXPECT_EQ(QSV_Trailer_Scan(ReadMemory, &memory, 0, true, &scan, nullptr, nullptr, nullptr), -3);
  EXPECT_EQ(QSV_Trailer_Scan(ReadMemory, &memory, 64, true, &scan, hasher, nullptr, nullptr), -3);
  EXPECT_EQ(QSV_Trailer_Scan(ReadMemory, &memory, 64, true, &scan, nullptr, digest, nullptr), -3);
  EXPECT_EQ(QSV_Trailer_Scan(ReadMemory, &memory, 64, false, &scan, nullptr, nullptr, nullptr), -3);
  memory.fail = true;
  // The callback's own -5 is not passed through; the scan reports its own read-callback error
  // instead.
  EXPECT_EQ(QSV_Trailer_Scan(ReadMemory, &memory, 64, true, &scan, hasher, digest, nullptr),
            QSV_E_READ_CALLBACK);
  QSV_Hasher_Free(hasher);
  uint8_t out[32];
  // QSV_HashContent rejects a zero third argument and an output length of 64 where 32 bytes are
  // written.
  EXPECT_EQ(QSV_HashContent(ReadMemory, &memory, 0, 1, out, 32), QSV_E_BAD_ARGUMENT);
  EXPECT_EQ(QSV_HashContent(ReadMemory, &memory, 1, 1, out, 64), QSV_E_BAD_ARGUMENT);
}

// This is a plain TEST without the DigestTest fixture, so both entry points return -1 before any
// work is done.
TEST(QsvTrailerLibrary, EntryPointsNeedInitialisation) {
  Bytes data(30, 'x');
  const uint8_t* at = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(QSV_FindTrailerInBuffer(data.data(), data.size(), &at, &length), -1);
  QSV_Buffer body;
  EXPECT_EQ(QSV_DecodeTrailer(data.data(), 30, &body), -1);
}

TEST(QsvBase64, BoundsAndRoundTrip) {
  const char* text = "QUJD=ignored";
  // Decoding stops at the first '='; "QUJD" gives a bound of 4 and 3 decoded bytes. The encode
  // bound of 9 for 4 bytes allows 8 characters and a terminator.
  EXPECT_EQ(QSV_Base64_DecodedSizeBound(text), 4u);
  uint8_t out[8];
  EXPECT_EQ(QSV_Base64_Decode(text, out), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out)), "ABC");
  EXPECT_EQ(QSV_Base64_EncodedSizeBound(4), 9u);
  char encoded[16];
  const uint8_t four[] = {'a', 'b', 'c', 'd'};
  QSV_Base64_Encode(four, 4, encoded);
  EXPECT_STREQ(encoded, "YWJjZA==");
}

}  // namespace
}  // namespace trailer_test
