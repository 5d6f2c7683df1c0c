#include "signer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/qsv_core/hasher.h"
#include "crypto/qsv_core/oid.h"
#include "crypto/qsv_core/revocation.h"
#include "fixtures.h"
#include "recording_handler.h"

// Named, so that its helpers stay apart from the other test files built with it.
namespace signer_test {
namespace {

using namespace qsvtest;
namespace oid = crypto::qsv::oid;

// SignedData files from the fixture generator, checked by one signature
// tracker over the generator's root256; the handler's SignerEnd line gives
// (signer-chain, counter-signer, final) flags in hex.
class SignerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Bytes der = ReadFile(CertificateSet::Get().Path("root256", ".der"));
    ASSERT_EQ(QSV_Certificate_Parse(der.data(), static_cast<uint32_t>(der.size()), &root_), 0);
    ASSERT_EQ(QSV_RevocationChecker_CreateWithoutData(&checker_), 0);
    WriteFile(dir_ / "content", Bytes{'s', 'i', 'g', 'n', 'e', 'd'});
  }
  void TearDown() override {
    QSV_Certificate_Free(root_);
    checker_->ops->Release(checker_);
  }
  Bytes Sign(const std::string& options, const std::string& signer = "leafsign") {
    std::string out = dir_ / ("sd" + std::to_string(serial_++));
    MustRun("/usr/bin/python3 " + FixtureTool() + " filedigest " +
            CertificateSet::Get().Path("", "") + " " + signer + " " + (dir_ / "content") + " " +
            out + " " + options);
    return ReadFile(out);
  }
  // Signature events of one SignedData (a ContentInfo) under the tracker.
  std::vector<std::string> Verify(const Bytes& contentInfo, QSV_Span purpose = {}) {
    RecordingHandler handler;
    QSV_Span type, content;
    EXPECT_EQ(QSV_ParseContentInfo(SpanOf(contentInfo), &type, &content), 0);
    QSV_SignedData* sd = nullptr;
    EXPECT_EQ(QSV_SignedData_Parse(content, &sd), 0);
    if (sd == nullptr) return {};
    QSV_TrackerSetup setup;
    setup.digestAlgorithm = 1;
    setup.role = 2;
    setup.purpose = purpose;
    setup.checker = checker_;
    setup.roots = &root_;
    setup.rootCount = 1;
    setup.handler = &handler.handler;
    QSV_Tracker* t = nullptr;
    EXPECT_EQ(QSV_Tracker_CreateSignature(setup, &t), 0);
    EXPECT_EQ(t->ops->beginSignature(t, sd), 0);
    EXPECT_EQ(QSV_VerifySigners(t, sd), 0);
    EXPECT_EQ(t->ops->endSignature(t, sd, 0), 0);
    QSV_Tracker_Free(t);
    QSV_SignedData_Free(sd);
    std::vector<std::string> ends;
    for (const auto& c : handler.calls)
      if (c.rfind("SignerEnd", 0) == 0 || c.rfind("SignatureEnd", 0) == 0) ends.push_back(c);
    return ends;
  }
  fakes::TempDir dir_;
  int serial_ = 0;
  QSV_Certificate* root_ = nullptr;
  QSV_RevocationChecker* checker_ = nullptr;
};

using Lines = std::vector<std::string>;

TEST_F(SignerTest, TimeStampedSignerIsTrusted) {
  // Chain and time-stamp chain: trusted, no revocation data; the signature
  // takes the signer's Trusted bit.
  EXPECT_EQ(Verify(Sign("")), (Lines{"SignerEnd(12,32,2)", "SignatureEnd(2)"}));
  // The request's purpose must begin one the certificate lists.
  Bytes codeSigning(oid::CodeSigning().data, oid::CodeSigning().data + oid::CodeSigning().length);
  EXPECT_EQ(Verify(Sign(""), SpanOf(codeSigning)),
            (Lines{"SignerEnd(12,32,2)", "SignatureEnd(2)"}));
  Bytes other = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x04};
  EXPECT_EQ(Verify(Sign(""), SpanOf(other)), (Lines{"SignerEnd(40010,0,0)", "SignatureEnd(0)"}));
}

TEST_F(SignerTest, FindingsOfTheSignerAndItsTimeStamp) {
  EXPECT_EQ(Verify(Sign("--no-timestamp")), (Lines{"SignerEnd(0,0,200)", "SignatureEnd(0)"}));
  EXPECT_EQ(Verify(Sign("--bad-imprint")), (Lines{"SignerEnd(12,130,0)", "SignatureEnd(0)"}));
  // Judged at the time stamp's time: expired certificates then.
  EXPECT_EQ(Verify(Sign("--time 2045-06-01T00:00:00")),
            (Lines{"SignerEnd(1010,0,0)", "SignatureEnd(0)"}));
  // A signer whose chain lacks the code-signing usage.
  EXPECT_EQ(Verify(Sign("", "leafnoeku")), (Lines{"SignerEnd(8010,0,0)", "SignatureEnd(0)"}));
}

TEST_F(SignerTest, ChangedSignedContentAndForeignProfiles) {
  // The file digest inside the signed content changes: the message digest
  // attribute no longer matches.
  Bytes sd = Sign("");
  std::string hex = MustRun("openssl dgst -engine gost -md_gost12_256 -r " + (dir_ / "content") +
                            " 2>/dev/null | cut -c1-64");
  Bytes needle;
  for (size_t i = 0; i + 1 < 64 && i + 1 < hex.size(); i += 2)
    needle.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  auto at = std::search(sd.begin(), sd.end(), needle.begin(), needle.end());
  ASSERT_NE(at, sd.end());
  *at ^= 1;
  EXPECT_EQ(Verify(sd), (Lines{"SignerEnd(12,0,100)", "SignatureEnd(0)"}));

  // Raw CMS tool output keeps the digest parameters: malformed content.
  MustRun("openssl cms -sign -engine gost -binary -nodetach -md md_gost12_256 -signer " +
          CertificateSet::Get().Path("leafsign", ".pem") + " -inkey " +
          CertificateSet::Get().Path("leafsign", ".key.pem") + " -in " + (dir_ / "content") +
          " -outform DER -out " + (dir_ / "raw.der") + " 2>/dev/null");
  EXPECT_EQ(Verify(ReadFile(dir_ / "raw.der")), (Lines{"SignatureEnd(200)"}));
}

TEST(SignedAttributesTest, DigestNeedsTheImplicitTag) {
  QSV_Buffer out;
  Bytes bad = {0x31, 0x00};
  EXPECT_EQ(QSV_SignedAttributesDigest(1, SpanOf(bad), &out), QSV_E_MALFORMED);
  EXPECT_EQ(QSV_SignedAttributesDigest(1, QSV_Span{}, &out), QSV_E_MALFORMED);
  Bytes good = {0xA0, 0x00}, set = {0x31, 0x00};
  ASSERT_EQ(QSV_SignedAttributesDigest(1, SpanOf(good), &out), 0);
  QSV_Buffer expected;
  ASSERT_EQ(QSV_Digest(1, set.data(), 2, &expected), 0);
  EXPECT_EQ(Hex(QSV_Span{out.data, out.length}), Hex(QSV_Span{expected.data, expected.length}));
  QSV_Buffer_Free(&out);
  QSV_Buffer_Free(&expected);
}

}  // namespace
}  // namespace signer_test
