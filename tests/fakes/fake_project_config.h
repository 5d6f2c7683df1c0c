// A zemsdk::IProjectConfig that answers a fixed product version. Header-only
// so that only tests that link the SDK utilities (which declare the
// interface) pull it in. Immutable after construction; thread-safe.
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

 protected:
  ~FakeProjectConfig() = default;

 private:
  oxa::types::string_t product_version_;
};

}  // namespace fakes
