// The system module's class-id switch.
#pragma once

#include "oxa/object.h"
#include "oxa/system/class_ids.h"

namespace oxa {
namespace system {

// For a class id of the system module stores a new factory (counted for the
// caller) in `*out` and returns 0; any other id sets `*out` to null and
// returns kErrNotImplemented. `locator` (may be null) is used only to trace a
// failure. Any thread.
[[nodiscard]] result_t GetObjectFactory(IServiceLocator* locator, clsid_t clsid,
                                        IObjectFactory** out) noexcept;

}  // namespace system
}  // namespace oxa
