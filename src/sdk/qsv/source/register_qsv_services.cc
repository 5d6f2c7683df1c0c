#include "zemsdk/qsv/register_qsv_services.h"

#include "crypto/qsv/crl_provider/crl_provider.h"
#include "crypto/qsv/service/qsv_service.h"
#include "oxa/rtl/error_handling.h"
#include "zemsdk/qsv/crl_data_storage.h"
#include "zemsdk/qsv/trusted_root_provider.h"

namespace zemsdk_helpers {

namespace {

[[nodiscard]] oxa::result_t CreateCrlProvider(oxa::IServiceLocator* locator, oxa::iid_t iid,
                                              void** out) noexcept {
  return crypto::qsv::crl_provider::CreateCrlProvider(locator, iid, out);
}

}  // namespace

void RegisterQsvServices(IQsvServiceRegistry& registry, const std::string& folder) {
  using namespace crypto::qsv;
  OXA_CHECK_RESULT(registry.RegisterClass(service::kQsvHasherFactoryClassId,
                                          &service::CreateHasherFactory,
                                          {service::IQsvHasherFactory::kIid}));
  oxa::intrusive_ptr<oxa::Object<zemsdk::QsvTrustedRootProvider>> roots =
      oxa::MakeObject<zemsdk::QsvTrustedRootProvider>();
  OXA_CHECK_RESULT(registry.RegisterObject(
      zemsdk::kQsvTrustedRootProviderId,
      static_cast<trusted_root_provider::IQsvTrustedRootProvider*>(roots.get()),
      {trusted_root_provider::IQsvTrustedRootProvider::kIid,
       trusted_root_provider::IQsvTestRootProvider::kIid,
       product_platform::IQsvAdditionalRootsLoader::kIid}));
  oxa::intrusive_ptr<storage::IDataStorage> storage =
      zemsdk::QsvCrlDataStorage::Create(folder + "/b");
  OXA_CHECK_RESULT(
      registry.RegisterObject(kQsvCrlDataStorageId, storage.get(), {storage::IDataStorage::kIid}));
  OXA_CHECK_RESULT(registry.RegisterClass(
      crl_provider::kCrlProviderClassId, &CreateCrlProvider,
      {crl_provider::IQsvCrlProvider::kIid, 0x08D05DD5u /* storage update delegate */}));
  OXA_CHECK_RESULT(registry.RegisterClass(service::kQsvServiceClassId, &service::CreateService,
                                          {service::IQsvService::kIid}));
}

}  // namespace zemsdk_helpers
