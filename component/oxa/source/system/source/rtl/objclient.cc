#include "oxa/rtl/objclient.h"

namespace oxa {
namespace detail {

namespace {
// The request site every required look-up reports.
constexpr char kRequestFile[] = "rtl/objclient";
constexpr int32_t kRequestLine = 55;
}  // namespace

void* GetServiceOrThrow(IServiceLocator* locator, iid_t iid) {
  void* service = nullptr;
  const result_t r = locator->GetInterface(iid, 0, &service);
  if (Failed(r)) throw GetInterfaceException(iid, kRequestFile, kRequestLine, r);
  if (service == nullptr) throw GetInterfaceException(iid, kRequestFile, kRequestLine, kErrInterfaceNotSupported);
  return service;
}

}  // namespace detail
}  // namespace oxa
