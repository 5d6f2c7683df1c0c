/*
 * Fills the two holders from a service locator: the trusted-root provider is required and its
 * absence throws, while the test-root provider is optional and is left null when unavailable.
 */
#include "crypto/qsv/common_objects/root_provider_holders.h"

#include "oxa/exceptions.h"
#include "oxa/rtl/error_handling.h"

namespace crypto {
namespace qsv {
namespace common_objects {

TrustedRootProviderHolder::TrustedRootProviderHolder(oxa::IServiceLocator* locator) {
  using trusted_root_provider::IQsvTrustedRootProvider;
  oxa::result_t r = locator == nullptr
                        ? oxa::kErrInvalidArgument
                        : locator->GetInterface(IQsvTrustedRootProvider::kIid, 0, provider_.Ref());
  // A call that succeeds but leaves the pointer null also fails, reported as
  // kErrInterfaceNotSupported; a null locator is reported as kErrInvalidArgument.
  if (oxa::Failed(r) || !provider_)
    throw oxa::GetInterfaceException(IQsvTrustedRootProvider::kIid, OXA_FILE, __LINE__,
                                     oxa::Failed(r) ? r : oxa::kErrInterfaceNotSupported);
}

TestRootProviderHolder::TestRootProviderHolder(oxa::IServiceLocator* locator) {
  using trusted_root_provider::IQsvTestRootProvider;
  if (locator == nullptr) return;
  // On failure the pointer is reset, so the holder stays null whatever GetInterface left in it.
  if (oxa::Failed(locator->GetInterface(IQsvTestRootProvider::kIid, 0, provider_.Ref())))
    provider_.reset();
}

}  // namespace common_objects
}  // namespace qsv
}  // namespace crypto
