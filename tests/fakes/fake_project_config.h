// A zemsdk::IProjectConfig that answers a fixed product version and empty
// values otherwise. Header-only so that only tests that link the SDK
// utilities (which declare the interface) pull it in. Immutable after
// construction (Construct is refused); thread-safe.
#pragma once

#include <string>

#include "oxa/object.h"
#include "zemsdk/project_config.h"

namespace fakes {

class FakeProjectConfig : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                          public oxa::object::Ifaces<zemsdk::IProjectConfig> {
 public:
  explicit FakeProjectConfig(const std::string& product_version)
      : product_version_(product_version.c_str()) {}

  const oxa::types::string_t& GetProductVersion() noexcept override { return product_version_; }
  int32_t GetProductCode() noexcept override { return 0; }
  const oxa::types::string_t& GetApplicationId() noexcept override { return empty_; }
  const oxa::types::string_t& GetInstallationId() noexcept override { return empty_; }
  const oxa::types::string_t& GetDataRoot() noexcept override { return empty_; }
  const oxa::types::string_t& GetLanguage() noexcept override { return empty_; }
  const oxa::types::string_t& GetOsName() noexcept override { return empty_; }
  const oxa::types::string_t& GetTarget() noexcept override { return empty_; }
  const oxa::types::string_t& GetReservedString() noexcept override { return empty_; }
  const oxa::types::vector_t<oxa::types::string_t>& GetComponentIds() noexcept override {
    return no_ids_;
  }
  [[nodiscard]] oxa::result_t Construct(const zemsdk::ProjectSettings&) noexcept override {
    return oxa::kErrNotSupported;
  }

 protected:
  ~FakeProjectConfig() = default;

 private:
  oxa::types::string_t product_version_;
  const oxa::types::string_t empty_;
  const oxa::types::vector_t<oxa::types::string_t> no_ids_;
};

}  // namespace fakes
