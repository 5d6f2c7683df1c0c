/*
 * Answers the updater's category questions from the registrations held by the run's appliers
 * provider. The constructor fetches the provider holder from the locator once. Each query then
 * asks the holder for its current provider, so a query made before the holder's Construct throws
 * kErrNotInitialized, which is traced and returned. Names are converted between multibyte and
 * UTF-16 with updater_text. Every exception is turned into a result code by TraceCurrentException.
 */
#include "zemsdk/updater/categories_provider.h"

#include "oxa/exceptions.h"
#include "oxa/object/factory.h"
#include "text.h"

namespace zemsdk {

UpdaterCategoriesProvider::UpdaterCategoriesProvider(oxa::IServiceLocator* locator)
    : ObjectRootEx(locator) {
  const oxa::result_t r =
      locator->GetInterface(IAppliersProviderHolder::kIid, 0, appliersHolder_.Ref());
  // A lookup that succeeds with a null holder is reported as kErrInterfaceNotSupported.
  if (oxa::Failed(r) || !appliersHolder_) {
    throw oxa::CheckResultFailedException("src/sdk/updater/impl/update_categories", __LINE__,
                                          oxa::Failed(r) ? r : oxa::kErrInterfaceNotSupported);
  }
}

update_appliers::IAppliersProvider& UpdaterCategoriesProvider::Provider() const {
  // Fetched on every call, because Construct can replace the provider during the holder's life.
  update_appliers::IAppliersProvider* provider = appliersHolder_->GetProvider();
  if (provider == nullptr) {
    throw oxa::ResultCodeException(__FILE__, __LINE__, oxa::kErrNotInitialized);
  }
  return *provider;
}

oxa::result_t UpdaterCategoriesProvider::GetCategories(
    oxa::types::vector_t<oxa::types::u16string_t>* out) noexcept {
  try {
    // Names are appended to `out`, which is not cleared. If a conversion throws, the names already
    // added stay in it.
    for (const auto& entry : Provider().GetCategoryRegistry()) {
      out->push_back(updater_text::ToUtf16(entry.first));
    }
    return oxa::kOk;
  } catch (...) {
    return oxa::TraceCurrentException(GetServiceLocator(),
                                      "UpdaterCategoriesProvider::GetCategories: ");
  }
}

oxa::result_t UpdaterCategoriesProvider::GetCategoryForComponent(
    const oxa::types::u16string_t& component, oxa::types::u16string_t* out) noexcept {
  try {
    const update_appliers::ApplierRegistration* registration =
        Provider().FindComponentRegistration(updater_text::ToMultibyte(component));
    if (registration == nullptr) return oxa::kErrNotFound;
    *out = updater_text::ToUtf16(registration->category);
    return oxa::kOk;
  } catch (...) {
    return oxa::TraceCurrentException(GetServiceLocator(),
                                      "UpdaterCategoriesProvider::GetCategoryForComponent: ");
  }
}

oxa::result_t UpdaterCategoriesProvider::GetStoragePathForCategory(
    const oxa::types::u16string_t&, oxa::types::u16string_t*) noexcept {
  // Both parameters are unused.
  return oxa::kErrNotFound;
}

oxa::result_t CreateUpdaterCategoriesProvider(oxa::IServiceLocator* locator, oxa::iid_t iid,
                                              void** out) noexcept {
  return oxa::LocatorObjectFactory::CreateInstance<UpdaterCategoriesProvider>(locator, iid, out);
}

}  // namespace zemsdk
