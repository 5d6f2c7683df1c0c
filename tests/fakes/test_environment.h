// An oxa::IEnvironment for tests: expands %Name% from a table; "%Data%" is
// the data root followed by "/d", as the SDK's environment does.
// Unknown names and a lone '%' are copied as they are. Thread-safe after
// construction.
#pragma once

#include <map>
#include <string>

#include "oxa/object.h"
#include "oxa/system/environment.h"

namespace fakes {

class TestEnvironment : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                        public oxa::object::Ifaces<oxa::IEnvironment> {
 public:
  // `data_root` is UTF-8.
  explicit TestEnvironment(const std::string& data_root);

  [[nodiscard]] oxa::result_t ExpandEnvironmentVars(const char16_t* text,
                                                    oxa::types::u16string_t* out) noexcept override;

  // The folder "%Data%" expands to, UTF-8.
  std::string DataFolder() const;

 protected:
  ~TestEnvironment() = default;

 private:
  std::map<std::u16string, std::u16string> vars_;
};

}  // namespace fakes
