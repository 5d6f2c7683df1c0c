/*
 * Fetches a required interface from a locator and throws a GetInterfaceException with a fixed
 * request site when the result fails or the pointer is null.
 */
#include "oxa/object/service_strategy.h"

#include "oxa/exceptions.h"

namespace oxa {
namespace detail {

void* GetServiceOrThrow(IServiceLocator* locator, iid_t iid) {
  void* service = nullptr;
  const result_t r = locator->GetInterface(iid, 0, &service);
  if (Failed(r)) throw GetInterfaceException(iid, "rtl/objclient", 55, r);
  if (service == nullptr) throw GetInterfaceException(iid, "rtl/objclient", 55, kErrInterfaceNotSupported);
  return service;
}

}  // namespace detail
}  // namespace oxa
