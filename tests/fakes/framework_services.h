// The framework services a test locator offers, registered the way the
// SDK's locator registers them:
//   - the module resolver for framework class ids (serialization module
//     first, then the system module);
//   - oxa::IAllocator, oxa::ITracer (a RecordingTracer), oxa::IEnvironment
//     ("%Data%" = data_root + "/d");
//   - the global meta-info registry with the system module's static
//     descriptor registries as its providers;
//   - the allocator factory and the sync factory;
//   - the thread manager and pool (RegisterThreadServices).
// A failing step throws oxa::CheckResultFailedException with its code.
#pragma once

#include <string>

#include "fakes/recording_tracer.h"
#include "fakes/test_environment.h"
#include "fakes/test_service_locator.h"

namespace fakes {

// Resolves framework class ids: serialization module, then system module;
// kErrNotImplemented with a null factory when neither knows the id.
[[nodiscard]] oxa::result_t FrameworkModuleResolver(oxa::IServiceLocator* locator,
                                                    oxa::clsid_t clsid,
                                                    oxa::IObjectFactory** out) noexcept;

// REQUIRES: `locator` is empty.
void RegisterFrameworkServices(TestServiceLocator* locator, const std::string& data_root);

// The thread manager and thread pool registrations (defined next to the
// thread services' own fakes).
void RegisterThreadServices(TestServiceLocator* locator);

// A locator with every framework service, cleared when it goes out of scope.
class FrameworkLocator {
 public:
  explicit FrameworkLocator(const std::string& data_root = "/nonexistent");
  ~FrameworkLocator();
  FrameworkLocator(const FrameworkLocator&) = delete;
  FrameworkLocator& operator=(const FrameworkLocator&) = delete;

  oxa::IServiceLocator* get() const { return locator_.get(); }
  TestServiceLocator* locator() const { return locator_.get(); }
  RecordingTracer* tracer() const;

 private:
  oxa::intrusive_ptr<oxa::Object<TestServiceLocator>> locator_;
};

// Service ids of the fixed registrations.
constexpr uint32_t kAllocatorServiceId = 1;
constexpr uint32_t kTracerServiceId = 2;
constexpr uint32_t kEnvironmentServiceId = 3;
constexpr uint32_t kMetaInfoRegistryServiceId = 4;
constexpr uint32_t kPSFactoryRegistryServiceId = 5;

}  // namespace fakes
