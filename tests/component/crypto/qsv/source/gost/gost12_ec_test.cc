/*
 * Checks the GOST R 34.10-2012 verifier on seven curves, using signatures that both the OpenSSL
 * GOST engine and libgcrypt produce. Each signature is checked in two kinds of context: a plain
 * one, and one that builds a key table. The Verifier helper places a context in caller-owned
 * memory that may sit at an odd offset, and it remembers which key it last loaded. Because of
 * that, Check calls SetKey only when the key changes. Further tests cover the size queries of Init
 * and Export, argument and length checks, range checks on r and s, the rule that a hash of zero
 * mod q counts as e = 1, and round trips through Export and Import. This interface reports every
 * malformed input as GOST12_INVALID and keeps GOST12_BAD_SIGNATURE for a well-formed signature
 * that does not match.
 */
#include "qsv/gost/gost12_ec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "signature_sets.h"

namespace {

using gost_test::Bytes;
using gost_test::Signed;

// A verification context in its own memory, with or without the key table.
class Verifier {
 public:
  Verifier(uint32_t curve, bool table, uint32_t misalign = 0)
      : memory_(GOST12_EC_TABLE_CONTEXT_SIZE + 8) {
    // Passes only the bytes that remain after the offset: with misalign 3, size is
    // GOST12_EC_TABLE_CONTEXT_SIZE + 5.
    uint32_t size = static_cast<uint32_t>(memory_.size() - misalign);
    EXPECT_EQ(Gost12_EcInit(memory_.data() + misalign, &size, curve,
                            table ? GOST12_EC_FLAG_KEY_TABLE : 0, &ctx_),
              GOST12_OK);
  }
  Gost12EcContext* get() { return ctx_; }
  int SetKey(const Bytes& key) {
    const int r = Gost12_EcSetPublicKey(ctx_, key.data(), static_cast<uint32_t>(key.size()));
    // The remembered key is dropped when SetKey fails, so the next Check loads its key again
    // instead of assuming the refused key is in place.
    current_key_ = r == GOST12_OK ? key : Bytes();
    return r;
  }
  int Verify(const Bytes& hash, const Bytes& signature) {
    return Gost12_EcVerify(ctx_, hash.data(), static_cast<uint32_t>(hash.size()), signature.data(),
                           static_cast<uint32_t>(signature.size()));
  }
  // The verdict on one signature after loading its key (unless it is the
  // key already loaded: building a key table costs about a verification).
  int Check(const Signed& s) {
    // Compares the whole key byte vector; only an exact match skips the reload.
    const int r = s.key == current_key_ ? GOST12_OK : SetKey(s.key);
    return r != GOST12_OK ? r : Verify(s.hash, s.signature);
  }

 private:
  std::vector<uint8_t> memory_;
  Gost12EcContext* ctx_ = nullptr;
  Bytes current_key_;
};

struct CurveCase {
  uint32_t id;
  const char* algorithm;
  const char* paramset;  // the engine's name
  const char* gcrypt;    // libgcrypt's name
};

// Lets gtest print a failing parameter by its id and libgcrypt name instead of as raw bytes.
void PrintTo(const CurveCase& c, std::ostream* os) { *os << "curve " << c.id << " (" << c.gcrypt << ")"; }

std::string Name(const testing::TestParamInfo<CurveCase>& info) {
  // Instance names carry the module's curve id, for example "Curve102" for
  // GOST12_CURVE_TC26_512_C.
  return "Curve" + std::to_string(info.param.id);
}

class Gost12EcCurve : public testing::TestWithParam<CurveCase> {};

// Every flipped bit of the hash, the key or the signature changes the
// verdict; -1 only where the change leaves the key off the curve or r, s out
// of range.
void ExpectTamperingFails(Verifier& v, const Signed& s, int bit) {
  Signed t = s;
  // bit % size picks the byte and bit % 8 picks the bit within it: bit 37 on a 32-byte hash flips
  // 0x20 of byte 5.
  t.hash[bit % t.hash.size()] ^= static_cast<uint8_t>(1u << (bit % 8));
  EXPECT_EQ(v.Check(t), GOST12_BAD_SIGNATURE) << "hash bit " << bit;
  t = s;
  t.signature[bit % t.signature.size()] ^= static_cast<uint8_t>(1u << (bit % 8));
  const int sig = v.Check(t);
  // A flip in the signature can push r or s to zero or to q or above, which gives GOST12_INVALID
  // instead of a bad-signature verdict.
  EXPECT_TRUE(sig == GOST12_BAD_SIGNATURE || sig == GOST12_INVALID) << "signature bit " << bit;
  t = s;
  t.key[bit % t.key.size()] ^= static_cast<uint8_t>(1u << (bit % 8));
  // The tampered key differs from the remembered one, so Check calls SetKey, which must refuse it;
  // current_key_ is then cleared, and the next Check reloads the real key.
  EXPECT_EQ(v.Check(t), GOST12_INVALID) << "key bit " << bit << " leaves the key off the curve";
}

TEST_P(Gost12EcCurve, OpenSslSignaturesVerifyInBothContexts) {
  const CurveCase& c = GetParam();
  const auto sigs = gost_test::ByKey(gost_test::OpenSslSignatures(c.algorithm, c.paramset, 50, 2));
  ASSERT_EQ(sigs.size(), 50u);
  // The plain context is aligned and the table context sits 3 bytes off; the libgcrypt test swaps
  // the offsets, so both kinds of context meet both alignments.
  Verifier plain(c.id, false), table(c.id, true, 3);
  for (size_t i = 0; i < sigs.size(); ++i) {
    EXPECT_EQ(plain.Check(sigs[i]), GOST12_OK) << i;
    EXPECT_EQ(table.Check(sigs[i]), GOST12_OK) << i;
  }
  for (int bit = 0; bit < 8; ++bit) {
    // Spreads the tampered bits across the data: bits 0, 37, 74 and so on up to 259. For example,
    // 74 on a 64-byte signature flips bit 2 of byte 10.
    ExpectTamperingFails(plain, sigs[static_cast<size_t>(bit)], bit * 37);
    ExpectTamperingFails(table, sigs[static_cast<size_t>(bit)], bit * 37 + 5);
  }
}

TEST_P(Gost12EcCurve, GcryptSignaturesVerifyInBothContexts) {
  const CurveCase& c = GetParam();
  const auto sigs = gost_test::ByKey(gost_test::GcryptSignatures(c.gcrypt, 50, 2));
  ASSERT_EQ(sigs.size(), 50u);
  Verifier plain(c.id, false, 1), table(c.id, true);
  for (size_t i = 0; i < sigs.size(); ++i) {
    EXPECT_EQ(plain.Check(sigs[i]), GOST12_OK) << i;
    EXPECT_EQ(table.Check(sigs[i]), GOST12_OK) << i;
  }
  for (int bit = 0; bit < 8; ++bit) {
    ExpectTamperingFails(plain, sigs[static_cast<size_t>(bit)], bit * 41 + 2);
    ExpectTamperingFails(table, sigs[static_cast<size_t>(bit)], bit * 41 + 7);
  }
}

// Each row names the same curve three ways: the module's id, the engine's algorithm and parameter
// set, and libgcrypt's curve name.
const CurveCase kCurves[] = {
    {GOST12_CURVE_CRYPTOPRO_A, "gost2012_256", "A", "GOST2001-CryptoPro-A"},
    {GOST12_CURVE_CRYPTOPRO_B, "gost2012_256", "B", "GOST2001-CryptoPro-B"},
    {GOST12_CURVE_CRYPTOPRO_C, "gost2012_256", "C", "GOST2001-CryptoPro-C"},
    {GOST12_CURVE_TC26_256_A, "gost2012_256", "TCA", "GOST2012-256-A"},
    {GOST12_CURVE_TC26_512_A, "gost2012_512", "A", "GOST2012-512-tc26-A"},
    {GOST12_CURVE_TC26_512_B, "gost2012_512", "B", "GOST2012-512-tc26-B"},
    {GOST12_CURVE_TC26_512_C, "gost2012_512", "C", "GOST2012-512-tc26-C"},
};
INSTANTIATE_TEST_SUITE_P(AllCurves, Gost12EcCurve, testing::ValuesIn(kCurves), Name);

}  // namespace

namespace {

// q of id-GostR3410-2001-CryptoPro-A-ParamSet, little-endian.
Bytes CryptoProAOrder() {
  // The module reads r and s least significant byte first, so q is reversed to match that order;
  // only then does "r = q" hit the exact boundary.
  return gost_test::Reversed(
      gost_test::FromHex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893"));
}

Signed OneSignature(uint32_t curve) {
  // Ids of 100 and above are the 512-bit curves in this table (SizeQueriesAndInit reads back 102
  // for GOST12_CURVE_TC26_512_C).
  const char* algorithm = curve >= 100 ? "gost2012_512" : "gost2012_256";
  // GOST12_CURVE_TC26_256_A is tested first; after that, ids 1 and 100 map to "A", 2 and 101 map
  // to "B", and every other id maps to "C".
  const char* paramset = curve == GOST12_CURVE_TC26_256_A     ? "TCA"
                         : curve == 1 || curve == 100 ? "A"
                         : curve == 2 || curve == 101 ? "B"
                                                      : "C";
  const auto sigs = gost_test::OpenSslSignatures(algorithm, paramset, 1, 1);
  EXPECT_EQ(sigs.size(), 1u);
  // Returns an empty Signed when generation fails, so the caller fails on its own checks instead
  // of indexing an empty vector.
  return sigs.empty() ? Signed{} : sigs[0];
}

TEST(Gost12Ec, SizeQueriesAndInit) {
  uint32_t size = 0;
  Gost12EcContext* ctx = nullptr;
  // A null memory pointer is a size query: it returns GOST12_SMALL_BUFFER and writes the required
  // size, 17360 bytes with flag 1 (the key table) and 4880 bytes without it.
  EXPECT_EQ(Gost12_EcInit(nullptr, &size, GOST12_CURVE_TC26_512_A, 1, &ctx), GOST12_SMALL_BUFFER);
  EXPECT_EQ(size, 17360u);
  size = 0;
  EXPECT_EQ(Gost12_EcInit(nullptr, &size, GOST12_CURVE_TC26_512_A, 0, &ctx), GOST12_SMALL_BUFFER);
  EXPECT_EQ(size, 4880u);
  // An unknown curve asks for the plain size, then fails.
  size = 0;
  EXPECT_EQ(Gost12_EcInit(nullptr, &size, 7, 1, &ctx), GOST12_SMALL_BUFFER);
  EXPECT_EQ(size, 4880u);
  std::vector<uint8_t> memory(GOST12_EC_TABLE_CONTEXT_SIZE);
  // The curve id is checked only once memory is supplied; with memory, id 7 is refused.
  EXPECT_EQ(Gost12_EcInit(memory.data(), &size, 7, 1, &ctx), GOST12_INVALID);
  size = 17359;
  // One byte short of the table size fails, and the exact size needed is written back.
  EXPECT_EQ(Gost12_EcInit(memory.data(), &size, 1, 1, &ctx), GOST12_SMALL_BUFFER);
  EXPECT_EQ(size, 17360u);
  EXPECT_EQ(Gost12_EcInit(memory.data(), nullptr, 1, 0, &ctx), GOST12_INVALID);
  EXPECT_EQ(Gost12_EcInit(memory.data(), &size, 1, 0, nullptr), GOST12_INVALID);
  // 99 and 103 lie just outside the 512-bit ids 100 to 102; 0, 5 and 0x2001 lie outside every id
  // in use.
  for (uint32_t curve : {0u, 5u, 99u, 103u, 0x2001u}) {
    size = GOST12_EC_CONTEXT_SIZE;
    EXPECT_EQ(Gost12_EcInit(memory.data(), &size, curve, 0, &ctx), GOST12_INVALID) << curve;
  }
  size = GOST12_EC_CONTEXT_SIZE;
  ASSERT_EQ(Gost12_EcInit(memory.data(), &size, GOST12_CURVE_TC26_512_C, 0, &ctx), GOST12_OK);
  uint32_t id = 0;
  ASSERT_EQ(Gost12_EcCurveId(ctx, &id), GOST12_OK);
  EXPECT_EQ(id, 102u);
  uint32_t first_word;
  // Reads the size word in host byte order, the same order in which Init stored it.
  std::memcpy(&first_word, memory.data(), 4);
  EXPECT_EQ(first_word, 4880u) << "the first word holds the context size";
  ASSERT_EQ(Gost12_EcClear(ctx), GOST12_OK);
  // Clear zeroes all 4880 bytes of the context, the size word included.
  EXPECT_TRUE(std::all_of(memory.begin(), memory.begin() + 4880, [](uint8_t b) { return b == 0; }));
}

TEST(Gost12Ec, LengthsRangesAndKeyState) {
  const Signed s = OneSignature(GOST12_CURVE_CRYPTOPRO_A);
  Verifier v(GOST12_CURVE_CRYPTOPRO_A, false);
  EXPECT_EQ(v.Verify(s.hash, s.signature), GOST12_INVALID) << "no key yet";
  ASSERT_EQ(v.SetKey(s.key), GOST12_OK);
  ASSERT_EQ(v.Verify(s.hash, s.signature), GOST12_OK);
  // The hash and signature lengths must match the curve exactly; one byte short of either is
  // malformed input, not a bad signature.
  EXPECT_EQ(v.Verify(Bytes(s.hash.begin(), s.hash.end() - 1), s.signature), GOST12_INVALID);
  EXPECT_EQ(v.Verify(s.hash, Bytes(s.signature.begin(), s.signature.end() - 1)), GOST12_INVALID);

  const Bytes q = CryptoProAOrder();
  auto with = [&](const Bytes& r, const Bytes& sv) {
    Bytes sig = r;
    sig.insert(sig.end(), sv.begin(), sv.end());
    return v.Verify(s.hash, sig);
  };
  // The first 32 bytes of the signature are treated as r and the next 32 as s, each in the
  // module's little-endian order.
  const Bytes r(s.signature.begin(), s.signature.begin() + 32);
  const Bytes sv(s.signature.begin() + 32, s.signature.end());
  EXPECT_EQ(with(Bytes(32, 0), sv), GOST12_INVALID) << "r = 0";
  EXPECT_EQ(with(r, Bytes(32, 0)), GOST12_INVALID) << "s = 0";
  EXPECT_EQ(with(q, sv), GOST12_INVALID) << "r = q";
  EXPECT_EQ(with(r, Bytes(32, 0xFF)), GOST12_INVALID) << "s > q";
  Bytes other_s = sv;
  // Byte 0 is the least significant byte of little-endian s, so s stays in range and the failure
  // must come from the curve arithmetic.
  other_s[0] ^= 1;
  EXPECT_EQ(with(r, other_s), GOST12_BAD_SIGNATURE) << "a wrong s";

  // The byte conventions are what the conversion from the engine's says:
  // unconverted or swapped halves do not verify.
  EXPECT_NE(with(sv, r), GOST12_OK);
  EXPECT_NE(v.Verify(gost_test::Reversed(s.hash), s.signature), GOST12_OK);

  // A refused key leaves no key behind; so does ClearKey.
  Bytes off_curve = s.key;
  off_curve[0] ^= 1;
  EXPECT_EQ(v.SetKey(off_curve), GOST12_INVALID);
  EXPECT_EQ(v.Verify(s.hash, s.signature), GOST12_INVALID);
  // A key one byte short is refused for its length; the full key is accepted again straight after.
  EXPECT_EQ(v.SetKey(Bytes(s.key.begin(), s.key.end() - 1)), GOST12_INVALID);
  ASSERT_EQ(v.SetKey(s.key), GOST12_OK);
  ASSERT_EQ(Gost12_EcClearKey(v.get()), GOST12_OK);
  EXPECT_EQ(v.Verify(s.hash, s.signature), GOST12_INVALID);
}

// A hash that is 0 mod q counts as e = 1, as the standard says and
// libgcrypt signs it: q itself, and 0.
TEST(Gost12Ec, HashOfZeroModQ) {
  const std::string q_hex = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893";
  // q_hex is passed to libgcrypt big-endian; both this hash and the all-zero hash are 0 mod q.
  for (const std::string& hash : {q_hex, std::string(64, '0')}) {
    const auto sigs = gost_test::GcryptSignatures("GOST2001-CryptoPro-A", 2, 1, hash);
    ASSERT_EQ(sigs.size(), 2u);
    Verifier v(GOST12_CURVE_CRYPTOPRO_A, false);
    for (const Signed& s : sigs) EXPECT_EQ(v.Check(s), GOST12_OK) << hash;
    // The same signatures over e = 1 itself.
    Bytes one(32, 0);
    // In the module's little-endian order, a 1 in byte 0 with every other byte zero is the value
    // 1.
    one[0] = 1;
    for (const Signed& s : sigs) EXPECT_EQ(v.Verify(one, s.signature), GOST12_OK) << hash;
  }
}

TEST(Gost12Ec, ExportAndImport) {
  // Exercises one 256-bit curve and one 512-bit curve (id 101), each with and without the key
  // table.
  for (uint32_t curve : {static_cast<uint32_t>(GOST12_CURVE_TC26_256_A), 101u}) {
    const Signed s = OneSignature(curve);
    const uint32_t bytes = curve >= 100 ? 64 : 32;
    for (bool table : {false, true}) {
      Verifier v(curve, table, 2);
      ASSERT_EQ(v.SetKey(s.key), GOST12_OK);
      uint32_t size = 0;
      ASSERT_EQ(Gost12_EcExport(v.get(), nullptr, &size), GOST12_SMALL_BUFFER);
      // The image is an 8-byte header plus three fields of the curve's size, plus the table when
      // there is one: 104 bytes for a 256-bit plain context and 12680 bytes for a 512-bit table
      // context. 12480 is also the gap between the two context sizes, 17360 − 4880.
      EXPECT_EQ(size, 3 * bytes + 8 + (table ? 12480u : 0u));
      Bytes image(size);
      ASSERT_EQ(Gost12_EcExport(v.get(), image.data(), &size), GOST12_OK);

      const uint32_t context_size = table ? 17360 : 4880;
      auto import = [&](const Bytes& img) {
        // Imports into memory offset by 3 bytes, so the image layout cannot depend on the address
        // where it was exported.
        std::vector<uint8_t> memory(context_size + 3);
        uint32_t msize = context_size;
        Gost12EcContext* ctx = nullptr;
        int r = Gost12_EcImport(img.data(), static_cast<uint32_t>(img.size()), memory.data() + 3,
                                &msize, &ctx);
        if (r == GOST12_OK) {
          // The imported context verifies without any SetKey call, so the key travels inside the
          // image.
          r = Gost12_EcVerify(ctx, s.hash.data(), bytes, s.signature.data(), 2 * bytes);
        }
        return r;
      };
      EXPECT_EQ(import(image), GOST12_OK) << curve << (table ? " table" : " plain");

      Bytes bad = image;
      // Bytes 0 to 3 are the size word; any change in them makes the image refused.
      bad[0] ^= 1;
      EXPECT_EQ(import(bad), GOST12_INVALID) << "size word";
      bad = image;
      // Bytes 4 onward hold the curve id; 7 is not a curve id this module accepts.
      bad[4] = 7;
      EXPECT_EQ(import(bad), GOST12_INVALID) << "curve id";
      bad = image;
      bad.push_back(0);
      EXPECT_EQ(import(bad), GOST12_INVALID) << "image size";
      bad = image;
      // Offset 8 + bytes lies inside the stored key, so this flip moves the point off the curve.
      bad[8 + bytes] ^= 1;
      EXPECT_EQ(import(bad), GOST12_INVALID) << "point off the curve";
      if (table) {
        bad = image;
        // Scrambles every byte after the key fields, which is the table region; import must still
        // succeed and verify.
        for (size_t i = 8 + 3 * bytes; i < bad.size(); ++i) bad[i] ^= 0x5A;
        EXPECT_EQ(import(bad), GOST12_OK) << "the table is computed again, not trusted";
      }
      // A 10-byte limit is too small, so Import writes back the full context size it needs.
      uint32_t small = 10;
      std::vector<uint8_t> memory(context_size);
      Gost12EcContext* ctx = nullptr;
      EXPECT_EQ(Gost12_EcImport(image.data(), static_cast<uint32_t>(image.size()), memory.data(),
                                &small, &ctx),
                GOST12_SMALL_BUFFER);
      EXPECT_EQ(small, context_size);
    }
  }
}

}  // namespace
