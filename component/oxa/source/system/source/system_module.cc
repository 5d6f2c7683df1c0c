// The system module's class-id switch.
//
// Classes whose implementation arrives with later work answer kErrNotImplemented
// until their line is added to kClasses.
#include "oxa/system/module.h"

#include "oxa/object/factory.h"
#include "oxa/metainfo/metainfo_registry.h"
#include "metainfo/system_descriptors.h"
#include "oxa/memory_cache/memory_cache.h"
#include "oxa/scheduler/scheduler.h"
#include "oxa/services/allocator.h"
#include "oxa/services/ps_factory_registry.h"
#include "oxa/services/thread_shared_context.h"
#include "oxa/system/sync/named_rwlock.h"
#include "oxa/threadpool/thread_manager.h"
#include "oxa/threadpool/thread_pool.h"
#include "oxa/timer.h"
#include "oxa/tracer/console_channel.h"
#include "oxa/tracer/demultiplexor_channel.h"
#include "oxa/tracer/file_channel.h"
#include "oxa/tracer/rotate_file_channel.h"
#include "oxa/tracer/formatting_channel.h"
#include "oxa/tracer/memory_channel.h"
#include "oxa/tracer/system_log_channel.h"
#include "oxa/tracer/tracer_impl.h"

namespace oxa {
namespace system {
namespace {

// Shorthand for the generic maker with the locator-based policy by default. Entries whose creator
// type also serves as the policy pass it twice, as the scheduler, thread manager, thread pool and
// timer entries do.
template <class T, class Policy = LocatorObjectFactory>
constexpr FactoryMaker kGeneric = kGenericFactoryMaker<T, Policy>;

// Shorthand for the second generic maker, which takes only the class. The tracer and most channel
// entries use it; the demultiplexor channel uses kGeneric instead.
template <class T>
constexpr FactoryMaker kGeneric2 = kGeneric2FactoryMaker<T>;

// Each entry pairs a class id with the maker that builds its factory. The memory cache manager is
// the only entry that names a function directly instead of a template maker. Serving a new class
// means adding its id and maker here.
const ClassFactoryEntry kClasses[] = {
    {kClsidAllocatorFactory, kGeneric<services::AllocatorFactory>},
    {kClsidSyncFactory, kGeneric<services::SyncFactory>},
    {kClsidMemoryCacheManager, &services::MakeMemoryCacheManagerFactory},
    {kClsidThreadSharedContextProvider, kGeneric<services::ThreadSharedContextProvider>},
    {kClsidMetaInfoRegistry, kGeneric<services::MetaInfoRegistryImpl>},
    {kClsidPSFactoryRegistry, kGeneric<services::PSFactoryRegistryImpl>},
    {kClsidOxaServicesDescriptorRegistry,
     kGeneric<OxaServicesMetaInfoDescriptorsNamespace::TypeDescriptorStaticRegistry>},
    {kClsidThreadManagerDescriptorRegistry,
     kGeneric<ThreadManagerMetaInfoDescriptorsNamespace::TypeDescriptorStaticRegistry>},
    {kClsidSchedulerDescriptorRegistry,
     kGeneric<SchedulerMetaInfoDescriptorsNamespace::TypeDescriptorStaticRegistry>},
    {kClsidScheduler, kGeneric<scheduler::SchedulerCreator, scheduler::SchedulerCreator>},
    {kClsidThreadManager,
     kGeneric<threadpool::ThreadManagerCreator, threadpool::ThreadManagerCreator>},
    {kClsidThreadPool, kGeneric<services::ThreadPoolCreator, services::ThreadPoolCreator>},
    {kClsidTimerWithOwnThreadPool,
     kGeneric<services::TimerWithOwnThreadPoolCreator, services::TimerWithOwnThreadPoolCreator>},
    {kClsidTimerWithServiceLocatorThreadPool,
     kGeneric<services::TimerWithServiceLocatorThreadPoolCreator,
              services::TimerWithServiceLocatorThreadPoolCreator>},
    {kClsidTracer, kGeneric2<tracer::TracerImpl>},
    {kClsidConsoleChannel, kGeneric2<tracer::ConsoleChannel>},
    {kClsidDemultiplexorChannel, kGeneric<tracer::DemultiplexorChannel>},
    {kClsidMemoryChannel, kGeneric2<tracer::MemoryChannel>},
    {kClsidSystemLogChannel, kGeneric2<tracer::SystemLogChannel>},
    {kClsidFormattingChannel, kGeneric2<tracer::FormattingChannel>},
    {kClsidFileChannelFactory, kGeneric2<tracer::FileChannelFactory>},
    {kClsidFileChannelExFactory, kGeneric2<tracer::FileChannelExFactory>},
    {kClsidRotateFileChannelFactory, kGeneric2<tracer::RotateFileChannelFactory>},
};

}  // namespace

// All lookup work, including the answer for an id not in kClasses, is done by FindClassFactory.
result_t GetObjectFactory(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept {
  return FindClassFactory(kClasses, locator, clsid, out);
}

}  // namespace system
}  // namespace oxa
