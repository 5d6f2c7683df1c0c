/*
 * Checks the demultiplexor channel, made through the object factory that the fake framework
 * locator serves. A written record goes to every added target, a failing target does not change
 * the result, and no level threshold applies. Null targets are refused, and a target added twice
 * is listed twice, each RemoveChannel taking out one listing.
 */
#include "oxa/tracer/demultiplexor_channel.h"

#include <gtest/gtest.h>

#include "fakes/framework_services.h"
#include "oxa/object/factory.h"
#include "oxa/system/module.h"
#include "recording_channel.h"
#include "trace_record_helpers.h"

namespace oxa {
namespace {

using oxa_test::MakeRecord;
using oxa_test::RecordingChannel;

class DemultiplexorChannelTest : public ::testing::Test {
 protected:
  // The channel comes from GetObjectFactory and CreateInstance; the configurator is a second
  // interface queried from the same object.
  void SetUp() override {
    intrusive_ptr<IObjectFactory> factory;
    ASSERT_EQ(system::GetObjectFactory(locator_.get(), system::kClsidDemultiplexorChannel, factory.Ref()),
              kOk);
    ASSERT_EQ(factory->CreateInstance(locator_.get(), tracer::IChannel::kIid, channel_.Ref()), kOk);
    config_ = QueryInterfaceT<tracer::IDemultiplexorChannelConfigurator>(channel_.get());
    ASSERT_TRUE(config_);
  }

  fakes::FrameworkLocator locator_;
  intrusive_ptr<tracer::IChannel> channel_;
  intrusive_ptr<tracer::IDemultiplexorChannelConfigurator> config_;
};

TEST_F(DemultiplexorChannelTest, FansOutAndIgnoresFailingTargets) {
  const std::string body = "x";
  EXPECT_EQ(channel_->Write(MakeRecord(100, body)), kOk);  // no targets
  auto failing = MakeObject<RecordingChannel>();
  failing->SetResult(kErrUnexpected);
  auto good = MakeObject<RecordingChannel>();
  EXPECT_EQ(config_->AddChannel(failing.get()), kOk);
  EXPECT_EQ(config_->AddChannel(good.get()), kOk);
  EXPECT_EQ(config_->AddChannel(nullptr), kErrInvalidArgument);
  // Even level 5000 passes, and the failing target still receives the record while the overall
  // result stays kOk.
  EXPECT_EQ(channel_->Write(MakeRecord(5000, body)), kOk);  // no threshold
  EXPECT_EQ(failing->Entries().size(), 1u);
  ASSERT_EQ(good->Entries().size(), 1u);
  EXPECT_EQ(good->Entries()[0].level, 5000u);
}

TEST_F(DemultiplexorChannelTest, DuplicatesReceiveTwiceAndRemoveTakesTheFirstOnly) {
  const std::string body = "x";
  auto a = MakeObject<RecordingChannel>();
  auto b = MakeObject<RecordingChannel>();
  ASSERT_EQ(config_->AddChannel(a.get()), kOk);
  ASSERT_EQ(config_->AddChannel(b.get()), kOk);
  ASSERT_EQ(config_->AddChannel(a.get()), kOk);
  EXPECT_EQ(channel_->Write(MakeRecord(1, body)), kOk);
  EXPECT_EQ(a->Entries().size(), 2u);
  // Only one of a's two listings goes, so the next write reaches a once more (3 in all) and b a
  // second time.
  EXPECT_EQ(config_->RemoveChannel(a.get()), kOk);
  EXPECT_EQ(channel_->Write(MakeRecord(1, body)), kOk);
  EXPECT_EQ(a->Entries().size(), 3u);
  EXPECT_EQ(b->Entries().size(), 2u);
  EXPECT_EQ(config_->RemoveChannel(a.get()), kOk);
  // Once both listings are gone, a is no longer found.
  EXPECT_EQ(config_->RemoveChannel(a.get()), kErrNotFound);
  EXPECT_EQ(config_->RemoveChannel(nullptr), kErrInvalidArgument);
}

}  // namespace
}  // namespace oxa
