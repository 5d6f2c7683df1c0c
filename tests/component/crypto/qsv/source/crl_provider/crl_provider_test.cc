// The CRL provider's own update protocol: the codes of refused databases, a
// second pending update, item names, and creation. Updates applied the way a
// run applies them (through the revocation-list applier, seen by the
// verifiers made afterwards) are tested with the applier.
#include "crypto/qsv/crl_provider/crl_provider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app_core/service_manager/storage_update_delegate.h"
#include "component/crypto/qsv/source/service/qsv_test_support.h"
#include "crypto/qsv/service/qsv_service.h"
#include "fakes/framework_services.h"
#include "fakes/temp_dir.h"

// Named, so that its helpers stay apart from the other test files built with it.
namespace crl_provider_test {
namespace {

using namespace qsvtest;
using app_core::service_manager::IStorageUpdateDelegate;
using app_core::service_manager::StorageUpdate;
using crypto::qsv::ByteSpan;
using crypto::qsv::crl_provider::IQsvCrlProvider;
using crypto::qsv::service::IQsvService;
using crypto::qsv::service::IQsvSignatureVerificationResult;
using crypto::qsv::service::IQsvSignatureVerifier;

class CrlProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    roots_ = oxa::MakeObject<TestRootProviders>();
    roots_->Set({RootDer("publisher")});
    ASSERT_EQ(locator_.locator()->RegisterService(
                  100, static_cast<crypto::qsv::trusted_root_provider::IQsvTrustedRootProvider*>(
                           roots_.get())),
              oxa::kOk);
    ASSERT_EQ(crypto::qsv::crl_provider::CreateCrlProvider(locator_.get(), Storage("issue1").get(),
                                                           IQsvCrlProvider::kIid, provider_.Ref()),
              oxa::kOk);
    ASSERT_EQ(locator_.locator()->RegisterService(101, provider_.get()), oxa::kOk);
    ASSERT_EQ(provider_->QueryInterface(IStorageUpdateDelegate::kIid, delegate_.Ref()), oxa::kOk);
    ASSERT_EQ(
        crypto::qsv::service::CreateService(locator_.get(), IQsvService::kIid, service_.Ref()),
        oxa::kOk);
  }

  static oxa::intrusive_ptr<storage::IDataStorage> Storage(const std::string& folder) {
    return oxa::intrusive_ptr<storage::IDataStorage>(oxa::MakeObject<FolderStorage>(Files(folder)));
  }
  static StorageUpdate Update(const std::u16string& name = u"qsvcrl.rdb") {
    StorageUpdate update;
    update.items.push_back(oxa::types::u16string_t(name.c_str()));
    return update;
  }
  [[nodiscard]] oxa::result_t Prepare(const std::string& folder,
                                      const std::u16string& name = u"qsvcrl.rdb") {
    return delegate_->OnStorageUpdated(Storage(folder).get(), Update(name));
  }

  // Code and flags of the good file under a new mode-1 verifier (or `v`).
  std::pair<uint32_t, uint32_t> Check(IQsvSignatureVerifier* v = nullptr) {
    oxa::intrusive_ptr<IQsvSignatureVerifier> made;
    if (v == nullptr) {
      EXPECT_EQ(service_->CreateVerifier(1, 1, made.Ref()), oxa::kOk);
      v = made.get();
    }
    oxa::intrusive_ptr<IQsvSignatureVerificationResult> result;
    const oxa::result_t code = v->Verify(OpenRead(Files("good")).get(), ByteSpan{}, result.Ref());
    uint32_t flags = 0;
    if (result) {
      EXPECT_EQ(result->GetStatus(&flags), oxa::kOk);
    }
    return {static_cast<uint32_t>(code), flags};
  }

  fakes::FrameworkLocator locator_;
  oxa::intrusive_ptr<oxa::Object<TestRootProviders>> roots_;
  oxa::intrusive_ptr<IQsvCrlProvider> provider_;
  oxa::intrusive_ptr<IStorageUpdateDelegate> delegate_;
  oxa::intrusive_ptr<IQsvService> service_;
};

TEST_F(CrlProviderTest, InvalidUpdatesAreRefusedAndTheOldDataKept) {
  EXPECT_TRUE(oxa::Failed(Prepare("garbage")));
  EXPECT_TRUE(oxa::Failed(Prepare("unsigned")));
  EXPECT_EQ(static_cast<uint32_t>(Prepare("empty")), 0x80010102u);
  // No rollback to older revocation data.
  EXPECT_EQ(static_cast<uint32_t>(Prepare("issue0")), 0x8000005Bu);
  // Nothing pending: the commit changes nothing.
  ASSERT_EQ(delegate_->CommitUpdate(Storage("empty").get(), Update()), oxa::kOk);
  EXPECT_EQ(Check().first, 0u);
  // Nothing was left pending by the refusals.
  EXPECT_EQ(Prepare("issue2"), oxa::kOk);
}

TEST_F(CrlProviderTest, SecondPendingUpdateIsRefused) {
  ASSERT_EQ(Prepare("issue2"), oxa::kOk);
  EXPECT_EQ(static_cast<uint32_t>(Prepare("issue2")), 0x8000006Au);
  EXPECT_EQ(delegate_->RollbackUpdate(), oxa::kOk);
  ASSERT_EQ(delegate_->CommitUpdate(Storage("empty").get(), Update()), oxa::kOk);
  EXPECT_EQ(Check().first, 0u);  // rolled back: still the first data
  EXPECT_EQ(Prepare("issue2"), oxa::kOk);
}

TEST_F(CrlProviderTest, ItemNameMatching) {
  // Another name prepares nothing; ASCII case does not matter.
  EXPECT_EQ(Prepare("issue2", u"qsvcrl.rdb.tmp"), oxa::kOk);
  EXPECT_EQ(Prepare("issue2", u"other"), oxa::kOk);
  EXPECT_EQ(Prepare("issue2", u"QSVCRL.RDB"), oxa::kOk);
  EXPECT_EQ(static_cast<uint32_t>(Prepare("issue2")), 0x8000006Au);
}

TEST_F(CrlProviderTest, ProviderNeedsValidData) {
  IQsvCrlProvider* none = nullptr;
  EXPECT_EQ(static_cast<uint32_t>(crypto::qsv::crl_provider::CreateCrlProvider(
                locator_.get(), Storage("empty").get(), IQsvCrlProvider::kIid,
                reinterpret_cast<void**>(&none))),
            0x80010102u);
  EXPECT_TRUE(oxa::Failed(crypto::qsv::crl_provider::CreateCrlProvider(
      locator_.get(), Storage("garbage").get(), IQsvCrlProvider::kIid,
      reinterpret_cast<void**>(&none))));
  EXPECT_EQ(none, nullptr);
  // An empty file is no container: taken as current it would leave mode-1
  // verifiers without revocation data, trusting revoked signers.
  fakes::TempDir dir;
  WriteBytes(dir / "qsvcrl.rdb", {});
  oxa::intrusive_ptr<storage::IDataStorage> empty(oxa::MakeObject<FolderStorage>(dir.path()));
  EXPECT_TRUE(oxa::Failed(crypto::qsv::crl_provider::CreateCrlProvider(
      locator_.get(), empty.get(), IQsvCrlProvider::kIid, reinterpret_cast<void**>(&none))));
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(oxa::Failed(delegate_->OnStorageUpdated(empty.get(), Update())));
}

}  // namespace
}  // namespace crl_provider_test
