/*
 * Keeps services in an id-ordered map and factories in a class-id map, both behind one read-write
 * lock: lookups take it shared and changes take it exclusive. GetInterface answers from the
 * services, and GetFactory from the factories and then the optional module resolver.
 * RegisterModuleClass creates objects through CreateObjectInstance with this locator, then adds
 * each either to a global registry or to the service map. Objects leaving either map are released
 * only after the lock is dropped.
 */
#include "fakes/test_service_locator.h"

#include <algorithm>
#include <mutex>

#include "oxa/metainfo/metainfo_registry.h"
#include "oxa/services/ps_factory_registry.h"

namespace fakes {
namespace {

// Ids of the global registries and of what their providers offer.
constexpr oxa::clsid_t kClsidMetaInfoRegistry = 0xD7F83506u;
constexpr oxa::clsid_t kClsidPSFactoryRegistry = 0x59E90960u;

}  // namespace

// A non-empty iids list is authoritative even when the object answers more. Only an empty list
// falls back to a QueryInterface probe, whose result is released when probe goes out of scope.
bool TestServiceLocator::Offers(const Service& service, oxa::iid_t iid) {
  if (!service.iids.empty()) {
    return std::find(service.iids.begin(), service.iids.end(), iid) != service.iids.end();
  }
  oxa::intrusive_ptr<oxa::IObject> probe;
  return oxa::Succeeded(service.object->QueryInterface(iid, probe.Ref()));
}

oxa::result_t TestServiceLocator::GetInterface(oxa::iid_t iid, uint32_t service_id,
                                               void** out) noexcept {
  if (out == nullptr) return oxa::kErrInvalidArgument;
  *out = nullptr;
  std::shared_lock<std::shared_mutex> lock(mutex_);
  // A named service either offers the interface or the call fails; there is no fallback to other
  // services or to the locator itself.
  if (service_id != 0) {
    auto it = services_.find(service_id);
    if (it == services_.end() || !Offers(it->second, iid)) return oxa::kErrInterfaceNotSupported;
    return it->second.object->QueryInterface(iid, out);
  }
  // Map order makes the lowest id win when several services offer the same interface.
  for (auto& entry : services_) {
    if (Offers(entry.second, iid)) return entry.second.object->QueryInterface(iid, out);
  }
  // The locator answers as IFactoryRegistry only when no registered service offers it, so a
  // service registered for that id takes precedence.
  if (iid == oxa::IFactoryRegistry::kIid) {
    return static_cast<oxa::IFactoryRegistry*>(this)->QueryInterface(iid, out);
  }
  return oxa::kErrInterfaceNotSupported;
}

oxa::result_t TestServiceLocator::RegisterFactory(oxa::clsid_t clsid,
                                                  oxa::IObjectFactory* factory) noexcept {
  if (factory == nullptr) return oxa::kErrInvalidArgument;
  try {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    // emplace leaves an existing entry untouched, so a second registration of the same class id is
    // dropped yet still reports kOk.
    factories_.emplace(clsid, oxa::intrusive_ptr<oxa::IObjectFactory>(factory));
  } catch (...) {
    return oxa::kErrOutOfMemory;
  }
  return oxa::kOk;
}

oxa::result_t TestServiceLocator::UnregisterFactory(oxa::clsid_t clsid) noexcept {
  // Declared before the lock, so it is destroyed after the lock is released and the factory's last
  // release runs outside the mutex.
  oxa::intrusive_ptr<oxa::IObjectFactory> gone;
  std::unique_lock<std::shared_mutex> lock(mutex_);
  auto it = factories_.find(clsid);
  if (it == factories_.end()) return oxa::kErrNotFound;
  gone = std::move(it->second);
  factories_.erase(it);
  return oxa::kOk;
}

oxa::result_t TestServiceLocator::GetFactory(oxa::clsid_t clsid, oxa::IObjectFactory** out) noexcept {
  if (out == nullptr) return oxa::kErrInvalidArgument;
  *out = nullptr;
  ModuleResolver resolver;
  {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto it = factories_.find(clsid);
    if (it != factories_.end()) {
      it->second->AddRef();
      *out = it->second.get();
      return oxa::kOk;
    }
    // The resolver is copied under the lock and called after the lock is released, so it may call
    // back into this locator.
    resolver = resolver_;
  }
  if (resolver != nullptr && oxa::Succeeded(resolver(this, clsid, out)) && *out != nullptr) {
    return oxa::kOk;
  }
  // A resolver that failed or produced null may still have written a pointer; its reference is
  // dropped so the caller sees null on failure.
  if (*out != nullptr) (*out)->Release();
  *out = nullptr;
  return oxa::kErrNotSupported;
}

oxa::result_t TestServiceLocator::RegisterService(uint32_t service_id, oxa::IObject* service,
                                                  std::vector<oxa::iid_t> iids) {
  // Id 0 is refused because GetInterface reads id 0 as "search every service".
  if (service_id == 0 || service == nullptr) return oxa::kErrInvalidArgument;
  std::unique_lock<std::shared_mutex> lock(mutex_);
  if (services_.count(service_id) != 0) return oxa::kErrFound;
  services_[service_id] = Service{oxa::intrusive_ptr<oxa::IObject>(service), std::move(iids)};
  return oxa::kOk;
}

oxa::result_t TestServiceLocator::UnregisterService(uint32_t service_id) {
  Service gone;
  std::unique_lock<std::shared_mutex> lock(mutex_);
  auto it = services_.find(service_id);
  if (it == services_.end()) return oxa::kErrNotFound;
  gone = std::move(it->second);
  services_.erase(it);
  return oxa::kOk;
}

uint32_t TestServiceLocator::NextServiceId() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  // The map is ordered, so the last key is the largest: ids {1, 5} give 6, and an empty map gives
  // 1.
  return services_.empty() ? 1u : services_.rbegin()->first + 1u;
}

oxa::result_t TestServiceLocator::RegisterModuleClass(oxa::clsid_t clsid,
                                                      const std::vector<oxa::iid_t>& iids) {
  if (clsid == kClsidMetaInfoRegistry || clsid == kClsidPSFactoryRegistry) return oxa::kErrProhibited;
  bool added_as_provider = false;
  // A class offering both registry interfaces is created twice, once for each global registry, and
  // is not kept as a service.
  if (std::find(iids.begin(), iids.end(), oxa::IStructMetaInfoRegistry::kIid) != iids.end()) {
    oxa::intrusive_ptr<oxa::IGlobalStructMetaInfoRegistry> global;
    oxa::result_t r = GetInterface(oxa::IGlobalStructMetaInfoRegistry::kIid, 0, global.Ref());
    if (oxa::Failed(r)) return r;
    oxa::intrusive_ptr<oxa::IStructMetaInfoRegistry> provider;
    r = oxa::CreateObjectInstance(this, clsid, oxa::IStructMetaInfoRegistry::kIid, provider.Ref());
    if (oxa::Failed(r)) return r;
    r = global->AddProvider(provider.get());
    if (oxa::Failed(r)) return r;
    added_as_provider = true;
  }
  // Proxy/stub factory providers join the global proxy/stub registry the same way.
  if (std::find(iids.begin(), iids.end(), oxa::IPSFactoryRegistry2::kIid) != iids.end()) {
    oxa::intrusive_ptr<oxa::IGlobalPSFactoryRegistry> global;
    oxa::result_t r = GetInterface(oxa::IGlobalPSFactoryRegistry::kIid, 0, global.Ref());
    if (oxa::Failed(r)) return r;
    oxa::intrusive_ptr<oxa::IPSFactoryRegistry2> provider;
    r = oxa::CreateObjectInstance(this, clsid, oxa::IPSFactoryRegistry2::kIid, provider.Ref());
    if (oxa::Failed(r)) return r;
    r = global->AddProvider(provider.get());
    if (oxa::Failed(r)) return r;
    added_as_provider = true;
  }
  // Only classes that are neither kind of provider become services, under the next free id and
  // with the given iids.
  if (added_as_provider) return oxa::kOk;
  oxa::intrusive_ptr<oxa::IObject> object;
  const oxa::result_t r = oxa::CreateObjectInstance(this, clsid, 0, object.Ref());
  if (oxa::Failed(r)) return r;
  return RegisterService(NextServiceId(), object.get(), iids);
}

void TestServiceLocator::SetModuleResolver(ModuleResolver resolver) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  resolver_ = resolver;
}

void TestServiceLocator::Clear() {
  std::map<uint32_t, Service> services;
  std::map<oxa::clsid_t, oxa::intrusive_ptr<oxa::IObjectFactory>> factories;
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    // Swapping empties the members under the lock, while the old contents move to locals that are
    // destroyed at the end of the function.
    services.swap(services_);
    factories.swap(factories_);
  }
  // Released outside the lock: a service's destructor may call back.
}

oxa::intrusive_ptr<oxa::Object<TestServiceLocator>> MakeTestServiceLocator() {
  return oxa::MakeObject<TestServiceLocator>();
}

}  // namespace fakes
