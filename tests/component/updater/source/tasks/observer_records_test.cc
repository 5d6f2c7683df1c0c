// Observer records filled from the core's file descriptions.
#include "updater/tasks/observer_records.h"

#include <gtest/gtest.h>

#include "updater/tasks/rollback_files.h"

// Named, so that its helpers stay apart from the other test files built with it.
namespace observer_records_test {
namespace {

using namespace updater;
using oxa::types::u16string_t;

// Builds a core file description whose local and auxiliary folders differ, so the folder
// FillFileInfo picks is visible in out.path. The apply fields get fixed values that are checked
// after mapping.
VARNO::FileInfo Described(const char* name, VARNO::FileType type, int32_t status) {
  VARNO::FileInfo file(name, "bases/av/", type, false);
  file.localPath = "/data/b/";
  file.auxiliaryPath = "/data/b/new/";
  file.transaction.changeStatus = status;
  file.applyAction = "restart";
  file.applyPeriod = "24";
  file.fixName = "fix1";
  return file;
}

TEST(ObserverRecords, FolderChoiceAndMappedValues) {
  struct Case {
    int32_t status;
    bool full;
    bool alternative;
    const char16_t* path;
  };
  // Each case gives a status, two flags and the expected folder. Status 2 with the first flag set
  // takes the temporary folder passed in. Otherwise the second flag picks the auxiliary folder and
  // its absence picks the local one.
  const Case cases[] = {{2, true, false, u"/tmp/t/"},
                        {0, true, false, u"/data/b/"},
                        {0, true, true, u"/data/b/new/"},
                        {1, false, true, u"/data/b/new/"},
                        {3, false, false, u"/data/b/"}};
  for (const Case& c : cases) {
    FileInfo out;
    ASSERT_TRUE(FillFileInfo(Described("a.avc", VARNO::blackList, c.status),
                             {c.full, c.alternative}, "/tmp/t/", out, nullptr));
    EXPECT_EQ(u16string_t(c.path), out.path) << c.status << c.full << c.alternative;
    EXPECT_EQ(c.status, out.status);
    EXPECT_EQ(u16string_t(u"a.avc"), out.filename);
    // VARNO::blackList maps to file type 3.
    EXPECT_EQ(3, out.file_type);
    EXPECT_EQ(u16string_t(u"restart"), out.apply_reaction);
    // The period "24" becomes 24 × 36000000000. That is 24 hours in 100-ns units: 3600 s × 10^7
    // per hour.
    EXPECT_EQ(24 * 36000000000LL, out.apply_period);
    EXPECT_EQ(u16string_t(u"fix1"), out.fix_name);
  }
  // A plain file (outside a storage) has no storage folder: its own.
  VARNO::FileInfo plain = Described("p.avc", VARNO::base, 2);
  // With no auxiliary folder, the second flag still yields the local folder.
  plain.auxiliaryPath.clear();
  FileInfo installed;
  ASSERT_TRUE(FillFileInfo(plain, {false, true}, "", installed, nullptr));
  EXPECT_EQ(u16string_t(u"/data/b/"), installed.path);

  FileInfo out;
  ASSERT_TRUE(FillFileInfo(Described("x", VARNO::signature6Registry, 7), {}, "", out, nullptr));
  EXPECT_EQ(0, out.file_type);  // types and statuses beyond 3 are 0
  EXPECT_EQ(0, out.status);
}

// The plain form overwrites every field: the stale status 9 and path are replaced, and the status
// comes out 0 although the file's status is 2. An empty period gives 0, and a patch maps to type
// 1.
TEST(ObserverRecords, PlainFormStartsEmpty) {
  FileInfo out;
  out.status = 9;
  out.path = u"stale";
  VARNO::FileInfo file = Described("b.avc", VARNO::patch, 2);
  file.applyPeriod = "";
  ASSERT_TRUE(FillFileInfoPlain(file, true, out));
  // The flag picks the path: true gives the relative URL path, false gives the local folder.
  EXPECT_EQ(u16string_t(u"bases/av/"), out.path);
  EXPECT_EQ(0, out.status);
  EXPECT_EQ(0, out.apply_period);
  EXPECT_EQ(1, out.file_type);
  ASSERT_TRUE(FillFileInfoPlain(file, false, out));
  EXPECT_EQ(u16string_t(u"/data/b/"), out.path);
}

// The predicate marks files to leave out of info.files, and here it drops the indexes. The release
// date still comes from the index dates: "03022024 0900", which is both the later and the last
// one.
TEST(ObserverRecords, UpdateInfoSkipsAndDatesFromIndexes) {
  std::vector<VARNO::FileInfo> files;
  files.push_back(Described("base1.avc", VARNO::base, 1));
  files.push_back(Described("index.xml", VARNO::index, 0));
  files.back().updateDate = "01022024 1000";
  files.push_back(Described("index2.xml", VARNO::index, 0));
  files.back().updateDate = "03022024 0900";
  files.push_back(Described("base2.avc", VARNO::base, 2));
  UpdateInfo info;
  ASSERT_TRUE(FillUpdateInfoEx(
      "AVS", files, {}, nullptr, [](const VARNO::FileInfo& f) { return f.isIndex(); }, info,
      nullptr));
  ASSERT_EQ(2u, info.files.size());
  EXPECT_EQ(u16string_t(u"base1.avc"), info.files[0].filename);
  EXPECT_EQ(u16string_t(u"base2.avc"), info.files[1].filename);
  EXPECT_EQ(u16string_t(u"AVS"), info.component);
  EXPECT_EQ(ParseBasesDate("03022024 0900"), info.release_date);

  UpdateInfo none;
  std::vector<VARNO::FileInfo> noDates{Described("a", VARNO::index, 0)};
  // When every file is skipped and none has a date, the file list is empty and the release date is
  // 0.
  ASSERT_TRUE(FillUpdateInfoEx(
      "C", noDates, {}, nullptr, [](const VARNO::FileInfo&) { return true; }, none, nullptr));
  EXPECT_TRUE(none.files.empty());
  EXPECT_EQ(0, none.release_date);
}

}  // namespace
}  // namespace observer_records_test
