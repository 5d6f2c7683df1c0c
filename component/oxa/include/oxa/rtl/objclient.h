// Client helpers for required services: a look-up that must succeed throws
// oxa::GetInterfaceException carrying the interface id and the locator's code.
#pragma once

#include "oxa/exceptions.h"
#include "oxa/object.h"

namespace oxa {

namespace detail {
// Asks `locator` for `iid` (service id 0) and returns the counted pointer.
// Throws oxa::GetInterfaceException with the locator's code (request site
// rtl/objclient, line 55) when the look-up fails or yields no pointer.
// REQUIRES: locator != nullptr.
void* GetServiceOrThrow(IServiceLocator* locator, iid_t iid);
}  // namespace detail

// Asks `locator` for interface I (service id 0) into `out`. On a failed
// look-up throws oxa::GetInterfaceException and `out` stays null.
// REQUIRES: locator != nullptr.
template <class I>
void GetInterface(IServiceLocator* locator, intrusive_ptr<I>& out) {
  out.reset();
  out.reset(static_cast<I*>(detail::GetServiceOrThrow(locator, IidOf<I>)), false);
}

template <class I>
intrusive_ptr<I> GetInterface(IServiceLocator* locator) {
  intrusive_ptr<I> out;
  GetInterface(locator, out);
  return out;
}

}  // namespace oxa
