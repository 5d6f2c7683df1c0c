// Bases that take the root providers from a locator and hold them.
#pragma once

#include "crypto/qsv/common_objects/interfaces.h"
#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"

namespace crypto {
namespace qsv {
namespace common_objects {

// Required: a missing provider throws oxa::GetInterfaceException.
class TrustedRootProviderHolder {
 public:
  explicit TrustedRootProviderHolder(oxa::IServiceLocator* locator);
  trusted_root_provider::IQsvTrustedRootProvider* GetTrustedRootProvider() const noexcept {
    return provider_.get();
  }

 protected:
  ~TrustedRootProviderHolder() = default;

 private:
  oxa::intrusive_ptr<trusted_root_provider::IQsvTrustedRootProvider> provider_;
};

// Optional: null when the locator offers none.
class TestRootProviderHolder {
 public:
  explicit TestRootProviderHolder(oxa::IServiceLocator* locator);
  trusted_root_provider::IQsvTestRootProvider* GetTestRootProvider() const noexcept {
    return provider_.get();
  }

 protected:
  ~TestRootProviderHolder() = default;

 private:
  oxa::intrusive_ptr<trusted_root_provider::IQsvTestRootProvider> provider_;
};

}  // namespace common_objects
}  // namespace qsv
}  // namespace crypto
