#include "bases_storage/bases_facade.h"
#include "zemsdk/update_appliers/appliers.h"

namespace zemsdk {
namespace update_appliers {

oxa::result_t AvBasesApplier::Reload(const std::string& folder) noexcept {
  if (!IsConfinedFolder(folder)) return oxa::kErrInvalidArgument;
  try {
    // Scans that hold the old engine keep it; the next scan gets the new one.
    return facade_.ReloadBases(folder) == 0 ? oxa::kOk : oxa::kErrBasesCorrupted;
  } catch (...) {
    // The bases folder's temporary link or folder could not be made.
    return oxa::kErrUnspecifiedError;
  }
}

oxa::result_t AvBasesApplier::OnInstalled(const std::string& folder) noexcept {
  return Reload(folder);
}

oxa::result_t AvBasesApplier::OnRemoved(const std::string& folder) noexcept {
  return Reload(folder);
}

ApplierRegistration AvBasesRegistration() {
  ApplierRegistration registration;
  registration.components = {"WUBAUR"};
  registration.creator = [](std::unique_ptr<IApplier>& out, std::unique_ptr<IApplierData>) {
    out = std::make_unique<AvBasesApplier>(bases_storage::GetBasesFacade());
  };
  return registration;
}

ApplierRegistration UpdaterRegistration() {
  ApplierRegistration registration;
  registration.components = {"Updater"};
  registration.creator = [](std::unique_ptr<IApplier>& out, std::unique_ptr<IApplierData>) {
    out = std::make_unique<UpdaterApplier>();
  };
  return registration;
}

}  // namespace update_appliers
}  // namespace zemsdk
