// Unpacking of fixture archives written by Python's zipfile, checked against
// `unzip -p`, `unzip -t` and the independent bif.dat reader.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bases_test_support.h"
#include "fakes/temp_dir.h"
#include "zemsdk/bases_archive/bases_archive.h"

namespace zemsdk {
namespace {

using bases_test::ArchivePlan;
using bases_test::Member;
using bases_test::Region;

// Target file (relative to the unpack folder) -> the member it comes from on
// an arm device, for the standard fixture.
const std::map<std::string, std::string> kArmLayout = {
    {"b/engine.mox", "Bases/arm/engine.mox"},
    {"b/k.mox", "Bases/arm/k.mox.#index"},
    {"b/av.dat", "Bases/avcommon/av.dat"},
    {"b/common.dat", "Bases/common/common.dat"},
    {"b/smm.dat", "Bases/common/smm.dat"},
    {"b/mcertdb.dat", "Bases/common/mcertdb.dat"},
    {"d/y.dat", "Data/sub/y.dat"},
    {"d/upd.xml", "Data/upd.xml.#upd"},
    {"d/customization_config.xml", "Data/customization_config.xml"},
    {"d/customization_config_signature", "Data/customization_config_signature"},
    {"l/Description.xml", "Local/Description.xml"},
};

ArchivePlan StandardPlan() {
  ArchivePlan plan;
  plan.members = {
      {"Bases/", ""},
      {"Bases/arm/", ""},
      {"Bases/arm/engine.mox", "arm engine \x01\x02\xff"},
      {"Bases/arm/k.mox.#index", "index module"},
      {"Bases/x86/engine.mox", "x86 engine"},
      {"Bases/x86/x86only.dat", "x86 only"},
      {"Bases/x64/engine.mox", "x64 engine"},
      {"Bases/arm64/engine.mox", "arm64 engine"},
      {"Bases/avcommon/av.dat", std::string(20000, 'a') + "tail"},
      {"Bases/common/common.dat", "common data"},
      {"Bases/common/smm.dat", "smm"},
      {"Bases/common/mcertdb.dat", "mcertdb", true},
      {"Data/", ""},
      {"Data/sub/y.dat", "data y"},
      {"Data/upd.xml.#upd", "<upd/>"},
      {"Data/customization_config.xml", "<config/>"},
      {"Data/customization_config_signature", "signature"},
      {"Local/Description.xml", "<description/>"},
  };
  return plan;
}

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const char* sub : {"b", "d", "l"}) {
    DIR* dir = opendir((folder + "/" + sub).c_str());
    if (!dir) continue;
    while (const dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(std::string(sub) + "/" + name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, bases_test::FileId> Snapshot(const std::string& folder) {
  std::map<std::string, bases_test::FileId> ids;
  for (const std::string& name : FilesIn(folder)) ids[name] = bases_test::IdOf(folder + "/" + name);
  ids["bif.dat"] = bases_test::IdOf(folder + "/bif.dat");
  return ids;
}

// The files whose identity differs between two snapshots.
std::set<std::string> Changed(const std::map<std::string, bases_test::FileId>& before,
                              const std::map<std::string, bases_test::FileId>& after) {
  std::set<std::string> changed;
  for (const auto& [name, id] : after) {
    auto it = before.find(name);
    if (it == before.end() || it->second != id) changed.insert(name);
  }
  for (const auto& [name, id] : before) {
    if (!after.count(name)) changed.insert(name);
  }
  return changed;
}

class UnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    archive_ = dir_ / "bases.aac";
    region_ = bases_test::MakeArchive(archive_, StandardPlan());
    folder_ = dir_ / "unpack";
    ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
  }

  BasesArchiveResult Unpack(int architecture = kArchArm,
                            BasesUnpackMode mode = BasesUnpackMode::Normal) {
    return bases_test::UnpackFile(archive_, region_, folder_, architecture, mode);
  }

  // `unzip -p` of a member, asked once per archive and member.
  const std::string& Reference(const std::string& member) {
    auto key = std::make_pair(archive_, member);
    auto it = unzipped_.find(key);
    if (it == unzipped_.end()) {
      it = unzipped_.emplace(key, bases_test::UnzipMember(archive_, member)).first;
    }
    return it->second;
  }

  void ExpectLayout(const std::map<std::string, std::string>& layout) {
    std::vector<std::string> expected;
    for (const auto& [target, member] : layout) {
      expected.push_back(target);
      SCOPED_TRACE(target);
      EXPECT_EQ(bases_test::ReadFile(folder_ + "/" + target), Reference(member));
    }
    EXPECT_EQ(FilesIn(folder_), expected);
    const fakes::CommandResult check = bases_test::CheckBifDat(folder_);
    EXPECT_EQ(check.status, 0) << check.output;
  }

  fakes::TempDir dir_;
  std::string archive_;
  Region region_;
  std::string folder_;
  std::map<std::pair<std::string, std::string>, std::string> unzipped_;
};

TEST_F(UnpackTest, FixtureUnpacksIntoTheLayoutOfItsArchitecture) {
  const BasesArchiveResult r = Unpack();
  ASSERT_EQ(r.code, 0) << r.message;
  ExpectLayout(kArmLayout);

  const fakes::CommandResult bif = bases_test::CheckBifDat(folder_);
  EXPECT_NE(bif.output.find("\"version\": 2"), std::string::npos) << bif.output;
  EXPECT_NE(bif.output.find("\"architecture\": 0"), std::string::npos);
  // Tags come from the member names; the index file is recorded with CRC 0.
  EXPECT_NE(bif.output.find("{\"crc\": 0, \"installed\": 0, \"key\": \"b/k.mox\", \"size\": 12, "
                            "\"tag\": \"index\"}"),
            std::string::npos)
      << bif.output;
  EXPECT_NE(bif.output.find("\"key\": \"d/upd.xml\", \"size\": 6, \"tag\": \"upd\""),
            std::string::npos);

  struct stat st {};
  ASSERT_EQ(stat((folder_ + "/b/engine.mox").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((folder_ + "/d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(UnpackTest, EachArchitectureGetsOnlyItsOwnMembers) {
  const struct {
    int architecture;
    const char* engine_member;
    bool x86_only;
  } cases[] = {{kArchArm, "Bases/arm/engine.mox", false},
               {kArchArm64, "Bases/arm64/engine.mox", false},
               {kArchX86, "Bases/x86/engine.mox", true},
               {kArchX64, "Bases/x64/engine.mox", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.architecture);
    folder_ = dir_ / ("unpack" + std::to_string(c.architecture));
    ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
    const BasesArchiveResult r = Unpack(c.architecture);
    ASSERT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(bases_test::ReadFile(folder_ + "/b/engine.mox"),
              bases_test::UnzipMember(archive_, c.engine_member));
    EXPECT_EQ(bases_test::PathExists(folder_ + "/b/x86only.dat"), c.x86_only);
    EXPECT_EQ(bases_test::PathExists(folder_ + "/b/k.mox"), c.architecture == kArchArm);
    EXPECT_EQ(bases_test::CheckBifDat(folder_).status, 0);
  }
}

TEST_F(UnpackTest, SecondRunExtractsNothing) {
  ASSERT_EQ(Unpack().code, 0);
  const auto before = Snapshot(folder_);
  const std::string bif = bases_test::ReadFile(folder_ + "/bif.dat");
  ASSERT_EQ(Unpack().code, 0);
  EXPECT_EQ(Changed(before, Snapshot(folder_)), std::set<std::string>());
  EXPECT_EQ(bases_test::ReadFile(folder_ + "/bif.dat"), bif);
}

// What a start extracts again after a file was deleted or damaged, or when
// the caller forces a mode.
TEST_F(UnpackTest, DamagedFilesAndModesExtractWhatTheyConcern) {
  const std::set<std::string> kArchBases = {"b/engine.mox", "b/k.mox", "b/av.dat"};
  const std::set<std::string> kData = {"d/y.dat", "d/upd.xml", "d/customization_config.xml",
                                       "d/customization_config_signature"};
  auto with = [](std::set<std::string> a, const std::set<std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  const struct Case {
    const char* name;
    const char* file;   // relative file to damage, or ""
    bool remove;        // delete it rather than change its content
    BasesUnpackMode mode;
    std::set<std::string> changed;  // besides bif.dat
  } cases[] = {
      {"deleted data file", "d/y.dat", true, BasesUnpackMode::Normal, kData},
      {"changed local file", "l/Description.xml", false, BasesUnpackMode::Normal, {"l/Description.xml"}},
      {"deleted bases file", "b/av.dat", true, BasesUnpackMode::Normal, kArchBases},
      // Any damaged file of "b" refreshes the architecture's bases; intact
      // common members stay.
      {"changed common file", "b/common.dat", false, BasesUnpackMode::Normal,
       with(kArchBases, {"b/common.dat"})},
      {"changed smm", "b/smm.dat", false, BasesUnpackMode::Normal, {"b/smm.dat"}},
      {"changed configuration", "d/customization_config_signature", false, BasesUnpackMode::Normal, kData},
      {"refresh bases", "", false, BasesUnpackMode::RefreshBases, with(kArchBases, {"b/common.dat"})},
      {"refresh smm", "", false, BasesUnpackMode::RefreshSmm, {"b/smm.dat"}},
      {"extract all", "", false, BasesUnpackMode::ExtractAll,
       with(with(kArchBases, kData),
            {"b/common.dat", "b/smm.dat", "b/mcertdb.dat", "l/Description.xml"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    folder_ = dir_ / ("unpack_" + std::to_string(&c - cases));
    ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
    ASSERT_EQ(Unpack().code, 0);
    const auto before = Snapshot(folder_);
    if (*c.file && c.remove) {
      ASSERT_EQ(unlink((folder_ + "/" + c.file).c_str()), 0);
    } else if (*c.file) {
      // Same size, other content: only the CRC tells.
      std::string content = bases_test::ReadFile(folder_ + "/" + c.file);
      content[0] ^= 0x20;
      bases_test::WriteFile(folder_ + "/" + c.file, content);
    }
    const BasesArchiveResult r = Unpack(kArchArm, c.mode);
    ASSERT_EQ(r.code, 0) << r.message;
    std::set<std::string> changed = Changed(before, Snapshot(folder_));
    changed.erase("bif.dat");
    EXPECT_EQ(changed, c.changed);
    ExpectLayout(kArmLayout);
  }
}

// A file an update installed and recorded keeps its content at a start:
// the archive's older member beside the update's other files would be a set
// that never was. A damaged file the records give the archive's content is
// still extracted again.
TEST_F(UnpackTest, FilesRecordedByAnUpdateAreNeverReplacedByOlderMembers) {
  const struct Case {
    const char* name;
    const char* damaged;      // relative file deleted before the start, or ""
    const char* overwritten;  // content the updated file has at the start, or ""
  } cases[] = {
      {"another bases file deleted", "b/av.dat", ""},
      {"another bases file deleted, the update's file unlike its record", "b/av.dat",
       "half restored"},
      {"only the update's file unlike its record", "", "half restored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    folder_ = dir_ / ("unpack_update_" + std::to_string(&c - cases));
    ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
    ASSERT_EQ(Unpack().code, 0);
    const std::string updated = folder_ + "/b/engine.mox";
    bases_test::WriteFile(updated, "engine of the update");
    ASSERT_EQ(CreateBasesArchive()->RegisterFilesInFolder({updated}, folder_).code, 0);
    if (*c.damaged) {
      ASSERT_EQ(unlink((folder_ + "/" + c.damaged).c_str()), 0);
    }
    const std::string expected = *c.overwritten ? c.overwritten : "engine of the update";
    if (*c.overwritten) bases_test::WriteFile(updated, expected);

    const BasesArchiveResult r = Unpack();
    ASSERT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(bases_test::ReadFile(updated), expected);
    if (*c.damaged) {
      EXPECT_EQ(bases_test::ReadFile(folder_ + "/" + c.damaged),
                Reference(kArmLayout.at(c.damaged)));
    }
    // A refresh asked for (a recovery that failed) takes the whole set from
    // the archive again, the update's file included.
    ASSERT_EQ(Unpack(kArchArm, BasesUnpackMode::RefreshBases).code, 0);
    EXPECT_EQ(bases_test::ReadFile(updated), Reference(kArmLayout.at("b/engine.mox")));
  }
}

TEST_F(UnpackTest, ArchitectureChangeReplacesTheRecordedBasesFiles) {
  ASSERT_EQ(Unpack(kArchArm).code, 0);
  const auto before = Snapshot(folder_);
  ASSERT_EQ(Unpack(kArchX86).code, 0);
  const auto after = Snapshot(folder_);
  EXPECT_EQ(bases_test::ReadFile(folder_ + "/b/engine.mox"),
            bases_test::UnzipMember(archive_, "Bases/x86/engine.mox"));
  EXPECT_TRUE(bases_test::PathExists(folder_ + "/b/x86only.dat"));
  // Recorded bases files go, except smm.dat, mcertdb.dat and index files.
  const std::set<std::string> changed = Changed(before, after);
  for (const char* f : {"b/engine.mox", "b/av.dat", "b/common.dat", "b/x86only.dat"}) {
    EXPECT_EQ(changed.count(f), 1u) << f;
  }
  for (const char* f : {"b/smm.dat", "b/mcertdb.dat", "b/k.mox", "d/y.dat", "l/Description.xml"}) {
    EXPECT_EQ(changed.count(f), 0u) << f;
  }
  const fakes::CommandResult bif = bases_test::CheckBifDat(folder_);
  EXPECT_EQ(bif.status, 0) << bif.output;
  EXPECT_NE(bif.output.find("\"architecture\": 2"), std::string::npos);
}

TEST_F(UnpackTest, ArchiveInsideALargerFileIsReadThroughItsRegion) {
  ArchivePlan plan = StandardPlan();
  plan.prefix = 4099;
  plan.suffix = 777;
  archive_ = dir_ / "embedded.bin";
  region_ = bases_test::MakeArchive(archive_, plan);
  ASSERT_EQ(region_.offset, 4099);
  const BasesArchiveResult r = Unpack();
  ASSERT_EQ(r.code, 0) << r.message;
  // `unzip` finds the archive after its prefix by itself.
  ExpectLayout(kArmLayout);
}

TEST_F(UnpackTest, UnusableArchivesAreReported) {
  const std::string empty = dir_ / "empty.aac";
  const Region empty_region = bases_test::MakeArchive(empty, {});
  const std::string garbage = dir_ / "garbage.aac";
  bases_test::WriteFile(garbage, std::string(1000, 'x'));
  const Region garbage_region{0, 1000};
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);

  EXPECT_EQ(bases_test::UnpackFile(empty, empty_region, folder_, kArchArm).message, "EMP");
  EXPECT_EQ(bases_test::UnpackFile(garbage, garbage_region, folder_, kArchArm).message, "BADAR");
  // A region cut short of the archive's directory is no archive.
  EXPECT_EQ(bases_test::UnpackFile(archive_, {0, region_.size / 2}, folder_, kArchArm).message,
            "BADAR");
  // An empty archive in a larger file, with a comment.
  ArchivePlan commented;
  commented.prefix = 6;
  commented.suffix = 6;
  commented.comment = "no members PK\x05\x06";
  const std::string embedded = dir_ / "embedded_empty.aac";
  const Region embedded_region = bases_test::MakeArchive(embedded, commented);
  EXPECT_EQ(bases_test::UnpackFile(embedded, embedded_region, folder_, kArchArm).message, "EMP");
  for (const Region too_big : {Region{0x7FFFFFFF, 1}, Region{-1, 10}, Region{0, 0x80000000LL}}) {
    const BasesArchiveResult r = bases_test::UnpackFile(archive_, too_big, folder_, kArchArm);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.message, "TOOBIG");
  }
  BasesUnpackParams params;
  params.descriptor = -1;
  params.size = 100;
  params.folder = folder_;
  EXPECT_EQ(CreateBasesArchive()->Unpack(params).message, "FLTDUP");
  params.descriptor = pipe_fds[0];
  params.offset = 10;
  const BasesArchiveResult r = CreateBasesArchive()->Unpack(params);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.message, "SEEKFLT " + std::to_string(ESPIPE));
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  // Nothing was recorded.
  EXPECT_FALSE(bases_test::PathExists(folder_ + "/bif.dat"));
}

TEST_F(UnpackTest, MembersWithoutAPlaceEndTheUnpack) {
  const struct {
    const char* name;
  } cases[] = {{"Bases/mips/a.dat"}, {"Other/a.dat"}, {"Data/.."}, {"Data"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArchivePlan plan;
    plan.members = {{"Data/first.dat", "first"}, {c.name, "x"}, {"Data/last.dat", "last"}};
    archive_ = dir_ / "odd.aac";
    region_ = bases_test::MakeArchive(archive_, plan);
    const BasesArchiveResult r = Unpack();
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.message, c.name);
    EXPECT_FALSE(bases_test::PathExists(folder_ + "/d/last.dat"));
  }
}

TEST_F(UnpackTest, OtherArchitectureMembersAreSkippedWithoutError) {
  ArchivePlan plan;
  plan.members = {{"Bases/x86/a.dat", "x86"}, {"Data/d.dat", "d"}};
  archive_ = dir_ / "x86.aac";
  region_ = bases_test::MakeArchive(archive_, plan);
  ASSERT_EQ(Unpack(kArchArm).code, 0);
  EXPECT_EQ(FilesIn(folder_), std::vector<std::string>{"d/d.dat"});
}

TEST_F(UnpackTest, CorruptMemberFailsAndLeavesNoDamagedFile) {
  ArchivePlan plan = StandardPlan();
  plan.corrupt = "Data/sub/y.dat";
  archive_ = dir_ / "corrupt.aac";
  region_ = bases_test::MakeArchive(archive_, plan);
  const fakes::CommandResult test = fakes::RunShell("unzip -t " + bases_test::Quote(archive_));
  EXPECT_NE(test.status, 0);
  EXPECT_NE(test.output.find("bad CRC"), std::string::npos) << test.output;

  const BasesArchiveResult r = Unpack();
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.message, "UNZERR -105");
  EXPECT_FALSE(bases_test::PathExists(folder_ + "/d/y.dat"));
  EXPECT_FALSE(bases_test::PathExists(folder_ + "/d/.unpack.part"));
  EXPECT_FALSE(bases_test::PathExists(folder_ + "/bif.dat"));

  // A good copy already in place stays as it was.
  region_ = bases_test::MakeArchive(archive_ = dir_ / "good.aac", StandardPlan());
  ASSERT_EQ(Unpack().code, 0);
  bases_test::WriteFile(folder_ + "/d/y.dat", "damaged!");
  region_ = bases_test::MakeArchive(archive_ = dir_ / "corrupt.aac", plan);
  EXPECT_EQ(Unpack().code, 4);
  EXPECT_EQ(bases_test::ReadFile(folder_ + "/d/y.dat"), "damaged!");
  EXPECT_FALSE(bases_test::PathExists(folder_ + "/d/.unpack.part"));
}

TEST_F(UnpackTest, TargetFolderThatIsALinkIsRefused) {
  const std::string outside = dir_ / "outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  ASSERT_EQ(symlink(outside.c_str(), (folder_ + "/d").c_str()), 0);
  const BasesArchiveResult r = Unpack();
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(FilesIn(outside), std::vector<std::string>());
  DIR* d = opendir(outside.c_str());
  int entries = 0;
  while (readdir(d)) ++entries;
  closedir(d);
  EXPECT_EQ(entries, 2);  // "." and ".."
}

TEST_F(UnpackTest, TargetThatIsALinkIsReplacedNotFollowed) {
  const std::string outside = dir_ / "victim";
  bases_test::WriteFile(outside, "keep");
  ASSERT_EQ(Unpack().code, 0);
  ASSERT_EQ(unlink((folder_ + "/d/y.dat").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/target", (folder_ + "/d/y.dat").c_str()), 0);
  ASSERT_EQ(unlink((folder_ + "/d/upd.xml").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (folder_ + "/d/upd.xml").c_str()), 0);
  ASSERT_EQ(Unpack().code, 0);
  EXPECT_EQ(bases_test::ReadFile(outside), "keep");
  struct stat st {};
  ASSERT_EQ(lstat((folder_ + "/d/upd.xml").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ExpectLayout(kArmLayout);
}

// A recorded key that names a file outside the folder is never acted on: an
// architecture change deletes recorded bases files, but not these.
TEST_F(UnpackTest, RecordedKeysOutsideTheFolderAreNotDeleted) {
  ASSERT_EQ(Unpack(kArchArm).code, 0);
  const std::string outside = dir_ / "b";
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  bases_test::WriteFile(outside + "/absolute", "keep");
  bases_test::WriteFile(outside + "/climbed", "keep");
  // The records as written, plus two records whose keys lead out.
  std::string bif = bases_test::ReadFile(folder_ + "/bif.dat");
  auto put32 = [&](std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  uint32_t count = 0;
  memcpy(&count, bif.data() + 16, 4);
  for (const std::string& key : {outside + "/absolute", std::string("../b/climbed")}) {
    put32(bif, static_cast<uint32_t>(key.size()));
    bif += key;
    put32(bif, 0);
    bif += std::string(8, '\0');
    put32(bif, 0);
    bif.push_back('\0');
    ++count;
  }
  bif.replace(16, 4, std::string(reinterpret_cast<const char*>(&count), 4));
  bases_test::WriteFile(folder_ + "/bif.dat", bif);

  ASSERT_EQ(Unpack(kArchX86).code, 0);
  EXPECT_EQ(bases_test::ReadFile(outside + "/absolute"), "keep");
  EXPECT_EQ(bases_test::ReadFile(outside + "/climbed"), "keep");
  const fakes::CommandResult check = bases_test::CheckBifDat(folder_);
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(check.output.find("climbed"), std::string::npos) << check.output;
  EXPECT_EQ(check.output.find("absolute"), std::string::npos) << check.output;
}

// A FIFO (or any other non-file) under a recorded name neither blocks the
// start nor is taken for an intact file: it is replaced like a damaged one.
TEST_F(UnpackTest, RecordedPathThatIsAFifoIsReplacedWithoutBlocking) {
  ASSERT_EQ(Unpack().code, 0);
  const std::string fifo = folder_ + "/d/y.dat";
  ASSERT_EQ(unlink(fifo.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto unpacked = std::async(std::launch::async, [&] { return Unpack(); });
  if (unpacked.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Frees the blocked reader so that the test can end.
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
    FAIL() << "the unpack blocked on the FIFO";
  }
  EXPECT_EQ(unpacked.get().code, 0);
  struct stat st {};
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ExpectLayout(kArmLayout);
}

// A member whose directory entry claims more bytes than its data holds ends
// early, and the archive library then never checks its CRC: the byte count
// and the CRC are compared with the entry, whether the data is intact or not.
TEST_F(UnpackTest, MemberShorterThanItsDeclaredSizeFails) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged data" : "intact data");
    ArchivePlan plan = StandardPlan();
    for (Member& m : plan.members) {
      if (m.name == "Data/sub/y.dat") m.declared_size = static_cast<int64_t>(m.data.size()) + 10;
    }
    if (damaged) plan.corrupt = "Data/sub/y.dat";
    archive_ = dir_ / "lying.aac";
    region_ = bases_test::MakeArchive(archive_, plan);
    // The data really is shorter than the entry says.
    EXPECT_EQ(bases_test::UnzipMember(archive_, "Data/sub/y.dat").size(), 6u);

    const BasesArchiveResult r = Unpack();
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.message, "UNZERR -105");
    EXPECT_FALSE(bases_test::PathExists(folder_ + "/d/y.dat"));
    // Nothing is left of the member, not even its part file.
    EXPECT_TRUE(std::filesystem::is_empty(folder_ + "/d"));
  }
}

// A member may have any name, that of the file members are first written to
// included: it is extracted once and then left alone like any other.
TEST_F(UnpackTest, MemberNamedLikeAPartFileSettles) {
  ArchivePlan plan = StandardPlan();
  // Before the other members of their folders, which are written after them.
  plan.members.insert(plan.members.begin(), {{"Data/.unpack.part", "part-named member"},
                                             {"Bases/common/.unpack.part", "another"}});
  archive_ = dir_ / "part.aac";
  region_ = bases_test::MakeArchive(archive_, plan);
  ASSERT_EQ(Unpack().code, 0);
  EXPECT_EQ(bases_test::ReadFile(folder_ + "/d/.unpack.part"), "part-named member");
  EXPECT_EQ(bases_test::ReadFile(folder_ + "/b/.unpack.part"), "another");
  const auto before = Snapshot(folder_);
  ASSERT_EQ(Unpack().code, 0);
  EXPECT_EQ(Changed(before, Snapshot(folder_)), std::set<std::string>());
  const fakes::CommandResult check = bases_test::CheckBifDat(folder_);
  EXPECT_EQ(check.status, 0) << check.output;
}

}  // namespace
}  // namespace zemsdk
