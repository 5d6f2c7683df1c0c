#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "crypto/qsv_core/hasher.h"
#include "crypto/qsv_core/oid.h"
#include "crypto/qsv_core/structures.h"
#include "fixtures.h"

// Named, so that its helpers stay apart from the other test files built with it.
namespace gost_signature_test {
namespace {

using namespace qsvtest;
using namespace crypto::qsv;

CertificatePtr Load(const std::string& name) {
  Bytes der = ReadFile(CertificateSet::Get().Path(name, ".der"));
  QSV_Certificate* c = nullptr;
  EXPECT_EQ(QSV_Certificate_Parse(der.data(), static_cast<uint32_t>(der.size()), &c), 0) << name;
  return CertificatePtr(c);
}

// A certificate's signature as the check takes it: its digest, the reversed
// signature value and the issuer's key with its parameter-set number.
struct SignedTbs {
  Bytes digest, signature, key;
  uint32_t paramSet = 0;
};

SignedTbs Prepare(const QSV_Certificate& subject, const QSV_Certificate& issuer) {
  SignedTbs out;
  uint32_t algorithm =
      QSV_Span_Equal(subject.signatureAlgorithm.oid, oid::Gost2012Signature512()) ? 2 : 1;
  QSV_Buffer digest;
  EXPECT_EQ(QSV_Digest(algorithm, subject.tbs.data, subject.tbs.length, &digest), 0);
  out.digest.assign(digest.data, digest.data + digest.length);
  QSV_Buffer_Free(&digest);
  // BIT STRING content: the padding count, then s || r big-endian.
  out.signature.assign(subject.signature.data + 1,
                       subject.signature.data + subject.signature.length);
  std::reverse(out.signature.begin(), out.signature.end());
  QSV_Span set, digestSet, key;
  EXPECT_EQ(QSV_ParseGostKeyParameters(issuer.publicKeyAlgorithm.parameters, &set, &digestSet), 0);
  out.paramSet = QSV_GostParamSetNumber(set);
  EXPECT_EQ(QSV_ParseGostPublicKey(issuer.publicKey, &key), 0);
  out.key.assign(key.data, key.data + key.length);
  return out;
}

[[nodiscard]] int32_t Check(const SignedTbs& s) {
  return QSV_VerifyGostDigestSignature(
      s.paramSet, s.signature.data(), static_cast<uint32_t>(s.signature.size()), s.digest.data(),
      static_cast<uint32_t>(s.digest.size()), s.key.data(), static_cast<uint32_t>(s.key.size()));
}

// Issuers of the generator's certificate set (roots sign themselves).
const std::map<std::string, std::string> kIssuers = {
    {"root256", "root256"},    {"root512", "root512"},    {"inter256b", "root256"},
    {"inter512b", "root512"},  {"leafsign", "inter256b"}, {"leaftsa", "inter256b"},
    {"leaf512c", "inter512b"}, {"leafall", "root256"},    {"leafnoext", "root256"},
    {"leaf512a", "root512"},   {"leaftca", "root256"}};

// Every engine-made certificate verifies under its issuer's key on every
// parameter set the set covers (256 and 512 bit, Edwards curves included).
TEST(GostSignatureTest, EngineSignedCertificatesVerify) {
  for (const auto& [name, issuerName] : kIssuers) {
    SCOPED_TRACE(name);
    CertificatePtr subject = Load(name), issuer = Load(issuerName);
    ASSERT_TRUE(subject && issuer);
    SignedTbs s = Prepare(*subject, *issuer);
    EXPECT_EQ(Check(s), 0);
    SignedTbs flipped = s;
    flipped.digest[5] ^= 1;
    EXPECT_EQ(Check(flipped), QSV_E_SIGNATURE);
    flipped = s;
    flipped.signature[3] ^= 0x40;
    EXPECT_EQ(Check(flipped), QSV_E_SIGNATURE);
  }
}

TEST(GostSignatureTest, ArgumentsAndModuleFailures) {
  CertificatePtr subject = Load("leafsign"), issuer = Load("inter256b");
  ASSERT_TRUE(subject && issuer);
  SignedTbs s = Prepare(*subject, *issuer);
  for (uint32_t bad : {0u, 8u, 100u}) {
    SignedTbs t = s;
    t.paramSet = bad;
    EXPECT_EQ(Check(t), QSV_E_BAD_ARGUMENT) << bad;
  }
  EXPECT_EQ(
      QSV_VerifyGostDigestSignature(s.paramSet, nullptr, 64, s.digest.data(), 32, s.key.data(), 64),
      QSV_E_BAD_ARGUMENT);
  EXPECT_EQ(QSV_VerifyGostDigestSignature(s.paramSet, s.signature.data(), 64, s.digest.data(), 0,
                                          s.key.data(), 64),
            QSV_E_BAD_ARGUMENT);
  // The key under the wrong curve is not a point of it: the key set-up fails.
  SignedTbs other = s;
  other.paramSet = s.paramSet == 1 ? 2 : 1;
  EXPECT_EQ(Check(other), QSV_E_CRYPTO);
  SignedTbs shortKey = s;
  shortKey.key.resize(63);
  EXPECT_EQ(Check(shortKey), QSV_E_CRYPTO);
  // A 512-bit digest against a 256-bit curve does not verify.
  SignedTbs longDigest = s;
  longDigest.digest.resize(64);
  EXPECT_EQ(Check(longDigest), QSV_E_SIGNATURE);
}

}  // namespace
}  // namespace gost_signature_test
