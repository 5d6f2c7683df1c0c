// Holder of one service and the static class factory behind it.
#pragma once

#include <mutex>
#include <vector>

#include "zemsdk/locator/service_locator.h"

namespace zemsdk_helpers {

class ServiceHolderImpl : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                          public oxa::object::Ifaces<IServiceHolder> {
 public:
  ServiceHolderImpl(oxa::clsid_t clsid, std::vector<oxa::iid_t> iids, oxa::IObject* instance);

  [[nodiscard]] oxa::result_t GetService(oxa::IServiceLocator* locator, oxa::iid_t iid,
                                         void** out) noexcept override;
  [[nodiscard]] oxa::result_t ShutdownService() noexcept override;
  [[nodiscard]] oxa::result_t IsInstanceFree() noexcept override;
  [[nodiscard]] oxa::result_t SetConstructorCaller(IConstructorCaller* caller) noexcept override;
  [[nodiscard]] oxa::result_t SupportsInterface(oxa::iid_t iid) noexcept override;
  [[nodiscard]] oxa::result_t CreateInstance(oxa::IServiceLocator* locator, oxa::iid_t iid,
                                             void** out) noexcept override;

 protected:
  ~ServiceHolderImpl() = default;

 private:
  bool Lists(oxa::iid_t iid) const;

  const oxa::clsid_t clsid_;
  const std::vector<oxa::iid_t> iids_;
  // Recursive: a construction may ask the locator for other services, even
  // for this one, on the same thread.
  std::recursive_mutex mutex_;
  oxa::intrusive_ptr<oxa::IObject> instance_;
  oxa::intrusive_ptr<IConstructorCaller> caller_;
};

// A class factory over a module getter or over a creation callback (one of
// the two is set).
class StaticServiceFactoryImpl : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                                 public oxa::object::Ifaces<oxa::IObjectFactory, IObjectV2Creator> {
 public:
  StaticServiceFactoryImpl(oxa::clsid_t clsid, ModuleGetter getter, CreationCallback callback)
      : clsid_(clsid), getter_(getter), callback_(callback) {}

  // kErrNotImplemented without a module getter.
  [[nodiscard]] oxa::result_t CreateInstance(oxa::IServiceLocator* locator, oxa::iid_t iid,
                                             void** out) noexcept override;
  // kErrClassNotFound without a creation callback.
  [[nodiscard]] oxa::result_t CreateObject(oxa::IServiceLocator* locator,
                                           IConstructorCaller* caller, oxa::iid_t iid,
                                           void** out) noexcept override;

 protected:
  ~StaticServiceFactoryImpl() = default;

 private:
  const oxa::clsid_t clsid_;
  const ModuleGetter getter_;
  const CreationCallback callback_;
};

}  // namespace zemsdk_helpers
