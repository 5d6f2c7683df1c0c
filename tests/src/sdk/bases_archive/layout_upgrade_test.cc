// The upgrade of an old flat bases layout into "b", "d" and "l".
#include "layout_upgrade.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "bases_test_support.h"
#include "fakes/temp_dir.h"

namespace zemsdk {
namespace {

using bases_test::PathExists;
using bases_test::ReadFile;
using bases_test::WriteFile;

// Standard CRC-32 of the bytes (zlib seeded with 0), the value the records keep for each file.
uint32_t Crc(const std::string& data) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

BasesVersion Version(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  BasesVersion v;
  v.numbers[0] = a;
  v.numbers[1] = b;
  v.numbers[2] = c;
  v.numbers[3] = d;
  v.empty = false;
  return v;
}

// Recorded root files of the flat layout and where they belong afterwards
// ("" = deleted, "." = stays in the root).
const std::map<std::string, std::string> kFlatFiles = {
    {"smm.dat", "b"},         {"mcertdb.dat", "b"},    {"verdicts.ini", "b"},
    {"k.mox", "b"},          {"Description.xml", "l"},
    {"uaspubkeys.dat", "d"},  {"updcfg.xml", "d"},     {"fincat.db", ""},
    {"other.txt", "."},
};

// Each test starts from a flat layout in "unpack" and an archive whose members go to "b" and "d";
// `extra_` hands the flat files' CRCs to the records as already known.
class LayoutUpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Eight upgrade names n0.dat to n7.dat, which Listed and the cases refer to by index.
    for (int i = 0; i < 8; ++i) names_.push_back("n" + std::to_string(i) + ".dat");
    BuildFlatLayout(dir_ / "unpack");
    bases_test::ArchivePlan plan;
    plan.members = {{"Bases/common/smm.dat", "flat smm.dat"},
                    {"Bases/arm/engine2.mft", "flat engine2.mft"},
                    {"Data/new.dat", "new"}};
    archive_ = dir_ / "bases.aac";
    region_ = bases_test::MakeArchive(archive_, plan);
  }

  // Can run again for a new folder, and then clears `extra_` so no CRCs from an earlier layout
  // remain.
  void BuildFlatLayout(const std::string& folder) {
    folder_ = folder;
    extra_.clear();
    ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
    for (const char* sub : {"b", "d", "l"}) {
      ASSERT_EQ(mkdir((folder_ + "/" + sub).c_str(), 0700), 0);
    }
    for (const auto& [name, target] : kFlatFiles) {
      WriteFile(folder_ + "/" + name, "flat " + name);
      // Every entry of kFlatFiles, kept or not, is recorded with the CRC of its content.
      extra_[folder_ + "/" + name] = Crc("flat " + name);
    }
    // The listed files lie in the root and in the folder they are removed from.
    for (int i = 0; i < 8; ++i) {
      WriteFile(folder_ + "/" + names_[i], "listed");
      // Names 3 to 5 get a copy in "d", all the others in "l", besides the copy in the root.
      WriteFile(folder_ + (i >= 3 && i <= 5 ? "/d/" : "/l/") + names_[i], "listed");
    }
    for (const char* q : {"persistent_q.db", "persistent_q.db-shm", "persistent_q.db-wal"}) {
      WriteFile(folder_ + "/" + q, "queue");
    }
    // Unrecorded leftovers of older generations.
    WriteFile(folder_ + "/old.stt", "state");
    WriteFile(folder_ + "/paths.xms", "paths");
    WriteFile(folder_ + "/zemengine.jar", "obsolete");
  }

  // Carries the current folder, flat CRCs and upgrade names, so a test can change `extra_` or
  // `names_` before it unpacks.
  BasesUnpackParams Params(BasesVersion previous, BasesVersion next) {
    BasesUnpackParams params;
    params.folder = folder_;
    params.extra_files = extra_;
    params.previous_version = previous;
    params.new_version = next;
    params.upgrade_names = names_;
    return params;
  }

  BasesArchiveResult Unpack(BasesVersion previous, BasesVersion next) {
    return bases_test::UnpackFile(archive_, region_, folder_, kArchArm, BasesUnpackMode::Normal,
                                  Params(previous, next));
  }

  // `sub` must end in "/" or be empty; with "" the name is looked for in the root.
  bool Listed(const char* sub, int index) {
    return PathExists(folder_ + "/" + sub + names_[index]);
  }

  fakes::TempDir dir_;
  std::string folder_;
  std::vector<std::string> names_;
  std::map<std::string, uint32_t> extra_;
  std::string archive_;
  bases_test::Region region_;
};

// A root file recorded in `extra_` is moved like the kFlatFiles entries, even though kFlatFiles
// does not list it.
TEST_F(LayoutUpgradeTest, FlatLayoutMovesIntoTheTargetFolders) {
  // A flat set of bases in the root moves too (5.5 does not clean the root).
  WriteFile(folder_ + "/engine2.mft", "flat engine2.mft");
  extra_[folder_ + "/engine2.mft"] = Crc("flat engine2.mft");
  // Going from 5.5 to 5.6 triggers the migration.
  const BasesArchiveResult r = Unpack(Version(5, 5, 0, 0), Version(5, 6, 0, 0));
  ASSERT_EQ(r.code, 0) << r.message;
  for (const auto& [name, target] : kFlatFiles) {
    SCOPED_TRACE(name);
    if (target.empty()) {
      EXPECT_FALSE(PathExists(folder_ + "/" + name));
    } else if (target == ".") {
      EXPECT_EQ(ReadFile(folder_ + "/" + name), "flat " + name);
    } else {
      EXPECT_FALSE(PathExists(folder_ + "/" + name));
      EXPECT_EQ(ReadFile(folder_ + "/" + target + "/" + name), "flat " + name);
    }
  }
  for (int i = 0; i < 8; ++i) {
    // Each listed name must be gone from the root and from both "l" and "d".
    EXPECT_FALSE(Listed("", i) || Listed("l/", i) || Listed("d/", i)) << names_[i];
  }
  EXPECT_FALSE(PathExists(folder_ + "/persistent_q.db-wal"));
  EXPECT_EQ(ReadFile(folder_ + "/d/new.dat"), "new");
  EXPECT_EQ(ReadFile(folder_ + "/b/engine2.mft"), "flat engine2.mft");
  EXPECT_FALSE(PathExists(folder_ + "/engine2.mft"));
  // Only the migration ran for 5.5: older generations' leftovers stay.
  EXPECT_TRUE(PathExists(folder_ + "/old.stt"));
  EXPECT_TRUE(PathExists(folder_ + "/zemengine.jar"));

  const fakes::CommandResult check = bases_test::CheckBifDat(folder_);
  ASSERT_EQ(check.status, 0) << check.output;
  // "flat smm.dat" is 12 bytes, and a moved file keeps an empty tag.
  EXPECT_NE(check.output.find("\"key\": \"b/smm.dat\", \"size\": 12, \"tag\": \"\""),
            std::string::npos)
      << check.output;
  EXPECT_NE(check.output.find("\"key\": \"l/Description.xml\""), std::string::npos);
  // No record may be flagged as installed after the migration.
  EXPECT_EQ(check.output.find("\"installed\": 1"), std::string::npos);
  // Files that stay in the root are not recorded at all.
  EXPECT_EQ(check.output.find("other.txt"), std::string::npos);
}

TEST_F(LayoutUpgradeTest, RunningTheUpgradeAgainChangesNothing) {
  ASSERT_EQ(Unpack(Version(5, 5, 0, 0), Version(5, 6, 0, 0)).code, 0);
  std::map<std::string, std::string> contents;
  for (const auto& [name, target] : kFlatFiles) {
    if (!target.empty()) contents[target + "/" + name] = ReadFile(folder_ + "/" + target + "/" + name);
  }

  // The same versions again: the records are no longer installed ones, so
  // the migration gives up and everything is extracted again, to the same
  // content and the same records.
  ASSERT_EQ(Unpack(Version(5, 5, 0, 0), Version(5, 6, 0, 0)).code, 0);
  for (const auto& [path, content] : contents) EXPECT_EQ(ReadFile(folder_ + "/" + path), content);
  EXPECT_EQ(bases_test::CheckBifDat(folder_).status, 0);

  // Once the caller knows the new version (and has no flat files to hand
  // over), a start touches nothing.
  const std::string bif_after = ReadFile(folder_ + "/bif.dat");
  const bases_test::FileId smm_after = bases_test::IdOf(folder_ + "/b/smm.dat");
  // With `extra_` cleared there are no flat CRCs to hand over.
  extra_.clear();
  // Equal versions, so bif.dat must stay byte for byte and b/smm.dat must keep its inode and
  // mtime.
  ASSERT_EQ(Unpack(Version(5, 6, 0, 0), Version(5, 6, 0, 0)).code, 0);
  EXPECT_EQ(ReadFile(folder_ + "/bif.dat"), bif_after);
  EXPECT_EQ(bases_test::IdOf(folder_ + "/b/smm.dat"), smm_after);
}

TEST_F(LayoutUpgradeTest, PreviousVersionDecidesWhatRuns) {
  const struct Case {
    BasesVersion previous, next;
    bool removes_data_listed, migrates, cleans_root, removes_obsolete;
  } cases[] = {
      {Version(5, 5, 1, 1), Version(5, 6, 0, 0), true, true, false, false},
      {Version(5, 6, 0, 0), Version(5, 7, 0, 0), true, false, false, false},
      {Version(6, 0, 0, 0), Version(6, 1, 0, 0), true, false, false, false},
      {Version(6, 0, 0, 1), Version(6, 0, 0, 2), false, false, false, false},
      {Version(4, 13, 2, 0), Version(5, 6, 0, 0), true, true, false, false},
      {Version(4, 13, 0, 0), Version(5, 6, 0, 0), true, true, true, false},
      {Version(4, 12, 9, 0), Version(5, 6, 0, 0), true, true, true, false},
      {Version(4, 11, 0, 0), Version(5, 6, 0, 0), true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.previous.numbers[0]) + "." +
                 std::to_string(c.previous.numbers[1]) + "." +
                 std::to_string(c.previous.numbers[2]) + "." + std::to_string(c.previous.numbers[3]));
    // Each case gets a fresh folder, because the previous case's run has changed its layout.
    BuildFlatLayout(dir_ / ("case" + std::to_string(&c - cases)));
    BasesFileRecords records;
    ASSERT_EQ(records.Load(folder_, extra_), 0);
    const BasesUnpackParams params = Params(c.previous, c.next);
    // Runs the upgrade alone, with no unpack, so only its own steps change the folder.
    const BasesArchiveResult r = bases::LayoutUpgrade(params, records).Run();
    ASSERT_EQ(r.code, 0) << r.message;
    // In every case the "l" copies of the listed names go.
    EXPECT_FALSE(Listed("l/", 0) || Listed("l/", 7));
    // Names 3 and 5 are among the ones with copies in "d".
    EXPECT_EQ(!Listed("d/", 3) && !Listed("d/", 5), c.removes_data_listed);
    EXPECT_EQ(PathExists(folder_ + "/b/smm.dat"), c.migrates);
    // Names 0 and 4 have root copies, which only a migrating run removes.
    EXPECT_EQ(!Listed("", 0) && !Listed("", 4), c.migrates);
    EXPECT_EQ(!PathExists(folder_ + "/old.stt") && !PathExists(folder_ + "/paths.xms"),
              c.cleans_root);
    EXPECT_EQ(!PathExists(folder_ + "/zemengine.jar"), c.removes_obsolete);
  }
}

// With base2.mft in the root, the cleaning keeps old.stt and paths.xms; once that file is gone,
// the same call removes them.
TEST_F(LayoutUpgradeTest, RootWithAFlatBasesSetKeepsItsStateFiles) {
  WriteFile(folder_ + "/base2.mft", "flat set");
  BasesFileRecords records;
  // Records are loaded without the flat CRCs, since only the root cleaning is run here.
  ASSERT_EQ(records.Load(folder_, {}), 0);
  const BasesUnpackParams params = Params(Version(4, 12, 0, 0), Version(5, 6, 0, 0));
  ASSERT_EQ(bases::LayoutUpgrade(params, records).CleanRootFolder().code, 0);
  EXPECT_TRUE(PathExists(folder_ + "/old.stt"));
  EXPECT_TRUE(PathExists(folder_ + "/paths.xms"));
  ASSERT_EQ(unlink((folder_ + "/base2.mft").c_str()), 0);
  ASSERT_EQ(bases::LayoutUpgrade(params, records).CleanRootFolder().code, 0);
  EXPECT_FALSE(PathExists(folder_ + "/old.stt"));
  EXPECT_FALSE(PathExists(folder_ + "/paths.xms"));
}

// `moved` is a second record set for the same folder, and it takes the record of a file
// MoveToFolder accepts.
TEST_F(LayoutUpgradeTest, MovedCopyWithTheRecordedCrcIsAccepted) {
  BasesFileRecords records;
  ASSERT_EQ(records.Load(folder_, {}), 0);
  const BasesUnpackParams params = Params(Version(5, 5, 0, 0), Version(5, 6, 0, 0));
  bases::LayoutUpgrade upgrade(params, records);
  BasesFileRecords moved(folder_);
  // The file is already in "b", so the call can only check its content against the CRC it is
  // given.
  ASSERT_EQ(rename((folder_ + "/smm.dat").c_str(), (folder_ + "/b/smm.dat").c_str()), 0);
  EXPECT_TRUE(upgrade.MoveToFolder(moved, "smm.dat", Crc("flat smm.dat"), "b"));
  EXPECT_EQ(moved.records().at("b/smm.dat").crc, Crc("flat smm.dat"));
  // A CRC that does not match the content of the file in "b" is rejected.
  EXPECT_FALSE(upgrade.MoveToFolder(moved, "smm.dat", Crc("other"), "b"));
  // A root copy whose content is not the recorded one is not moved.
  EXPECT_FALSE(upgrade.MoveToFolder(moved, "k.mox", Crc("other"), "b"));
  EXPECT_TRUE(PathExists(folder_ + "/k.mox"));
  // Both copies present: the root one goes.
  WriteFile(folder_ + "/b/mcertdb.dat", "flat mcertdb.dat");
  EXPECT_TRUE(upgrade.MoveToFolder(moved, "mcertdb.dat", Crc("flat mcertdb.dat"), "b"));
  EXPECT_FALSE(PathExists(folder_ + "/mcertdb.dat"));
}

// One extra record that is not an installed one makes the migration refuse with code 7 and a
// message naming that file, and makes Run give code 8.
TEST_F(LayoutUpgradeTest, RecordNotInstalledMakesTheUnpackExtractEverything) {
  BasesFileRecords records;
  ASSERT_EQ(records.Load(folder_, extra_), 0);
  // Records a root file that does not exist, with no tag.
  ASSERT_EQ(records.RecordFile(folder_ + "/Aaa.dat", 5, ""), 0);
  const BasesUnpackParams params = Params(Version(5, 5, 0, 0), Version(5, 6, 0, 0));
  const BasesArchiveResult migrate = bases::LayoutUpgrade(params, records).MigrateFlatLayout();
  EXPECT_EQ(migrate.code, 7);
  EXPECT_EQ(migrate.message, "INFLFND Aaa.dat");
  EXPECT_EQ(bases::LayoutUpgrade(params, records).Run().code, 8);

  // Saving writes that record to bif.dat, so the unpack's own load meets it and extracts
  // everything.
  ASSERT_EQ(records.Save(), 0);
  ASSERT_EQ(Unpack(Version(5, 5, 0, 0), Version(5, 6, 0, 0)).code, 0);
  const fakes::CommandResult check = bases_test::CheckBifDat(folder_);
  ASSERT_EQ(check.status, 0) << check.output;
  // Only the archive's members are recorded after the full extraction.
  EXPECT_EQ(check.output.find("Aaa.dat"), std::string::npos);
  EXPECT_NE(check.output.find("\"key\": \"d/new.dat\""), std::string::npos);
  // The archive's smm.dat member lands in "b".
  EXPECT_EQ(ReadFile(folder_ + "/b/smm.dat"), "flat smm.dat");
}

TEST_F(LayoutUpgradeTest, TooFewUpgradeNamesIsAnError) {
  // Keeps only 5 of the 8 names, too few for the upgrade, so the unpack stops with code 10 and a
  // message.
  names_.resize(5);
  const BasesArchiveResult r = Unpack(Version(5, 5, 0, 0), Version(5, 6, 0, 0));
  EXPECT_EQ(r.code, 10);
  EXPECT_FALSE(r.message.empty());
}

}  // namespace
}  // namespace zemsdk
