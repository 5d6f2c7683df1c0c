// The two locators as their factories make them, with the framework
// services and the SDK environment.
#include <gtest/gtest.h>

#include "locator_test_support.h"
#include "oxa/metainfo/metainfo_registry.h"
#include "oxa/serialization/binary_serializer.h"
#include "oxa/serialization/json_storage.h"
#include "oxa/serialization/storage.h"
#include "oxa/serialization/xml_storage.h"
#include "oxa/services/allocator.h"
#include "oxa/system/class_ids.h"
#include "oxa/system/sync/named_rwlock.h"
#include "oxa/threadpool/thread_manager.h"
#include "oxa/threadpool/thread_pool.h"
#include "oxa/timer.h"
#include "zemsdk/locator/environment.h"

namespace {

using namespace locatortest;

// Each getter is called once with a class id one above its own and once with its own id. The
// neighbouring id must give kErrNotImplemented and leave the output null. No locator is passed, so
// the getters need none just to hand out a factory.
TEST(LocatorFactoryTest, GettersAnswerOnlyTheirClass) {
  struct Case {
    zemsdk_helpers::ModuleGetter getter;
    oxa::clsid_t own;
  };
  // Each getter is paired with the one class id it answers. The ids are taken as given and not
  // derived here.
  for (const Case& c : {Case{&zemsdk_helpers::GetLocatorObjectFactory, 0xCE6512B8u},
                        Case{&zemsdk::GetSdkLocatorObjectFactory, 0xF9712230u},
                        Case{&zemsdk::GetEnvironmentObjectFactory, 0x4566E96Fu}}) {
    oxa::intrusive_ptr<oxa::IObjectFactory> factory;
    EXPECT_EQ(c.getter(nullptr, c.own + 1, factory.Ref()), oxa::kErrNotImplemented);
    EXPECT_EQ(factory, nullptr);
    EXPECT_EQ(c.getter(nullptr, c.own, factory.Ref()), oxa::kOk);
    EXPECT_NE(factory, nullptr);
  }
}

// The locator factories are asked for IAllocator. The locator answers that interface through
// GetInterface but not through QueryInterface, so creation fails. The module count is then
// compared with its value before both attempts, which shows that the locator built for each failed
// request did not stay alive.
TEST(LocatorFactoryTest, AnUnansweredInterfaceDestroysTheNewLocator) {
  const int32_t before = oxa::GetObjectModuleCount();
  for (auto getter :
       {&zemsdk_helpers::GetLocatorObjectFactory, &zemsdk::GetSdkLocatorObjectFactory}) {
    oxa::intrusive_ptr<oxa::IObjectFactory> factory;
    // The SDK getter needs the SDK class id and the plain getter needs the plain one. Any other
    // pairing would return kErrNotImplemented, as the test above shows.
    ASSERT_EQ(
        getter(nullptr,
               getter == &zemsdk::GetSdkLocatorObjectFactory ? zemsdk::kSdkLocatorClassId
                                                             : zemsdk_helpers::kPlainLocatorClassId,
               factory.Ref()),
        oxa::kOk);
    oxa::intrusive_ptr<oxa::IObject> out;
    EXPECT_EQ(factory->CreateInstance(nullptr, oxa::IAllocator::kIid, out.Ref()),
              oxa::kErrInterfaceNotSupported);
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(oxa::GetObjectModuleCount(), before);
}

// Every framework service of both locators is found by its interfaces and
// made on request.
TEST(LocatorFactoryTest, BothLocatorsHoldTheFrameworkServices) {
  // The interface ids that both locators must serve, with service id 0, whichever is asked first.
  const oxa::iid_t services[] = {
      oxa::ITimer::kIid,
      oxa::ISyncFactory::kIid,
      oxa::IAllocatorFactory::kIid,
      oxa::IStorageSerializer::kIid,
      oxa::IStorageSerializer2::kIid,
      oxa::IJsonStorageFactory::kIid,
      oxa::IXmlStorageFactory::kIid,
      oxa::IStructMetaInfoRegistry::kIid,
      oxa::IGlobalStructMetaInfoRegistry::kIid,
      oxa::IBinarySerializer::kIid,
      oxa::IThreadManager::kIid,
      oxa::IThreadPoolFactory::kIid,
      oxa::IThreadPool::kIid,
  };
  // The plain locator is built through its own getter. The default OwnedLocator builds the SDK
  // locator instead.
  OwnedLocator plain(&zemsdk_helpers::GetLocatorObjectFactory,
                     zemsdk_helpers::kPlainLocatorClassId);
  OwnedLocator sdk;
  for (const OwnedLocator* locator : {&plain, &sdk}) {
    for (oxa::iid_t iid : services) {
      oxa::intrusive_ptr<oxa::IObject> service;
      // Streaming std::hex makes a failing check print the interface id in hex, so the missing
      // service can be identified.
      EXPECT_EQ(locator->get()->GetInterface(iid, 0, service.Ref()), oxa::kOk) << std::hex << iid;
      EXPECT_NE(service, nullptr) << std::hex << iid;
    }
    // Factory-only classes have no holder.
    oxa::intrusive_ptr<zemsdk_helpers::IServiceHolder> holder;
    // The thread-shared context provider is registered as a factory only, so asking the controller
    // for its holder must give kErrNotFound on both locators.
    EXPECT_EQ(locator->Find<zemsdk_helpers::ILocatorController>()->GetServiceHolder(
                  oxa::system::kClsidThreadSharedContextProvider, holder.Ref()),
              oxa::kErrNotFound);
  }
  // The environment is the SDK locator's own.
  EXPECT_EQ(plain.Find<oxa::IEnvironment>(), nullptr);
  oxa::intrusive_ptr<zemsdk_helpers::IServiceHolder> holder;
  EXPECT_EQ(sdk.Find<zemsdk_helpers::ILocatorController>()->GetServiceHolder(
                zemsdk::kEnvironmentClassId, holder.Ref()),
            oxa::kOk);
}

TEST(LocatorFactoryTest, TheSdkPoolRunsAtMostEightThreads) {
  OwnedLocator sdk;
  auto pool = sdk.Find<oxa::IThreadPool>();
  ASSERT_NE(pool, nullptr);
  // GetParams fills the struct the pool was configured with. The four fields below pin the values
  // the SDK locator gives its pool.
  oxa::ThreadPoolParams params;
  ASSERT_EQ(pool->GetParams(&params), oxa::kOk);
  EXPECT_EQ(params.MaximumThreads, 8u);
  EXPECT_EQ(params.MinimumThreads, 0u);
  EXPECT_EQ(params.MaxIdleTimeout, 100u);
  EXPECT_EQ(params.TasksQueueMaxLen, 0x1000000u);
}

}  // namespace
