// The plain and the SDK locator, their factories and the framework services
// every locator is filled with.
#include "zemsdk/locator/locator_factory.h"

#include "locator_base.h"
#include "oxa/exceptions.h"
#include "oxa/metainfo/metainfo_registry.h"
#include "oxa/rtl/error_handling.h"
#include "oxa/serialization/binary_serializer.h"
#include "oxa/serialization/json_storage.h"
#include "oxa/serialization/module.h"
#include "oxa/serialization/storage.h"
#include "oxa/serialization/xml_storage.h"
#include "oxa/services/allocator.h"
#include "oxa/system/class_ids.h"
#include "oxa/system/module.h"
#include "oxa/system/sync/named_rwlock.h"
#include "oxa/threadpool/thread_manager.h"
#include "oxa/threadpool/thread_pool.h"
#include "oxa/timer.h"
#include "zemsdk/locator/environment.h"

namespace zemsdk {

// The SDK locator: the plain one whose lookups never let an exception out
// untraced.
class SdkLocatorImpl : public zemsdk_helpers::SLocImpl {
 public:
  // Same lookup as the base, but an exception is first traced through this locator and only then
  // turned into the result code.
  [[nodiscard]] oxa::result_t GetInterface(oxa::iid_t iid, uint32_t service_id,
                                           void** out) noexcept override {
    try {
      return LookUp(iid, service_id, out);
    } catch (...) {
      return oxa::TraceCurrentException(static_cast<oxa::IServiceLocator*>(this),
                                        "SdkLocatorImpl::GetInterface");
    }
  }
  // The framework services, then the environment.
  void Init();

 protected:
  ~SdkLocatorImpl() = default;
};

}  // namespace zemsdk

namespace zemsdk_helpers {

namespace {

// Builds a locator of class L (count 1), fills it, and hands it out as `iid`.
// A filling failure (a code or an exception) releases the new locator.
template <class L, class Fill>
[[nodiscard]] oxa::result_t CreateFilledLocator(oxa::iid_t iid, void** out, Fill fill) noexcept {
  if (out == nullptr) return oxa::kErrInvalidArgument;
  *out = nullptr;
  oxa::Object<L>* locator = nullptr;
  // The new object starts with one reference, which this function owns until its final Release.
  oxa::result_t r = oxa::CreateSimpleObject<L>(nullptr, &locator);
  if (oxa::Failed(r)) return r;
  try {
    fill(locator);
  } catch (...) {
    r = oxa::TraceCurrentException(static_cast<oxa::IServiceLocator*>(locator),
                                   oxa::kObjectConstructionFailedText);
    // Without this step, services holding the locator would keep its count above zero, and Release
    // would never free it.
    static_cast<void>(locator->Shutdown());  // services may hold the locator
    locator->Release();
    return r;
  }
  // The locator's QueryInterface answers only 0 and IServiceLocator, so asking for a face such as
  // IFactoryRegistry fails here, and the filled locator is shut down and released.
  r = locator->QueryInterface(iid, out);
  if (oxa::Failed(r)) static_cast<void>(locator->Shutdown());
  // This drops the creation reference; on success the caller keeps the one QueryInterface added.
  locator->Release();
  return r;
}

template <class L, class Fill>
class LocatorFactory : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                       public oxa::object::Ifaces<oxa::IObjectFactory> {
 public:
  [[nodiscard]] oxa::result_t CreateInstance(oxa::IServiceLocator*, oxa::iid_t iid,
                                             void** out) noexcept override {
    // A fresh Fill object is made for each instance; the fillers hold no state.
    return CreateFilledLocator<L>(iid, out, Fill());
  }

 protected:
  ~LocatorFactory() = default;
};

struct FillPlain {
  // The plain locator gets only the framework services.
  void operator()(SLocImpl* locator) const { RegisterFrameworkServices(locator); }
};
struct FillSdk {
  void operator()(zemsdk::SdkLocatorImpl* locator) const { locator->Init(); }
};

template <class Factory>
[[nodiscard]] oxa::result_t MakeLocatorFactory(oxa::clsid_t wanted, oxa::clsid_t clsid,
                                               oxa::IObjectFactory** out) noexcept {
  // A class id other than the one this getter serves yields kErrNotImplemented, the same code
  // GetFrameworkObjectFactory treats as "try the next module".
  if (out == nullptr) return oxa::kErrInvalidArgument;
  *out = nullptr;
  if (clsid != wanted) return oxa::kErrNotImplemented;
  return oxa::detail::MakeFactoryObject<Factory>(nullptr, out);
}

// Fill callbacks return void, so each registration result below goes through this check rather
// than being returned.
void Check(oxa::result_t r) { OXA_CHECK_RESULT(r); }

}  // namespace

oxa::result_t GetFrameworkObjectFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                        oxa::IObjectFactory** out) noexcept {
  const oxa::result_t r = oxa::serialization::GetObjectFactory(locator, clsid, out);
  // Only kErrNotImplemented falls through to the system module; any other result from the
  // serialization module, success or failure, is final.
  if (r != oxa::kErrNotImplemented) return r;
  return oxa::system::GetObjectFactory(locator, clsid, out);
}

void RegisterFrameworkServices(oxa::IServiceLocator* locator) {
  using namespace oxa;
  const ModuleGetter getter = &GetFrameworkObjectFactory;
  struct Row {
    clsid_t clsid;
    std::vector<iid_t> iids;
  };
  // Each row registers a static factory and a holder under the class id as service id (0 is
  // passed), listing the interfaces the holder answers.
  const Row holders[] = {
      {system::kClsidTimerWithOwnThreadPool, {ITimer::kIid}},
      {system::kClsidSyncFactory, {ISyncFactory::kIid}},
      {system::kClsidAllocatorFactory, {IAllocatorFactory::kIid}},
      {serialization::kClsidStorageSerializer,
       {IStorageSerializer::kIid, IStorageSerializer2::kIid}},
      {serialization::kClsidJsonStorageFactory, {IJsonStorageFactory::kIid}},
      {serialization::kClsidXmlStorageFactory, {IXmlStorageFactory::kIid}},
      {system::kClsidMetaInfoRegistry,
       {IStructMetaInfoRegistry::kIid, IMetaInfoProvider::kIid,
        IGlobalStructMetaInfoRegistry::kIid}},
      {serialization::kClsidBinarySerializer, {IBinarySerializer::kIid}},
  };
  // The metainfo registry is exempt from AddToGlobalRegistries, so it becomes an ordinary service
  // like the other rows.
  for (const Row& row : holders)
    Check(RegisterStaticService(locator, row.clsid, row.iids, getter, 0));
  Check(RegisterStaticFactory(locator, system::kClsidThreadSharedContextProvider, getter));
  Check(RegisterStaticFactory(locator, system::kClsidThreadPool, getter));
  Check(RegisterStaticService(
      locator, system::kClsidThreadManager,
      {IThreadManager::kIid, IThreadPoolFactory::kIid, IThreadProvider::kIid}, getter, 0));
  // A constructor caller can only be set once the holder exists, because
  // SetServiceConstructorCaller looks it up by id and otherwise gets kErrNotFound; that is why
  // this follows the registration.
  Check(SetServiceConstructorCaller(
      locator, system::kClsidThreadManager,
      MakeConstructorCaller<IThreadManagerConstruct>(ThreadManagerSettings{10000000u, 60000u})
          .get()));
  // Only the holder is added here, with no instance, because the factory for the thread pool was
  // already registered above.
  Check(RegisterServiceHolder(locator, system::kClsidThreadPool, {IThreadPool::kIid}, nullptr, 0));
  // The pool on which the SDK runs all its asynchronous work.
  ThreadPoolParams pool;
  pool.MinimumThreads = 0;
  // The SDK pool is capped at eight threads.
  pool.MaximumThreads = 8;
  pool.DefaultThreadPriority = 0;
  pool.AllowTerminating = false;
  pool.TerminateTimeout = 0;
  pool.YieldTimeout = 0;
  pool.TasksQueueMaxLen = 0x1000000u;
  pool.MaxIdleTimeout = 100;
  // The pool settings reach the thread pool when its holder creates it on the first lookup.
  Check(SetServiceConstructorCaller(locator, system::kClsidThreadPool,
                                    MakeConstructorCaller<IThreadPool1Construct>(pool).get()));
}

oxa::result_t GetLocatorObjectFactory(oxa::IServiceLocator*, oxa::clsid_t clsid,
                                      oxa::IObjectFactory** out) noexcept {
  // The plain locator is served only under kPlainLocatorClassId.
  return MakeLocatorFactory<LocatorFactory<SLocImpl, FillPlain>>(kPlainLocatorClassId, clsid, out);
}

}  // namespace zemsdk_helpers

namespace zemsdk {

void SdkLocatorImpl::Init() {
  using namespace zemsdk_helpers;
  oxa::IServiceLocator* self = this;
  // The framework services come first; the environment is registered after them.
  RegisterFrameworkServices(self);
  OXA_CHECK_RESULT(RegisterStaticService(self, kEnvironmentClassId, {oxa::IEnvironment::kIid},
                                         &GetEnvironmentObjectFactory, 0));
  // The environment gets default-constructed settings through its constructor caller, set after
  // its holder is registered for the same reason as the thread manager.
  OXA_CHECK_RESULT(SetServiceConstructorCaller(
      self, kEnvironmentClassId,
      MakeConstructorCaller<IEnvironmentConstruct>(EnvironmentSettings{}).get()));
}

oxa::result_t GetSdkLocatorObjectFactory(oxa::IServiceLocator*, oxa::clsid_t clsid,
                                         oxa::IObjectFactory** out) noexcept {
  using namespace zemsdk_helpers;
  // The SDK locator is served only under kSdkLocatorClassId and is filled through Init.
  return MakeLocatorFactory<LocatorFactory<SdkLocatorImpl, FillSdk>>(kSdkLocatorClassId, clsid,
                                                                     out);
}

}  // namespace zemsdk
