// Update error statistics: permission, activation, the record built and
// what reaches the two sending services.
#include "updater/tasks/error_statistics.h"

#include <gtest/gtest.h>

#include "oxa/serialization/storage.h"
#include "tasks_test_locator.h"
#include "updater/tasks/rollback_files.h"

// Named, so that its helpers stay apart from the other test files built with it.
namespace error_statistics_test {
namespace {

using namespace updater;
using VARNO::NoCaseString;

// Permission stub: IsPermitted keeps the name it was asked about and answers with `answer`.
// Setting `answer` before the collector is built lets a test refuse permission. A later call
// overwrites the stored name.
class Permission : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                   public oxa::object::Ifaces<IStatisticsPermission> {
 public:
  oxa::result_t IsPermitted(const oxa::types::u16string_t& n) noexcept override {
    name = n;
    return answer;
  }
  oxa::result_t answer = oxa::kOk;
  oxa::types::u16string_t name;
};

// Sender stub that appends every name passed to Send, in call order, and always answers kOk.
class Sender : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
               public oxa::object::Ifaces<IStatisticsSender> {
 public:
  oxa::result_t Send(const oxa::types::u16string_t& n) noexcept override {
    names.push_back(n);
    return oxa::kOk;
  }
  std::vector<oxa::types::u16string_t> names;
};

// Store stub that keeps, per call and in call order, the type id and a copy of the `size` bytes at
// `data`. Sent reads those copies back later.
class RecordStore : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                    public oxa::object::Ifaces<IStatisticsStore> {
 public:
  oxa::result_t Store(oxa::type_id_t id, const uint8_t* data, uint32_t size) noexcept override {
    ids.push_back(id);
    records.emplace_back(data, data + size);
    return oxa::kOk;
  }
  std::vector<oxa::type_id_t> ids;
  std::vector<std::vector<uint8_t>> records;
};

// Environment stub that answers only for FUPDTesting, compared by `equals` over 11 characters, and
// only while `present` is set. Any other lookup returns false and leaves `value` untouched.
class Environment : public VARNO::IEnvironmentString {
 public:
  bool getEnvironmentString(const NoCaseString& name, NoCaseString& value) override {
    if (!name.equals("FUPDTesting", 11) || !present) return false;
    value = testing;
    return true;
  }
  bool present = false;
  NoCaseString testing;
};

class ErrorStatistics : public ::testing::Test {
 protected:
  // Registers the stubs in the order permission, sender, store, each under a fresh NextServiceId.
  // Passing false leaves the permission service out. ASSERT_EQ in a void helper returns only from
  // the helper, so the calling test keeps running after a failure.
  void AddServices(bool permission = true) {
    auto* l = locator_.locator();
    if (permission) {
      ASSERT_EQ(oxa::kOk, l->RegisterService(l->NextServiceId(), permission_.get(), {}));
    }
    ASSERT_EQ(oxa::kOk, l->RegisterService(l->NextServiceId(), sender_.get(), {}));
    ASSERT_EQ(oxa::kOk, l->RegisterService(l->NextServiceId(), store_.get(), {}));
  }
  // Gives the collector one category, "bases", holding the given component names. The map compares
  // keys without regard to case.
  static void Track(UpdateErrorStatisticsCollector& c, std::vector<NoCaseString> names) {
    std::map<NoCaseString, std::vector<NoCaseString>, VARNO::NoCaseLess> categories;
    categories["bases"] = std::move(names);
    c.AddCategories(categories);
  }
  // Deserializes the stored record at `index` with the descriptor found for the record type id.
  // `at` throws if fewer records were stored. A failed deserialize is reported but the default
  // record is still returned.
  wqt::stat::UpdateErrorStatistics Sent(size_t index = 0) {
    wqt::stat::UpdateErrorStatistics record;
    EXPECT_EQ(oxa::kOk, DeserializeRecord(locator_.get(), store_->records.at(index), &record,
                                          FindTaskRecordDescriptor(record.kTypeId)));
    return record;
  }

  tasks_test::TaskLocator locator_;
  oxa::intrusive_ptr<oxa::Object<Permission>> permission_ = oxa::MakeObject<Permission>();
  oxa::intrusive_ptr<oxa::Object<Sender>> sender_ = oxa::MakeObject<Sender>();
  oxa::intrusive_ptr<oxa::Object<RecordStore>> store_ = oxa::MakeObject<RecordStore>();
  Environment environment_;
};

// FUPDTesting=1 would activate the collector. Without the permission service it stays inactive
// anyway, and SendStatistics(12) neither stores nor sends.
TEST_F(ErrorStatistics, NothingWithoutThePermissionService) {
  AddServices(false);
  UpdateErrorStatisticsCollector c(locator_.get());
  environment_.present = true;
  environment_.testing = "1";
  c.Reset(2, false, environment_);
  EXPECT_FALSE(c.active());
  c.SendStatistics(12);
  EXPECT_TRUE(store_->records.empty());
  EXPECT_TRUE(sender_->names.empty());
}

// Permission is asked during construction, before any Reset. The name asked is the record type id
// in lowercase hex, and a kFalse answer leaves permitted() false.
TEST_F(ErrorStatistics, PermissionAskedByTheRecordsTypeIdAndRefused) {
  permission_->answer = oxa::kFalse;
  AddServices();
  UpdateErrorStatisticsCollector c(locator_.get());
  EXPECT_EQ(oxa::types::u16string_t(u"0x63cd7f54"), permission_->name);
  EXPECT_FALSE(c.permitted());
}

TEST_F(ErrorStatistics, ActivationBySettingOrSourceKind) {
  AddServices();
  UpdateErrorStatisticsCollector c(locator_.get());
  struct Case {
    bool present;
    const char* testing;
    uint32_t kind;
    bool flag;
    bool active;
  };
  // FUPDTesting "1" activates the collector even for kind 7 with the flag set. Without the
  // setting, kinds 2, 3 and 4 activate and kinds 1 and 5 do not. The flag turns kind 2 off. "0"
  // with kind 1 and "yes" with kind 0 stay inactive.
  const Case cases[] = {{true, "1", 1, false, true},  {true, "0", 1, false, false},
                        {false, "", 1, false, false}, {false, "", 2, false, true},
                        {false, "", 3, false, true},  {false, "", 4, false, true},
                        {false, "", 5, false, false}, {false, "", 2, true, false},
                        {true, "1", 7, true, true},   {true, "yes", 0, false, false}};
  // A single collector is Reset for every row, so each row expects its result to follow from its
  // own inputs only.
  for (const Case& k : cases) {
    environment_.present = k.present;
    environment_.testing = k.testing;
    c.Reset(k.kind, k.flag, environment_);
    EXPECT_EQ(k.active, c.active()) << k.testing << " kind " << k.kind << " flag " << k.flag;
  }
}

TEST_F(ErrorStatistics, FailedUpdateWithoutComponentsSendsOneRecordOfItsCategory) {
  AddServices();
  UpdateErrorStatisticsCollector c(locator_.get());
  // The old index date is noted before Reset and still reaches the record, so Reset keeps it.
  c.NoteOldIndexDate("01012024 0000");
  c.Reset(2, false, environment_);
  c.NoteNewIndexDate("02012024 0000");
  c.SendStatistics(12);
  ASSERT_EQ(1u, store_->records.size());
  // The record is stored under its type id and sent by that id written in lowercase hex.
  EXPECT_EQ(0x63CD7F54u, store_->ids[0]);
  ASSERT_EQ(1u, sender_->names.size());
  EXPECT_EQ(oxa::types::u16string_t(u"0x63cd7f54"), sender_->names[0]);
  const auto record = Sent();
  EXPECT_STREQ("01012024 0000", record.indexTimestampOld.c_str());
  ASSERT_EQ(1u, record.errors.size());
  EXPECT_EQ(2, record.errors[0].errorCategory);
  // With no component, the entry has an empty id. Its component stamps are the old and new index
  // dates, and its code is 0. Core result 12 gives category 2, as in CategoriesOfTheCoreCodes.
  EXPECT_TRUE(record.errors[0].componentId.empty());
  EXPECT_STREQ("02012024 0000", record.errors[0].indexTimestampNew.c_str());
  EXPECT_STREQ("01012024 0000", record.errors[0].componentTimestampOld.c_str());
  EXPECT_STREQ("02012024 0000", record.errors[0].componentTimestampNew.c_str());
  EXPECT_EQ(0, record.errors[0].errorCode);
  EXPECT_TRUE(locator_.tracer()->Contains("Updater result statistic"));
}

// Once the storage serializer class is registered, the traced record includes its JSON form, seen
// by the "componentId" key and the component name.
TEST_F(ErrorStatistics, TracedAsJsonWhenTheStorageSerializerIsThere) {
  AddServices();
  ASSERT_EQ(oxa::kOk,
            locator_.locator()->RegisterModuleClass(oxa::serialization::kClsidStorageSerializer,
                                                    {oxa::IStorageSerializer::kIid}));
  UpdateErrorStatisticsCollector c(locator_.get());
  Track(c, {"QSVCRL"});
  c.Reset(2, false, environment_);
  c.NoteComponentResult({"QSVCRL"}, 17, 3);
  c.SendStatistics(17);
  ASSERT_EQ(1u, store_->records.size());
  EXPECT_TRUE(locator_.tracer()->Contains("Updater result statistic: "));
  EXPECT_TRUE(locator_.tracer()->Contains("\"componentId\""));
  EXPECT_TRUE(locator_.tracer()->Contains("QSVCRL"));
}

// Core result 0 with no component noted produces no record at all.
TEST_F(ErrorStatistics, SuccessWithoutComponentsSendsNothing) {
  AddServices();
  UpdateErrorStatisticsCollector c(locator_.get());
  c.Reset(2, false, environment_);
  c.SendStatistics(0);
  EXPECT_TRUE(store_->records.empty());
  EXPECT_TRUE(sender_->names.empty());
}

TEST_F(ErrorStatistics, OnlyTrackedComponentsWithTheirCodes) {
  AddServices();
  UpdateErrorStatisticsCollector c(locator_.get());
  Track(c, {"AVS", "KDB"});
  c.Reset(3, false, environment_);
  c.NoteNewIndexDate("N");
  // "avs" matches the tracked "AVS" regardless of case and is reported with the tracked spelling.
  // "OTHER" is not tracked and leaves no entry.
  c.NoteComponentResult({"avs", "OTHER"}, 12, 0);
  c.NoteComponentResult({"KDB"}, 12, -5);
  c.NoteComponentTimestamps({"AVS", "OTHER"}, "old", "new");
  c.NoteComponentTimestamps({"AVS"}, "older", "newer");  // first stamps stay
  // Result 0 still sends here because tracked components were noted, unlike
  // SuccessWithoutComponentsSendsNothing.
  c.SendStatistics(0);
  const auto record = Sent();
  ASSERT_EQ(2u, record.errors.size());
  EXPECT_STREQ("AVS", record.errors[0].componentId.c_str());
  // A zero code noted under core result 12 is reported as this fixed nonzero code. KDB's nonzero
  // -5 passes through unchanged.
  EXPECT_EQ(static_cast<int32_t>(0xA042000D), record.errors[0].errorCode);
  EXPECT_STREQ("old", record.errors[0].componentTimestampOld.c_str());
  EXPECT_STREQ("new", record.errors[0].componentTimestampNew.c_str());
  EXPECT_STREQ("N", record.errors[0].indexTimestampNew.c_str());
  EXPECT_STREQ("KDB", record.errors[1].componentId.c_str());
  EXPECT_EQ(-5, record.errors[1].errorCode);
}

TEST_F(ErrorStatistics, CategoriesOfTheCoreCodes) {
  // Core results 22, 17, 12, 33, 30, 38 and 6 map to categories 0 to 6 in that order. The values
  // 0, 19 and 100 give -1.
  const std::pair<uint32_t, int32_t> table[] = {{22, 0}, {17, 1}, {12, 2}, {33, 3},  {30, 4},
                                                {38, 5}, {6, 6},  {0, -1}, {19, -1}, {100, -1}};
  for (const auto& row : table) EXPECT_EQ(row.second, ErrorCategoryOf(row.first)) << row.first;
}

}  // namespace
}  // namespace error_statistics_test
