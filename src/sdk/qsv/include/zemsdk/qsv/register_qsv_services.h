// Registration of the signature side in the SDK's service locator.
#pragma once

#include <string>

#include "zemsdk/locator/service_locator.h"

namespace zemsdk_helpers {

// Registers, in this order and under their class ids: the hasher factory,
// the trusted root provider (made at once, with no roots), the CRL provider
// over the revocation database storage of `unpack_folder` + "/b", and the
// signature service. A failed step throws oxa::CheckResultFailedException;
// the steps before it stay registered.
// REQUIRES: `locator` is one of the SDK's locators.
void RegisterQsvServices(oxa::IServiceLocator* locator, const std::string& unpack_folder);

// Creation callbacks of the three created classes: kErrClassNotFound for a
// foreign class id; an exception of the creation is traced
// ("OxaCreateObject: ") and its code returned.
[[nodiscard]] oxa::result_t CreateQsvHasherFactoryObject(oxa::clsid_t clsid,
                                                         const CreationContext* context,
                                                         oxa::IObject** out) noexcept;
[[nodiscard]] oxa::result_t CreateQsvCrlProviderObject(oxa::clsid_t clsid,
                                                       const CreationContext* context,
                                                       oxa::IObject** out) noexcept;
[[nodiscard]] oxa::result_t CreateQsvServiceObject(oxa::clsid_t clsid,
                                                   const CreationContext* context,
                                                   oxa::IObject** out) noexcept;

}  // namespace zemsdk_helpers
