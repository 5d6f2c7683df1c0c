// The per-run appliers provider and its holder. The holder is a framework
// object made by the run's locator; Construct builds a new provider with the
// applier data of the request, and the provider creates each applier on its
// first use and keeps it until the holder is constructed again or destroyed.
// Used by one run at a time; no locks.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "oxa/object/service_strategy.h"
#include "zemsdk/interfaces/update_appliers.h"

namespace zemsdk {
namespace update_appliers {

class AppliersProviderImpl : public IAppliersProvider {
 public:
  explicit AppliersProviderImpl(std::map<int32_t, std::unique_ptr<IApplierData>> applierData)
      : applierData_(std::move(applierData)) {}
  IApplier* GetApplier(const std::string& component) override;
  const CategoryRegistry& GetCategoryRegistry() const override;
  const ApplierRegistration* FindComponentRegistration(const std::string& component) const override;

 private:
  // Each kind is handed to one applier only.
  std::map<int32_t, std::unique_ptr<IApplierData>> applierData_;
  std::map<std::string, std::unique_ptr<IApplier>> appliers_;
};

}  // namespace update_appliers

class AppliersProviderHolderImpl
    : public oxa::ObjectRootEx<oxa::AllocatorTracerLocatorStrategy>,
      public oxa::object::Ifaces<IAppliersProviderHolder, IAppliersProviderHolderConstruct> {
 public:
  explicit AppliersProviderHolderImpl(oxa::IServiceLocator* locator) : ObjectRootEx(locator) {}
  update_appliers::IAppliersProvider* GetProvider() noexcept override { return provider_.get(); }
  [[nodiscard]] oxa::result_t Construct(const UpdateRequest& request) noexcept override;

 protected:
  ~AppliersProviderHolderImpl() = default;

 private:
  std::unique_ptr<update_appliers::AppliersProviderImpl> provider_;
};

// A new holder on `locator` (memory from its allocator), as the generic
// factory of kClsidAppliersProviderHolder makes it.
[[nodiscard]] oxa::result_t CreateAppliersProviderHolder(oxa::IServiceLocator* locator,
                                                         oxa::iid_t iid, void** out) noexcept;

}  // namespace zemsdk
