// Server names, download speed, identifiers and the update-quality collector.
#include "updater/tasks/callback_helpers.h"

#include <gtest/gtest.h>

#include "oxa/object.h"
#include "oxa/serialization/storage.h"
#include "tasks_test_locator.h"

// Named, so that its helpers stay apart from the other test files built with it.
namespace callback_helpers_test {
namespace {

using namespace updater;
using VARNO::NoCaseString;

TEST(CallbackHelpers, BuildServerAddress) {
  struct Case {
    const char* url;
    const char* address;
    bool proxy;
    const char* expected;
  };
  const Case cases[] = {
      {"upd/index.xml", "10.0.0.1", true, "ip://10.0.0.1:proxy/upd/index.xml"},
      {"upd/index.xml", "10.0.0.1", false, "ip://10.0.0.1/upd/index.xml"},
      {"upd/index.xml", "", true, "upd/index.xml"},
      {"", "dga", false, "ip://dga/"},
      {"", "dga", true, "ip://dga:proxy/"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NoCaseString(c.expected), BuildServerAddress(c.url, c.address, c.proxy))
        << c.expected;
}

// The result is in bytes per second, as int32. The worked row is 2,000,000 bytes in 4,000,000 µs,
// which gives 500,000. Zero bytes or zero time give 0, and results are capped at 0x7FFFFFFF.
TEST(CallbackHelpers, DownloadSpeedTable) {
  struct Case {
    uint64_t bytes;
    uint64_t microseconds;
    int32_t expected;
  };
  const Case cases[] = {
      {2000000, 4000000, 500000},           // the worked example
      {10, 3, 3000000},                     // whole bytes per microsecond first
      {0, 5, 0},                            // nothing received
      {5, 0, 0},                            // no time measured
      {1, 1000000, 1},                      // one byte a second
      {4000000000u, 4000000000u, 1000000},  // beyond 32-bit products
      {0xFFFFFFFFu, 1, 0x7FFFFFFF},         // capped
      {0xFFFFFFFFFFFFFFFFu, 1, 0x7FFFFFFF},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, AverageDownloadSpeed(c.bytes, c.microseconds))
        << c.bytes << " in " << c.microseconds;
}

// The 16 bytes are printed in stored order as upper-case hex, grouped 8-4-4-4-12; bytes 0 to 15
// give "00010203-0405-...-0E0F".
TEST(CallbackHelpers, FormatIdentifier) {
  uint8_t id[16];
  for (uint8_t i = 0; i < 16; ++i) id[i] = i;
  EXPECT_EQ(oxa::types::u16string_t(u"00010203-0405-0607-0809-0A0B0C0D0E0F"), FormatIdentifier(id));
  for (uint8_t& b : id) b = 0xAB;
  EXPECT_EQ(oxa::types::u16string_t(u"ABABABAB-ABAB-ABAB-ABAB-ABABABABABAB"), FormatIdentifier(id));
}

// Counts Send calls and keeps a copy of the last record, so tests can inspect exactly what was
// sent.
class FakeQualityService : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                           public oxa::object::Ifaces<IUpdateQualityStatistics> {
 public:
  oxa::result_t Send(const wqt::stat::UpdateQualityStat& stat) noexcept override {
    ++calls;
    last = stat;
    return oxa::kOk;
  }
  int calls = 0;
  wqt::stat::UpdateQualityStat last;
};

class QualityCollector : public ::testing::Test {
 protected:
  // Registers the fake under the next free id; tests that skip this see the locator's own lookup
  // failure from Send.
  void AddService() {
    service_ = oxa::MakeObject<FakeQualityService>();
    ASSERT_EQ(oxa::kOk, locator_.locator()->RegisterService(locator_.locator()->NextServiceId(),
                                                            service_.get(),
                                                            {IUpdateQualityStatistics::kIid}));
  }
  tasks_test::TaskLocator locator_;
  oxa::intrusive_ptr<oxa::Object<FakeQualityService>> service_;
};

// With only a "USER" source recorded, Send answers kFalse and never calls the service.
TEST_F(QualityCollector, UserSourcesOnlySendNothing) {
  AddService();
  UpdateQualityCollector collector(locator_.get());
  collector.SetSourceType("USER");
  collector.RecordHost("upd/index.xml", "10.1.1.1");
  EXPECT_EQ(oxa::kFalse, collector.Send("RU"));
  EXPECT_EQ(0, service_->calls);
}

TEST_F(QualityCollector, MakerAndDgaServersAreSentInOrder) {
  AddService();
  UpdateQualityCollector collector(locator_.get());
  collector.SetSourceType("xj");
  collector.RecordHost("upd/index.xml", "10.0.0.1");
  collector.current().info.bytesReceived = 2000000;
  collector.current().info.numDownloadedFiles = 3;
  collector.current().downloadTime = 4000000;
  collector.SwitchSource("DGA");
  collector.current().proxyUsed = true;  // recorded through a proxy without an address: left out
  collector.RecordHost("x", "");
  collector.SwitchSource("dga");
  ASSERT_EQ(oxa::kOk, collector.Send("X"));
  ASSERT_EQ(1, service_->calls);
  const wqt::stat::UpdateQualityStat& stat = service_->last;
  ASSERT_EQ(2u, stat.sources.size());
  EXPECT_EQ(std::string("ip://10.0.0.1/upd/index.xml"),
            std::string(stat.sources[0].serverAddr.c_str()));
  EXPECT_EQ(500000, stat.sources[0].avgDownloadSpeed);
  EXPECT_EQ(3, stat.sources[0].numDownloadedFiles);
  EXPECT_EQ(std::string("ip://dga/"), std::string(stat.sources[1].serverAddr.c_str()));
  EXPECT_EQ('X', stat.region[0]);
  EXPECT_EQ(0, stat.region[1]);
  // The collector's lines carry the statistics prefix and a tab.
  EXPECT_TRUE(locator_.tracer()->Contains("updq\tsended stat"));
}

// With the storage serializer class registered, the trace line carries the sent record as JSON
// text.
TEST_F(QualityCollector, SentRecordIsTracedInItsTextForm) {
  AddService();
  ASSERT_EQ(oxa::kOk,
            locator_.locator()->RegisterModuleClass(oxa::serialization::kClsidStorageSerializer,
                                                    {oxa::IStorageSerializer::kIid}));
  UpdateQualityCollector collector(locator_.get());
  collector.SetSourceType("DGA");
  ASSERT_EQ(oxa::kOk, collector.Send(""));
  EXPECT_TRUE(locator_.tracer()->Contains("updq\tsended stat: "));
  EXPECT_TRUE(locator_.tracer()->Contains("\"serverAddr\": \"ip:\\/\\/dga\\/\""));  // JSON escapes "/"
}

// Without a quality service, Send returns the locator's failure rather than kFalse.
TEST_F(QualityCollector, MissingServiceAnswersTheLocatorsFailure) {
  UpdateQualityCollector collector(locator_.get());
  collector.SetSourceType("DGA");
  EXPECT_TRUE(oxa::Failed(collector.Send("")));
}

}  // namespace
}  // namespace callback_helpers_test
