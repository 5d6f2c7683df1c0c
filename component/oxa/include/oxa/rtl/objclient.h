// Client helpers for required services: a look-up that must succeed throws
// oxa::GetInterfaceException carrying the interface id and the locator's code.
#pragma once

#include "oxa/exceptions.h"
#include "oxa/object.h"

namespace oxa {

// Asks `locator` for interface I (service id 0) into `out`. On a failed
// look-up throws oxa::GetInterfaceException and `out` stays null.
// REQUIRES: locator != nullptr.
template <class I>
void GetInterface(IServiceLocator* locator, intrusive_ptr<I>& out) {
  out.reset();
  void* raw = nullptr;
  const result_t r = locator->GetInterface(IidOf<I>, 0, &raw);
  if (Failed(r)) throw GetInterfaceException(IidOf<I>, OXA_FILE, __LINE__, r);
  if (raw == nullptr) {
    throw GetInterfaceException(IidOf<I>, OXA_FILE, __LINE__, kErrInterfaceNotSupported);
  }
  out.reset(static_cast<I*>(raw), false);
}

template <class I>
intrusive_ptr<I> GetInterface(IServiceLocator* locator) {
  intrusive_ptr<I> out;
  GetInterface(locator, out);
  return out;
}

}  // namespace oxa
