// Creation of the two locators and the registrations they are filled with.
//
// The GUI process creates the plain locator (framework services only); the
// SDK object creates the SDK locator (framework services and the
// environment). Later registrations (signature side, scheduler holder,
// project configuration, journal) are added by their owners while the
// service starts, before the services they name are first asked for.
#pragma once

#include "oxa/object.h"
#include "oxa/object/factory.h"

namespace zemsdk_helpers {

constexpr oxa::clsid_t kPlainLocatorClassId = 0xCE6512B8u;

// The plain locator's factory for kPlainLocatorClassId (the locator argument
// is not used); any other class id: null and kErrNotImplemented.
// The factory's CreateInstance builds and fills a new locator; a filling
// failure releases it and is returned.
[[nodiscard]] oxa::result_t GetLocatorObjectFactory(oxa::IServiceLocator* locator,
                                                    oxa::clsid_t clsid,
                                                    oxa::IObjectFactory** out) noexcept;

// The framework's own services, in their order: timer, sync factory,
// allocator factory, storage serializer, JSON and XML storage factories,
// meta-info registry, binary serializer, thread-shared-context provider,
// thread manager and the SDK's thread pool (at most 8 threads) with their
// settings. The first failure throws oxa::CheckResultFailedException; the
// registrations before it stay.
void RegisterFrameworkServices(oxa::IServiceLocator* locator);

// Framework class ids: the serialization module first, then the system module.
[[nodiscard]] oxa::result_t GetFrameworkObjectFactory(oxa::IServiceLocator* locator,
                                                      oxa::clsid_t clsid,
                                                      oxa::IObjectFactory** out) noexcept;

}  // namespace zemsdk_helpers

namespace zemsdk {

constexpr oxa::clsid_t kSdkLocatorClassId = 0xF9712230u;

// The SDK locator's factory for kSdkLocatorClassId; otherwise null and
// kErrNotImplemented. A new SDK locator holds the framework services and the
// environment service.
[[nodiscard]] oxa::result_t GetSdkLocatorObjectFactory(oxa::IServiceLocator* locator,
                                                       oxa::clsid_t clsid,
                                                       oxa::IObjectFactory** out) noexcept;

}  // namespace zemsdk
