// Path variables: the SDK's environment service expands placeholders such
// as "%Data%" in paths and settings.
//
// zemsdk::Environment (class kEnvironmentClassId, registered in the SDK
// locator as oxa::IEnvironment) defines "%Data%" (data root + "/d"),
// "%DataRoot%", "%PCID%" and "%ProductVersion%" from the project
// configuration, plus the extra variables of its settings (the built-in four
// cannot be replaced). zemsdk::ExtraEnvironment replaces its own variables
// and hands the result to a base environment (a run adds "%DataFolder%").
//
// Expansion: each "%name%" token found in the table is replaced by its value
// (values are not expanded again); unknown tokens and a lone "%" stay.
// Thread-safety: Construct once (the locator's holder does it on creation);
// expansions only read and may run on any thread.
#pragma once

#include <map>
#include <string>

#include "oxa/object.h"
#include "oxa/system/environment.h"

namespace zemsdk {

constexpr oxa::clsid_t kEnvironmentClassId = 0x4566E96Fu;

struct EnvironmentSettings {
  // Names with their percent signs ("%DataFolder%").
  std::map<std::u16string, std::u16string> variables;
  // Used by ExtraEnvironment only; may be null.
  oxa::IEnvironment* base = nullptr;
};

class IEnvironmentConstruct : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xA6B5E625u;
  [[nodiscard]] virtual oxa::result_t Construct(const EnvironmentSettings* settings) = 0;

 protected:
  ~IEnvironmentConstruct() = default;
};

// kEnvironmentClassId: a factory of the SDK environment; other ids: null and
// kErrNotImplemented.
[[nodiscard]] oxa::result_t GetEnvironmentObjectFactory(oxa::IServiceLocator* locator,
                                                        oxa::clsid_t clsid,
                                                        oxa::IObjectFactory** out) noexcept;

// A new layered environment over `settings.base`, created with `locator`
// (which must offer an allocator and a tracer) and constructed.
[[nodiscard]] oxa::result_t CreateExtraEnvironment(oxa::IServiceLocator* locator,
                                                   const EnvironmentSettings& settings,
                                                   oxa::IEnvironment** out) noexcept;

// Expands `text` with `variables` as described above.
std::u16string ExpandVariables(const std::u16string& text,
                               const std::map<std::u16string, std::u16string>& variables);

}  // namespace zemsdk
