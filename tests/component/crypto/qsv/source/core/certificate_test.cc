/*
 * Checks the certificate parser against certificates made by the openssl GOST engine. Each parsed
 * certificate is reduced to sorted text lines with Fields. That text must equal what a Python tool
 * prints for the same certificates through openssl. Further tests check the purpose list, unknown
 * extensions, and the built-in root. A final test feeds mutated certificates, built by a generic
 * DER editor and by byte edits, and expects particular error codes. Parse wraps
 * QSV_Certificate_Parse and hands ownership of the result to a CertificatePtr.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "crypto/qsv_core/der.h"
#include "crypto/qsv_core/oid.h"
#include "crypto/qsv/publisher/publisher_constants.h"
#include "crypto/qsv_core/structures.h"
#include "fixtures.h"
#include "test_paths.h"

// Named, so that its helpers stay apart from the other test files built with it.
namespace certificate_test {
namespace {

using namespace qsvtest;
using namespace crypto::qsv;

// out is reset even when parsing fails. The failure test relies on this to find a null pointer
// after an error.
[[nodiscard]] int32_t Parse(const Bytes& der, CertificatePtr* out) {
  QSV_Certificate* c = nullptr;
  int32_t code = QSV_Certificate_Parse(der.data(), static_cast<uint32_t>(der.size()), &c);
  out->reset(c);
  return code;
}

std::string Bool(bool b) { return b ? "True" : "False"; }

// The same canonical lines as tests/tools/x509_fields.py prints from openssl.
std::string Fields(const QSV_Certificate& c) {
  std::vector<std::string> out;
  out.push_back("version=" + std::to_string(c.version));
  out.push_back("serial=" + Hex(c.serialNumber));
  out.push_back("notBefore=" + std::to_string(c.notBefore));
  out.push_back("notAfter=" + std::to_string(c.notAfter));
  // Any algorithm other than the 512-bit key OID is printed as 256, so only these two key sizes
  // can be told apart.
  out.push_back(std::string("keybits=") +
                (QSV_Span_Equal(c.publicKeyAlgorithm.oid, oid::Gost2012Key512()) ? "512" : "256"));
  QSV_Span set, digest;
  // The paramset line appears only when the key parameters parse; otherwise it is left out, and
  // the openssl side must leave it out too.
  if (QSV_ParseGostKeyParameters(c.publicKeyAlgorithm.parameters, &set, &digest) == 0)
    out.push_back("paramset=" + std::to_string(QSV_GostParamSetNumber(set)));
  if (c.subjectKeyId.present) out.push_back("ski=" + Hex(c.subjectKeyId.value));
  if (c.authorityKeyId.present) out.push_back("akid=" + Hex(c.authorityKeyId.keyIdentifier));
  if (c.keyUsage.present) {
    std::string bits;
    // The span is widened one byte back, to start at the BIT STRING's unused-bits octet, because
    // QSV_Der_BitStringBit reads the complete content, not just the bit bytes.
    QSV_Span content{c.keyUsage.bits.data - 1, c.keyUsage.bits.length + 1};
    // KeyUsage names bits 0 to 8. Set bits are joined by commas, for example "ku=True:0,5".
    for (uint32_t n = 0; n < 9; ++n)
      if (QSV_Der_BitStringBit(content, n)) bits += (bits.empty() ? "" : ",") + std::to_string(n);
    out.push_back("ku=" + Bool(c.keyUsage.critical) + ":" + bits);
  }
  if (c.extendedKeyUsage.present) {
    std::string known;
    // Only the low 7 flag bits are printed. count is printed separately, so purposes that have no
    // flag still change the line.
    for (uint32_t n = 0; n < 7; ++n)
      if (c.extendedKeyUsage.flags & (1u << n))
        known += (known.empty() ? "" : ",") + std::to_string(n);
    out.push_back("eku=" + Bool(c.extendedKeyUsage.critical) + ":" + known + ":" +
                  std::to_string(c.extendedKeyUsage.count));
  }
  if (c.basicConstraints.present)
    out.push_back("bc=" + Bool(c.basicConstraints.critical) + ":" + Bool(c.basicConstraints.cA) +
                  ":" + std::to_string(c.basicConstraints.pathLength));
  out.push_back("issuer=" + Hex(c.issuer));
  out.push_back("subject=" + Hex(c.subject));
  // Sorting makes the text independent of the order in which the lines were appended above.
  std::sort(out.begin(), out.end());
  std::string text;
  for (const auto& line : out) text += line + "\n";
  return text;
}

TEST(QsvCertificate, EngineMadeCertificatesMatchOpensslText) {
  const auto& set = CertificateSet::Get();
  ASSERT_GE(set.Names().size(), 10u);
  std::string paths;
  for (const auto& name : set.Names()) paths += " " + set.Path(name, ".pem");
  // Each certificate's block must end with "--\n" on both sides; got adds that separator after
  // every certificate.
  std::string expected = MustRun("/usr/bin/python3 " + std::string(VYL_SOURCE_DIR) +
                                 "/tests/tools/x509_fields.py" + paths);
  std::string got;
  for (const auto& name : set.Names()) {
    CertificatePtr c;
    ASSERT_EQ(Parse(ReadFile(set.Path(name, ".der")), &c), 0) << name;
    // Of the whole set, only leaf512a carries an unrecognised critical extension.
    EXPECT_EQ(c->unrecognisedCriticalExtensions, name == "leaf512a" ? 1u : 0u) << name;
    got += Fields(*c) + "--\n";
  }
  EXPECT_EQ(got, expected);
}

TEST(QsvCertificate, PurposeListAndOtherExtensions) {
  const auto& set = CertificateSet::Get();
  CertificatePtr leaf;
  ASSERT_EQ(Parse(ReadFile(set.Path("leafsign", ".der")), &leaf), 0);
  ASSERT_TRUE(leaf->purposes.present);
  ASSERT_EQ(leaf->purposes.count, 2u);
  EXPECT_TRUE(QSV_Span_Equal(leaf->purposes.oids[0], oid::CodeSigning()));
  // The purposes keep their order: the code-signing OID comes first, then the second purpose.
  EXPECT_EQ(Hex(leaf->purposes.oids[1]), "2a8503647101");  // 1.2.643.100.113.1
  EXPECT_EQ(leaf->unrecognisedExtensions, 0u);

  CertificatePtr all;
  ASSERT_EQ(Parse(ReadFile(set.Path("leafall", ".der")), &all), 0);
  EXPECT_TRUE(all->crlDistributionPoints.present);
  EXPECT_FALSE(all->purposes.present);
  CertificatePtr unknown;
  ASSERT_EQ(Parse(ReadFile(set.Path("leaf512a", ".der")), &unknown), 0);
  EXPECT_EQ(unknown->unrecognisedExtensions, 2u);
  EXPECT_EQ(unknown->unrecognisedCriticalExtensions, 1u);
  CertificatePtr none;
  ASSERT_EQ(Parse(ReadFile(set.Path("leafnoext", ".der")), &none), 0);
  EXPECT_FALSE(none->subjectKeyId.present);
  EXPECT_EQ(none->basicConstraints.pathLength, -1);
}

TEST(QsvCertificate, BuiltInRootIsASelfSignedAuthority) {
  const auto& root = crypto::qsv::publisher::kBuiltInRoot;
  CertificatePtr c;
  // sizeof gives the byte length only because kBuiltInRoot is an array, not a pointer.
  ASSERT_EQ(Parse(Bytes(root, root + sizeof(root)), &c), 0);
  EXPECT_TRUE(QSV_Span_Equal(c->subject, c->issuer));
  EXPECT_TRUE(c->basicConstraints.present && c->basicConstraints.cA);
  EXPECT_TRUE(QSV_Span_Equal(c->publicKeyAlgorithm.oid, oid::Gost2012Key256()));
  fakes::TempDir dir;
  WriteFile(dir / "root.der", Bytes(root, root + sizeof(root)));
  // The engine checks the root's own signature.
  const std::string pem = dir / "root.pem";
  // The root is used as its own CA file. -check_ss_sig makes openssl check the self-signature, and
  // the verify step runs only if the DER-to-PEM conversion succeeded.
  MustRun("openssl x509 -inform DER -in " + (dir / "root.der") + " -out " + pem +
          " && openssl verify -engine gost -check_ss_sig -CAfile " + pem + " " + pem +
          " > /dev/null 2>&1");
}

// Mutations made with asn1crypto (independent of the parser) and by byte edits.
TEST(QsvCertificate, MalformedAndInconsistentCertificatesAreRefused) {
  const auto& set = CertificateSet::Get();
  fakes::TempDir dir;
  std::string leaf = set.Path("leafsign", ".der");
  // Rebuilt with the fixture generator's generic DER editing, without any certificate semantics.
  const char* script = R"PY(
import os, sys
sys.path.insert(0, os.path.dirname(sys.argv[3]))
from make_signing_fixtures import parse_der as kids, emit, whole
der = open(sys.argv[1], 'rb').read()
out = sys.argv[2]
(cert,) = kids(der)
tbs, alg, sig = kids(cert[4])
other = bytes.fromhex('300a06082a85030701010303')
open(out + '/outer_alg.der', 'wb').write(emit(cert, whole(tbs) + other + whole(sig)))
fields = kids(tbs[4])
wrapper = fields[-1]
(exts,) = kids(wrapper[4])
items = kids(exts[4])
ski = [e for e in items if b'\x06\x03\x55\x1d\x0e' in whole(e)][0]
new_exts = emit(exts, b''.join(whole(e) for e in items) + whole(ski))
new_tbs = emit(tbs, b''.join(whole(f) for f in fields[:-1]) + emit(wrapper, new_exts))
open(out + '/two_ski.der', 'wb').write(emit(cert, new_tbs + whole(alg) + whole(sig)))
)PY";
  // The script reads from a here-document. argv[1] is the leaf, argv[2] the output directory, and
  // argv[3] the fixture tool, whose directory is put on sys.path so its DER helpers can be
  // imported. outer_alg.der replaces the outer signature algorithm, and two_ski.der appends a copy
  // of the subject key identifier extension.
  MustRun("/usr/bin/python3 - " + leaf + " " + dir.path() + " " + FixtureTool() + " <<'PYEOF'\n" +
          script + "\nPYEOF");
  // Makes a self-signed 256-bit certificate whose key uses parameter set XA. The parser must
  // refuse this combination.
  MustRun("openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:XA -out " +
          (dir / "xa.key") + " 2>/dev/null && openssl req -engine gost -new -x509 -key " +
          (dir / "xa.key") + " -subj /CN=xa -days 2 -md_gost12_256 -outform DER -out " +
          (dir / "xa.der") + " 2>/dev/null");

  Bytes der = ReadFile(leaf);
  Bytes critical01 = der;
  // The first BOOLEAN TRUE in this certificate is the key usage's critical flag.
  const uint8_t kTrue[] = {0x01, 0x01, 0xFF};
  // The match is searched for in the whole certificate, so this edit depends on the fixture's
  // layout staying the same.
  auto at = std::search(critical01.begin(), critical01.end(), kTrue, kTrue + 3);
  ASSERT_NE(at, critical01.end());
  // DER requires a TRUE boolean to be encoded as 0xFF. The value 0x01 is a non-canonical encoding
  // that must be refused.
  at[2] = 0x01;
  Bytes trailing = der;
  // A single zero byte after a complete certificate must make the parse fail.
  trailing.push_back(0);

  struct Case {
    const char* what;
    Bytes input;
    int32_t code;
  } cases[] = {
      {"outer signature algorithm differs", ReadFile(dir / "outer_alg.der"), 6},
      {"two subject key identifiers", ReadFile(dir / "two_ski.der"), 2},
      {"critical flag 0x01", critical01, 2},
      {"trailing byte", trailing, 2},
      {"truncated", Bytes(der.begin(), der.end() - 1), 2},
      {"256-bit key on an exchange parameter set", ReadFile(dir / "xa.der"), 6},
  };
  for (const Case& c : cases) {
    CertificatePtr parsed;
    // An empty input would mean a fixture file was never written, so that case fails on its own
    // before the parse result is checked.
    ASSERT_FALSE(c.input.empty()) << c.what;
    EXPECT_EQ(Parse(c.input, &parsed), c.code) << c.what;
    EXPECT_EQ(parsed, nullptr);
  }
  // Null input and output pointers give 3, a different code from the 2 returned for malformed DER.
  EXPECT_EQ(QSV_Certificate_Parse(nullptr, 3, nullptr), 3);
}

}  // namespace
}  // namespace certificate_test
