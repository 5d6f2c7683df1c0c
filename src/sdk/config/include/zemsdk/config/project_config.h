// The project configuration object (zemsdk::IProjectConfig, declared with
// the SDK utilities) and its registration in the SDK locator.
#pragma once

#include "oxa/object.h"
#include "oxa/object/factory.h"
#include "zemsdk/project_config.h"

namespace zemsdk {

constexpr oxa::clsid_t kProjectConfigClassId = 0x70522F50u;

// kProjectConfigClassId: a new factory of the project configuration; any
// other id: null and kErrNotImplemented.
[[nodiscard]] oxa::result_t GetProjectConfigObjectFactory(oxa::IServiceLocator* locator,
                                                          oxa::clsid_t clsid,
                                                          oxa::IObjectFactory** out) noexcept;

// Registers the project configuration in `locator` (one of the SDK's
// locators), constructed with `settings` when first asked for.
[[nodiscard]] oxa::result_t RegisterProjectConfig(oxa::IServiceLocator* locator,
                                                  const ProjectSettings& settings) noexcept;

}  // namespace zemsdk
