// Proxy/stub factory registries: interface id -> the factory object that
// makes proxies and stubs for that interface.
//
// The global registry (class id 0x59E90960) holds factories registered with
// it directly and consults its providers (other registries of the same
// interface) in order of addition, remembering which provider answered for
// which interface id; a remembered provider that no longer knows an id is
// forgotten on the next look-up.
//
// Thread-safety: any operation from any thread (one writer-preferring
// read-write lock). Providers are called under the read lock and must not
// call back into the registry.
#pragma once

#include <cstdint>
#include <vector>

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "oxa/object/service_strategy.h"
#include "oxa/system/sync/lock_traits.h"
#include "oxa/types/vector.h"

namespace oxa {

using InterfaceIdVector = types::vector_t<uint32_t>;

class IPSFactoryRegistry : public IObject {
 public:
  static constexpr iid_t kIid = 0x75D05098u;

  // kErrFound when the id is registered already (the earlier factory stays).
  [[nodiscard]] virtual result_t Register(iid_t iid, IObject* factory) = 0;
  // kErrNotFound when absent.
  [[nodiscard]] virtual result_t Unregister(iid_t iid) = 0;
  // A new reference in *out; kErrNotFound when no factory is known.
  [[nodiscard]] virtual result_t GetFactory(iid_t iid, IObject** out) = 0;
  // The known ids in ascending order (the vector is resized to fit).
  [[nodiscard]] virtual result_t GetInterfaceIds(InterfaceIdVector* ids) = 0;

 protected:
  ~IPSFactoryRegistry() = default;
};

class IPSFactoryRegistry2 : public IPSFactoryRegistry {
 public:
  static constexpr iid_t kIid = 0xA96F285Bu;

 protected:
  ~IPSFactoryRegistry2() = default;
};

class IGlobalPSFactoryRegistry : public IObject {
 public:
  static constexpr iid_t kIid = 0x3E301F74u;

  // kErrFound when `provider` is already in the list.
  [[nodiscard]] virtual result_t AddProvider(IPSFactoryRegistry2* provider) = 0;
  // Forgets what the provider answered; kErrNotFound when it is not listed.
  [[nodiscard]] virtual result_t RemoveProvider(IPSFactoryRegistry2* provider) = 0;

 protected:
  ~IGlobalPSFactoryRegistry() = default;
};

// Factories registered directly, sorted by interface id.
class PSFactoryRegistryBase : public ObjectRootEx<AllocatorTracerLocatorStrategy>,
                              public object::Ifaces<IPSFactoryRegistry2> {
 public:
  using interfaces = InterfaceList<IPSFactoryRegistry2, IPSFactoryRegistry>;

  explicit PSFactoryRegistryBase(IServiceLocator* locator) : ObjectRootEx(locator) {}

  // Second construction step: creates the lock.
  [[nodiscard]] result_t FinalConstruct() noexcept { return lock_.Init(); }

  [[nodiscard]] result_t Register(iid_t iid, IObject* factory) noexcept override;
  [[nodiscard]] result_t Unregister(iid_t iid) noexcept override;
  [[nodiscard]] result_t GetFactory(iid_t iid, IObject** out) noexcept override;
  [[nodiscard]] result_t GetInterfaceIds(InterfaceIdVector* ids) noexcept override;

 protected:
  ~PSFactoryRegistryBase();

  RWLock& lock() noexcept { return lock_; }

 private:
  struct Entry {
    iid_t iid;
    void* creator;  // never set by this system's registrations
    IObject* factory;  // counted
  };

  std::vector<Entry> entries_;
  RWLock lock_;
};

namespace services {

class PSFactoryRegistryImpl : public PSFactoryRegistryBase, public IGlobalPSFactoryRegistry {
 public:
  using interfaces = InterfaceList<IPSFactoryRegistry2, IPSFactoryRegistry, IGlobalPSFactoryRegistry>;

  explicit PSFactoryRegistryImpl(IServiceLocator* locator) : PSFactoryRegistryBase(locator) {}

  // Own factories first, then the provider remembered for the id, then the
  // providers in order of addition.
  [[nodiscard]] result_t GetFactory(iid_t iid, IObject** out) noexcept override;
  // The own ids, then each provider's ids inserted at the front.
  [[nodiscard]] result_t GetInterfaceIds(InterfaceIdVector* ids) noexcept override;
  [[nodiscard]] result_t AddProvider(IPSFactoryRegistry2* provider) noexcept override;
  [[nodiscard]] result_t RemoveProvider(IPSFactoryRegistry2* provider) noexcept override;

 protected:
  ~PSFactoryRegistryImpl() = default;

 private:
  struct CachePair {
    iid_t iid;
    IPSFactoryRegistry2* provider;  // not counted; listed in providers_
  };

  std::vector<intrusive_ptr<IPSFactoryRegistry2>> providers_;
  std::vector<CachePair> cache_;
};

}  // namespace services
}  // namespace oxa
