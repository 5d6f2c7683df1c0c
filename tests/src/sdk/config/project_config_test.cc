// The project configuration: faces, values and their store.
#include "zemsdk/config/project_config.h"

#include <gtest/gtest.h>

#include "fakes/sdk_locator.h"
#include "oxa/exceptions.h"
#include "zemsdk/locator/locator_factory.h"
#include "zemsdk/locator/service_locator.h"

namespace {

// Copies each id through data() and size() into an owning string, so the list can be compared
// directly.
std::vector<std::string> Ids(zemsdk::IProjectConfig* config) {
  std::vector<std::string> ids;
  for (const auto& id : config->GetComponentIds()) ids.emplace_back(id.data(), id.size());
  return ids;
}

// Each field gets its own value so a getter that returns the wrong field shows up. language is
// left empty.
zemsdk::ProjectSettings Filled() {
  zemsdk::ProjectSettings s;
  s.productVersion = "1.3.0.33";
  s.productCode = 2183;
  s.applicationId = "VYLAUR";
  s.language = "";
  s.osName = "Vovuru";
  s.installationId = "6d2f0a8e-0000-4000-8000-000000000001";
  s.dataRoot = "/data/unpack";
  s.reservedString = "r";
  s.target = "7";
  s.componentIds = {"WUBAUR", "QSVCRL", "Updater"};
  return s;
}

class ProjectConfigTest : public ::testing::Test {
 protected:
  // Each test builds a fresh locator through MakeSdkLocator and shuts it down here; the shutdown
  // result is ignored.
  void TearDown() override { static_cast<void>(zemsdk_helpers::ShutdownLocator(locator_.get())); }
  // Needs a factory for kProjectConfigClassId to be registered first, as
  // EmptyUntilConstructedAndReplacedWhole does.
  oxa::intrusive_ptr<zemsdk::IProjectConfig> Create() {
    oxa::intrusive_ptr<zemsdk::IProjectConfig> config;
    EXPECT_EQ(oxa::CreateObjectInstance(locator_.get(), zemsdk::kProjectConfigClassId, config),
              oxa::kOk);
    return config;
  }
  oxa::intrusive_ptr<oxa::IServiceLocator> locator_ = fakes::MakeSdkLocator();
};

TEST_F(ProjectConfigTest, ValuesRoundTripThroughTheLocator) {
  // RegisterProjectConfig both registers the object and fills it with Filled().
  ASSERT_EQ(zemsdk::RegisterProjectConfig(locator_.get(), Filled()), oxa::kOk);
  oxa::intrusive_ptr<zemsdk::IProjectConfig> config;
  // A lookup with class id 0 also finds the registered instance.
  ASSERT_EQ(locator_->GetInterface(zemsdk::IProjectConfig::kIid, 0, config.Ref()), oxa::kOk);
  EXPECT_STREQ(config->GetProductVersion().c_str(), "1.3.0.33");
  EXPECT_EQ(config->GetProductCode(), 2183);
  EXPECT_STREQ(config->GetApplicationId().c_str(), "VYLAUR");
  EXPECT_STREQ(config->GetLanguage().c_str(), "");
  EXPECT_STREQ(config->GetOsName().c_str(), "Vovuru");
  EXPECT_STREQ(config->GetInstallationId().c_str(), "6d2f0a8e-0000-4000-8000-000000000001");
  EXPECT_STREQ(config->GetDataRoot().c_str(), "/data/unpack");
  EXPECT_STREQ(config->GetReservedString().c_str(), "r");
  EXPECT_STREQ(config->GetTarget().c_str(), "7");
  EXPECT_EQ(Ids(config.get()), (std::vector<std::string>{"WUBAUR", "QSVCRL", "Updater"}));
  // One instance for every reader.
  oxa::intrusive_ptr<zemsdk::IProjectConfig> again;
  // The lookup with the explicit class id returns the very same object.
  ASSERT_EQ(locator_->GetInterface(zemsdk::IProjectConfig::kIid, zemsdk::kProjectConfigClassId,
                                   again.Ref()),
            oxa::kOk);
  EXPECT_EQ(again, config);
}

TEST_F(ProjectConfigTest, EmptyUntilConstructedAndReplacedWhole) {
  // Only the factory is registered, without settings, so a new instance starts with empty strings,
  // zero and no ids.
  ASSERT_EQ(zemsdk_helpers::RegisterStaticFactory(locator_.get(), zemsdk::kProjectConfigClassId,
                                                  &zemsdk::GetProjectConfigObjectFactory),
            oxa::kOk);
  auto config = Create();
  ASSERT_NE(config, nullptr);
  EXPECT_STREQ(config->GetProductVersion().c_str(), "");
  EXPECT_STREQ(config->GetDataRoot().c_str(), "");
  EXPECT_EQ(config->GetProductCode(), 0);
  EXPECT_TRUE(Ids(config.get()).empty());

  // Both faces are one object.
  oxa::intrusive_ptr<zemsdk::IProjectConfigConstruct> construct;
  ASSERT_EQ(config->QueryInterface(zemsdk::IProjectConfigConstruct::kIid, construct.Ref()),
            oxa::kOk);
  oxa::intrusive_ptr<zemsdk::IProjectConfig> primary;
  // Interface id 0 leads back to the primary IProjectConfig.
  ASSERT_EQ(construct->QueryInterface(0, primary.Ref()), oxa::kOk);
  EXPECT_EQ(primary, config);

  ASSERT_EQ(construct->Construct(Filled()), oxa::kOk);
  zemsdk::ProjectSettings shorter;
  shorter.productVersion = "2.0";
  shorter.componentIds = {"Updater"};
  // A second Construct, here called through the other interface, replaces every field. Fields that
  // shorter leaves unset return to empty or zero.
  ASSERT_EQ(config->Construct(shorter), oxa::kOk);
  EXPECT_STREQ(config->GetProductVersion().c_str(), "2.0");
  EXPECT_STREQ(config->GetApplicationId().c_str(), "");
  EXPECT_EQ(config->GetProductCode(), 0);
  EXPECT_EQ(Ids(config.get()), std::vector<std::string>{"Updater"});

  oxa::intrusive_ptr<oxa::IObject> other;
  // Instance creation refuses an unknown interface id.
  EXPECT_EQ(oxa::CreateObjectInstance(locator_.get(), zemsdk::kProjectConfigClassId, 0x1234u,
                                      other.Ref()),
            oxa::kErrInterfaceNotSupported);
  oxa::intrusive_ptr<oxa::IObjectFactory> none;
  // The factory getter itself refuses the id and leaves the out pointer null.
  EXPECT_EQ(zemsdk::GetProjectConfigObjectFactory(nullptr, 0x1234u, none.Ref()),
            oxa::kErrNotImplemented);
  EXPECT_EQ(none, nullptr);
}

}  // namespace
