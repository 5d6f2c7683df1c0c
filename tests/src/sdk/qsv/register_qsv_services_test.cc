// The signature side as the service registers it in the SDK locator.
#include <gtest/gtest.h>

#include "crypto/qsv/crl_provider/crl_provider.h"
#include "crypto/qsv/service/qsv_service.h"
#include "qsv_sdk_support.h"
#include "zemsdk/qsv/trusted_root_provider.h"

namespace {

using namespace qsvtest;
using zemsdk_helpers::CreationContext;

// The live count of QsvTrustedRootProvider rises by one when the locator is built and stays there
// after all four lookups, so looking up the root provider interface makes no further instance.
TEST(RegisterQsvServicesTest, RootsExistAtOnceTheRestOnRequest) {
  // Counting from the current live count keeps the check valid even if objects of this class from
  // earlier tests are still alive.
  const int32_t before = oxa::GetLiveObjectCount<zemsdk::QsvTrustedRootProvider>();
  SdkLocator locator(Files());
  // Made by the registration, before anybody asks for it.
  EXPECT_EQ(oxa::GetLiveObjectCount<zemsdk::QsvTrustedRootProvider>(), before + 1);
  const oxa::iid_t services[] = {crypto::qsv::service::IQsvHasherFactory::kIid,
                                 crypto::qsv::trusted_root_provider::IQsvTrustedRootProvider::kIid,
                                 crypto::qsv::crl_provider::IQsvCrlProvider::kIid,
                                 crypto::qsv::service::IQsvService::kIid};
  for (oxa::iid_t iid : services) {
    oxa::intrusive_ptr<oxa::IObject> first;
    oxa::intrusive_ptr<oxa::IObject> second;
    EXPECT_EQ(locator.get()->GetInterface(iid, 0, first.Ref()), oxa::kOk) << std::hex << iid;
    EXPECT_EQ(locator.get()->GetInterface(iid, 0, second.Ref()), oxa::kOk) << std::hex << iid;
    EXPECT_NE(first, nullptr);
    // Two lookups of the same interface must give the identical object pointer.
    EXPECT_EQ(first, second);  // one shared instance
  }
  EXPECT_EQ(oxa::GetLiveObjectCount<zemsdk::QsvTrustedRootProvider>(), before + 1);
}

// Each creation callback returns kErrClassNotFound for an unknown class id and leaves its output
// null, while the service callback succeeds when given the service class id.
TEST(RegisterQsvServicesTest, CallbacksAnswerOnlyTheirOwnClass) {
  SdkLocator locator(Files());
  // The context carries the locator, and its second field is null here.
  const CreationContext context{locator.get(), nullptr};
  for (auto callback :
       {&zemsdk_helpers::CreateQsvHasherFactoryObject, &zemsdk_helpers::CreateQsvCrlProviderObject,
        &zemsdk_helpers::CreateQsvServiceObject}) {
    oxa::intrusive_ptr<oxa::IObject> object;
    EXPECT_EQ(callback(0x12345678u, &context, object.Ref()), oxa::kErrClassNotFound);
    EXPECT_EQ(object, nullptr);
  }
  oxa::intrusive_ptr<oxa::IObject> service;
  EXPECT_EQ(zemsdk_helpers::CreateQsvServiceObject(crypto::qsv::service::kQsvServiceClassId,
                                                   &context, service.Ref()),
            oxa::kOk);
  EXPECT_NE(service, nullptr);
}

}  // namespace
