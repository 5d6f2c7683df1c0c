/*
 * Checks the CMS parser on signed data made by the fixture tool and by openssl. Suite setup runs
 * once and writes a random data file, a file-digest SignedData with its time-stamp token, and
 * later test outputs into one shared directory. Tests parse ContentInfo, SignedData, the file
 * digest, signer attributes and the TSTInfo. They compare the digests with values openssl computes
 * from the same files. A separate test walks a set of embedded signatures, and another feeds small
 * hand-built DER structures to individual parsers and checks their codes.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/qsv_core/der.h"
#include "crypto/qsv_core/oid.h"
#include "crypto/qsv_core/structures.h"
#include "fixtures.h"

// Named, so that its helpers stay apart from the other test files built with it.
namespace cms_test {
namespace {

using namespace qsvtest;
using namespace crypto::qsv;

struct SignedDataDeleter {
  void operator()(QSV_SignedData* s) const { QSV_SignedData_Free(s); }
};
using SignedDataPtr = std::unique_ptr<QSV_SignedData, SignedDataDeleter>;

// Parses a ContentInfo of type signedData.
SignedDataPtr ParseSignedDataInfo(QSV_Span contentInfo) {
  QSV_Span type, content;
  EXPECT_EQ(QSV_ParseContentInfo(contentInfo, &type, &content), 0);
  EXPECT_TRUE(QSV_Span_Equal(type, oid::CmsSignedData()));
  QSV_SignedData* sd = nullptr;
  EXPECT_EQ(QSV_SignedData_Parse(content, &sd), 0);
  return SignedDataPtr(sd);
}

// Walks n steps from the first node. Returns null when the list holds n or fewer elements. T must
// match the stored type, because the cast is not checked.
template <typename T>
T* Nth(QSV_List* list, uint32_t n) {
  QSV_ListNode* node = QSV_List_First(list);
  for (uint32_t i = 0; i < n && node != QSV_List_End(list); ++i) node = QSV_List_Next(node);
  return node == QSV_List_End(list) ? nullptr : static_cast<T*>(QSV_List_Element(node));
}

// Returns the first attribute whose type OID matches, or null if none matches.
const QSV_Attribute* FindAttribute(QSV_List* list, QSV_Span type) {
  for (QSV_ListNode* n = QSV_List_First(list); n != QSV_List_End(list); n = QSV_List_Next(n)) {
    auto* a = static_cast<const QSV_Attribute*>(QSV_List_Element(n));
    if (QSV_Span_Equal(a->type, type)) return a;
  }
  return nullptr;
}

// With -r, openssl prints the hex digest first. The first 64 characters are the whole 32-byte
// digest.
std::string Streebog256Hex(const std::string& path) {
  std::string out = MustRun("openssl dgst -engine gost -md_gost12_256 -r " + path + " 2>/dev/null");
  return out.substr(0, 64);
}

class QsvCms : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& certs = CertificateSet::Get();
    dir_ = new fakes::TempDir();
    // The data is random on each run, so every digest is compared with one openssl computes at run
    // time, never with a fixed value.
    MustRun("head -c 70000 /dev/urandom > " + (*dir_ / "data.bin"));
    // Also writes the token next to the output as sd.der.token. The fixed --time is the time
    // checked against genTime further down.
    MustRun("/usr/bin/python3 " + FixtureTool() + " filedigest " + certs.Path("", "") +
            " leafsign " + (*dir_ / "data.bin") + " " + (*dir_ / "sd.der") +
            " --time 2027-03-01T10:00:00");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Held by pointer, so the directory lives from SetUpTestSuite to TearDownTestSuite and is shared
  // by every test in the suite.
  static fakes::TempDir* dir_;
};
fakes::TempDir* QsvCms::dir_ = nullptr;

TEST_F(QsvCms, GeneratorOutputVerifiesWithOpenssl) {
  const auto& certs = CertificateSet::Get();
  std::string verify = "openssl cms -verify -engine gost -binary -inform DER -CAfile " +
                       certs.Path("root256", ".pem") + " -out /dev/null -in ";
  MustRun(verify + (*dir_ / "sd.der") + " 2>/dev/null");
  // The time-stamp authority's certificate carries only timeStamping (RFC 3161).
  MustRun(verify + (*dir_ / "sd.der.token") + " -purpose timestampsign 2>/dev/null");
}

TEST_F(QsvCms, FileDigestSignedDataWithTimeStamp) {
  const auto& certs = CertificateSet::Get();
  Bytes der = ReadFile(*dir_ / "sd.der");
  SignedDataPtr sd = ParseSignedDataInfo(SpanOf(der));
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(sd->version, 3u);
  ASSERT_EQ(QSV_List_Count(sd->digestAlgorithms), 1u);
  // The same digest algorithm number appears here, in the file digest, at the signer, and in the
  // TSTInfo imprint.
  EXPECT_EQ(QSV_DigestAlgorithmNumber(*Nth<QSV_AlgorithmId>(sd->digestAlgorithms, 0)), 1u);
  EXPECT_EQ(QSV_List_Count(sd->certificates), 2u);
  ASSERT_EQ(QSV_List_Count(sd->signers), 1u);

  // Encapsulated content: the file-digest structure with the file's Streebog digest.
  QSV_Span type, content;
  // The signed content is the file-digest structure, not the file itself.
  ASSERT_EQ(QSV_ParseEncapsulatedContentInfo(sd->encapContentInfo, &type, &content), 0);
  EXPECT_TRUE(QSV_Span_Equal(type, oid::FileDigestContentType()));
  QSV_AlgorithmId digestAlgorithm;
  QSV_Span digest;
  ASSERT_EQ(QSV_ParseFileDigest(content, &digestAlgorithm, &digest), 0);
  EXPECT_EQ(QSV_DigestAlgorithmNumber(digestAlgorithm), 1u);
  EXPECT_EQ(Hex(digest), Streebog256Hex(*dir_ / "data.bin"));

  // The signer is named by the leaf's subject key identifier.
  auto* signer = Nth<QSV_SignerInfo>(sd->signers, 0);
  Bytes leafDer = ReadFile(certs.Path("leafsign", ".der"));
  QSV_Certificate* leaf = nullptr;
  ASSERT_EQ(QSV_Certificate_Parse(leafDer.data(), static_cast<uint32_t>(leafDer.size()), &leaf), 0);
  EXPECT_EQ(Hex(signer->subjectKeyId), Hex(leaf->subjectKeyId.value));
  QSV_Certificate_Free(leaf);
  EXPECT_EQ(QSV_DigestAlgorithmNumber(signer->digestAlgorithm), 1u);
  // The span keeps its context tag 0xA0 exactly as it appears inside the SignerInfo.
  EXPECT_EQ(signer->signedAttrs.data[0], 0xA0);
  // 64 bytes is the size of a signature with a 256-bit GOST key.
  EXPECT_EQ(signer->signature.length, 64u);
  EXPECT_NE(FindAttribute(signer->signedAttributes, oid::ContentTypeAttribute()), nullptr);
  EXPECT_NE(FindAttribute(signer->signedAttributes, oid::MessageDigestAttribute()), nullptr);
  EXPECT_NE(FindAttribute(signer->signedAttributes, oid::SigningTimeAttribute()), nullptr);

  // The time-stamp token: a SignedData whose TSTInfo imprints the signature value.
  const QSV_Attribute* stamp =
      FindAttribute(signer->unsignedAttributes, oid::TimeStampCounterSignatureAttribute());
  ASSERT_NE(stamp, nullptr);
  ASSERT_EQ(QSV_List_Count(stamp->values), 1u);
  Bytes token = ReadFile(*dir_ / "sd.der.token");
  // The token embedded in the unsigned attribute must be byte-for-byte the file the tool wrote.
  EXPECT_TRUE(QSV_Span_Equal(*Nth<QSV_Span>(stamp->values, 0), SpanOf(token)));
  SignedDataPtr tsd = ParseSignedDataInfo(*Nth<QSV_Span>(stamp->values, 0));
  ASSERT_NE(tsd, nullptr);
  ASSERT_EQ(QSV_List_Count(tsd->signers), 1u);
  // The time-stamp authority is named by its subject key identifier too.
  Bytes tsaDer = ReadFile(certs.Path("leaftsa", ".der"));
  QSV_Certificate* tsa = nullptr;
  ASSERT_EQ(QSV_Certificate_Parse(tsaDer.data(), static_cast<uint32_t>(tsaDer.size()), &tsa), 0);
  EXPECT_EQ(Hex(Nth<QSV_SignerInfo>(tsd->signers, 0)->subjectKeyId), Hex(tsa->subjectKeyId.value));
  EXPECT_EQ(QSV_DigestAlgorithmNumber(Nth<QSV_SignerInfo>(tsd->signers, 0)->digestAlgorithm), 1u);
  QSV_Certificate_Free(tsa);
  ASSERT_EQ(QSV_ParseEncapsulatedContentInfo(tsd->encapContentInfo, &type, &content), 0);
  EXPECT_TRUE(QSV_Span_Equal(type, oid::TstInfoContentType()));
  QSV_TstInfo tst;
  ASSERT_EQ(QSV_TstInfo_Parse(content, &tst), 0);
  EXPECT_EQ(tst.version, 1u);
  EXPECT_EQ(QSV_DigestAlgorithmNumber(tst.imprintAlgorithm), 1u);
  Bytes signature(signer->signature.data, signer->signature.data + signer->signature.length);
  // The signature value is written to a file so that openssl can hash it. The TSTInfo imprint must
  // equal that hash.
  WriteFile(*dir_ / "signature.bin", signature);
  EXPECT_EQ(Hex(tst.hashedMessage), Streebog256Hex(*dir_ / "signature.bin"));
  const uint64_t kMarch2027 = (1803895200ull + 11644473600ull) * 10000000ull;  // 10:00:00 UTC
  EXPECT_GE(tst.genTime, kMarch2027);
  // genTime may fall up to 30 seconds after the requested time, but not before it.
  EXPECT_LT(tst.genTime, kMarch2027 + 30ull * 10000000ull);
  EXPECT_TRUE(tst.hasAccuracy);
  EXPECT_EQ(tst.accuracySeconds, 1u);
  EXPECT_EQ(tst.accuracyMillis, 500u);
}

TEST_F(QsvCms, EmbeddedSetAndIssuerSerialSigner) {
  const auto& certs = CertificateSet::Get();
  // A plain openssl cms -sign names the signer by issuer and serial, which gives the set one
  // signer of that kind.
  MustRun("openssl cms -sign -engine gost -binary -nodetach -signer " +
          certs.Path("leaftca", ".pem") + " -inkey " + certs.Path("leaftca", ".key.pem") + " -in " +
          (*dir_ / "data.bin") + " -outform DER -out " + (*dir_ / "is.der") + " 2>/dev/null");
  // The tool's set command joins sd.der and is.der into one embedded signature set.
  MustRun("/usr/bin/python3 " + FixtureTool() + " set " + (*dir_ / "set.der") + " " +
          (*dir_ / "sd.der") + " " + (*dir_ / "is.der"));
  Bytes set = ReadFile(*dir_ / "set.der");
  QSV_Span type, content;
  ASSERT_EQ(QSV_ParseContentInfo(SpanOf(set), &type, &content), 0);
  EXPECT_TRUE(QSV_Span_Equal(type, oid::EmbeddedSignatureSetContentType()));
  QSV_Span elements;
  ASSERT_TRUE(QSV_Der_Expect(&content, &elements, QSV_TAG_SET));
  int count = 0;
  int issuerSerial = 0;
  // Each round consumes one element from elements, so the loop ends once the whole SET content has
  // been read.
  while (elements.length != 0) {
    QSV_Span element;
    ASSERT_TRUE(QSV_Der_AnyElement(&elements, &element));
    QSV_SignedData* sd = nullptr;
    ASSERT_EQ(QSV_SignedData_Parse(element, &sd), 0);
    auto* signer = Nth<QSV_SignerInfo>(sd->signers, 0);
    // An empty subject key identifier marks a signer named by issuer and serial.
    if (signer->subjectKeyId.length == 0) ++issuerSerial;
    QSV_SignedData_Free(sd);
    ++count;
  }
  EXPECT_EQ(count, 2);
  EXPECT_EQ(issuerSerial, 1);
}

TEST_F(QsvCms, OneMalformedCertificateFailsTheSignedData) {
  Bytes der = ReadFile(*dir_ / "sd.der");
  Bytes leaf = ReadFile(CertificateSet::Get().Path("leafsign", ".der"));
  // Locates the leaf's own bytes inside the SignedData, so the edit below touches that certificate
  // only.
  auto at = std::search(der.begin(), der.end(), leaf.begin(), leaf.end());
  ASSERT_NE(at, der.end());
  const uint8_t kTrue[] = {0x01, 0x01, 0xFF};
  auto flag = std::search(at, at + static_cast<std::ptrdiff_t>(leaf.size()), kTrue, kTrue + 3);
  ASSERT_NE(flag, at + static_cast<std::ptrdiff_t>(leaf.size()));
  // Turns the first TRUE inside the leaf into a non-canonical boolean. That single bad certificate
  // must make the whole SignedData fail with 2 and leave sd null.
  flag[2] = 0x01;
  QSV_Span type, content;
  ASSERT_EQ(QSV_ParseContentInfo(SpanOf(der), &type, &content), 0);
  QSV_SignedData* sd = nullptr;
  EXPECT_EQ(QSV_SignedData_Parse(content, &sd), 2);
  EXPECT_EQ(sd, nullptr);
}

TEST(QsvCmsForm, MalformedStructures) {
  // TSTInfo: version, policy, imprint, serial, genTime, then the varying tail.
  auto tst = [](const Bytes& tail) {
    Bytes body = {0x02, 0x01, 0x01, 0x06, 0x03, 0x2A, 0x03, 0x04,              // version, policy
                  0x30, 0x10, 0x30, 0x0A, 0x06, 0x08, 0x2A, 0x85, 0x03, 0x07,  // imprint
                  0x01, 0x01, 0x02, 0x02, 0x04, 0x02, 0xAB, 0xCD, 0x02, 0x01, 0x05,  // serial
                  0x18, 0x0F, '2',  '0',  '2',  '7',  '0',  '3',  '0',  '1',  '1',
                  '0',  '0',  '0',  '0',  '0',  'Z'};
    body.insert(body.end(), tail.begin(), tail.end());
    // A one-byte DER length is used, so the body must stay shorter than 128 bytes.
    Bytes out = {0x30, static_cast<uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    QSV_TstInfo info;
    return QSV_TstInfo_Parse(SpanOf(out), &info);
  };
  struct Case {
    const char* what;
    Bytes tail;
    int32_t code;
  } cases[] = {
      {"no optional fields", {}, 0},
      {"accuracy millis 1", {0x30, 0x03, 0x80, 0x01, 0x01}, 0},
      {"accuracy millis 0", {0x30, 0x03, 0x80, 0x01, 0x00}, 2},
      {"accuracy millis 1000", {0x30, 0x04, 0x80, 0x02, 0x03, 0xE8}, 2},
      {"accuracy micros 999", {0x30, 0x04, 0x81, 0x02, 0x03, 0xE7}, 0},
      {"ordering, nonce", {0x01, 0x01, 0xFF, 0x02, 0x01, 0x07}, 0},
      {"ordering 01", {0x01, 0x01, 0x01}, 2},
      {"non-critical extension",
       {0xA1, 0x0A, 0x30, 0x08, 0x06, 0x02, 0x2A, 0x03, 0x04, 0x02, 0x05, 0x00},
       0},
      {"critical extension",
       {0xA1, 0x0D, 0x30, 0x0B, 0x06, 0x02, 0x2A, 0x03, 0x01, 0x01, 0xFF, 0x04, 0x02, 0x05, 0x00},
       5},
      {"trailing element", {0x05, 0x00}, 2},
  };
  // Accuracy in milliseconds is accepted only from 1 to 999, while 999 microseconds is accepted. A
  // critical extension gives 5; the other malformed tails give 2.
  for (const Case& c : cases) EXPECT_EQ(tst(c.tail), c.code) << c.what;

  // ContentInfo with two elements inside [0], or something after it.
  Bytes twoInside = {0x30, 0x0B, 0x06, 0x01, 0x2A, 0xA0, 0x06, 0x05, 0x00, 0x05, 0x00, 0x05, 0x00};
  // The length byte is recomputed from the vector, 13 - 2 = 11, so only the extra element inside
  // [0] is wrong.
  twoInside[1] = static_cast<uint8_t>(twoInside.size() - 2);
  QSV_Span type, content;
  EXPECT_EQ(QSV_ParseContentInfo(SpanOf(twoInside), &type, &content), 2);
  Bytes good = {0x30, 0x07, 0x06, 0x01, 0x2A, 0xA0, 0x02, 0x05, 0x00};
  EXPECT_EQ(QSV_ParseContentInfo(SpanOf(good), &type, &content), 0);
  Bytes after = good;
  after.push_back(0x00);
  // One byte after an otherwise good ContentInfo is refused.
  EXPECT_EQ(QSV_ParseContentInfo(SpanOf(after), &type, &content), 2);

  // Attribute sets must be non-empty and carry the expected tag.
  Bytes emptyAttrs = {0xA0, 0x00};
  QSV_List* list = nullptr;
  // An empty attribute set is refused even though its tag matches.
  EXPECT_EQ(QSV_ParseAttributes(SpanOf(emptyAttrs), QSV_TAG_CONTEXT_CONSTRUCTED, &list), 2);
  Bytes attrs = {0xA1, 0x09, 0x30, 0x07, 0x06, 0x01, 0x2A, 0x31, 0x02, 0x05, 0x00};
  // The tag argument is the exact expected tag byte. [1] is refused where the constructed context
  // tag for [0] is expected, and accepted with + 1.
  EXPECT_EQ(QSV_ParseAttributes(SpanOf(attrs), QSV_TAG_CONTEXT_CONSTRUCTED, &list), 2);
  ASSERT_EQ(QSV_ParseAttributes(SpanOf(attrs), QSV_TAG_CONTEXT_CONSTRUCTED + 1, &list), 0);
  EXPECT_EQ(QSV_List_Count(list), 1u);
  QSV_List_Free(list);

  // GOST public key: BIT STRING with no padding around one OCTET STRING.
  Bytes key = {0x00, 0x04, 0x02, 0xAA, 0xBB};
  QSV_Span k;
  EXPECT_EQ(QSV_ParseGostPublicKey(SpanOf(key), &k), 0);
  EXPECT_EQ(k.length, 2u);
  key[0] = 1;
  // A nonzero unused-bits count is refused.
  EXPECT_EQ(QSV_ParseGostPublicKey(SpanOf(key), &k), 2);
  EXPECT_EQ(QSV_GostDefaultDigest(4), 1u);
  EXPECT_EQ(QSV_GostDefaultDigest(5), 2u);
  // A value the mapping does not list, such as 8, yields 0.
  EXPECT_EQ(QSV_GostDefaultDigest(8), 0u);
}

}  // namespace
}  // namespace cms_test
