/*
 * Checks the GOST R 34.10-2001 verifier in its legacy C interface. The checks cover the published
 * worked example, the distinct return code for each range failure, the key and init life cycle,
 * explicit curve parameters, and signatures made by libgcrypt. The fixture seeds a generator
 * record, then calls Clear and Init on one context; each test then loads a public key before it
 * verifies. A loaded key blocks a second SetKey until ClearKey is called. Hashes, keys and
 * signatures pass through big-endian, with r placed before s.
 */
#include "qsv/gost/gost01_ec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "signature_sets.h"

namespace {

using gost_test::Bytes;
using gost_test::FromHex;

// The worked example of GOST R 34.10-2001 (RFC 5832, section 7.1; RFC 7091
// repeats it for 2012): key, hash value e and signature, big-endian.
const char kKeyX[] = "7F2B49E270DB6D90D8595BEC458B50C58585BA1D4E9B788F6689DBD8E56FD80B";
const char kKeyY[] = "26F1B489D6701DD185C8413A977B3CBBAF64D1C593D26627DFFB101A87FF77DA";
const char kHash[] = "2DFBC1B372D89A1188C09C52E0EEC61FCE52032AB1022E8E67ECE6672B043EE5";
const char kR[] = "41AA28D2F1AB148280CD9ED56FEDA41974053554A42767B83AD043FD39DC0493";
const char kS[] = "01456C64BA4642A1653C235A98A60249BCD6D3F746B631DF928014F6C5BF9C40";
const char kQ[] = "8000000000000000000000000000000150FE8A1892976154C59CFC193ACCF5B3";

// Builds the key record as x followed by y, then pads it with zero bytes (or truncates it) to
// GOST01_KEY_RECORD_SIZE; for the 32-byte coordinates used here, the first 64 bytes are x then y.
Bytes KeyRecord(const Bytes& x, const Bytes& y) {
  Bytes record = x;
  record.insert(record.end(), y.begin(), y.end());
  record.resize(GOST01_KEY_RECORD_SIZE, 0);
  return record;
}

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

class Gost01Ec : public testing::Test {
 protected:
  void SetUp() override {
    // Fills a fixed nonzero generator state (i = 0 gives 0x1234567 * 3 = 0x369D035), so every test
    // draws from the same sequence; seeded = 1 is needed because Init refuses an unseeded record.
    for (uint32_t i = 0; i < 16; ++i) generator_.state[i] = 0x1234567u * (i + 3);
    generator_.seeded = 1;
    // Init is called only after Clear; as KeyAndInitCodes shows, a second Init on a live context
    // is refused.
    ASSERT_EQ(Gost01_EcClear(&ctx_), GOST_LEGACY_OK);
    ASSERT_EQ(Gost01_EcInit(&ctx_, &generator_, nullptr), GOST_LEGACY_OK);
  }
  int SetKey(const Bytes& record) { return Gost01_EcSetPublicKey(&ctx_, record.data()); }
  int Verify(const Bytes& hash, const Bytes& signature) {
    return Gost01_EcVerify(&ctx_, hash.data(), signature.data());
  }

  GostGeneratorRecord generator_{};
  Gost01EcContext ctx_;
};

TEST_F(Gost01Ec, PublishedExampleAndItsRangeCodes) {
  const Bytes hash = FromHex(kHash), r = FromHex(kR), s = FromHex(kS), q = FromHex(kQ);
  // Verifying before any key is loaded gives NO_KEY rather than a verdict, so SetKey must come
  // first.
  EXPECT_EQ(Verify(hash, Concat(r, s)), GOST_LEGACY_NO_KEY);
  ASSERT_EQ(SetKey(KeyRecord(FromHex(kKeyX), FromHex(kKeyY))), GOST_LEGACY_OK);
  EXPECT_EQ(Verify(hash, Concat(r, s)), GOST_LEGACY_OK);

  Bytes other_s = s;
  // Byte 31 holds the least significant byte of big-endian s, so flipping its low bit keeps s
  // nonzero and below q; the range checks pass and only the curve equation can reject it.
  other_s[31] ^= 1;
  EXPECT_EQ(Verify(hash, Concat(r, other_s)), GOST_LEGACY_BAD_SIGNATURE);
  Bytes other_hash = hash;
  // Flips the top bit of e; the result must be a plain bad signature, not a range code.
  other_hash[0] ^= 0x80;
  EXPECT_EQ(Verify(other_hash, Concat(r, s)), GOST_LEGACY_BAD_SIGNATURE);
  EXPECT_EQ(Verify(hash, Concat(Bytes(32, 0), s)), GOST_LEGACY_R_IS_ZERO);
  EXPECT_EQ(Verify(hash, Concat(r, Bytes(32, 0))), GOST_LEGACY_S_IS_ZERO);
  // r equal to q exactly hits the boundary of the "below q" check; the all-0xFF s two lines on
  // lies well above it.
  EXPECT_EQ(Verify(hash, Concat(q, s)), GOST_LEGACY_R_NOT_BELOW_Q);
  EXPECT_EQ(Verify(hash, Concat(r, q)), GOST_LEGACY_S_NOT_BELOW_Q);
  EXPECT_EQ(Verify(hash, Concat(r, Bytes(32, 0xFF))), GOST_LEGACY_S_NOT_BELOW_Q);
  EXPECT_EQ(Gost01_EcVerify(&ctx_, nullptr, s.data()), GOST_LEGACY_NULL_ARGUMENT);
}

TEST_F(Gost01Ec, KeyAndInitCodes) {
  const Bytes record = KeyRecord(FromHex(kKeyX), FromHex(kKeyY));
  ASSERT_EQ(SetKey(record), GOST_LEGACY_OK);
  EXPECT_EQ(SetKey(record), GOST_LEGACY_KEY_ALREADY_SET);
  ASSERT_EQ(Gost01_EcClearKey(&ctx_), GOST_LEGACY_OK);
  EXPECT_EQ(Verify(FromHex(kHash), Concat(FromHex(kR), FromHex(kS))), GOST_LEGACY_NO_KEY);
  // A point off the curve is refused and leaves no key.
  Bytes off = record;
  // Byte 31 is the last byte of x, so the point moves off the curve while y stays the same.
  off[31] ^= 1;
  EXPECT_EQ(SetKey(off), GOST_LEGACY_KEY_NOT_ON_CURVE);
  EXPECT_EQ(Verify(FromHex(kHash), Concat(FromHex(kR), FromHex(kS))), GOST_LEGACY_NO_KEY);
  EXPECT_EQ(SetKey(record), GOST_LEGACY_OK);

  EXPECT_EQ(Gost01_EcInit(&ctx_, &generator_, nullptr), GOST_LEGACY_ALREADY_INITIALISED);
  Gost01EcContext fresh;
  ASSERT_EQ(Gost01_EcClear(&fresh), GOST_LEGACY_OK);
  EXPECT_EQ(Gost01_EcSetPublicKey(&fresh, record.data()), GOST_LEGACY_NOT_INITIALISED);
  EXPECT_EQ(Gost01_EcClearKey(&fresh), GOST_LEGACY_NOT_INITIALISED);
  EXPECT_EQ(Gost01_EcVerify(&fresh, record.data(), record.data()), GOST_LEGACY_NOT_INITIALISED);
  EXPECT_EQ(Gost01_EcInit(nullptr, &generator_, nullptr), GOST_LEGACY_NULL_ARGUMENT);
  EXPECT_EQ(Gost01_EcInit(&fresh, nullptr, nullptr), GOST_LEGACY_NULL_ARGUMENT);
  GostGeneratorRecord unseeded{};
  // A zeroed record has seeded = 0 and is reported with the null-argument code, the same as a
  // missing record.
  EXPECT_EQ(Gost01_EcInit(&fresh, &unseeded, nullptr), GOST_LEGACY_NULL_ARGUMENT);
  EXPECT_EQ(Gost01_EcClear(nullptr), GOST_LEGACY_NULL_ARGUMENT);

  // Explicit parameters: the test curve given by value behaves like the
  // default; an order of another size gives 16.
  const Bytes p = FromHex("8000000000000000000000000000000000000000000000000000000000000431");
  const Bytes a = FromHex("0000000000000000000000000000000000000000000000000000000000000007");
  const Bytes b = FromHex("5FBFF498AA938CE739B8E022FBAFEF40563F6E6A3472FC2A514C0CE9DAE23B7E");
  const Bytes x = FromHex("0000000000000000000000000000000000000000000000000000000000000002");
  const Bytes y = FromHex("08E2A8A0E65147D4BD6316030E16D19C85C97F0A9CA267122B96ABBCEA7E8FC8");
  const Bytes q = FromHex(kQ);
  // The field, a, b and the base point are 32 bytes each, but q_size is 31, so Init refuses the
  // mismatch before it uses the parameters.
  Gost01CurveParams params{p.data(), a.data(), b.data(), x.data(), y.data(), 32, q.data(), 31};
  EXPECT_EQ(Gost01_EcInit(&fresh, &generator_, &params), GOST_LEGACY_WRONG_SIZE);
  params.q_size = 32;
  // With q_size corrected these are the test curve's values, so the published key and signature
  // must verify exactly as they do under the default parameters.
  ASSERT_EQ(Gost01_EcInit(&fresh, &generator_, &params), GOST_LEGACY_OK);
  ASSERT_EQ(Gost01_EcSetPublicKey(&fresh, record.data()), GOST_LEGACY_OK);
  const Bytes sig = Concat(FromHex(kR), FromHex(kS));
  EXPECT_EQ(Gost01_EcVerify(&fresh, FromHex(kHash).data(), sig.data()), GOST_LEGACY_OK);
}

// libgcrypt signs on the same test curve ("GOST2001-test"): its conventions
// (big-endian everywhere) are the module's.
TEST_F(Gost01Ec, GcryptSignaturesVerify) {
  // The script prints one whitespace-separated line per signature: the encoded key point, the
  // hash, r and s, all in hex.
  const auto r = fakes::RunShell(
      "python3 '" + gost_test::FixtureScript("sign_gcrypt.py") + "' GOST2001-test 50 2", false);
  ASSERT_EQ(r.status, 0) << r.output;
  std::istringstream lines(r.output);
  int count = 0;
  for (std::string key, hash, rr, ss; lines >> key >> hash >> rr >> ss; ++count) {
    const Bytes point = FromHex(key);
    // The first byte of the encoded point is skipped; bytes 1 to 32 are x and the rest is y.
    const Bytes record = KeyRecord(Bytes(point.begin() + 1, point.begin() + 33),
                                   Bytes(point.begin() + 33, point.end()));
    ASSERT_EQ(SetKey(record), GOST_LEGACY_OK) << count;
    const Bytes digest = FromHex(hash), sig = Concat(FromHex(rr), FromHex(ss));
    EXPECT_EQ(Verify(digest, sig), GOST_LEGACY_OK) << count;
    Bytes flipped = digest;
    // Each signature gets a different bit of the hash flipped: count 9 flips bit 1 (0x02) of byte
    // 9, and count 40 flips bit 0 of byte 8.
    flipped[static_cast<size_t>(count) % 32] ^= static_cast<uint8_t>(1u << (count % 8));
    EXPECT_EQ(Verify(flipped, sig), GOST_LEGACY_BAD_SIGNATURE) << count;
    // The key must be cleared before the next iteration, because SetKey on a context that already
    // holds a key returns KEY_ALREADY_SET.
    ASSERT_EQ(Gost01_EcClearKey(&ctx_), GOST_LEGACY_OK);
  }
  // Confirms all 50 lines were parsed; a short or malformed output would otherwise end the loop
  // silently.
  EXPECT_EQ(count, 50);
}

}  // namespace
