// The registration helpers every registration goes through.
#include <algorithm>

#include "oxa/exceptions.h"
#include "oxa/metainfo/metainfo_registry.h"
#include "oxa/services/ps_factory_registry.h"
#include "oxa/system/class_ids.h"
#include "service_holder.h"

namespace zemsdk_helpers {

namespace {

// The factory registry is reached through the locator's GetInterface, since the locator's
// QueryInterface does not offer it.
[[nodiscard]] oxa::result_t RegisterFactoryObject(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                                  ModuleGetter getter,
                                                  CreationCallback callback) noexcept {
  if (locator == nullptr) return oxa::kErrInvalidArgument;
  oxa::intrusive_ptr<oxa::IFactoryRegistry> registry;
  if (oxa::Failed(locator->GetInterface(oxa::IFactoryRegistry::kIid, 0, registry.Ref())) ||
      !registry) {
    return oxa::kErrUnspecifiedError;
  }
  try {
    oxa::intrusive_ptr<oxa::IObjectFactory> factory =
        oxa::MakeObject<StaticServiceFactoryImpl>(clsid, getter, callback);
    // A second factory for an already registered class id is dropped by the registry, yet this
    // still returns kOk.
    return registry->RegisterFactory(clsid, factory.get());
  } catch (...) {
    return oxa::TraceCurrentException(locator, oxa::kObjectConstructionFailedText);
  }
}

// Adds a new object of `clsid` as `provider_iid` to the global registry the
// locator offers as `global_iid`.
template <class IGlobal, class IProvider>
[[nodiscard]] oxa::result_t AddGlobalProvider(oxa::IServiceLocator* locator, oxa::clsid_t clsid) {
  // The global registry is looked up in the locator, and a new object of the class is added to it
  // as a provider.
  oxa::intrusive_ptr<IGlobal> global;
  oxa::result_t r = locator->GetInterface(IGlobal::kIid, 0, global.Ref());
  if (oxa::Failed(r)) return r;
  oxa::intrusive_ptr<IProvider> provider;
  r = oxa::CreateObjectInstance(locator, clsid, IProvider::kIid, provider.Ref());
  if (oxa::Failed(r)) return r;
  return global->AddProvider(provider.get());
}

// kErrNotFound when the class lists neither registry interface; otherwise
// the last addition's result (the first failure stops).
[[nodiscard]] oxa::result_t AddToGlobalRegistries(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                                  const std::vector<oxa::iid_t>& iids) {
  // The two registry classes themselves are excluded and get kErrProhibited, so they are
  // registered as ordinary services.
  if (clsid == oxa::system::kClsidMetaInfoRegistry ||
      clsid == oxa::system::kClsidPSFactoryRegistry) {
    return oxa::kErrProhibited;
  }
  // Example: iids {IStructMetaInfoRegistry, X} give the result of the one provider addition, and X
  // is skipped; iids {X} alone give kErrNotFound.
  oxa::result_t r = oxa::kErrNotFound;
  for (oxa::iid_t iid : iids) {
    if (iid == oxa::IStructMetaInfoRegistry::kIid) {
      r = AddGlobalProvider<oxa::IGlobalStructMetaInfoRegistry, oxa::IStructMetaInfoRegistry>(
          locator, clsid);
    } else if (iid == oxa::IPSFactoryRegistry2::kIid) {
      r = AddGlobalProvider<oxa::IGlobalPSFactoryRegistry, oxa::IPSFactoryRegistry2>(locator,
                                                                                     clsid);
    } else {
      continue;
    }
    if (oxa::Failed(r)) return r;
  }
  return r;
}

}  // namespace

oxa::result_t RegisterStaticFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                    ModuleGetter getter) noexcept {
  return RegisterFactoryObject(locator, clsid, getter, nullptr);
}

oxa::result_t RegisterCreatorFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                     CreationCallback callback) noexcept {
  return RegisterFactoryObject(locator, clsid, nullptr, callback);
}

oxa::result_t RegisterServiceHolder(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                    const std::vector<oxa::iid_t>& iids, oxa::IObject* instance,
                                    uint32_t service_id) noexcept {
  if (locator == nullptr) return oxa::kErrInvalidArgument;
  try {
    // A registry provider joins the global registry; it is no service of its own.
    if (oxa::Succeeded(AddToGlobalRegistries(locator, clsid, iids))) return oxa::kOk;
    oxa::intrusive_ptr<IServiceHolder> holder;
    try {
      holder = oxa::MakeObject<ServiceHolderImpl>(clsid, iids, instance);
    } catch (...) {
      return oxa::TraceCurrentException(locator, oxa::kObjectConstructionFailedText);
    }
    oxa::intrusive_ptr<ILocatorController> controller;
    const oxa::result_t r = locator->GetInterface(ILocatorController::kIid, 0, controller.Ref());
    if (oxa::Failed(r)) return r;
    // Service id 0 means "use the class id", so service ids and class ids share one key space.
    return controller->RegisterService(service_id != 0 ? service_id : clsid, holder.get());
  } catch (...) {
    return oxa::CurrentExceptionToResultCode();
  }
}

oxa::result_t RegisterStaticService(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                    const std::vector<oxa::iid_t>& iids, ModuleGetter getter,
                                    uint32_t service_id) noexcept {
  // The factory is registered first; if the holder registration then fails, the factory stays
  // registered.
  const oxa::result_t r = RegisterStaticFactory(locator, clsid, getter);
  if (oxa::Failed(r)) return r;
  return RegisterServiceHolder(locator, clsid, iids, nullptr, service_id);
}

oxa::result_t SetServiceConstructorCaller(oxa::IServiceLocator* locator, uint32_t service_id,
                                          IConstructorCaller* caller) noexcept {
  if (locator == nullptr) return oxa::kErrInvalidArgument;
  oxa::intrusive_ptr<ILocatorController> controller;
  oxa::result_t r = locator->GetInterface(ILocatorController::kIid, 0, controller.Ref());
  if (oxa::Failed(r)) return r;
  oxa::intrusive_ptr<IServiceHolder> holder;
  r = controller->GetServiceHolder(service_id, holder.Ref());
  if (oxa::Failed(r)) return r;
  // A lookup that succeeds but yields no holder is also reported as kErrNotFound.
  if (!holder) return oxa::kErrNotFound;
  return holder->SetConstructorCaller(caller);
}

oxa::result_t UnregisterStaticService(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                      uint32_t service_id) noexcept {
  if (locator == nullptr) return oxa::kErrInvalidArgument;
  oxa::intrusive_ptr<ILocatorController> controller;
  if (oxa::Failed(locator->GetInterface(ILocatorController::kIid, 0, controller.Ref()))) {
    // A locator without a controller is answered with kFalse rather than an error.
    return oxa::kFalse;
  }
  // The same id rule as registration applies: 0 maps to the class id.
  return controller->UnregisterService(service_id != 0 ? service_id : clsid);
}

}  // namespace zemsdk_helpers
