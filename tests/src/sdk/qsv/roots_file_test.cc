// The trusted-roots file, the trusted root provider and the revocation
// database storage.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "crypto/qsv/service/qsv_service.h"
#include "fakes/temp_dir.h"
#include "oxa/exceptions.h"
#include "qsv_sdk_support.h"
#include "zemsdk/qsv/crl_data_storage.h"
#include "zemsdk/qsv/trusted_root_provider.h"

namespace {

using namespace qsvtest;
using crypto::qsv::CertificateList;
using crypto::qsv::service::IQsvService;
using crypto::qsv::service::IQsvSignatureVerifier;

// Roots files signed by the build; the build date is fixed, the check time varies.
class RootsFileTest : public ::testing::Test {
 protected:
  // Load needs the verifier, so the test stops early if either the service or the verifier cannot
  // be obtained from the locator.
  void SetUp() override {
    ASSERT_EQ(locator_.get()->GetInterface(IQsvService::kIid, 0, service_.Ref()), oxa::kOk);
    ASSERT_EQ(service_->CreateVerifier(1, 1, verifier_.Ref()), oxa::kOk);
  }
  // Loads a fixture roots file by name, checked as of checkTime, into out; the result must be
  // used.
  [[nodiscard]] oxa::result_t Load(const std::string& name, int64_t checkTime,
                                   CertificateList* out) {
    return zemsdk::qsv::LoadTrustedRootsFile(verifier_.get(), Files(name), checkTime, out);
  }

  SdkLocator locator_{Files()};
  oxa::intrusive_ptr<IQsvService> service_;
  oxa::intrusive_ptr<IQsvSignatureVerifier> verifier_;
};

// The cases trace the window around the build day of 2026-12-10: 2026-12-08T00:00:00, exactly 48
// hours before that day, is refused with 0x80000064, but one second later is accepted;
// 2026-12-24T23:59:59 is still day 14 and is accepted, while 2026-12-25 and later are refused with
// 0x80000065.
TEST_F(RootsFileTest, BuildDateAgainstCheckTime) {
  // Built on 2026-12-10 (15:30 UTC).
  const std::pair<const char*, uint32_t> cases[] = {
      {"2026-12-10T12:00:00", 0},           // the same day, before the build hour
      {"2026-12-09T23:00:00", 0},           // built "tomorrow"
      {"2026-12-08T00:00:01", 0},           // build day begins in under 48 hours
      {"2026-12-08T00:00:00", 0x80000064},  // 48 hours before the build day
      {"2026-12-01T00:00:00", 0x80000064}, {"2026-12-24T23:59:59", 0},  // built on D - 14
      {"2026-12-25T00:00:00", 0x80000065},                              // built on D - 15
      {"2027-06-01T00:00:00", 0x80000065},
  };
  for (const auto& [when, expected] : cases) {
    // out starts with one entry; a failed load must leave it as it is, and a successful load
    // replaces it with the file's two entries.
    CertificateList out{{1, 2, 3}};
    EXPECT_EQ(static_cast<uint32_t>(Load("roots_dated", At(when), &out)), expected) << when;
    EXPECT_EQ(out.size(), expected == 0 ? 2u : 1u) << when;  // replaced only on success
  }
  CertificateList out;
  // One day after the build the file loads, giving the "foreign" fixture root first and three zero
  // bytes second.
  ASSERT_EQ(Load("roots_dated", At("2026-12-11T00:00:00"), &out), oxa::kOk);
  EXPECT_EQ(out[0], RootDer("foreign"));
  EXPECT_EQ(out[1], Bytes(3, 0));  // "AAAA" is stored as decoded, not parsed
}

TEST_F(RootsFileTest, FieldsAndSignature) {
  CertificateList out;
  // Month 0 is January.
  EXPECT_EQ(Load("roots_january", At("2026-01-06T00:00:00"), &out), oxa::kOk);
  EXPECT_EQ(static_cast<uint32_t>(Load("roots_month12", At("2026-12-11T00:00:00"), &out)),
            0x80000046u);
  out.assign(1, Bytes{9});
  // An empty roots file loads successfully and clears an out that held an entry.
  EXPECT_EQ(Load("roots_empty", At("2026-12-11T00:00:00"), &out), oxa::kOk);
  EXPECT_TRUE(out.empty());
  // Valid JSON under a root the verifier does not trust.
  out.assign(1, Bytes{9});
  EXPECT_EQ(static_cast<uint32_t>(Load("roots_foreign", At("2026-12-11T00:00:00"), &out)),
            0x80000106u);
  // The refused foreign-signed file leaves out's single entry in place.
  EXPECT_EQ(out.size(), 1u);
  // A missing file and a null verifier each return their own code, while a negative check time
  // throws TimeSystemError instead of returning a code.
  EXPECT_EQ(static_cast<uint32_t>(Load("missing", At("2026-12-11T00:00:00"), &out)), 0x80010102u);
  EXPECT_EQ(static_cast<uint32_t>(
                zemsdk::qsv::LoadTrustedRootsFile(nullptr, Files("roots_dated"), 0, &out)),
            0x80000046u);
  EXPECT_THROW(static_cast<void>(Load("roots_dated", -5, &out)), oxa::datetime::TimeSystemError);
}

// Any set number returns one built-in root. Test roots start empty with flags cleared, each
// LoadAdditionalRoots replaces the earlier list, and asking with kQsvBuiltInRootOnly returns no
// test roots.
TEST(QsvTrustedRootProvider, Operations) {
  auto provider = oxa::MakeObject<zemsdk::QsvTrustedRootProvider>();
  CertificateList roots, test;
  for (uint32_t set : {0u, 1u, 77u}) {
    ASSERT_EQ(provider->GetTrustedRoots(set, &roots), oxa::kOk);
    ASSERT_EQ(roots.size(), 1u);
  }
  // flags starts at 5 so that the test can see GetTestRoots write 0.
  uint32_t flags = 5;
  ASSERT_EQ(provider->GetTestRoots(1, &test, &flags), oxa::kOk);
  EXPECT_TRUE(test.empty());
  EXPECT_EQ(flags, 0u);
  ASSERT_EQ(provider->LoadAdditionalRoots({{1}, {2}}), oxa::kOk);
  ASSERT_EQ(provider->LoadAdditionalRoots({{3}}), oxa::kOk);  // replaces
  ASSERT_EQ(provider->GetTestRoots(1, &test, &flags), oxa::kOk);
  EXPECT_EQ(test, CertificateList{{3}});
  ASSERT_EQ(provider->GetTestRoots(zemsdk::kQsvBuiltInRootOnly, &test, &flags), oxa::kOk);
  EXPECT_TRUE(test.empty());
  // AddRoots accepts the id 0xD6E715DE and refuses the id 2 with 0x80000046.
  EXPECT_EQ(provider->AddRoots(0xD6E715DEu, {{4}}), oxa::kOk);
  EXPECT_EQ(static_cast<uint32_t>(provider->AddRoots(2, {{4}})), 0x80000046u);
}

// The storage opens qsvcrl.rdb from its folder whether or not the path ends in a slash. The name
// must match case exactly, mode 1 and a null output are refused with their own codes, and
// creating, deleting and counting items all fail.
TEST(QsvCrlDataStorage, OpensOnlyItsItem) {
  fakes::TempDir dir;
  // Three bytes, so that GetSize can show the real file was opened.
  WriteBytes(dir / "qsvcrl.rdb", Bytes{1, 2, 3});
  for (const std::string& folder : {dir.path(), dir.path() + "/"}) {
    auto storage = zemsdk::QsvCrlDataStorage::Create(folder);
    oxa::intrusive_ptr<oxa::IIO> io;
    ASSERT_EQ(storage->OpenItem(oxa::types::u16string_t(u"qsvcrl.rdb"), 0, io.Ref()), oxa::kOk);
    uint64_t size = 0;
    ASSERT_EQ(io->GetSize(&size), oxa::kOk);
    EXPECT_EQ(size, 3u);
    oxa::IIO* none = nullptr;
    EXPECT_EQ(
        static_cast<uint32_t>(storage->OpenItem(oxa::types::u16string_t(u"QSVCRL.RDB"), 0, &none)),
        0x8000004Cu);
    EXPECT_EQ(
        static_cast<uint32_t>(storage->OpenItem(oxa::types::u16string_t(u"qsvcrl.rdb"), 1, &none)),
        0x80000045u);
    EXPECT_EQ(static_cast<uint32_t>(
                  storage->OpenItem(oxa::types::u16string_t(u"qsvcrl.rdb"), 0, nullptr)),
              0x80000046u);
    // none is still null after every refused open.
    EXPECT_EQ(none, nullptr);
    uint32_t count = 0;
    EXPECT_EQ(static_cast<uint32_t>(storage->CreateItem(oxa::types::u16string_t(u"x"), &none)),
              0x80000045u);
    EXPECT_EQ(static_cast<uint32_t>(storage->DeleteItem(oxa::types::u16string_t(u"x"))),
              0x80000045u);
    EXPECT_EQ(static_cast<uint32_t>(storage->GetItemCount(&count)), 0x80000043u);
  }
  // A storage over a folder that does not exist is still created, but opening its item gives the
  // same code as a missing roots file.
  auto missing = zemsdk::QsvCrlDataStorage::Create(dir / "none");
  oxa::IIO* none = nullptr;
  EXPECT_EQ(
      static_cast<uint32_t>(missing->OpenItem(oxa::types::u16string_t(u"qsvcrl.rdb"), 0, &none)),
      0x80010102u);
}

}  // namespace
