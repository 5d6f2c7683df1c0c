#include "qsv/gost/gost12_ec.h"

#include <gtest/gtest.h>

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
    uint32_t size = static_cast<uint32_t>(memory_.size() - misalign);
    EXPECT_EQ(Gost12_EcInit(memory_.data() + misalign, &size, curve,
                            table ? GOST12_EC_FLAG_KEY_TABLE : 0, &ctx_),
              GOST12_OK);
  }
  Gost12EcContext* get() { return ctx_; }
  int SetKey(const Bytes& key) {
    return Gost12_EcSetPublicKey(ctx_, key.data(), static_cast<uint32_t>(key.size()));
  }
  int Verify(const Bytes& hash, const Bytes& signature) {
    return Gost12_EcVerify(ctx_, hash.data(), static_cast<uint32_t>(hash.size()), signature.data(),
                           static_cast<uint32_t>(signature.size()));
  }
  // The verdict on one signature after loading its key.
  int Check(const Signed& s) {
    const int r = SetKey(s.key);
    return r != GOST12_OK ? r : Verify(s.hash, s.signature);
  }

 private:
  std::vector<uint8_t> memory_;
  Gost12EcContext* ctx_ = nullptr;
};

struct CurveCase {
  uint32_t id;
  const char* algorithm;
  const char* paramset;  // the engine's name
  const char* gcrypt;    // libgcrypt's name
};

std::string Name(const testing::TestParamInfo<CurveCase>& info) {
  return "Curve" + std::to_string(info.param.id);
}

class Gost12EcCurve : public testing::TestWithParam<CurveCase> {};

// Every flipped bit of the hash, the key or the signature changes the
// verdict; -1 only where the change leaves the key off the curve or r, s out
// of range.
void ExpectTamperingFails(Verifier& v, const Signed& s, int bit) {
  Signed t = s;
  t.hash[bit % t.hash.size()] ^= static_cast<uint8_t>(1u << (bit % 8));
  EXPECT_EQ(v.Check(t), GOST12_BAD_SIGNATURE) << "hash bit " << bit;
  t = s;
  t.signature[bit % t.signature.size()] ^= static_cast<uint8_t>(1u << (bit % 8));
  const int sig = v.Check(t);
  EXPECT_TRUE(sig == GOST12_BAD_SIGNATURE || sig == GOST12_INVALID) << "signature bit " << bit;
  t = s;
  t.key[bit % t.key.size()] ^= static_cast<uint8_t>(1u << (bit % 8));
  EXPECT_EQ(v.Check(t), GOST12_INVALID) << "key bit " << bit << " leaves the key off the curve";
}

TEST_P(Gost12EcCurve, OpenSslSignaturesVerifyInBothContexts) {
  const CurveCase& c = GetParam();
  const auto sigs = gost_test::OpenSslSignatures(c.algorithm, c.paramset, 50, 2);
  ASSERT_EQ(sigs.size(), 50u);
  Verifier plain(c.id, false), table(c.id, true, 3);
  for (size_t i = 0; i < sigs.size(); ++i) {
    EXPECT_EQ(plain.Check(sigs[i]), GOST12_OK) << i;
    EXPECT_EQ(table.Check(sigs[i]), GOST12_OK) << i;
  }
  for (int bit = 0; bit < 8; ++bit) {
    ExpectTamperingFails(plain, sigs[static_cast<size_t>(bit)], bit * 37);
    ExpectTamperingFails(table, sigs[static_cast<size_t>(bit)], bit * 37 + 5);
  }
}

TEST_P(Gost12EcCurve, GcryptSignaturesVerifyInBothContexts) {
  const CurveCase& c = GetParam();
  const auto sigs = gost_test::GcryptSignatures(c.gcrypt, 50, 2);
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
