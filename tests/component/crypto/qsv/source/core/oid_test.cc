#include "crypto/qsv_core/oid.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "fakes/shell_command.h"
#include "fixtures.h"

// Named, so that its helpers stay apart from the other test files built with it.
namespace oid_test {
namespace {

using namespace crypto::qsv;

using qsvtest::Hex;

// Every entry's bytes equal what asn1crypto encodes for its dotted form.
TEST(QsvOid, TableMatchesIndependentEncoder) {
  std::string input;
  for (uint32_t i = 0; i < oid::kCount; ++i) input += std::string(oid::Dotted(i)) + "\n";
  for (QSV_Span s : {oid::PurposeListExtension(), oid::EmbeddedSignatureSetContentType(),
                     oid::FileDigestContentType(), oid::CatalogContentType()}) {
    EXPECT_EQ(s.length, 12u);
    static_cast<void>(s);
  }
  auto result = fakes::RunShell(
      "printf '" + input +
          "' | /usr/bin/python3 -c 'import sys\nfrom asn1crypto.core import ObjectIdentifier\n"
          "for l in sys.stdin: print(ObjectIdentifier(l.strip()).contents.hex())'",
      false);
  ASSERT_EQ(result.status, 0);
  std::istringstream lines(result.output);
  std::string hex;
  uint32_t i = 0;
  while (lines >> hex) {
    ASSERT_LT(i, oid::kCount);
    EXPECT_EQ(Hex(oid::Entry(i)), hex) << oid::Dotted(i);
    ++i;
  }
  EXPECT_EQ(i, 82u);
  EXPECT_EQ(oid::Entry(82).length, 0u);
}

TEST(QsvOid, AccessorsAndBytewiseComparison) {
  EXPECT_EQ(Hex(oid::Gost2012Digest256()),
            "2a8503070101020"
            "2");
  EXPECT_EQ(Hex(oid::DomainComponent()), "0992268993f22c640119");
  EXPECT_TRUE(QSV_Span_Equal(oid::Entry(oid::kTimeStamping), oid::TimeStamping()));
  // 2.5.29.14 with a non-minimal arc (0x80 0x0E) is the same number but never matches.
  const uint8_t padded[] = {0x55, 0x1D, 0x80, 0x0E};
  EXPECT_EQ(QSV_Span_Compare(oid::SubjectKeyIdentifier(), {padded, 4}), 6);
}

}  // namespace
}  // namespace oid_test
