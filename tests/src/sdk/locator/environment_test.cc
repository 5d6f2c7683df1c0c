// Path variables of the SDK environment and of a layered environment.
#include "zemsdk/locator/environment.h"

#include <gtest/gtest.h>

#include "locator_test_support.h"
#include "zemsdk/config/project_config.h"

namespace {

using namespace locatortest;

std::u16string Expand(oxa::IEnvironment* environment, const std::u16string& text,
                      oxa::result_t expected = oxa::kOk) {
  oxa::types::u16string_t out;
  EXPECT_EQ(environment->ExpandEnvironmentVars(text.c_str(), &out), expected);
  return std::u16string(out.data(), out.size());
}

class EnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zemsdk::ProjectSettings settings;
    settings.dataRoot = "/x";
    settings.installationId = "1f0e";
    settings.productVersion = "1.3.0.33";
    ASSERT_EQ(zemsdk::RegisterProjectConfig(sdk_.get(), settings), oxa::kOk);
  }
  OwnedLocator sdk_;
};

TEST_F(EnvironmentTest, Expansions) {
  auto environment = sdk_.Find<oxa::IEnvironment>();
  ASSERT_NE(environment, nullptr);
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"%Data%/bases", u"/x/d/bases"},
      {u"%DataRoot%|%PCID%|%ProductVersion%", u"/x|1f0e|1.3.0.33"},
      {u"%Foo%/%Data%", u"%Foo%//x/d"},  // an unknown token stays, the rest expands
      {u"50% off", u"50% off"},          // a lone percent sign
      {u"%%Data%", u"%%Data%"},          // "%%" is an unknown token; "Data%" has no opening sign
      {u"%data%", u"%data%"},            // names are case-sensitive
      {u"%A%B%Data%", u"%A%B/x/d"},      // after the unknown %A%, "B%" opens nothing
      {u"", u""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(Expand(environment.get(), text), expected) << std::string(text.begin(), text.end());
  }
}

TEST_F(EnvironmentTest, ExtraVariablesAndLayers) {
  // The SDK environment built with extra variables: the built-in ones win,
  // and a value is not expanded again by the same table.
  oxa::intrusive_ptr<oxa::IEnvironment> own;
  {
    oxa::intrusive_ptr<oxa::IObjectFactory> factory;
    ASSERT_EQ(
        zemsdk::GetEnvironmentObjectFactory(sdk_.get(), zemsdk::kEnvironmentClassId, factory.Ref()),
        oxa::kOk);
    oxa::intrusive_ptr<zemsdk::IEnvironmentConstruct> construct;
    ASSERT_EQ(
        factory->CreateInstance(sdk_.get(), zemsdk::IEnvironmentConstruct::kIid, construct.Ref()),
        oxa::kOk);
    zemsdk::EnvironmentSettings settings;
    settings.variables = {{u"%PCID%", u"forged"}, {u"%Loop%", u"%Data%"}};
    ASSERT_EQ(construct->Construct(&settings), oxa::kOk);
    ASSERT_EQ(construct->QueryInterface(oxa::IEnvironment::kIid, own.Ref()), oxa::kOk);
  }
  EXPECT_EQ(Expand(own.get(), u"%PCID%"), u"1f0e");
  EXPECT_EQ(Expand(own.get(), u"%Loop%"), u"%Data%");

  // A layer over the SDK environment: its values go through the base.
  zemsdk::EnvironmentSettings layer;
  layer.variables = {{u"%DataFolder%", u"%Data%"}};
  layer.base = sdk_.Find<oxa::IEnvironment>().get();
  oxa::intrusive_ptr<oxa::IEnvironment> extra;
  ASSERT_EQ(zemsdk::CreateExtraEnvironment(sdk_.get(), layer, extra.Ref()), oxa::kOk);
  EXPECT_EQ(Expand(extra.get(), u"%DataFolder%/x"), u"/x/d/x");
  EXPECT_EQ(Expand(extra.get(), u"%Data%/%PCID%"), u"/x/d/1f0e");

  // Without a base nothing expands.
  layer.base = nullptr;
  ASSERT_EQ(zemsdk::CreateExtraEnvironment(sdk_.get(), layer, extra.Ref()), oxa::kOk);
  Expand(extra.get(), u"%DataFolder%", oxa::kErrNotInitialized);
}

TEST(EnvironmentWithoutConfigTest, CreationFailsAndIsRetried) {
  OwnedLocator sdk;
  oxa::result_t r = 0;
  EXPECT_EQ(sdk.Find<oxa::IEnvironment>(0, &r), nullptr);
  EXPECT_EQ(r, oxa::kErrInterfaceNotSupported);  // no project configuration yet
  zemsdk::ProjectSettings settings;
  settings.dataRoot = "/later";
  ASSERT_EQ(zemsdk::RegisterProjectConfig(sdk.get(), settings), oxa::kOk);
  auto environment = sdk.Find<oxa::IEnvironment>(0, &r);
  ASSERT_EQ(r, oxa::kOk);
  EXPECT_EQ(Expand(environment.get(), u"%Data%"), u"/later/d");
}

}  // namespace
