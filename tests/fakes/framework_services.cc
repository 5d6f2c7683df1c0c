/*
 * Fills a test service locator with the framework's services and wraps such a locator for a test's
 * lifetime. RegisterFrameworkServices installs the module resolver, registers the allocator,
 * tracer and environment objects under fixed service ids, then creates and registers the two
 * global registries, the module classes and the thread services, stopping at the first failure
 * with an exception. FrameworkLocator runs that registration in its constructor and clears the
 * locator on failure and on destruction. tracer() hands back the concrete RecordingTracer that
 * registration put in.
 */
#include "fakes/framework_services.h"

#include "oxa/exceptions.h"
#include "oxa/metainfo/metainfo_registry.h"
#include "oxa/serialization/module.h"
#include "oxa/services/allocator.h"
#include "oxa/services/ps_factory_registry.h"
#include "oxa/system/module.h"
#include "oxa/system/sync/named_rwlock.h"

namespace fakes {
namespace {

// `line` is the caller's __LINE__, so the exception names the failing registration step rather
// than this helper.
void CheckOxaResult(oxa::result_t r, int line) {
  if (oxa::Failed(r)) throw oxa::CheckResultFailedException(__FILE__, line, r);
}

}  // namespace

oxa::result_t FrameworkModuleResolver(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                      oxa::IObjectFactory** out) noexcept {
  const oxa::result_t r = oxa::serialization::GetObjectFactory(locator, clsid, out);
  // Only "not implemented" falls through to the system module; any other failure from the
  // serialization module is returned as it is.
  if (r != oxa::kErrNotImplemented) return r;
  return oxa::system::GetObjectFactory(locator, clsid, out);
}

void RegisterFrameworkServices(TestServiceLocator* locator, const std::string& data_root) {
  using namespace oxa;
  // Installed first, so that the module class ids created and registered below can be resolved.
  locator->SetModuleResolver(&FrameworkModuleResolver);
  CheckOxaResult(
      locator->RegisterService(kAllocatorServiceId, MakeObject<services::Allocator>().get(),
                               {IAllocator::kIid}),
      __LINE__);
  CheckOxaResult(locator->RegisterService(kTracerServiceId, MakeObject<RecordingTracer>().get(),
                                          {ITracer::kIid}),
                 __LINE__);
  CheckOxaResult(
      locator->RegisterService(kEnvironmentServiceId, MakeObject<TestEnvironment>(data_root).get(),
                               {IEnvironment::kIid}),
      __LINE__);
  intrusive_ptr<IObject> registry;
  CheckOxaResult(CreateObjectInstance(locator, system::kClsidMetaInfoRegistry, 0, registry.Ref()),
                 __LINE__);
  CheckOxaResult(locator->RegisterService(kMetaInfoRegistryServiceId, registry.get(),
                                          {IStructMetaInfoRegistry::kIid, IMetaInfoProvider::kIid,
                                           IGlobalStructMetaInfoRegistry::kIid}),
                 __LINE__);
  intrusive_ptr<IObject> psRegistry;
  CheckOxaResult(
      CreateObjectInstance(locator, system::kClsidPSFactoryRegistry, 0, psRegistry.Ref()),
      __LINE__);
  CheckOxaResult(locator->RegisterService(kPSFactoryRegistryServiceId, psRegistry.get(),
                                          {IPSFactoryRegistry2::kIid, IPSFactoryRegistry::kIid,
                                           IGlobalPSFactoryRegistry::kIid}),
                 __LINE__);
  for (clsid_t clsid : {system::kClsidOxaServicesDescriptorRegistry,
                        system::kClsidThreadManagerDescriptorRegistry,
                        system::kClsidSchedulerDescriptorRegistry}) {
    CheckOxaResult(locator->RegisterModuleClass(
                       clsid, {IStructMetaInfoRegistry::kIid, IMetaInfoProvider::kIid}),
                   __LINE__);
  }
  CheckOxaResult(
      locator->RegisterModuleClass(system::kClsidAllocatorFactory, {IAllocatorFactory::kIid}),
      __LINE__);
  CheckOxaResult(locator->RegisterModuleClass(system::kClsidSyncFactory, {ISyncFactory::kIid}),
                 __LINE__);
  RegisterThreadServices(locator);
}

FrameworkLocator::FrameworkLocator(const std::string& data_root)
    : locator_(MakeTestServiceLocator()) {
  try {
    RegisterFrameworkServices(locator_.get(), data_root);
  } catch (...) {
    locator_->Clear();
    throw;
  }
}

FrameworkLocator::~FrameworkLocator() { locator_->Clear(); }

RecordingTracer* FrameworkLocator::tracer() const {
  oxa::intrusive_ptr<oxa::ITracer> tracer;
  if (oxa::Failed(locator_->GetInterface(oxa::ITracer::kIid, kTracerServiceId, tracer.Ref()))) {
    return nullptr;
  }
  // The locator keeps the tracer alive.
  return static_cast<RecordingTracer*>(static_cast<oxa::Object<RecordingTracer>*>(tracer.get()));
}

}  // namespace fakes
