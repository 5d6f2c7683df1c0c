/*
 * Keeps one lazily created instance per registered service. GetService returns the cached
 * instance, or builds one through the locator's factory registry and the IObjectV2Creator path
 * with the holder's constructor caller; when that path reports kErrClassNotFound, it falls back to
 * plain object creation and then runs the caller. StaticServiceFactoryImpl is the factory such
 * holders find: CreateInstance forwards to a module getter, and CreateObject runs a creation
 * callback directly or through a caller, whose CallV2 adds its stored argument to the context. One
 * recursive mutex guards the cached instance and the caller.
 */
#include "service_holder.h"

#include <algorithm>

#include "oxa/exceptions.h"
#include "oxa/threads/runnable.h"

namespace zemsdk_helpers {

ServiceHolderImpl::ServiceHolderImpl(oxa::clsid_t clsid, std::vector<oxa::iid_t> iids,
                                     oxa::IObject* instance)
    : clsid_(clsid), iids_(std::move(iids)), instance_(instance) {}

bool ServiceHolderImpl::Lists(oxa::iid_t iid) const {
  // iid 0 matches every holder, so a lookup with iid 0 and service id 0 returns the first
  // registered holder.
  return iid == 0 || std::find(iids_.begin(), iids_.end(), iid) != iids_.end();
}

oxa::result_t ServiceHolderImpl::SupportsInterface(oxa::iid_t iid) noexcept {
  return Lists(iid) ? oxa::kOk : oxa::kErrInterfaceNotSupported;
}

oxa::result_t ServiceHolderImpl::GetService(oxa::IServiceLocator* locator, oxa::iid_t iid,
                                            void** out) noexcept {
  if (out == nullptr) return oxa::kErrInvalidArgument;
  *out = nullptr;
  if (!Lists(iid)) return oxa::kErrInterfaceNotSupported;
  try {
    // The mutex is recursive because CreateInstance below locks it again on the same thread while
    // this lock is held.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (instance_) return instance_->QueryInterface(iid, out);
    oxa::intrusive_ptr<oxa::IObject> created;
    oxa::result_t r = CreateInstance(locator, iid, created.Ref());
    // Example: a factory registered by RegisterStaticFactory has a getter but no callback, so its
    // CreateObject returns kErrClassNotFound. The object is then made through
    // CreateObjectInstance, and the holder's caller is applied to it afterwards.
    if (r == oxa::kErrClassNotFound) {
      created.reset();
      r = oxa::CreateObjectInstance(locator, clsid_, iid, created.Ref());
      if (oxa::Succeeded(r) && caller_) r = caller_->Call(created.get());
    }
    // A failed creation keeps nothing: the next request tries again.
    if (oxa::Failed(r) || !created) return oxa::Failed(r) ? r : oxa::kErrUnexpected;
    instance_ = created;
    *out = created.Detach();
    return r;
  } catch (...) {
    return oxa::CurrentExceptionToResultCode();
  }
}

oxa::result_t ServiceHolderImpl::CreateInstance(oxa::IServiceLocator* locator, oxa::iid_t iid,
                                                void** out) noexcept {
  if (out == nullptr) return oxa::kErrInvalidArgument;
  *out = nullptr;
  if (locator == nullptr) return oxa::kErrInvalidArgument;
  oxa::intrusive_ptr<oxa::IFactoryRegistry> registry;
  oxa::result_t r = locator->GetInterface(oxa::IFactoryRegistry::kIid, 0, registry.Ref());
  if (oxa::Failed(r)) return r;
  oxa::intrusive_ptr<oxa::IObjectFactory> factory;
  r = registry->GetFactory(clsid_, factory.Ref());
  if (oxa::Failed(r)) return r;
  oxa::intrusive_ptr<IObjectV2Creator> creator;
  r = factory->QueryInterface(IObjectV2Creator::kIid, creator.Ref());
  if (oxa::Failed(r)) return r;
  oxa::intrusive_ptr<IConstructorCaller> caller;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    caller = caller_;
  }
  return creator->CreateObject(locator, caller.get(), iid, out);
}

oxa::result_t ServiceHolderImpl::ShutdownService() noexcept {
  oxa::intrusive_ptr<oxa::IShutdown> shutdown;
  oxa::intrusive_ptr<oxa::IObject> instance;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (instance_) {
      // The QueryInterface result is ignored; an instance without IShutdown simply leaves shutdown
      // empty.
      static_cast<void>(instance_->QueryInterface(oxa::IShutdown::kIid, shutdown.Ref()));
    }
    // After the swap the holder is empty; the instance is released when this function returns,
    // after Shutdown.
    instance.swap(instance_);
  }
  // Outside the mutex: stopping a service may wait for its own threads.
  if (shutdown) static_cast<void>(shutdown->Shutdown());  // best effort; the instance goes anyway
  return oxa::kOk;
}

oxa::result_t ServiceHolderImpl::IsInstanceFree() noexcept {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!instance_) return oxa::kOk;
  instance_->AddRef();
  // Taking the count Release reports after an AddRef: 1 means the holder holds the only reference.
  // With one other user the count is 2, and the result is kErrFound.
  return instance_->Release() == 1 ? oxa::kOk : oxa::kErrFound;
}

oxa::result_t ServiceHolderImpl::SetConstructorCaller(IConstructorCaller* caller) noexcept {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  caller_ = caller;
  return oxa::kOk;
}

oxa::result_t StaticServiceFactoryImpl::CreateInstance(oxa::IServiceLocator* locator,
                                                       oxa::iid_t iid, void** out) noexcept {
  if (out == nullptr) return oxa::kErrInvalidArgument;
  *out = nullptr;
  // A factory made by RegisterCreatorFactory has no getter and reports kErrNotImplemented.
  if (getter_ == nullptr) return oxa::kErrNotImplemented;
  oxa::intrusive_ptr<oxa::IObjectFactory> factory;
  const oxa::result_t r = getter_(locator, clsid_, factory.Ref());
  if (oxa::Failed(r)) return r;
  if (!factory) return oxa::kErrNotImplemented;
  return factory->CreateInstance(locator, iid, out);
}

oxa::result_t StaticServiceFactoryImpl::CreateObject(oxa::IServiceLocator* locator,
                                                     IConstructorCaller* caller, oxa::iid_t iid,
                                                     void** out) noexcept {
  if (out == nullptr) return oxa::kErrInvalidArgument;
  *out = nullptr;
  // kErrClassNotFound here is what sends ServiceHolderImpl::GetService to its fallback path.
  if (callback_ == nullptr) return oxa::kErrClassNotFound;
  oxa::intrusive_ptr<oxa::IObject> object;
  oxa::result_t r;
  if (caller != nullptr) {
    // With a caller, creation goes through CallV2, which puts the caller's argument into the
    // context; without one, the context carries no argument.
    r = caller->CallV2(locator, callback_, clsid_, object.Ref());
  } else {
    const CreationContext context{locator, nullptr};
    r = callback_(clsid_, &context, object.Ref());
  }
  if (oxa::Failed(r)) return r;
  if (!object) return oxa::kErrUnexpected;
  return object->QueryInterface(iid, out);
}

oxa::result_t ConstructorCallerBaseV2::CallV2(oxa::IServiceLocator* locator,
                                              CreationCallback callback, oxa::clsid_t clsid,
                                              oxa::IObject** out) noexcept {
  if (out == nullptr || callback == nullptr) return oxa::kErrInvalidArgument;
  *out = nullptr;
  // The context carries the locator and the stored argument, which may be null.
  const CreationContext context{locator, argument_.get()};
  return callback(clsid, &context, out);
}

}  // namespace zemsdk_helpers
