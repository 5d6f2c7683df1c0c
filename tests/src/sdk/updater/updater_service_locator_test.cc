// The run's updater service locator over a real SDK locator: what it answers
// itself in update and recovery runs, what it passes to the SDK locator, the
// environment's "%DataFolder%", task creation and the refused run kind.
#include "zemsdk/updater/updater_service_locator.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/sdk_locator.h"
#include "oxa/exceptions.h"
#include "oxa/system/environment.h"
#include "oxa/system/sync/named_rwlock.h"
#include "updater/tasks/categories.h"
#include "updater/tasks/identity_encoder.h"
#include "updater/tasks/update_events.h"
#include "zemsdk/config/project_config.h"
#include "zemsdk/interfaces/crypto_services.h"
#include "zemsdk/interfaces/update_appliers.h"
#include "zemsdk/locator/service_locator.h"
#include "zemsdk/updater/identity.h"
#include "zemsdk/updater/identity_provider.h"

namespace {

using zemsdk::UpdateRequest;

// Answers the update-events faces; counts nothing else.
class Events : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
               public oxa::object::Ifaces<updater::IUpdateEvents2> {
 public:
  using interfaces = oxa::InterfaceList<updater::IUpdateEvents2, updater::IUpdateEvents>;
  // Tests the locator that the default updater locator factory makes for each run, over a real SDK
  // locator registered with a project config. The fixture creates the factory in SetUp and keeps
  // every locator it makes, so TearDown can shut them down before the factory and the SDK locator
  // go. Ask probes a single interface id, and Expand expands "%DataFolder%". An update run answers
  // its own services, exposes the listener's events only once a task is made, and expands the data
  // folder. A recovery run has no sync factory, events or base environment, and an unknown run
  // kind is refused with an exception.
  oxa::result_t OnUpdateStarted() noexcept override { return oxa::kOk; }
  oxa::result_t OnComponentInstalled(const updater::UpdateInfo&) noexcept override {
    return oxa::kOk;
  }
  oxa::result_t OnComponentStepFinished(oxa::result_t) noexcept override { return oxa::kOk; }
  oxa::result_t OnComponentRemoved(const updater::UpdateInfo&) noexcept override {
    return oxa::kOk;
  }
};

class UpdaterLocatorTest : public ::testing::Test {
 protected:
  // The requests built by Make use the same data root, version and installation id as the config
  // registered here.
  void SetUp() override {
    sdk_ = fakes::MakeSdkLocator();
    ASSERT_TRUE(sdk_);
    zemsdk::ProjectSettings project;
    project.productVersion = "1.3.0.33";
    project.installationId = "0123456789abcdef0123456789abcdef";
    project.dataRoot = "/x";
    ASSERT_EQ(zemsdk::RegisterProjectConfig(sdk_.get(), project), oxa::kOk);
    ASSERT_EQ(zemsdk::CreateDefaultUpdaterLocatorFactory(sdk_.get(), factory_.Ref()), oxa::kOk);
  }
  void TearDown() override {
    // Each locator is shut down before the factory and the SDK locator are released, since it
    // forwards queries to the SDK locator.
    for (auto& locator : made_) locator->Shutdown();
    made_.clear();
    factory_.reset();
    static_cast<void>(zemsdk_helpers::ShutdownLocator(sdk_.get()));  // the test's end
  }

  // Non-null locators are kept in made_, so TearDown shuts them down even when a test stops early.
  oxa::intrusive_ptr<zemsdk::IUpdaterServiceLocator> Make(int32_t runKind) {
    UpdateRequest request;
    request.runKind = runKind;
    request.dataRoot = "/x";
    request.productVersion = "1.3.0.33";
    request.installationId = "0123456789abcdef0123456789abcdef";
    oxa::intrusive_ptr<zemsdk::IUpdaterServiceLocator> locator;
    EXPECT_EQ(factory_->CreateLocator(sdk_.get(), request, locator.Ref()), oxa::kOk);
    if (locator) made_.push_back(locator);
    return locator;
  }
  // Checks that a success code comes with a non-null object and a failure with null, releases any
  // reference obtained, and returns only the code.
  static oxa::result_t Ask(oxa::IServiceLocator* locator, oxa::iid_t iid) {
    void* out = nullptr;
    const oxa::result_t r = locator->GetInterface(iid, 0, &out);
    EXPECT_EQ(oxa::Succeeded(r), out != nullptr) << std::hex << iid;
    if (out != nullptr) static_cast<oxa::IObject*>(out)->Release();
    return r;
  }
  // The expansion code is returned through result. The string is whatever the environment wrote,
  // which may be empty on failure.
  static std::u16string Expand(oxa::IServiceLocator* locator, oxa::result_t* result) {
    oxa::intrusive_ptr<oxa::IEnvironment> environment;
    EXPECT_EQ(locator->GetInterface(oxa::IEnvironment::kIid, 0, environment.Ref()), oxa::kOk);
    oxa::types::u16string_t out;
    *result = environment->ExpandEnvironmentVars(u"%DataFolder%/x", &out);
    return std::u16string(out.data(), out.size());
  }

  oxa::intrusive_ptr<oxa::IServiceLocator> sdk_;
  oxa::intrusive_ptr<zemsdk::IUpdaterLocatorFactory> factory_;
  std::vector<oxa::intrusive_ptr<zemsdk::IUpdaterServiceLocator>> made_;
};

TEST_F(UpdaterLocatorTest, FactoryAndLocatorFaces) {
  // face starts out non-null, pointing at itself, so the test can see that a refused query clears
  // it to null.
  void* face = &face;
  EXPECT_EQ(factory_->QueryInterface(0x12345678u, &face), oxa::kErrInterfaceNotSupported);
  EXPECT_EQ(face, nullptr);
  auto locator = Make(UpdateRequest::kRunUpdate);
  ASSERT_TRUE(locator);
  // Id 0 and both locator ids must all return the same pointer. Each successful query adds a
  // reference, which is released right away.
  for (oxa::iid_t iid : {0u, oxa::IServiceLocator::kIid, zemsdk::IUpdaterServiceLocator::kIid}) {
    void* out = nullptr;
    ASSERT_EQ(locator->QueryInterface(iid, &out), oxa::kOk);
    EXPECT_EQ(out, static_cast<void*>(locator.get()));
    locator->Release();
  }
  EXPECT_EQ(locator->QueryInterface(zemsdk::IUpdaterLocatorFactory::kIid, &face),
            oxa::kErrInterfaceNotSupported);
}

TEST_F(UpdaterLocatorTest, UpdateRunAnswersItsMembersAndPassesTheRest) {
  auto locator = Make(UpdateRequest::kRunUpdate);
  ASSERT_TRUE(locator);
  for (oxa::iid_t iid :
       {updater::IUpdateableCategoriesProvider::kIid, zemsdk::IAppliersProviderHolder::kIid,
        updater::IUpdateClientIdentityProvider::kIid,
        zemsdk::IUpdateClientIdentityProviderConstruct::kIid,
        crypto_services::ICryptoProvider::kIid, updater::IUpdateClientIdentityStringEncoder2::kIid,
        updater::IUpdateClientIdentityStringEncoderKeysFileVerifier::kIid, oxa::ISyncFactory::kIid,
        oxa::IAllocator::kIid}) {
    EXPECT_EQ(Ask(locator.get(), iid), oxa::kOk) << std::hex << iid;
  }
  // ISyncFactory is passed through to the SDK locator, so both give the same code.
  EXPECT_EQ(Ask(locator.get(), oxa::ISyncFactory::kIid), Ask(sdk_.get(), oxa::ISyncFactory::kIid));
  EXPECT_EQ(Ask(locator.get(), 0x12345678u), oxa::kErrInterfaceNotSupported);

  oxa::result_t expanded = oxa::kErrUnexpected;
  // With data root /x, %DataFolder% becomes /x/d, and the literal "/x" that follows is kept.
  EXPECT_EQ(Expand(locator.get(), &expanded), u"/x/d/x") << "%DataFolder% is the SDK's %Data%";
  EXPECT_EQ(expanded, oxa::kOk);

  // The listener's events are there once the task is made.
  EXPECT_EQ(Ask(locator.get(), updater::IUpdateEvents2::kIid), oxa::kErrInterfaceNotSupported);
  auto events = oxa::MakeObject<Events>();
  oxa::intrusive_ptr<updater::IUpdateTask> task;
  // Making the task hands the events object to the locator. From then on, each event id returns
  // the Events object cast to the base class that matches the id.
  EXPECT_EQ(
      locator->CreateUpdateTask(updater::UpdaterSettings(), updater::UpdateSettings(),
                                static_cast<updater::IUpdateEvents2*>(events.get()), task.Ref()),
      oxa::kOk);
  EXPECT_TRUE(task);
  for (oxa::iid_t iid : {updater::IUpdateEvents2::kIid, updater::IUpdateEvents::kIid}) {
    void* out = nullptr;
    ASSERT_EQ(locator->GetInterface(iid, 0, &out), oxa::kOk);
    EXPECT_EQ(out, iid == updater::IUpdateEvents::kIid
                       ? static_cast<void*>(static_cast<updater::IUpdateEvents*>(events.get()))
                       : static_cast<void*>(static_cast<updater::IUpdateEvents2*>(events.get())));
    static_cast<oxa::IObject*>(out)->Release();
  }
}

TEST_F(UpdaterLocatorTest, RecoveryRunHasNoEventsSyncOrBaseEnvironment) {
  auto locator = Make(UpdateRequest::kRunRecovery);
  ASSERT_TRUE(locator);
  EXPECT_EQ(Ask(locator.get(), oxa::ISyncFactory::kIid), oxa::kErrInterfaceNotSupported);
  // The recovery locator does not answer events itself; the query falls to the SDK locator and
  // returns its code.
  EXPECT_EQ(Ask(locator.get(), updater::IUpdateEvents2::kIid),
            Ask(sdk_.get(), updater::IUpdateEvents2::kIid))
      << "passed to the SDK locator";
  EXPECT_EQ(Ask(locator.get(), updater::IUpdateableCategoriesProvider::kIid), oxa::kOk);
  EXPECT_EQ(Ask(locator.get(), zemsdk::IAppliersProviderHolder::kIid), oxa::kOk);
  // Any failure code is accepted for crypto in a recovery run.
  EXPECT_TRUE(oxa::Failed(Ask(locator.get(), crypto_services::ICryptoProvider::kIid)));
  oxa::result_t expanded = oxa::kOk;
  Expand(locator.get(), &expanded);
  EXPECT_EQ(expanded, oxa::kErrNotInitialized) << "no base environment to expand %Data%";

  oxa::intrusive_ptr<updater::IUpdateTask> task;
  // A recovery task can be made even from default settings.
  EXPECT_EQ(locator->CreateRecoveryTask(updater::UpdaterSettings(), updater::RecoverySettings(),
                                        task.Ref()),
            oxa::kOk);
  EXPECT_TRUE(task);
}

TEST_F(UpdaterLocatorTest, ShutdownLeavesOnlyTheSdkLocator) {
  auto locator = Make(UpdateRequest::kRunUpdate);
  ASSERT_TRUE(locator);
  // After Shutdown the locator's own members are gone, while queries still pass through to the SDK
  // locator.
  locator->Shutdown();
  EXPECT_EQ(Ask(locator.get(), updater::IUpdateableCategoriesProvider::kIid),
            oxa::kErrInterfaceNotSupported);
  EXPECT_EQ(Ask(locator.get(), oxa::IAllocator::kIid), oxa::kOk);
  oxa::intrusive_ptr<updater::IUpdateTask> task;
  // Making a task after Shutdown throws CheckResultFailedException instead of returning a code.
  EXPECT_THROW(static_cast<void>(locator->CreateUpdateTask(
                   updater::UpdaterSettings(), updater::UpdateSettings(), nullptr, task.Ref())),
               oxa::CheckResultFailedException);
}

TEST_F(UpdaterLocatorTest, UnknownRunKindIsRefused) {
  UpdateRequest request;
  // A run kind of 2 is not configured by the factory.
  request.runKind = 2;
  oxa::intrusive_ptr<zemsdk::IUpdaterServiceLocator> locator;
  try {
    // CreateLocator throws std::runtime_error with this message and leaves the out pointer null;
    // ADD_FAILURE is reached only if it returns normally.
    static_cast<void>(factory_->CreateLocator(sdk_.get(), request, locator.Ref()));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Updater mode isn't configured");
  }
  EXPECT_FALSE(locator);
}

}  // namespace
