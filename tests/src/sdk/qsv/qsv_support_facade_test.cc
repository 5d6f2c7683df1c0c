// The facade: report lines of a bases folder and the additional roots.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "fakes/temp_dir.h"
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

// Bases folder "bases": x signed under the built-in root, d/y under a
// foreign root, d/z unsigned; "roots" holds a roots file listing the
// foreign root, "badroots" one signed under the foreign root.
class FacadeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fakes::TempDir();
    fakes::TempDir& d = *dir_;
    for (const char* folder : {"bases", "bases/d", "roots", "badroots", "b"})
      ::mkdir((d / folder).c_str(), 0700);
    WriteBytes(d / "content", Bytes(1500, 0x42));
    SignFile("publisher", d / "content", d / "bases/x");
    SignFile("foreign", d / "content", d / "bases/d/y");
    WriteBytes(d / "bases/d/z", Bytes(10, 0x42));
    ::symlink((d / "bases/x").c_str(), (d / "bases/link").c_str());
    built_ = std::time(nullptr);
    const std::string foreign = CertDir("foreign") + "/root.der";
    MustRun(Tool() + " roots " + (d / "roots.json") + " " + IsoTime(built_) + " " + foreign);
    SignFile("publisher", d / "roots.json", d / "roots/qsv_roots.json");
    SignFile("foreign", d / "roots.json", d / "badroots/qsv_roots.json");
    Container(d / "b/qsvcrl.rdb", {Database("publisher", d / "db", "--issue 1")});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    EagerRegistry registry(locator_.locator());
    zemsdk_helpers::RegisterQsvServices(registry, dir_->path());
    handler_.SetRootsFolder(*dir_ / "bases");
  }
  size_t TestRootCount() {
    oxa::intrusive_ptr<crypto::qsv::trusted_root_provider::IQsvTestRootProvider> provider;
    EXPECT_EQ(locator_.get()->GetInterface(
                  crypto::qsv::trusted_root_provider::IQsvTestRootProvider::kIid, 0, provider.Ref()),
              oxa::kOk);
    crypto::qsv::CertificateList roots;
    uint32_t flags = 0;
    EXPECT_EQ(provider->GetTestRoots(1, &roots, &flags), oxa::kOk);
    return roots.size();
  }

  static fakes::TempDir* dir_;
  static std::time_t built_;
  fakes::FrameworkLocator locator_;
  zemsdk::QsvHandlerImpl handler_{locator_.get(), [] { return Ticks(built_ + 3600); }};
};
fakes::TempDir* FacadeTest::dir_ = nullptr;
std::time_t FacadeTest::built_ = 0;

TEST_F(FacadeTest, ReportLines) {
  const std::string b = *dir_ / "bases";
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
  handler_.SetRootsFolder(*dir_ / "none");
  std::string report = "x";
  EXPECT_EQ(handler_.CheckSignatures(false, report), 0);
  EXPECT_EQ(handler_.CheckSignatures(true, report), 0);  // nothing to walk
  EXPECT_EQ(report, "x");
}

TEST_F(FacadeTest, AdditionalRootsMakeForeignFilesTrusted) {
  EXPECT_EQ(handler_.LoadAdditionalRoots(*dir_ / "bases"), 0);  // no roots file there
  EXPECT_EQ(static_cast<uint32_t>(handler_.LoadAdditionalRoots(*dir_ / "badroots")), 0x80000106u);
  EXPECT_EQ(TestRootCount(), 0u);
  ASSERT_EQ(handler_.LoadAdditionalRoots(*dir_ / "roots/"), 0);
  EXPECT_EQ(TestRootCount(), 1u);
  std::string report;
  ASSERT_EQ(handler_.CheckSignatures(true, report), 0);
  EXPECT_NE(report.find("/d/y, result=0, flags=37 "
                        "(Signed|Trusted|Embedded|RevocationCheckSkipped|CounterSignatureUsed)\n"),
            std::string::npos)
      << report;
}

TEST_F(FacadeTest, OldRootsFileIsRefused) {
  zemsdk::QsvHandlerImpl late(locator_.get(), [] { return Ticks(built_ + 16 * 86400); });
  EXPECT_EQ(static_cast<uint32_t>(late.LoadAdditionalRoots(*dir_ / "roots")), 0x80000065u);
  EXPECT_EQ(TestRootCount(), 0u);
}

TEST(QsvFlagNames, Table) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "None"},
      {0x80, "0x80"},
      {0x800001, "Signed|0x800000"},
      {0x403, "Signed|Trusted|IncompleteChain"},
      {0x41, "Signed|0x40"},
      {0x7FF3F, "Signed|Trusted|Embedded|Catalog|RevocationCheckSkipped|CounterSignatureUsed|"
                "SignatureValueNotMatched|MalformedContent|IncompleteChain|Revoked|Expired|"
                "InvalidExtension|UnconsumedCriticalExtension|InvalidUsage|InvalidIssuer|"
                "InvalidBasicContraints|InvalidPurpose"},
  };
  for (const auto& [flags, text] : cases) EXPECT_EQ(zemsdk::qsv::StatusFlagNames(flags), text);
}

TEST(QsvRootsFolder, SharedAndCopied) {
  zemsdk::SetQsvRootsFolder("/a");
  {
    zemsdk::QsvHandlerImpl handler(nullptr);
    handler.SetRootsFolder("/b");
  }
  EXPECT_EQ(zemsdk::GetQsvRootsFolder(), "/b");
  zemsdk::QsvHandlerImpl again(nullptr);
  again.SetRootsFolder("/c");
  EXPECT_EQ(zemsdk::GetQsvRootsFolder(), "/c");
}

}  // namespace
