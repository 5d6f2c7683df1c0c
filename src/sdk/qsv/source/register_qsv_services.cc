/*
 * Wires three QSV classes into a service locator: each gets a creator function that builds an
 * object only for its own class id, and a service holder listing the interfaces it serves. The
 * trusted root provider differs: one instance is made at registration and handed to its holder
 * under three interface ids. The CRL provider's holder is given a constructor caller carrying a
 * data storage rooted at unpack_folder + "/b", which the CRL creator reads back from the creation
 * context's argument. Each registration result goes through OXA_CHECK_RESULT.
 */
#include "zemsdk/qsv/register_qsv_services.h"

#include "crypto/qsv/crl_provider/crl_provider.h"
#include "crypto/qsv/service/qsv_service.h"
#include "oxa/exceptions.h"
#include "oxa/rtl/error_handling.h"
#include "zemsdk/qsv/crl_data_storage.h"
#include "zemsdk/qsv/trusted_root_provider.h"

namespace zemsdk_helpers {

namespace {

// Prefix for the trace written when a create callback throws.
constexpr char kCreationFailedText[] = "OxaCreateObject: ";

// Calls `create` for the class `own` only, keeping exceptions inside.
template <class Create>
[[nodiscard]] oxa::result_t CreateOwnClass(oxa::clsid_t own, oxa::clsid_t clsid,
                                           const CreationContext* context, oxa::IObject** out,
                                           Create create) noexcept {
  // `out` is cleared before the class check, so every failure after this point leaves the caller
  // holding null.
  if (out == nullptr) return oxa::kErrInvalidArgument;
  *out = nullptr;
  // The class id is checked before the context, so a foreign class id with a null context still
  // reports kErrClassNotFound.
  if (clsid != own) return oxa::kErrClassNotFound;
  if (context == nullptr) return oxa::kErrInvalidArgument;
  try {
    return create(context, reinterpret_cast<void**>(out));
  } catch (...) {
    // Any exception from `create` is turned into a result through the context's locator, so
    // nothing escapes the noexcept callers.
    return oxa::TraceCurrentException(context->locator, kCreationFailedText);
  }
}

}  // namespace

oxa::result_t CreateQsvHasherFactoryObject(oxa::clsid_t clsid, const CreationContext* context,
                                           oxa::IObject** out) noexcept {
  using namespace crypto::qsv::service;
  // The hasher factory is created with flags 0 and gets nothing from the context but its locator.
  return CreateOwnClass(
      kQsvHasherFactoryClassId, clsid, context, out,
      [](const CreationContext* c, void** o) { return CreateHasherFactory(c->locator, 0, o); });
}

oxa::result_t CreateQsvCrlProviderObject(oxa::clsid_t clsid, const CreationContext* context,
                                         oxa::IObject** out) noexcept {
  using namespace crypto::qsv::crl_provider;
  return CreateOwnClass(
      kCrlProviderClassId, clsid, context, out, [](const CreationContext* c, void** o) {
        // The storage comes with the holder's constructor caller.
        oxa::intrusive_ptr<storage::IDataStorage> storage;
        // With no constructor argument the CRL provider is created with a null storage; a failing
        // QueryInterface is handled by OXA_CHECK_RESULT, and anything it throws is caught in
        // CreateOwnClass.
        if (c->argument != nullptr) {
          OXA_CHECK_RESULT(c->argument->QueryInterface(storage::IDataStorage::kIid, storage.Ref()));
        }
        // The storage pointer is only lent: the local intrusive_ptr keeps its reference just until
        // the lambda returns.
        return CreateCrlProvider(c->locator, storage.get(), 0, o);
      });
}

oxa::result_t CreateQsvServiceObject(oxa::clsid_t clsid, const CreationContext* context,
                                     oxa::IObject** out) noexcept {
  using namespace crypto::qsv::service;
  return CreateOwnClass(
      kQsvServiceClassId, clsid, context, out,
      [](const CreationContext* c, void** o) { return CreateService(c->locator, 0, o); });
}

void RegisterQsvServices(oxa::IServiceLocator* locator, const std::string& unpack_folder) {
  using namespace crypto::qsv;
  OXA_CHECK_RESULT(RegisterCreatorFactory(locator, service::kQsvHasherFactoryClassId,
                                          &CreateQsvHasherFactoryObject));
  // Registered with no instance (nullptr), unlike the root provider holder below.
  OXA_CHECK_RESULT(RegisterServiceHolder(locator, service::kQsvHasherFactoryClassId,
                                         {service::IQsvHasherFactory::kIid}, nullptr, 0));

  // Exists from registration on: the roots are loaded into it before anybody
  // asks for the verifier.
  oxa::intrusive_ptr<oxa::Object<zemsdk::QsvTrustedRootProvider>> roots =
      oxa::MakeObject<zemsdk::QsvTrustedRootProvider>();
  // One object serves all three interface ids; the cast picks its IQsvTrustedRootProvider base as
  // the registered pointer.
  OXA_CHECK_RESULT(RegisterServiceHolder(
      locator, zemsdk::kQsvTrustedRootProviderId,
      {trusted_root_provider::IQsvTrustedRootProvider::kIid,
       trusted_root_provider::IQsvTestRootProvider::kIid,
       product_platform::IQsvAdditionalRootsLoader::kIid},
      static_cast<trusted_root_provider::IQsvTrustedRootProvider*>(roots.get()), 0));

  OXA_CHECK_RESULT(RegisterCreatorFactory(locator, crl_provider::kCrlProviderClassId,
                                          &CreateQsvCrlProviderObject));
  OXA_CHECK_RESULT(RegisterServiceHolder(locator, crl_provider::kCrlProviderClassId,
                                         {crl_provider::IQsvCrlProvider::kIid}, nullptr, 0));
  oxa::intrusive_ptr<storage::IDataStorage> storage =
      zemsdk::QsvCrlDataStorage::Create(unpack_folder + "/b");
  // The caller is a temporary released at the end of this statement, so after it only references
  // the locator took keep it alive.
  OXA_CHECK_RESULT(
      SetServiceConstructorCaller(locator, crl_provider::kCrlProviderClassId,
                                  oxa::MakeObject<ConstructorCallerBaseV2>(storage.get()).get()));

  OXA_CHECK_RESULT(
      RegisterCreatorFactory(locator, service::kQsvServiceClassId, &CreateQsvServiceObject));
  OXA_CHECK_RESULT(RegisterServiceHolder(locator, service::kQsvServiceClassId,
                                         {service::IQsvService::kIid}, nullptr, 0));
}

}  // namespace zemsdk_helpers
