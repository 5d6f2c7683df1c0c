/*
 * Creates an object by class id in three steps. It gets the factory registry from the service
 * locator, asks the registry for that class's factory, and lets the factory build the instance for
 * the requested interface.
 */
#include "oxa/object/factory.h"

#include "oxa/exceptions.h"

namespace oxa {
namespace detail {

result_t TraceConstructionFailure(IServiceLocator* locator, const char* text) noexcept {
  return TraceCurrentException(locator, text);
}

}  // namespace detail

result_t CreateObjectInstance(IServiceLocator* locator, clsid_t clsid, iid_t iid,
                              void** out) noexcept {
  // *out is cleared before any other check, so every failure after this point leaves it null.
  if (out == nullptr) return kErrInvalidArgument;
  *out = nullptr;
  if (locator == nullptr) return kErrInvalidArgument;
  intrusive_ptr<IFactoryRegistry> registry;
  result_t r = locator->GetInterface(IFactoryRegistry::kIid, 0, registry.Ref());
  if (Failed(r)) return r;
  if (!registry) return kErrInterfaceNotSupported;
  intrusive_ptr<IObjectFactory> factory;
  r = registry->GetFactory(clsid, factory.Ref());
  if (Failed(r)) return r;
  if (!factory) return kErrNotSupported;
  return factory->CreateInstance(locator, iid, out);
}

}  // namespace oxa
