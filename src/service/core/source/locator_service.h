// A face of a service from the SDK's service locator.
#pragma once

#include "oxa/exceptions.h"
#include "oxa/object.h"

namespace service {

// The service answering for I in `locator`; a null locator or a failed lookup
// throws oxa::GetInterfaceException.
template <class I>
oxa::intrusive_ptr<I> GetService(oxa::IServiceLocator* locator) {
  oxa::intrusive_ptr<I> service;
  const oxa::result_t result = locator == nullptr
                                   ? oxa::kErrNotInitialized
                                   : locator->GetInterface(I::kIid, 0, service.Ref());
  if (oxa::Failed(result) || !service) {
    throw oxa::GetInterfaceException(I::kIid, __FILE__, __LINE__,
                                     oxa::Failed(result) ? result : oxa::kErrInterfaceNotSupported);
  }
  return service;
}

}  // namespace service
