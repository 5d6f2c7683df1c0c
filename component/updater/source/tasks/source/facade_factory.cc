/*
 * Implements the updater facade object. It keeps one copy of the updater settings behind a mutex
 * and creates update and recovery tasks from that copy. Construct must run before either task
 * factory, which otherwise returns kErrNotInitialized. SetSettings replaces the settings without
 * marking construction. Each settings call is traced at debug level through the struct's meta
 * information when that can be found. GetObjectFactory hands out this class for its own class id
 * and passes every other id to GetUpdaterClassObject.
 */
#include "updater/tasks/facade_factory.h"

#include <mutex>

#include "oxa/intrusive_ptr.h"
#include "oxa/metainfo/metainfo_registry.h"
#include "oxa/object/factory.h"
#include "oxa/object/service_strategy.h"
#include "trace_text.h"
#include "updater/tasks/identity_encoder.h"
#include "updater/tasks/task_support.h"

namespace updater {
namespace {

// The descriptor of UpdaterSettings from the locator's meta information, or
// null with the reason traced.
const oxa::SerObjDescriptor* FindSettingsDescriptor(oxa::IServiceLocator* locator,
                                                    oxa::ITracer* tracer) noexcept {
  // Tries the meta info provider first and uses the struct registry only when no provider can be
  // obtained. A provider that exists but lacks the type does not fall back to the registry.
  const oxa::SerObjDescriptor* descriptor = nullptr;
  oxa::result_t found = oxa::kErrNotFound;
  oxa::intrusive_ptr<oxa::IMetaInfoProvider> provider;
  oxa::intrusive_ptr<oxa::IStructMetaInfoRegistry> registry;
  if (oxa::Succeeded(locator->GetInterface(oxa::IMetaInfoProvider::kIid, 0, provider.Ref())) &&
      provider) {
    found = provider->GetMetaInfo(kUpdaterSettingsTypeId, &descriptor);
  } else if (oxa::Succeeded(
                 locator->GetInterface(oxa::IStructMetaInfoRegistry::kIid, 0, registry.Ref())) &&
             registry) {
    found = registry->GetMetaInfo(kUpdaterSettingsTypeId, &descriptor);
  } else {
    detail::TraceText(tracer, oxa::kTraceLevelDebug, "No meta info provider");
    return nullptr;
  }
  if (oxa::Failed(found) || descriptor == nullptr) {
    detail::TraceText(tracer, oxa::kTraceLevelDebug,
                      "This structure is not registered at meta info provider");
    return nullptr;
  }
  return descriptor;
}

class UpdaterMobileFacadeFactoryImpl
    : public oxa::ObjectRootEx<oxa::AllocatorTracerLocatorStrategy>,
      public oxa::object::Ifaces<IUpdaterSettings, IUpdaterConstruct, IUpdater, IUpdateFactory,
                                 IRecoveryFactory> {
 public:
  explicit UpdaterMobileFacadeFactoryImpl(oxa::IServiceLocator* locator) : ObjectRootEx(locator) {}

  oxa::result_t Construct(const UpdaterSettings* settings) noexcept override {
    if (settings == nullptr) return oxa::kErrInvalidArgument;
    try {
      // The settings are traced before the lock is taken, so the trace runs outside the guarded
      // section.
      TraceSettings("Construct", *settings);
      std::lock_guard<std::mutex> hold(mutex_);
      // The settings are copied, so the caller's object need not outlive the call.
      settings_ = *settings;
      constructed_ = true;
      return oxa::kOk;
    } catch (...) {
      return ManageTaskException(GetServiceLocator(), "UpdaterMobileFacadeFactoryImpl::Construct");
    }
  }

  oxa::result_t SetSettings(const UpdaterSettings* settings) noexcept override {
    if (settings == nullptr) return oxa::kErrInvalidArgument;
    try {
      TraceSettings("SetSettings", *settings);
      std::lock_guard<std::mutex> hold(mutex_);
      // Unlike Construct, this leaves constructed_ unchanged, so task creation still needs a prior
      // Construct.
      settings_ = *settings;
      return oxa::kOk;
    } catch (...) {
      return ManageTaskException(GetServiceLocator(),
                                 "UpdaterMobileFacadeFactoryImpl::SetSettings");
    }
  }

  oxa::result_t GetSettings(UpdaterSettings* out) noexcept override {
    if (out == nullptr) return oxa::kErrInvalidArgument;
    try {
      {
        // The copy is made under the lock and traced only after the lock is released.
        std::lock_guard<std::mutex> hold(mutex_);
        *out = settings_;
      }
      TraceSettings("GetSettings", *out);
      return oxa::kOk;
    } catch (...) {
      return ManageTaskException(GetServiceLocator(),
                                 "UpdaterMobileFacadeFactoryImpl::GetSettings");
    }
  }

  oxa::result_t CreateUpdateTask(const UpdateSettings& task, IUpdateTask** out) noexcept override {
    // The lock is held through task creation, so the settings cannot change while a task is built
    // from them.
    std::lock_guard<std::mutex> hold(mutex_);
    if (!constructed_) return oxa::kErrNotInitialized;
    return updater::CreateUpdateTask(GetServiceLocator(), settings_, task, out);
  }

  oxa::result_t CreateRecoveryTask(const RecoverySettings& task,
                                   IUpdateTask** out) noexcept override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!constructed_) return oxa::kErrNotInitialized;
    return updater::CreateRecoveryTask(GetServiceLocator(), settings_, task, out);
  }

 protected:
  // Protected, so outside code cannot delete the object directly.
  ~UpdaterMobileFacadeFactoryImpl() = default;

 private:
  // Best effort: a settings operation never fails for its trace.
  void TraceSettings(const char* operation, const UpdaterSettings& settings) noexcept {
    // The descriptor is looked up again on every call rather than kept.
    const oxa::SerObjDescriptor* descriptor =
        FindSettingsDescriptor(GetServiceLocator(), GetTracer());
    if (descriptor == nullptr) return;
    detail::TraceRecord(GetServiceLocator(), GetTracer(), oxa::kTraceLevelDebug, operation,
                        &settings, descriptor);
  }

  std::mutex mutex_;  // guards settings_ and constructed_
  UpdaterSettings settings_;
  bool constructed_ = false;
};

}  // namespace

oxa::result_t GetObjectFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                               oxa::IObjectFactory** out) noexcept {
  if (out == nullptr) return oxa::kErrInvalidArgument;
  *out = nullptr;
  // Any other class id goes to GetUpdaterClassObject, with *out already cleared.
  if (clsid == kClsidUpdaterFacadeFactory) {
    return oxa::GenericObjectFactory<UpdaterMobileFacadeFactoryImpl,
                                     oxa::LocatorObjectFactory>::Make(locator, out);
  }
  return GetUpdaterClassObject(clsid, out);
}

}  // namespace updater
