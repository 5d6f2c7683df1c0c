// The updater facade factory: the class lookup, the faces it answers, the
// constructed state that gates task creation, and settings copied into each
// task when it is made.
#include "updater/tasks/facade_factory.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "oxa/intrusive_ptr.h"
#include "tasks_test_locator.h"
#include "updater/tasks/identity_encoder.h"

namespace {

using updater::IUpdateTask;

// Gets the facade factory by class id, creates one instance asked for IUpdaterSettings, and
// queries that same object for the update, recovery and construct faces. EXPECT_EQ lets a failure
// leave null pointers, which AnswersItsFacesAndNothingElse checks.
class FacadeFactoryTest : public ::testing::Test {
 protected:
  FacadeFactoryTest() {
    oxa::intrusive_ptr<oxa::IObjectFactory> factory;
    EXPECT_EQ(updater::GetObjectFactory(locator_.get(), updater::kClsidUpdaterFacadeFactory,
                                        factory.Ref()),
              oxa::kOk);
    EXPECT_EQ(
        factory->CreateInstance(locator_.get(), updater::IUpdaterSettings::kIid, settings_.Ref()),
        oxa::kOk);
    updates_ = oxa::QueryInterfaceT<updater::IUpdateFactory>(settings_.get());
    recoveries_ = oxa::QueryInterfaceT<updater::IRecoveryFactory>(settings_.get());
    construct_ = oxa::QueryInterfaceT<updater::IUpdaterConstruct>(settings_.get());
  }

  tasks_test::TaskLocator locator_;
  oxa::intrusive_ptr<updater::IUpdaterSettings> settings_;
  oxa::intrusive_ptr<updater::IUpdateFactory> updates_;
  oxa::intrusive_ptr<updater::IRecoveryFactory> recoveries_;
  oxa::intrusive_ptr<updater::IUpdaterConstruct> construct_;
};

TEST(FacadeFactoryLookup, ClassIdsAndFactoryFaces) {
  tasks_test::TaskLocator locator;
  oxa::intrusive_ptr<oxa::IObjectFactory> factory;
  ASSERT_EQ(
      updater::GetObjectFactory(locator.get(), updater::kClsidUpdaterFacadeFactory, factory.Ref()),
      oxa::kOk);
  // Ids 0 and IObjectFactory::kIid both answer. Each successful query adds a reference, released
  // at once through IObject.
  for (oxa::iid_t iid : {0u, oxa::IObjectFactory::kIid}) {
    void* face = nullptr;
    EXPECT_EQ(factory->QueryInterface(iid, &face), oxa::kOk) << std::hex << iid;
    static_cast<oxa::IObject*>(face)->Release();
  }
  // `face` starts pointing at itself, so the check below shows that a refused query writes null.
  void* face = &face;
  EXPECT_EQ(factory->QueryInterface(updater::IUpdateFactory::kIid, &face),
            oxa::kErrInterfaceNotSupported);
  EXPECT_EQ(face, nullptr);

  // Other ids go to the identity encoder's lookup.
  oxa::intrusive_ptr<oxa::IObjectFactory> encoder;
  EXPECT_EQ(updater::GetObjectFactory(
                locator.get(), updater::kClsidUpdateClientIdentityStringEncoder, encoder.Ref()),
            oxa::kOk);
  EXPECT_TRUE(encoder);
  // `none` starts non-null to show that an unknown class id both answers kErrNotImplemented and
  // nulls the out pointer.
  oxa::IObjectFactory* none = factory.get();
  EXPECT_EQ(updater::GetObjectFactory(locator.get(), 0x12345678u, &none), oxa::kErrNotImplemented);
  EXPECT_EQ(none, nullptr);
}

TEST_F(FacadeFactoryTest, AnswersItsFacesAndNothingElse) {
  ASSERT_TRUE(settings_ && updates_ && recoveries_ && construct_);
  void* primary = nullptr;
  ASSERT_EQ(settings_->QueryInterface(0, &primary), oxa::kOk);
  // Id 0 yields the very pointer of the settings face, not a separate object.
  EXPECT_EQ(primary, static_cast<void*>(settings_.get())) << "id 0 is the settings face";
  static_cast<oxa::IObject*>(primary)->Release();
  EXPECT_TRUE(oxa::QueryInterfaceT<updater::IUpdater>(settings_.get()));
  void* other = &other;
  EXPECT_EQ(settings_->QueryInterface(0x12345678u, &other), oxa::kErrInterfaceNotSupported);
  EXPECT_EQ(other, nullptr);
}

// Both factories refuse with kErrNotInitialized until Construct succeeds. SetSettings alone stores
// values that GetSettings reads back but does not construct.
TEST_F(FacadeFactoryTest, TasksOnlyAfterConstructAndNullArgumentsRefused) {
  oxa::intrusive_ptr<IUpdateTask> task;
  EXPECT_EQ(updates_->CreateUpdateTask(updater::UpdateSettings(), task.Ref()),
            oxa::kErrNotInitialized);
  EXPECT_EQ(recoveries_->CreateRecoveryTask(updater::RecoverySettings(), task.Ref()),
            oxa::kErrNotInitialized);

  updater::UpdaterSettings stored;
  stored.primaryIndexPath = u"index/other.xml";
  ASSERT_EQ(settings_->SetSettings(&stored), oxa::kOk);
  EXPECT_EQ(updates_->CreateUpdateTask(updater::UpdateSettings(), task.Ref()),
            oxa::kErrNotInitialized)
      << "SetSettings does not construct";
  updater::UpdaterSettings read;
  ASSERT_EQ(settings_->GetSettings(&read), oxa::kOk);
  EXPECT_EQ(read.primaryIndexPath, stored.primaryIndexPath);

  // A null pointer to Construct, SetSettings or GetSettings gives kErrInvalidArgument.
  EXPECT_EQ(construct_->Construct(nullptr), oxa::kErrInvalidArgument);
  EXPECT_EQ(settings_->SetSettings(nullptr), oxa::kErrInvalidArgument);
  EXPECT_EQ(settings_->GetSettings(nullptr), oxa::kErrInvalidArgument);

  ASSERT_EQ(construct_->Construct(&stored), oxa::kOk);
  EXPECT_EQ(updates_->CreateUpdateTask(updater::UpdateSettings(), task.Ref()), oxa::kOk);
  EXPECT_TRUE(task);
  oxa::intrusive_ptr<IUpdateTask> recovery;
  EXPECT_EQ(recoveries_->CreateRecoveryTask(updater::RecoverySettings(), recovery.Ref()), oxa::kOk);
  EXPECT_TRUE(recovery);
  // No descriptor of the settings is registered: the trace says so and the
  // operations succeed all the same.
  EXPECT_TRUE(
      locator_.tracer()->Contains("This structure is not registered at meta info provider"));
}

// Signature type 3 makes Update fail with kErrNotSupported and type 1 does not. The task made
// under 3 keeps failing after the change to 1, so each task holds the settings of its creation.
TEST_F(FacadeFactoryTest, TaskKeepsTheSettingsOfItsCreation) {
  updater::UpdaterSettings unsupported;
  unsupported.signatureType = 3;
  ASSERT_EQ(construct_->Construct(&unsupported), oxa::kOk);
  oxa::intrusive_ptr<IUpdateTask> before;
  ASSERT_EQ(updates_->CreateUpdateTask(updater::UpdateSettings(), before.Ref()), oxa::kOk);
  updater::UpdaterSettings fine;
  fine.signatureType = 1;
  ASSERT_EQ(settings_->SetSettings(&fine), oxa::kOk);
  // An unsupported signature type fails before anything is fetched.
  EXPECT_EQ(before->Update(nullptr), oxa::kErrNotSupported) << "the later change did not reach it";

  ASSERT_EQ(settings_->SetSettings(&unsupported), oxa::kOk);
  oxa::intrusive_ptr<IUpdateTask> after;
  ASSERT_EQ(updates_->CreateUpdateTask(updater::UpdateSettings(), after.Ref()), oxa::kOk);
  EXPECT_EQ(after->Update(nullptr), oxa::kErrNotSupported) << "a new task takes the new settings";
}

// A writer cycles signatureType through 0, 1 and 2 two hundred times while this thread creates 50
// tasks. Each read must succeed and show a value no greater than 2.
TEST_F(FacadeFactoryTest, SettingsChangesBesideTaskCreation) {
  updater::UpdaterSettings initial;
  ASSERT_EQ(construct_->Construct(&initial), oxa::kOk);
  // Captures the fixture by reference; the join below ends the thread before the fixture is
  // destroyed.
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      updater::UpdaterSettings changed;
      changed.signatureType = static_cast<uint32_t>(i % 3);
      EXPECT_EQ(settings_->SetSettings(&changed), oxa::kOk);
    }
  });
  for (int i = 0; i < 50; ++i) {
    oxa::intrusive_ptr<IUpdateTask> task;
    EXPECT_EQ(updates_->CreateUpdateTask(updater::UpdateSettings(), task.Ref()), oxa::kOk);
    updater::UpdaterSettings read;
    EXPECT_EQ(settings_->GetSettings(&read), oxa::kOk);
    EXPECT_LE(read.signatureType, 2u);
  }
  writer.join();
}

}  // namespace
