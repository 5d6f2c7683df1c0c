// A service locator for tests, with the semantics the framework relies on:
//  - services kept by service id; GetInterface with a non-zero id asks that
//    service (kErrInterfaceNotSupported when absent), with id 0 walks the services in
//    ascending id order and takes the first that offers the interface
//    (kErrInterfaceNotSupported when none does);
//  - an ordered factory registry where the first registration of a class id
//    is kept; unregistered ids fall back to the module resolver when one is
//    set, else kErrNotSupported;
//  - the locator is its own oxa::IFactoryRegistry (service id 0).
// The product's SDK locator replaces it; framework code sees only
// oxa::IServiceLocator and oxa::IFactoryRegistry.
//
// Services that hold the locator make a reference cycle: call Clear() when
// a test is done with it. Thread-safe (one read-write lock over both maps).
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <vector>

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "oxa/object/factory.h"

namespace fakes {

using ModuleResolver = oxa::result_t (*)(oxa::IServiceLocator*, oxa::clsid_t,
                                         oxa::IObjectFactory**) noexcept;

class TestServiceLocator : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                           public oxa::object::Ifaces<oxa::IServiceLocator, oxa::IFactoryRegistry> {
 public:
  // GetInterface
  [[nodiscard]] oxa::result_t GetInterface(oxa::iid_t iid, uint32_t service_id,
                                           void** out) noexcept override;

  // IFactoryRegistry
  [[nodiscard]] oxa::result_t RegisterFactory(oxa::clsid_t clsid,
                                              oxa::IObjectFactory* factory) noexcept override;
  [[nodiscard]] oxa::result_t UnregisterFactory(oxa::clsid_t clsid) noexcept override;
  [[nodiscard]] oxa::result_t GetFactory(oxa::clsid_t clsid,
                                         oxa::IObjectFactory** out) noexcept override;

  // Keeps `service` under `service_id` (non-zero). It offers the ids in
  // `iids`, or, when the list is empty, whatever its QueryInterface answers.
  // kErrFound when the id is taken.
  [[nodiscard]] oxa::result_t RegisterService(uint32_t service_id, oxa::IObject* service,
                                              std::vector<oxa::iid_t> iids = {});
  [[nodiscard]] oxa::result_t UnregisterService(uint32_t service_id);
  // The next free service id above every one in use.
  uint32_t NextServiceId() const;

  // Registers a module class as a service under a fresh id. The two global
  // registries (0xD7F83506, 0x59E90960) are refused with kErrProhibited; a class
  // offering 0xA53230CB is created and added to the global meta-info
  // registry as a provider instead (likewise 0xA96F285B with the
  // proxy/stub registry); any other class is created and kept for `iids`.
  [[nodiscard]] oxa::result_t RegisterModuleClass(oxa::clsid_t clsid,
                                                  const std::vector<oxa::iid_t>& iids);

  void SetModuleResolver(ModuleResolver resolver);

  // Drops every service and factory (breaks cycles with services that hold
  // the locator).
  void Clear();

 protected:
  ~TestServiceLocator() = default;

 private:
  struct Service {
    oxa::intrusive_ptr<oxa::IObject> object;
    std::vector<oxa::iid_t> iids;
  };
  static bool Offers(const Service& service, oxa::iid_t iid);

  mutable std::shared_mutex mutex_;
  std::map<uint32_t, Service> services_;
  std::map<oxa::clsid_t, oxa::intrusive_ptr<oxa::IObjectFactory>> factories_;
  ModuleResolver resolver_ = nullptr;
};

// A new empty locator, one reference for the caller.
oxa::intrusive_ptr<oxa::Object<TestServiceLocator>> MakeTestServiceLocator();

}  // namespace fakes
