// The facade: report lines of a bases folder and the additional roots.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include "qsv_sdk_support.h"
#include "zemsdk/qsv/qsv_handler.h"
#include "zemsdk/qsv/trusted_root_provider.h"

namespace {

using namespace qsvtest;

std::vector<std::string> Lines(const std::string& report) {
  std::vector<std::string> lines;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The bases folder of the fixtures: x signed under the built-in root, d/y
// under a foreign root, d/z unsigned, a link to x; "roots" holds a roots file
// (built 2026-12-10) listing the foreign root, "badroots" the same text signed
// under the foreign root.
class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override { handler_.SetRootsFolder(Files("bases")); }
  size_t TestRootCount() {
    oxa::intrusive_ptr<crypto::qsv::trusted_root_provider::IQsvTestRootProvider> provider;
    EXPECT_EQ(
        locator_.get()->GetInterface(crypto::qsv::trusted_root_provider::IQsvTestRootProvider::kIid,
                                     0, provider.Ref()),
        oxa::kOk);
    crypto::qsv::CertificateList roots;
    uint32_t flags = 0;
    EXPECT_EQ(provider->GetTestRoots(1, &roots, &flags), oxa::kOk);
    return roots.size();
  }

  SdkLocator locator_{Files()};
  zemsdk::QsvHandlerImpl handler_{locator_.get(), [] { return At("2026-12-11T00:00:00"); }};
};

TEST_F(FacadeTest, ReportLines) {
  const std::string b = Files("bases");
  const std::vector<std::string> expected = {
      b + "/d/y, result=80000106, flags=405 (Signed|Embedded|IncompleteChain)",
      b + "/d/z, result=80000106, flags=0 (None)",
      b + "/x, result=0, flags=27 (Signed|Trusted|Embedded|CounterSignatureUsed)",
  };
  for (const std::string& folder : {b, b + "/"}) {
    std::string report = "kept\n";
    handler_.SetRootsFolder(folder);
    ASSERT_EQ(handler_.CheckSignatures(true, report), 0);
    EXPECT_EQ(report.substr(0, 5), "kept\n");
    std::vector<std::string> lines = Lines(report.substr(5));
    EXPECT_EQ(lines, expected) << report;
  }
}

TEST_F(FacadeTest, WithoutBasesOnlyTheVerifierIsMade) {
  handler_.SetRootsFolder(Files("none"));
  std::string report = "x";
  EXPECT_EQ(handler_.CheckSignatures(false, report), 0);
  EXPECT_EQ(handler_.CheckSignatures(true, report), 0);  // nothing to walk
  EXPECT_EQ(report, "x");
}

TEST_F(FacadeTest, AdditionalRootsMakeForeignFilesTrusted) {
  EXPECT_EQ(handler_.LoadAdditionalRoots(Files("bases")), 0);  // no roots file there
  EXPECT_EQ(static_cast<uint32_t>(handler_.LoadAdditionalRoots(Files("badroots"))), 0x80000106u);
  EXPECT_EQ(TestRootCount(), 0u);
  ASSERT_EQ(handler_.LoadAdditionalRoots(Files("roots/")), 0);
  EXPECT_EQ(TestRootCount(), 1u);
  // A loaded root does not vouch for the next roots file.
  EXPECT_EQ(static_cast<uint32_t>(handler_.LoadAdditionalRoots(Files("badroots"))), 0x80000106u);
  EXPECT_EQ(TestRootCount(), 1u);
  std::string report;
  ASSERT_EQ(handler_.CheckSignatures(true, report), 0);
  EXPECT_NE(report.find("/d/y, result=0, flags=37 "
                        "(Signed|Trusted|Embedded|RevocationCheckSkipped|CounterSignatureUsed)\n"),
            std::string::npos)
      << report;
}

TEST_F(FacadeTest, OldRootsFileIsRefused) {
  zemsdk::QsvHandlerImpl late(locator_.get(), [] { return At("2026-12-26T00:00:00"); });
  EXPECT_EQ(static_cast<uint32_t>(late.LoadAdditionalRoots(Files("roots"))), 0x80000065u);
  EXPECT_EQ(TestRootCount(), 0u);
}

TEST(QsvFlagNames, Table) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "None"},
      {0x80, "0x80"},
      {0x800001, "Signed|0x800000"},
      {0x403, "Signed|Trusted|IncompleteChain"},
      {0x41, "Signed|0x40"},
      {0x7FF3F,
       "Signed|Trusted|Embedded|Catalog|RevocationCheckSkipped|CounterSignatureUsed|"
       "SignatureValueNotMatched|MalformedContent|IncompleteChain|Revoked|Expired|"
       "InvalidExtension|UnconsumedCriticalExtension|InvalidUsage|InvalidIssuer|"
       "InvalidBasicContraints|InvalidPurpose"},
  };
  for (const auto& [flags, text] : cases) EXPECT_EQ(zemsdk::qsv::StatusFlagNames(flags), text);
}

// The folder is shared while a facade lives and gone with it: a new facade
// starts empty.
TEST(QsvRootsFolder, SharedWhileAFacadeLivesAndEmptyAfter) {
  zemsdk::SetQsvRootsFolder("/a");
  {
    zemsdk::QsvHandlerImpl handler(nullptr);
    handler.SetRootsFolder("/b");
    EXPECT_EQ(zemsdk::GetQsvRootsFolder(), "/b");
  }
  EXPECT_EQ(zemsdk::GetQsvRootsFolder(), "");
  zemsdk::QsvHandlerImpl again(nullptr);
  EXPECT_EQ(zemsdk::GetQsvRootsFolder(), "");
  again.SetRootsFolder("/c");
  EXPECT_EQ(zemsdk::GetQsvRootsFolder(), "/c");
}

// A second start makes a new handler while a caller still holds the first:
// releasing the old one leaves the current handler's roots in place.
TEST(QsvRootsFolder, AnOlderHandlerReleasedKeepsTheCurrentRoots) {
  auto first = std::make_unique<zemsdk::QsvHandlerImpl>(nullptr);
  first->SetRootsFolder("/first");
  zemsdk::QsvHandlerImpl current(nullptr);
  current.SetRootsFolder("/current");
  first.reset();
  EXPECT_EQ(zemsdk::GetQsvRootsFolder(), "/current");
}

}  // namespace
