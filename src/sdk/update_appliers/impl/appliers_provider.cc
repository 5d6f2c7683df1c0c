/*
 * Hands out the update appliers of one run by component name and builds that provider from an
 * update request. GetApplier first checks its cache. Otherwise it looks the name up in the shared
 * applier registry, moves the matching applier data out of the provider's pool, runs the
 * registered creator and caches the result. Construct builds one data object per kind from the
 * holder's service locator and replaces the holder's provider. The two registry queries forward to
 * the process-wide registries.
 */
#include "zemsdk/update_appliers/appliers_provider.h"

#include <exception>

#include "oxa/object/factory.h"
#include "zemsdk/update_appliers/appliers.h"

namespace zemsdk {
namespace update_appliers {

IApplier* AppliersProviderImpl::GetApplier(const std::string& component) {
  // The cache makes repeated calls for a component return the same applier for as long as the
  // provider lives.
  const auto made = appliers_.find(component);
  if (made != appliers_.end()) return made->second.get();
  const ApplierRegistry& registry = GetApplierRegistry();
  const auto entry = registry.find(component);
  if (entry == registry.end()) return nullptr;
  std::unique_ptr<IApplierData> data;
  // The data is moved out of the pool, so only the first creator asking for a kind gets it. A
  // missing slot, or one already emptied, leaves `data` null.
  if (entry->second.dataKind != kNoApplierData) {
    const auto slot = applierData_.find(entry->second.dataKind);
    if (slot != applierData_.end()) data = std::move(slot->second);
  }
  std::unique_ptr<IApplier> applier;
  entry->second.creator(applier, std::move(data));
  // Nothing is cached here, and the moved data is not put back into the pool.
  if (!applier) return nullptr;
  try {
    // The pointer is taken before the move, because `applier` is empty afterwards.
    IApplier* const result = applier.get();
    appliers_.emplace(component, std::move(applier));
    return result;
  } catch (const std::exception&) {
    return nullptr;
  }
}

const CategoryRegistry& AppliersProviderImpl::GetCategoryRegistry() const {
  return update_appliers::GetCategoryRegistry();
}

const ApplierRegistration* AppliersProviderImpl::FindComponentRegistration(
    const std::string& component) const {
  const CategoryRegistry& registry = GetComponentRegistry();
  const auto found = registry.find(component);
  return found == registry.end() ? nullptr : &found->second;
}

}  // namespace update_appliers

// `provider_` is assigned only after every allocation has succeeded, so a throw keeps the previous
// provider. A success drops every applier the old provider had created.
oxa::result_t AppliersProviderHolderImpl::Construct(const UpdateRequest& request) noexcept {
  using namespace update_appliers;
  try {
    oxa::IServiceLocator* locator = GetServiceLocator();
    std::map<int32_t, std::unique_ptr<IApplierData>> data;
    data[kAvApplierData] = std::make_unique<AvApplierData>(locator);
    data[kCdbmApplierData] = std::make_unique<CdbmApplierData>(locator);
    // Only this kind carries request fields: the three wqt strings.
    data[kWqtApplierData] = std::make_unique<WqtApplierData>(locator, request.wqtData1,
                                                             request.wqtData2, request.wqtData3);
    data[kQsvCrlApplierData] = std::make_unique<QsvCrlApplierData>(locator);
    provider_ = std::make_unique<AppliersProviderImpl>(std::move(data));
    return oxa::kOk;
  } catch (...) {
    return oxa::kErrUnspecifiedError;
  }
}

oxa::result_t CreateAppliersProviderHolder(oxa::IServiceLocator* locator, oxa::iid_t iid,
                                           void** out) noexcept {
  return oxa::LocatorObjectFactory::CreateInstance<AppliersProviderHolderImpl>(locator, iid, out);
}

}  // namespace zemsdk
