// Registration of the signature side in the SDK's service locator.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "oxa/object.h"

namespace zemsdk_helpers {

// Creation callback of a class: the object's interface `iid` into *out.
using QsvCreationCallback = oxa::result_t (*)(oxa::IServiceLocator*, oxa::iid_t, void**) noexcept;

// What the SDK locator offers for the registration.
class IQsvServiceRegistry {
 public:
  virtual ~IQsvServiceRegistry() = default;
  // A class made on the first request for one of `iids`.
  [[nodiscard]] virtual oxa::result_t RegisterClass(oxa::clsid_t clsid, QsvCreationCallback create,
                                                    const std::vector<oxa::iid_t>& iids) = 0;
  // An object made already, offering `iids`.
  [[nodiscard]] virtual oxa::result_t RegisterObject(uint32_t id, oxa::IObject* object,
                                                     const std::vector<oxa::iid_t>& iids) = 0;
};

// Id under which the revocation database storage is offered to the CRL
// provider's creation.
constexpr uint32_t kQsvCrlDataStorageId = 0x4D903F17u;

// Registers the hasher factory, the trusted root provider, the CRL provider
// with its data storage over `folder` + "/b", and the signature service.
// A failed registration throws oxa::CheckResultFailedException.
void RegisterQsvServices(IQsvServiceRegistry& registry, const std::string& folder);

}  // namespace zemsdk_helpers
