// Updater settings: defaults, the source conversion both ways, and the
// task-settings records through the framework binary serializer.
#include "updater/tasks/settings.h"

#include <gtest/gtest.h>

#include "tasks_test_locator.h"
#include "updater/tasks/rollback_files.h"

// Named, so that its helpers stay apart from the other test files built with it.
namespace settings_test {
namespace {

using namespace updater;
using tasks_test::Bytes;
using tasks_test::Hex;

// A default-constructed UpdaterSettings holds exactly one source, of type 2, with empty URLs and
// flags off. The folder fields keep their %BaseFolder% and %DataFolder% tokens unexpanded, and the
// temp folder is built under the data folder token. Changing any default in the header changes
// what this test pins.
TEST(UpdaterSettings, DefaultsOfAFreshRecord) {
  const UpdaterSettings s;
  ASSERT_EQ(1u, s.sources.size());
  EXPECT_EQ(2u, s.sources[0].type);
  EXPECT_TRUE(s.sources[0].url.empty());
  EXPECT_TRUE(s.sources[0].diffUrl.empty());
  EXPECT_FALSE(s.sources[0].flags);
  EXPECT_EQ(u16string_t(u"%BaseFolder%"), s.basesFolder);
  EXPECT_EQ(u16string_t(u"%DataFolder%"), s.dataFolder);
  EXPECT_EQ(u16string_t(u"%DataFolder%/temp/"), s.tempFolder);
  EXPECT_EQ(u16string_t(u"index/u1313g.xml"), s.primaryIndexPath);
  EXPECT_EQ(u16string_t(u"updates/upd/updcfg2.xml"), s.secondIndexPath);
  EXPECT_TRUE(s.extraFolder1.empty() && s.extraFolder2.empty() && s.thirdIndexPath.empty());
  EXPECT_TRUE(s.extraText.empty() && s.extraText2.empty());
  // The two extra flags default to true, while every numeric field below defaults to zero.
  EXPECT_TRUE(s.extraFlag1 && s.extraFlag2);
  EXPECT_EQ(0u, s.updateKinds);
  EXPECT_EQ(0u, s.extraValue);
  EXPECT_EQ(0u, s.signatureType);
}

// VerificationSettingsBase defaults verificationType to 2. ExtendedTaskSettings defaults to
// clearing temp on success but not letting everyone read temp files. UpdateSettings starts with
// lowPriority and extraOption off and its four other flags on.
TEST(UpdaterSettings, TaskRecordDefaults) {
  EXPECT_EQ(2u, VerificationSettingsBase().verificationType);
  const ExtendedTaskSettings e;
  EXPECT_TRUE(e.clearTempOnSuccess);
  EXPECT_TRUE(e.indexLocalPath.empty());
  EXPECT_EQ(0u, e.specialUpdatableCategoriesInfoProvider);
  EXPECT_FALSE(e.allowEveryoneReadTempFiles);
  const UpdateSettings u;
  EXPECT_TRUE(u.productSet.empty() && u.components.empty());
  EXPECT_FALSE(u.lowPriority || u.extraOption);
  EXPECT_TRUE(u.useStorageHash && u.matcherOption1 && u.matcherOption2 && u.coreOption);
}

// Each settings source type maps to one core source type. Types 4 and 8, and any unknown type such
// as 0xFFFFFFFF, fall to core type 0. Types 3 and 6 both map to core type 5, and only type 6 sets
// makerEquivalent, so that flag is the only thing telling them apart.
TEST(UpdaterSettings, SourceToCoreFollowsTheTypeTable) {
  struct Case {
    uint32_t type;
    uint32_t core;
    bool last;
  };
  // Each entry reads as {settings type, expected core type, expected makerEquivalent}.
  const Case cases[] = {{0, 1, false}, {1, 6, false},         {2, 2, false}, {3, 5, false},
                        {4, 0, false}, {5, 7, false},         {6, 5, true},  {7, 3, false},
                        {8, 0, false}, {0xFFFFFFFF, 0, false}};
  for (const Case& c : cases) {
    UpdaterSettings::Source source;
    source.type = c.type;
    source.url = u"http://mirror.example/upd/";
    // With flags set, every case expects useProxy to be true and the UTF-16 URL to arrive as an
    // equal case-insensitive narrow string, whatever the type.
    source.flags = true;
    const VARNO::Source core = SourceToCore(source);
    EXPECT_EQ(c.core, core.type) << c.type;
    EXPECT_EQ(c.last, core.makerEquivalent) << c.type;
    EXPECT_TRUE(core.useProxy);
    EXPECT_EQ(VARNO::NoCaseString("http://mirror.example/upd/"), core.url);
  }
}

// An empty diffUrl yields the difference folder "diffs/". A non-empty one is passed through
// unchanged.
TEST(UpdaterSettings, DifferenceFolderDefaultsToDiffs) {
  UpdaterSettings::Source source;
  EXPECT_EQ(VARNO::NoCaseString("diffs/"), SourceToCore(source).differenceFolder);
  source.diffUrl = u"patches/";
  EXPECT_EQ(VARNO::NoCaseString("patches/"), SourceToCore(source).differenceFolder);
}

TEST(UpdaterSettings, CoreSourceTypeToSettingsKind) {
  // expected[core] is the settings kind for that core type. The reverse mapping is not a full
  // inverse of SourceToCore. Settings types 0, 1, 2, 3, 5 and 7 come back unchanged (for example 1
  // → core 6 → 1). Type 6 goes to core 5 and comes back as 3, while 4 and 8 go to core 0 and come
  // back as 3.
  const uint32_t expected[] = {3, 0, 2, 7, 7, 3, 1, 5, 3};
  for (uint32_t core = 0; core < 9; ++core)
    EXPECT_EQ(expected[core], CoreSourceTypeToSettingsKind(core)) << core;
  // Out-of-range core types get kind 3, the same as core types 0, 5 and 8.
  EXPECT_EQ(3u, CoreSourceTypeToSettingsKind(0xFFFFFFFF));
}

// RoundTrip looks up the registered descriptor by T::kTypeId, serializes value with it,
// deserializes those bytes into back, and returns the bytes so tests can pin the exact encoding.
// The checks are EXPECTs, so a failure is reported and the caller's comparisons still run.
class TaskSettingsRecords : public ::testing::Test {
 protected:
  template <class T>
  Bytes RoundTrip(const T& value, T& back) {
    const oxa::SerObjDescriptor* type = FindTaskRecordDescriptor(T::kTypeId);
    EXPECT_NE(nullptr, type);
    Bytes bytes;
    EXPECT_EQ(oxa::kOk, SerializeRecord(locator_.get(), &value, type, bytes));
    EXPECT_EQ(oxa::kOk, DeserializeRecord(locator_.get(), bytes, &back, type));
    return bytes;
  }
  // Supplies the service locator that both serializer calls receive.
  tasks_test::TaskLocator locator_;
};

// Each task record type id must resolve to a descriptor carrying exactly this name. Some names
// have the updater:: prefix and others do not, so the strings are compared as they are. An id with
// no registered record returns null.
TEST_F(TaskSettingsRecords, DescriptorsCarryIdsAndNames) {
  struct Case {
    oxa::type_id_t id;
    const char* name;
  };
  const Case cases[] = {{0xb2eb9317, "updater::ExtendedTaskSettings"},
                        {0x2755e187, "updater::SelfUpdateSettings"},
                        {0x08a0e3a1, "updater::SandboxVerifierSettings"},
                        {0x61ac1bd4, "updater::SandboxSettings"},
                        {0x3a853e6a, "updater::SandboxSubtaskSettings"},
                        {0x41346b97, "updater::SandboxEnvironmentVar"},
                        {0x2614a366, "updater::RetranslationVerifierSettings"},
                        {0xf67487dd, "updater::RetranslationSettings"},
                        {0x56940c57, "BasesVerifierSettings"},
                        {0x4d011583, "VerifiedFileCustomActionCommands"},
                        {0x8b2242d4, "VerificationSettingsBase"},
                        {0xa56912f4, "RecoverySettings"},
                        {0xea9280b9, "RollbackSettings"}};
  for (const Case& c : cases) {
    const oxa::SerObjDescriptor* d = FindTaskRecordDescriptor(c.id);
    ASSERT_NE(nullptr, d) << std::hex << c.id;
    EXPECT_STREQ(c.name, d->name);
  }
  EXPECT_EQ(nullptr, FindTaskRecordDescriptor(0x12345678));
}

// The expected bytes follow the member order indexLocalPath, clearTempOnSuccess,
// specialUpdatableCategoriesInfoProvider, allowEveryoneReadTempFiles. Reordering the descriptor's
// members or changing the header breaks this pinned encoding.
TEST_F(TaskSettingsRecords, ExtendedSettingsBytesArePinned) {
  ExtendedTaskSettings e;
  e.indexLocalPath = u"ix";
  // Flipped from its default of true, so the 00 byte and the round trip show that a non-default
  // value survives.
  e.clearTempOnSuccess = false;
  // 300 is above 127, so its varint needs two bytes rather than one.
  e.specialUpdatableCategoriesInfoProvider = 300;
  e.allowEveryoneReadTempFiles = true;
  ExtendedTaskSettings back;
  const Bytes bytes = RoundTrip(e, back);
  // Header, type id 0xb2eb9317 as a varint, "ix" (count, units), false,
  // 300 as a varint, true.
  EXPECT_EQ(
      "01000000"
      "8b97aea617"
      "026978"
      "00"
      "822c"
      "01",
      Hex(bytes));
  EXPECT_EQ(e.indexLocalPath, back.indexLocalPath);
  EXPECT_EQ(e.clearTempOnSuccess, back.clearTempOnSuccess);
  EXPECT_EQ(300u, back.specialUpdatableCategoriesInfoProvider);
  EXPECT_TRUE(back.allowEveryoneReadTempFiles);
}

// BasesVerifierSettings is encoded as two base records in sequence, with the second contributing
// only verificationType.
TEST_F(TaskSettingsRecords, VerifierWithTwoBasesBytesArePinned) {
  BasesVerifierSettings v;
  v.productSet = u"p";
  v.lowPriority = true;
  v.coreOption = false;
  // 1 differs from the default 2, so the final 01 byte can only come from this assignment.
  v.verificationType = 1;
  BasesVerifierSettings back;
  // Preset to 7 so that a member left unread by deserialization would show up instead of matching
  // by chance.
  back.verificationType = 7;
  const Bytes bytes = RoundTrip(v, back);
  // Header, type id 0x56940c57, the first base's six members, then the
  // second base's verificationType.
  EXPECT_EQ(
      "01000000"
      "85b4d09857"
      "0170"
      "01"
      "01"
      "01"
      "01"
      "00"
      "01",
      Hex(bytes));
  EXPECT_EQ(v.productSet, back.productSet);
  EXPECT_TRUE(back.lowPriority);
  EXPECT_FALSE(back.coreOption);
  EXPECT_EQ(1u, back.verificationType);
}

// Checks that nested records survive the serializer: a vector of strings inside enumerateSettings,
// and a vector of SandboxEnvironmentVar records inside updateSettings.
TEST_F(TaskSettingsRecords, SandboxSettingsRoundTripWithNestedRecords) {
  SandboxSettings s;
  s.indexRelativePathOnSource = u"sandbox/index.xml";
  s.indexLocalPath = u"%DataFolder%/sb/";
  s.enumerateSettings.components.push_back(u"BASES");
  // Non-ASCII UTF-16 units, so the round trip must keep code units above one byte.
  s.enumerateSettings.components.push_back(u"\u043a\u043e\u043c\u043f");
  s.enumerateSettings.extraOption = true;
  s.updateSettings.productSet = u"os=vovuru";
  s.updateSettings.environmentVars.push_back(SandboxEnvironmentVar{u"Root", u"/data/sb"});
  // An empty value inside a nested record must not throw off decoding of what follows it.
  s.updateSettings.environmentVars.push_back(SandboxEnvironmentVar{u"Tmp", u""});
  SandboxSettings back;
  RoundTrip(s, back);
  EXPECT_EQ(s.indexRelativePathOnSource, back.indexRelativePathOnSource);
  EXPECT_EQ(s.indexLocalPath, back.indexLocalPath);
  ASSERT_EQ(2u, back.enumerateSettings.components.size());
  EXPECT_EQ(s.enumerateSettings.components[1], back.enumerateSettings.components[1]);
  EXPECT_TRUE(back.enumerateSettings.extraOption);
  EXPECT_EQ(s.updateSettings.productSet, back.updateSettings.productSet);
  ASSERT_EQ(2u, back.updateSettings.environmentVars.size());
  EXPECT_EQ(u16string_t(u"Root"), back.updateSettings.environmentVars[0].name);
  EXPECT_EQ(u16string_t(u"/data/sb"), back.updateSettings.environmentVars[0].value);
  EXPECT_EQ(u16string_t(u"Tmp"), back.updateSettings.environmentVars[1].name);
}

// The numeric values span a small number, one above 16 bits, and the 32-bit maximum, so none of
// these sizes is truncated by the encoding.
TEST_F(TaskSettingsRecords, RetranslationAndVerifierRecordsRoundTrip) {
  RetranslationSettings r;
  r.components.push_back(u"KDB");
  r.retranslationPath = u"/srv/mirror";
  r.retranslateDiffs = true;
  r.diffChainLengthLimit = 5;
  r.diffAgeLimit = 70000;
  r.diffNetworkPenalty = 0xFFFFFFFF;
  RetranslationSettings rBack;
  RoundTrip(r, rBack);
  EXPECT_EQ(r.retranslationPath, rBack.retranslationPath);
  EXPECT_TRUE(rBack.retranslateDiffs);
  EXPECT_EQ(5u, rBack.diffChainLengthLimit);
  EXPECT_EQ(70000u, rBack.diffAgeLimit);
  EXPECT_EQ(0xFFFFFFFFu, rBack.diffNetworkPenalty);
  ASSERT_EQ(1u, rBack.components.size());

  SandboxVerifierSettings v;
  v.matcherOption2 = false;
  // 0 is below the default 2, so a decoded 0 shows that zero is written and not replaced by the
  // default.
  v.verificationType = 0;
  v.indexLocalPath = u"l";
  v.environmentVars.push_back(SandboxEnvironmentVar{u"A", u"B"});
  SandboxVerifierSettings vBack;
  RoundTrip(v, vBack);
  EXPECT_FALSE(vBack.matcherOption2);
  EXPECT_EQ(0u, vBack.verificationType);
  EXPECT_EQ(v.indexLocalPath, vBack.indexLocalPath);
  ASSERT_EQ(1u, vBack.environmentVars.size());
  EXPECT_EQ(u16string_t(u"B"), vBack.environmentVars[0].value);

  VerifiedFileCustomActionCommands c;
  c.commandNames.push_back(u"restart");
  VerifiedFileCustomActionCommands cBack;
  RoundTrip(c, cBack);
  ASSERT_EQ(1u, cBack.commandNames.size());
  EXPECT_EQ(u16string_t(u"restart"), cBack.commandNames[0]);
}

// Drives the descriptor's type-erased helper over raw storage. Construct builds a default record
// in place, Copy copies from its first argument into its second, and the test pins Move's return
// as 1. Destroy must run exactly once on value, because the stack buffer has no destructor of its
// own.
TEST_F(TaskSettingsRecords, DescriptorHelperConstructsDefaultsAndCopies) {
  const oxa::SerObjDescriptor* d = FindTaskRecordDescriptor(ExtendedTaskSettings::kTypeId);
  // alignas gives the placement construction storage aligned for the record type.
  alignas(ExtendedTaskSettings) unsigned char memory[sizeof(ExtendedTaskSettings)];
  d->helper->Construct(memory, nullptr);
  auto* value = reinterpret_cast<ExtendedTaskSettings*>(memory);
  EXPECT_TRUE(value->clearTempOnSuccess);
  ExtendedTaskSettings other;
  other.indexLocalPath = u"x";
  d->helper->Copy(&other, value);
  EXPECT_EQ(u16string_t(u"x"), value->indexLocalPath);
  EXPECT_EQ(1, d->helper->Move(&other, value));
  d->helper->Destroy(value);
}

}  // namespace
}  // namespace settings_test
