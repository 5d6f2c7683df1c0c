// The SDK's service locator: the one object through which the SDK, the
// updater, the service and the GUI find their shared services.
//
// A locator owns a factory registry (class id -> class factory) and a
// service table (service id -> service holder). A holder creates its service
// on the first request (lazily, once) and keeps it for the locator's life.
// Every registration goes through the free helpers below.
//
// Thread-safety: lookups may come from any thread at any time; both tables
// are guarded, so registrations may run while other threads look services
// up. A service is created under its holder's own recursive mutex: two
// threads asking for one service get one instance, different services are
// created in parallel, and creation never runs under a table lock.
#pragma once

#include <cstdint>
#include <vector>

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "oxa/object/factory.h"

namespace zemsdk_helpers {

// Filters trace categories; the locator's own face answers kErrUnspecifiedError.
class ITracerCategoryFilter : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x2B6AB0FBu;
  [[nodiscard]] virtual oxa::result_t IsCategoryEnabled(const char* category, uint32_t level) = 0;

 protected:
  ~ITracerCategoryFilter() = default;
};

// What a creation callback is given: the locator and, when a constructor
// caller carries one, the argument of construction (counted by the caller).
struct CreationContext {
  oxa::IServiceLocator* locator = nullptr;
  oxa::IObject* argument = nullptr;
};

// A class's own creation function: the new object (counted) in *out.
// Answers kErrClassNotFound for a class id that is not its own.
using CreationCallback = oxa::result_t (*)(oxa::clsid_t clsid, const CreationContext* context,
                                           oxa::IObject** out) noexcept;

// A module's factory getter: the factory of `clsid` (counted) in *out, or
// kErrNotImplemented with *out null for a class the module does not know.
using ModuleGetter = oxa::result_t (*)(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                       oxa::IObjectFactory** out) noexcept;

// Applies construction settings to a freshly created service.
class IConstructorCaller : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xDCD075ADu;
  // Passes the stored settings to `object`'s construct interface;
  // kErrInterfaceNotSupported for a null object or one without that interface.
  [[nodiscard]] virtual oxa::result_t Call(oxa::IObject* object) = 0;
  // For classes taking their argument at creation: `callback` with the
  // stored argument. Callers for settings-construction answer kErrClassNotFound.
  [[nodiscard]] virtual oxa::result_t CallV2(oxa::IServiceLocator* locator,
                                             CreationCallback callback, oxa::clsid_t clsid,
                                             oxa::IObject** out) = 0;

 protected:
  ~IConstructorCaller() = default;
};

// The creation face of a class factory registered with a creation callback.
class IObjectV2Creator : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x133C9FCEu;
  // kErrClassNotFound when the factory has no creation callback.
  [[nodiscard]] virtual oxa::result_t CreateObject(oxa::IServiceLocator* locator,
                                                   IConstructorCaller* caller, oxa::iid_t iid,
                                                   void** out) = 0;

 protected:
  ~IObjectV2Creator() = default;
};

// Creates one service on first request and keeps it.
class IServiceHolder : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x0DDB16D0u;
  // The service as `iid` (created on the first call); kErrInterfaceNotSupported
  // without creating anything when the holder does not list `iid`.
  [[nodiscard]] virtual oxa::result_t GetService(oxa::IServiceLocator* locator, oxa::iid_t iid,
                                                 void** out) = 0;
  // Drops the instance, calling its oxa::IShutdown when it has one.
  [[nodiscard]] virtual oxa::result_t ShutdownService() = 0;
  // kOk when there is no instance or the holder holds its only reference,
  // else kErrFound.
  [[nodiscard]] virtual oxa::result_t IsInstanceFree() = 0;
  [[nodiscard]] virtual oxa::result_t SetConstructorCaller(IConstructorCaller* caller) = 0;
  // kOk when iid is 0 or listed, else kErrInterfaceNotSupported.
  [[nodiscard]] virtual oxa::result_t SupportsInterface(oxa::iid_t iid) = 0;
  // A new instance through the class's registered factory (not kept).
  [[nodiscard]] virtual oxa::result_t CreateInstance(oxa::IServiceLocator* locator, oxa::iid_t iid,
                                                     void** out) = 0;

 protected:
  ~IServiceHolder() = default;
};

// The registration face of the locator (reached through GetInterface).
class ILocatorController : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x64A8B595u;
  // kOk, or kFalse with the table unchanged when `service_id` is taken.
  // REQUIRES: holder != nullptr (std::invalid_argument otherwise).
  [[nodiscard]] virtual oxa::result_t RegisterService(uint32_t service_id,
                                                      IServiceHolder* holder) = 0;
  [[nodiscard]] virtual oxa::result_t UnregisterService(uint32_t service_id) = 0;
  // kErrNotFound when no holder has the id.
  [[nodiscard]] virtual oxa::result_t GetServiceHolder(uint32_t service_id,
                                                       IServiceHolder** out) = 0;

 protected:
  ~ILocatorController() = default;
};

// --- Registration helpers ---------------------------------------------------
// `locator` is any locator offering the faces used (oxa::IFactoryRegistry,
// ILocatorController). Service id 0 stands for the class id.

// A factory for `clsid` that creates through the module getter.
// kErrUnspecifiedError when the locator has no factory registry.
[[nodiscard]] oxa::result_t RegisterStaticFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                                  ModuleGetter getter) noexcept;
// The same with a creation callback.
[[nodiscard]] oxa::result_t RegisterCreatorFactory(oxa::IServiceLocator* locator,
                                                   oxa::clsid_t clsid,
                                                   CreationCallback callback) noexcept;
// A holder of `clsid` answering for `iids`, with `instance` (may be null) as
// its ready service. Classes listing the struct meta-info registry or the
// proxy/stub factory registry are added to the global registries instead.
[[nodiscard]] oxa::result_t RegisterServiceHolder(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                                  const std::vector<oxa::iid_t>& iids,
                                                  oxa::IObject* instance,
                                                  uint32_t service_id) noexcept;
// RegisterStaticFactory, then RegisterServiceHolder without instance.
[[nodiscard]] oxa::result_t RegisterStaticService(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                                  const std::vector<oxa::iid_t>& iids,
                                                  ModuleGetter getter,
                                                  uint32_t service_id) noexcept;
// kErrNotFound when no holder has the id.
[[nodiscard]] oxa::result_t SetServiceConstructorCaller(oxa::IServiceLocator* locator,
                                                        uint32_t service_id,
                                                        IConstructorCaller* caller) noexcept;
// kFalse when the locator has no controller face.
[[nodiscard]] oxa::result_t UnregisterStaticService(oxa::IServiceLocator* locator,
                                                    oxa::clsid_t clsid,
                                                    uint32_t service_id) noexcept;

// Destroys the services of one of our locators leaves first (a service
// another one holds goes in a later pass). Services holding the locator keep
// it alive; its owner calls this before the last release.
// kErrInterfaceNotSupported for a locator of another kind.
[[nodiscard]] oxa::result_t ShutdownLocator(oxa::IServiceLocator* locator) noexcept;

// --- Constructor callers ------------------------------------------------------

namespace detail {

template <class I, class S, class = void>
struct TakesPointer : std::false_type {};
template <class I, class S>
struct TakesPointer<I, S,
                    std::void_t<decltype(std::declval<I&>().Construct(std::declval<const S*>()))>>
    : std::true_type {};

}  // namespace detail

// Passes a copy of `Settings` to the new object's `IConstruct::Construct`
// (by pointer or by reference, as the interface takes it).
template <class IConstruct, class Settings>
class ConstructorCaller : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                          public oxa::object::Ifaces<IConstructorCaller> {
 public:
  explicit ConstructorCaller(Settings settings) : settings_(std::move(settings)) {}

  [[nodiscard]] oxa::result_t Call(oxa::IObject* object) noexcept override {
    if (object == nullptr) return oxa::kErrInterfaceNotSupported;
    oxa::intrusive_ptr<IConstruct> construct;
    if (oxa::Failed(object->QueryInterface(IConstruct::kIid, construct.Ref())) || !construct) {
      return oxa::kErrInterfaceNotSupported;
    }
    if constexpr (detail::TakesPointer<IConstruct, Settings>::value) {
      return construct->Construct(&settings_);
    } else {
      return construct->Construct(settings_);
    }
  }
  [[nodiscard]] oxa::result_t CallV2(oxa::IServiceLocator*, CreationCallback, oxa::clsid_t,
                                     oxa::IObject** out) noexcept override {
    if (out != nullptr) *out = nullptr;
    return oxa::kErrClassNotFound;
  }

 protected:
  ~ConstructorCaller() = default;

 private:
  Settings settings_;
};

// Carries the argument a class takes at creation time and hands it to the
// class's creation callback.
class ConstructorCallerBaseV2 : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                                public oxa::object::Ifaces<IConstructorCaller> {
 public:
  explicit ConstructorCallerBaseV2(oxa::IObject* argument) : argument_(argument) {}

  [[nodiscard]] oxa::result_t Call(oxa::IObject*) noexcept override {
    return oxa::kErrInterfaceNotSupported;
  }
  [[nodiscard]] oxa::result_t CallV2(oxa::IServiceLocator* locator, CreationCallback callback,
                                     oxa::clsid_t clsid, oxa::IObject** out) noexcept override;

 protected:
  ~ConstructorCallerBaseV2() = default;

 private:
  oxa::intrusive_ptr<oxa::IObject> argument_;
};

// A new caller, counted once for the caller of this function.
template <class IConstruct, class Settings>
oxa::intrusive_ptr<IConstructorCaller> MakeConstructorCaller(Settings settings) {
  return oxa::MakeObject<ConstructorCaller<IConstruct, Settings>>(std::move(settings));
}

}  // namespace zemsdk_helpers
