// Updatable categories: the adapter that presents the product's legacy
// categories provider (found through the locator) as
// updater::IUpdateableCategoriesProvider, the expansion of category names
// into component names, and the ids under which a file's custom attributes
// are stored.
//
// The adapter's list is fixed at construction; its operations only read it
// and may run from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "oxa/intrusive_ptr.h"
#include "oxa/metainfo/type_descriptor.h"
#include "oxa/object.h"
#include "oxa/types/string.h"
#include "oxa/types/vector.h"

namespace app_core {
namespace service_manager {

struct UpdatableCategory {
  static constexpr oxa::type_id_t kTypeId = 0x7B73EC30u;
  oxa::types::string_t name;
  oxa::types::vector_t<oxa::types::string_t> components;
  // 0 files kept as for any component, 1 in `storePath`, 3 in a data
  // storage named after the category.
  int32_t storeType = 0;
  oxa::types::u16string_t storePath;
};

}  // namespace service_manager
}  // namespace app_core

namespace updater {

using app_core::service_manager::UpdatableCategory;

constexpr int32_t kStoreTypeDefault = 0;
constexpr int32_t kStoreTypeFolder = 1;
constexpr int32_t kStoreTypeDataStorage = 3;

// Only written to the trace.
struct CategoriesForTracing {
  static constexpr oxa::type_id_t kTypeId = 0xF24E47E2u;
  oxa::types::vector_t<UpdatableCategory> categoriesInfo;
};

// The product's provider; outside this system.
class ILegacyUpdateableCategoriesProvider : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x3C57CC54u;
  [[nodiscard]] virtual oxa::result_t GetCategories(
      oxa::types::vector_t<UpdatableCategory>* out) = 0;

 protected:
  ~ILegacyUpdateableCategoriesProvider() = default;
};

class IUpdateableCategoriesProvider : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x40AA486Au;
  // Every category's name, in provider order.
  [[nodiscard]] virtual oxa::result_t GetCategories(
      oxa::types::vector_t<oxa::types::u16string_t>* out) = 0;
  // The first category listing `component`; the component itself when none does.
  [[nodiscard]] virtual oxa::result_t GetCategoryForComponent(
      const oxa::types::u16string_t& component, oxa::types::u16string_t* out) = 0;
  // The folder of a category of store type 1; kErrNotFound for any other.
  [[nodiscard]] virtual oxa::result_t GetStoragePathForCategory(
      const oxa::types::u16string_t& category, oxa::types::u16string_t* out) = 0;

 protected:
  ~IUpdateableCategoriesProvider() = default;
};

// All three operations answer kErrNotFound when no provider was found.
class LegacyUpdateableCategoriesProviderAdapter
    : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
      public oxa::object::Ifaces<IUpdateableCategoriesProvider> {
 public:
  // Reads the provider of `serviceId` (any provider for 0, whose absence
  // leaves the adapter without categories). Throws oxa::SystemException
  // with the failing step's code; kErrNotSupported for a store type other
  // than 0, 1 or 3.
  LegacyUpdateableCategoriesProviderAdapter(oxa::IServiceLocator* locator, uint32_t serviceId);

  [[nodiscard]] oxa::result_t GetCategories(
      oxa::types::vector_t<oxa::types::u16string_t>* out) noexcept override;
  [[nodiscard]] oxa::result_t GetCategoryForComponent(
      const oxa::types::u16string_t& component, oxa::types::u16string_t* out) noexcept override;
  [[nodiscard]] oxa::result_t GetStoragePathForCategory(
      const oxa::types::u16string_t& category, oxa::types::u16string_t* out) noexcept override;

  bool hasCategories() const noexcept { return hasCategories_; }
  const oxa::types::vector_t<UpdatableCategory>& categories() const noexcept { return categories_; }

 protected:
  ~LegacyUpdateableCategoriesProviderAdapter() = default;

 private:
  const UpdatableCategory* Find(const oxa::types::u16string_t& name) const noexcept;

  oxa::intrusive_ptr<oxa::ITracer> tracer_;
  oxa::types::vector_t<UpdatableCategory> categories_;
  bool hasCategories_ = false;
};

// A new adapter (one reference) or the construction's code.
[[nodiscard]] oxa::result_t CreateLegacyCategoriesAdapter(
    oxa::IServiceLocator* locator, uint32_t serviceId,
    oxa::intrusive_ptr<oxa::Object<LegacyUpdateableCategoriesProviderAdapter>>& out) noexcept;

// Names equal but for the case of ASCII letters.
bool CategoryNameEquals(const char16_t* a, size_t aLength, const char16_t* b,
                        size_t bLength) noexcept;

// Replaces every name that is a category by the category's components
// (ASCII letters lower-cased), in place; other names stay. Nothing changes
// when the adapter has no categories.
void ExpandCategoriesToComponents(const LegacyUpdateableCategoriesProviderAdapter& adapter,
                                  oxa::types::vector_t<oxa::types::u16string_t>& names);

// The property id of a custom attribute: CRC-32 (polynomial 0xEDB88320,
// started at 0, no final inversion) of the name with ASCII letters
// lower-cased.
uint32_t CustomAttributeId(const char* name, size_t length) noexcept;

}  // namespace updater
