// The registrations of the update appliers, their data and the appliers of
// this product:
//   "WUBAUR"  AvBasesApplier   reloads the engine's bases from the folder;
//   "Updater" UpdaterApplier   nothing to do;
//   "QSVCRL"  QsvCrlApplier    hands "qsvcrl.rdb" of the folder to the
//                              revocation database provider.
// The registries hold these three from first use on; RegisterApplier adds
// more at start-up, before any run (the registries take no lock).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "zemsdk/interfaces/update_appliers.h"

class IBasesFacade;

namespace zemsdk {
namespace update_appliers {

struct ApplierEntry {
  ApplierCreator creator;
  int32_t dataKind = kNoApplierData;
};
using ApplierRegistry = std::map<std::string, ApplierEntry>;

// Registries ordered by byte-wise comparison of their keys.
const ApplierRegistry& GetApplierRegistry();
const CategoryRegistry& GetCategoryRegistry();
const CategoryRegistry& GetComponentRegistry();

// With a category: the category is the applier's key and the registration is
// listed under the category and each of its components. Without one: the
// first component is the key, the other registries are not touched. A key
// already present keeps its first registration.
void RegisterApplier(const ApplierRegistration& registration);

class ApplierDataWithServiceLocator : public IApplierData {
 public:
  explicit ApplierDataWithServiceLocator(oxa::IServiceLocator* locator) : locator_(locator) {}
  int32_t GetKind() const override { return kNoApplierData; }
  oxa::IServiceLocator* GetServiceLocator() const { return locator_.get(); }

 private:
  oxa::intrusive_ptr<oxa::IServiceLocator> locator_;
};

template <int32_t Kind>
class LocatorApplierData : public ApplierDataWithServiceLocator {
 public:
  using ApplierDataWithServiceLocator::ApplierDataWithServiceLocator;
  int32_t GetKind() const override { return Kind; }
};

using AvApplierData = LocatorApplierData<kAvApplierData>;
using CdbmApplierData = LocatorApplierData<kCdbmApplierData>;
using QsvCrlApplierData = LocatorApplierData<kQsvCrlApplierData>;

class WqtApplierData : public ApplierDataWithServiceLocator {
 public:
  WqtApplierData(oxa::IServiceLocator* locator, std::string data1, std::string data2,
                 std::string data3)
      : ApplierDataWithServiceLocator(locator),
        data1(std::move(data1)),
        data2(std::move(data2)),
        data3(std::move(data3)) {}
  int32_t GetKind() const override { return kWqtApplierData; }
  const std::string data1, data2, data3;
};

// Both operations reload the bases of `facade` with the folder; a failed
// reload answers kErrBasesCorrupted, a reload that throws
// kErrUnspecifiedError, a folder that is not confined kErrInvalidArgument.
class AvBasesApplier : public IApplier {
 public:
  // REQUIRES: `facade` outlives the applier.
  explicit AvBasesApplier(IBasesFacade& facade) : facade_(facade) {}
  [[nodiscard]] oxa::result_t OnInstalled(const std::string& folder) noexcept override;
  [[nodiscard]] oxa::result_t OnRemoved(const std::string& folder) noexcept override;

 private:
  [[nodiscard]] oxa::result_t Reload(const std::string& folder) noexcept;
  IBasesFacade& facade_;
};

class UpdaterApplier : public IApplier {
 public:
  [[nodiscard]] oxa::result_t OnInstalled(const std::string&) noexcept override { return oxa::kOk; }
  [[nodiscard]] oxa::result_t OnRemoved(const std::string&) noexcept override { return oxa::kOk; }
};

// Reaches the revocation database provider through the data's locator.
// Every failure (also a folder that is not confined) answers
// kErrUnspecifiedError.
class QsvCrlApplier : public IApplier {
 public:
  // Throws std::runtime_error "QsvCrl data not provided" unless `data` is of
  // kind kQsvCrlApplierData.
  explicit QsvCrlApplier(std::unique_ptr<IApplierData> data);
  // Prepares the folder's "qsvcrl.rdb" and, when the provider takes it,
  // commits it.
  [[nodiscard]] oxa::result_t OnInstalled(const std::string& folder) noexcept override;
  [[nodiscard]] oxa::result_t OnRemoved(const std::string& folder) noexcept override;

 private:
  std::unique_ptr<IApplierData> data_;
};

// True for an absolute folder without "." or ".." segments and without NUL:
// the only folders appliers act on (the folder comes from the update's index).
bool IsConfinedFolder(const std::string& folder) noexcept;

// The registrations the product makes, in registration order.
ApplierRegistration AvBasesRegistration();
ApplierRegistration UpdaterRegistration();
ApplierRegistration QsvCrlRegistration();

}  // namespace update_appliers
}  // namespace zemsdk
