// The updater's view of component categories for one run, taken from the
// update appliers' registrations (the run's IAppliersProviderHolder). The
// product's appliers register no categories, so every component answers
// kErrNotFound. Reads only; any thread.
#pragma once

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "oxa/object/service_strategy.h"
#include "updater/tasks/categories.h"
#include "zemsdk/interfaces/update_appliers.h"

namespace zemsdk {

class UpdaterCategoriesProvider
    : public oxa::ObjectRootEx<oxa::AllocatorTracerLocatorStrategy>,
      public oxa::object::Ifaces<updater::IUpdateableCategoriesProvider> {
 public:
  // Takes the locator's IAppliersProviderHolder; its absence throws
  // oxa::CheckResultFailedException.
  explicit UpdaterCategoriesProvider(oxa::IServiceLocator* locator);
  // Registered category names in byte-wise order, as UTF-16 (invalid UTF-8
  // throws std::bad_cast, answered with its code).
  [[nodiscard]] oxa::result_t GetCategories(
      oxa::types::vector_t<oxa::types::u16string_t>* out) noexcept override;
  // The category whose registration lists `component`; kErrNotFound (out
  // untouched) when none does.
  [[nodiscard]] oxa::result_t GetCategoryForComponent(
      const oxa::types::u16string_t& component, oxa::types::u16string_t* out) noexcept override;
  // Always kErrNotFound.
  [[nodiscard]] oxa::result_t GetStoragePathForCategory(
      const oxa::types::u16string_t& category, oxa::types::u16string_t* out) noexcept override;

 protected:
  ~UpdaterCategoriesProvider() = default;

 private:
  update_appliers::IAppliersProvider& Provider() const;
  oxa::intrusive_ptr<IAppliersProviderHolder> appliersHolder_;
};

[[nodiscard]] oxa::result_t CreateUpdaterCategoriesProvider(oxa::IServiceLocator* locator,
                                                            oxa::iid_t iid, void** out) noexcept;

}  // namespace zemsdk
