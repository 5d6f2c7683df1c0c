// Index comparison beyond what the manifest scenarios cover: storage-backed
// files, damaged indexes, confined names, exclusion and component checks.
#include "varno/run/pass_context.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "fakes/temp_dir.h"
#include "run_test_support.h"
#include "test_paths.h"

namespace {

using run_test::MemoryStorage;
using VARNO::FileInfo;
using VARNO::NoCaseString;
using Bytes = std::vector<uint8_t>;

// Storages by component id.
class Storages : public VARNO::IStorageManager {
 public:
  // Returns null for an id with no storage; in the digest test, this is how the files of other
  // components come from the folder.
  oxa::intrusive_ptr<updater::IDataStorageUpdateable> GetStorage(
      const NoCaseString& name) override {
    auto it = byName.find(name.str());
    if (it == byName.end()) return nullptr;
    // Wraps the very object the map holds, so entries a test adds to `items` are what the pass
    // sees.
    return oxa::intrusive_ptr<updater::IDataStorageUpdateable>(it->second.get());
  }
  // Maps a component id to its storage category; an id with no category resolves to itself.
  NoCaseString ResolveName(const NoCaseString& name) override {
    auto it = categories.find(name.str());
    return it == categories.end() ? name : NoCaseString(it->second);
  }
  std::map<std::string, oxa::intrusive_ptr<oxa::Object<MemoryStorage>>> byName;
  std::map<std::string, std::string> categories;
};

class PassContextTest : public ::testing::Test {
 protected:
  // Sets the work folder under the temporary directory and the BaseFolder variable that LocalPath
  // values expand, and creates a GOST 2012 signature 6 checker used by every context.
  PassContextTest() {
    cb_.config.workFolder = NoCaseString((dir_ / "work").c_str());
    cb_.variables["BaseFolder"] = std::string(UPDATER_RUN_TREE) + "/installed";
    checker_ = VARNO::CreateSignature6Checker(0, VARNO::SignatureType::gost2012,
                                              VARNO::NullYieldCpuContext(), log_);
  }
  // Reads the index at `path` as a primary index record named `name`, into a room made by
  // createRoom(1) under indexRoom, with no local files, no cancel callback and a read that is not
  // quiet.
  VARNO::UpdateResult Read(VARNO::PassContext& context, const std::string& path,
                           const char* name = "index.xml", int32_t mode = VARNO::kMakerSource) {
    FileInfo record(name, "bases/", VARNO::index, true);
    auto content = VARNO::CreateFileStrategy(NoCaseString(path.c_str()), 1, log_);
    return context.readIndex(*content, record, mode, none_, *context.indexRoom().createRoom(1),
                             nullptr, false, 1);
  }
  // An index whose text the test writes, with a block marker after it.
  std::string Write(const std::string& body) {
    // Every call overwrites the same index.xml, so a test must read it before the next Write.
    const std::string path = dir_ / "index.xml";
    std::ofstream(path, std::ios::binary)
        << "<Update Format=\"2.0\" Date=\"01012023 0800\">" << body << "</Update>\r\n:!AAAA%%";
    return path;
  }
  // Returns the last decision recorded for `name`, or null if none was recorded.
  const VARNO::FileDecision* Decision(const VARNO::PassContext& context, const char* name) {
    const VARNO::FileDecision* found = nullptr;
    for (const auto& d : context.decisions) {
      if (d.fileName == name) found = &d;
    }
    return found;
  }
  fakes::TempDir dir_;
  run_test::Callbacks cb_;
  run_test::Journal journal_;
  VARNO::Log log_;
  VARNO::Progress progress_;
  VARNO::NoLocalFiles none_;
  std::unique_ptr<VARNO::ISignatureChecker> checker_;
};

TEST_F(PassContextTest, AStorageBackedFileIsJudgedByItsStoredDigest) {
  const std::string tree = UPDATER_RUN_TREE;
  const Bytes same = run_test::ReadFileBytes(tree + "/server/bases/same.dat");
  Bytes digest;
  // The digest of the server's same.dat is what the storage reports for its own differing content,
  // so a match can only come from the digest.
  ASSERT_TRUE(checker_->calculateHash(same.data(), same.size(), "same.dat", digest));
  Storages storages;
  storages.byName["C1"] = oxa::MakeObject<MemoryStorage>();
  auto& items = storages.byName["C1"]->items;
  // The content differs: a trusted digest is enough, so it is never read.
  items["same.dat"] = {{'x'}, digest};
  Bytes wrong = digest;
  // Flipping one bit makes the digest disagree, so both files that carry it are judged modified.
  wrong[3] ^= 1;
  items["inline2.ini"] = {{'y'}, wrong};
  items["hashed.dat"] = {{'z'}, wrong};
  VARNO::PassContext context(&storages, cb_.config.updateObjects, *checker_, 0, cb_, progress_,
                             VARNO::NullYieldCpuContext(), journal_, log_);
  ASSERT_EQ(Read(context, tree + "/server/bases/index.xml"), VARNO::kUpdOk);
  const auto* decision = Decision(context, "same.dat");
  ASSERT_NE(decision, nullptr);
  EXPECT_EQ(decision->status, VARNO::unchanged) << decision->reason;
  EXPECT_NE(decision->reason.find("digest from storage"), NoCaseString::npos) << decision->reason;
  decision = Decision(context, "inline2.ini");
  ASSERT_NE(decision, nullptr);
  EXPECT_EQ(decision->status, VARNO::modified);
  EXPECT_NE(decision->reason.find("lite nolt hash check failed"), NoCaseString::npos)
      << decision->reason;
  decision = Decision(context, "hashed.dat");
  ASSERT_NE(decision, nullptr);
  EXPECT_EQ(decision->status, VARNO::modified);
  EXPECT_NE(decision->reason.find("lite index nolt hash check failed"), NoCaseString::npos)
      << decision->reason;
  // Files of components without a storage still come from the folder.
  decision = Decision(context, "changed.dat");
  ASSERT_NE(decision, nullptr);
  EXPECT_NE(decision->reason.find("signature 6 check changed"), NoCaseString::npos);
  // Only same.dat is flagged as storage-backed; changed.dat was judged from the folder.
  for (const auto& f : context.files) {
    if (f.fileName == "same.dat" || f.fileName == "changed.dat") {
      EXPECT_EQ(f.storageFlag, f.fileName == "same.dat");
    }
  }
  // An index already read answers at once and decides nothing more.
  const size_t decided = context.decisions.size();
  // Reading the same index a second time adds no decision.
  EXPECT_EQ(Read(context, tree + "/server/bases/index.xml"), VARNO::kUpdOk);
  EXPECT_EQ(context.decisions.size(), decided);
}

TEST_F(PassContextTest, DamagedIndexes) {
  VARNO::PassContext context(nullptr, cb_.config.updateObjects, *checker_, 0, cb_, progress_,
                             VARNO::NullYieldCpuContext(), journal_, log_);
  // No signature block: the checker leaves nothing of the index.
  const std::string plain = dir_ / "plain.xml";
  std::ofstream(plain) << "<Update Format=\"2.0\" Date=\"01012023 0800\"></Update>";
  EXPECT_EQ(Read(context, plain, "plain.xml"), VARNO::kUpdIndexDamaged);
  // A signed index whose XML ends inside an element is also damaged.
  EXPECT_EQ(Read(context, Write("<File Name=\"a\"><File"), "index.xml"), VARNO::kUpdIndexDamaged);
  // A missing index answers the read failure.
  EXPECT_EQ(Read(context, dir_ / "none.xml", "none.xml"), VARNO::kUpdNoSuchFile);
  // Component names with separators or control characters are refused.
  for (const char* id : {"a/b", "..\\x", "c&#9;d"}) {
    // Each id is read in a fresh context; the XML reference &#9; reaches the parser as a tab,
    // which is a control character.
    VARNO::PassContext fresh(nullptr, cb_.config.updateObjects, *checker_, 0, cb_, progress_,
                             VARNO::NullYieldCpuContext(), journal_, log_);
    EXPECT_EQ(Read(fresh, Write(std::string("<File Name=\"f.dat\" CompID=\"") + id + "\"/>")),
              VARNO::kUpdIndexDamaged)
        << id;
  }
  // A local path that keeps an unexpanded variable.
  VARNO::PassContext fresh(nullptr, cb_.config.updateObjects, *checker_, 0, cb_, progress_,
                           VARNO::NullYieldCpuContext(), journal_, log_);
  EXPECT_EQ(Read(fresh, Write("<File Name=\"f.dat\" CompID=\"C\" LocalPath=\"%NoSuchValue%/x\"/>")),
            VARNO::kUpdIndexDamaged);
}

TEST_F(PassContextTest, RequestedTypesAndPositionsInASortedRegistryIndex) {
  // Turning patches off means the Patch entry is only recorded as a decision.
  cb_.config.updateObjects.patches = false;
  VARNO::PassContext context(nullptr, cb_.config.updateObjects, *checker_, 0, cb_, progress_,
                             VARNO::NullYieldCpuContext(), journal_, log_);
  ASSERT_EQ(
      Read(context, Write("<Reg Name=\"r.reg\" Sorted=\"true\">AAAA</Reg>"
                          "<File Name=\"a.dat\" CompID=\"C\"/><Patch Name=\"p.dat\" CompID=\"C\"/>"
                          "<Blst Name=\"b.lst\" CompID=\"C\"/>")),
      VARNO::kUpdOk);
  // Only a.dat and b.lst become files: the patch type is not requested, and the registry entry
  // becomes a decision with status -1 rather than a file.
  ASSERT_EQ(context.files.size(), 2u);
  EXPECT_EQ(context.files.front().fileName, "a.dat");
  EXPECT_EQ(context.files.front().reserved, 1);  // its place among all entries
  EXPECT_EQ(context.files.back().fileName, "b.lst");
  // With r.reg at 0 and p.dat at 2, b.lst is at 3, so dropped entries still hold their places.
  EXPECT_EQ(context.files.back().reserved, 3);
  EXPECT_NE(Decision(context, "p.dat")->reason.find("'patch' is not requested for update"),
            NoCaseString::npos)
      << Decision(context, "p.dat")->reason;
  EXPECT_EQ(Decision(context, "r.reg")->status, -1);
  // Every entry of an index read without local files is new.
  EXPECT_EQ(context.files.front().transaction.changeStatus, VARNO::added);
}

// Entries that share a folder get it from one join; interleaved entries of
// other folders still get their own.
TEST_F(PassContextTest, EachEntryIsPlacedInItsOwnFolders) {
  VARNO::PassContext context(nullptr, cb_.config.updateObjects, *checker_, 0, cb_, progress_,
                             VARNO::NullYieldCpuContext(), journal_, log_);
  ASSERT_EQ(Read(context, Write("<File Name=\"a\" CompID=\"C\"/>"
                                "<File Name=\"b\" CompID=\"C\" SrvPath=\"x\" "
                                "LocalPath=\"%BaseFolder%/sub\"/>"
                                "<File Name=\"c\" CompID=\"C\"/>"
                                "<File Name=\"d\" CompID=\"C\" SrvPath=\"/y\" "
                                "LocalPath=\"%BaseFolder%/sub\"/>"
                                "<File Name=\"e\" CompID=\"C\" SrvPath=\"x\"/>")),
            VARNO::kUpdOk);
  // An entry without LocalPath goes to BaseFolder, and one with LocalPath goes to its expanded
  // value. A relative SrvPath is added under bases/, while "/y" replaces bases/. e comes after d
  // with a relative SrvPath and still gets bases/x/, so no folder carries over from one entry to
  // the next.
  const std::string installed = std::string(UPDATER_RUN_TREE) + "/installed/";
  const std::string temporary = (dir_ / "work") + "/temporaryFolder/";
  const std::map<std::string, std::pair<std::string, std::string>> expected = {
      {"a", {installed, temporary + "bases/"}},
      {"b", {installed + "sub/", temporary + "bases/x/"}},
      {"c", {installed, temporary + "bases/"}},
      {"d", {installed + "sub/", temporary + "y/"}},
      {"e", {installed, temporary + "bases/x/"}},
  };
  ASSERT_EQ(context.files.size(), expected.size());
  for (const auto& f : context.files) {
    const auto& want = expected.at(f.fileName.str());
    EXPECT_EQ(f.transaction.currentLocation.str(), want.first) << f.fileName;
    EXPECT_EQ(f.transaction.newLocation.str(), want.second) << f.fileName;
    // The file context path is the current location followed by the file name.
    EXPECT_EQ(VARNO::FileContextOf(f)->path().str(), want.first + f.fileName.str());
  }
}

TEST_F(PassContextTest, ExcludingAComponentTakesItsSharersWithIt) {
  cb_.config.updateObjects.components = {"C5", "C6"};
  VARNO::PassContext context(nullptr, cb_.config.updateObjects, *checker_, 0, cb_, progress_,
                             VARNO::NullYieldCpuContext(), journal_, log_);
  ASSERT_EQ(Read(context,
                 Write("<File Name=\"one\" CompID=\"C5;C6\"/><File Name=\"two\" CompID=\"C6;C9\"/>"
                       "<File Name=\"three\" CompID=\"C9\"/><File Name=\"four\" CompID=\"C7\"/>")),
            VARNO::kUpdOk);
  // Excluding C5 takes C6, which "one" shares with it, and then C9, which "two" shares with C6.
  // Only "four", of component C7, is left.
  context.excludeComponentsCascade({"C5"}, 11);
  ASSERT_EQ(context.files.size(), 1u);
  EXPECT_EQ(context.files.front().fileName, "four");
  EXPECT_EQ(context.excluded, (std::vector<NoCaseString>{"C5", "C6", "C9"}));
  // Events only for the components the set asked for.
  EXPECT_EQ(journal_.events,
            (std::vector<std::pair<int32_t, std::string>>{{117, "C5"}, {117, "C6"}}));
  // Every excluded component is reported as not updated with code 11, whereas events went only to
  // C5 and C6, the components listed in updateObjects.components.
  EXPECT_EQ(journal_.notUpdated, (std::vector<std::string>{"C5:11", "C6:11", "C9:11"}));
  // Entries of excluded components are dropped from later indexes.
  std::ofstream(dir_ / "second.xml") << "<Update Format=\"2.0\" Date=\"01012023 0800\">"
                                     << "<File Name=\"five\" CompID=\"C9\"/></Update>\r\n:!AAAA%%";
  ASSERT_EQ(Read(context, dir_ / "second.xml", "second.xml"), VARNO::kUpdOk);
  // A later index that names only the excluded C9 gets a decision that points to the excluded
  // list.
  EXPECT_NE(Decision(context, "five")->reason.find("excluded componets list"), NoCaseString::npos);
}

TEST_F(PassContextTest, ExclusionThroughStorageCategories) {
  Storages storages;
  storages.byName["Bases"] = oxa::MakeObject<MemoryStorage>();
  storages.categories["C1"] = "Bases";
  cb_.config.updateObjects.components = {"C1"};
  VARNO::PassContext context(&storages, cb_.config.updateObjects, *checker_, 1, cb_, progress_,
                             VARNO::NullYieldCpuContext(), journal_, log_);
  // C1 resolves to the category "Bases", which has a storage, so Bases is excluded ahead of the
  // ids themselves, and the only event, code 119, names Bases.
  context.excludeComponents({"C1", "C2"}, 17);
  EXPECT_EQ(context.excluded, (std::vector<NoCaseString>{"Bases", "C1", "C2"}));
  EXPECT_EQ(journal_.events, (std::vector<std::pair<int32_t, std::string>>{{119, "Bases"}}));
}

TEST_F(PassContextTest, ComponentFilesAcceptedAsksForEverySharer) {
  VARNO::PassContext context(nullptr, cb_.config.updateObjects, *checker_, 0, cb_, progress_,
                             VARNO::NullYieldCpuContext(), journal_, log_);
  ASSERT_EQ(
      Read(context, Write("<File Name=\"one\" CompID=\"A\"/><File Name=\"two\" CompID=\"A;B\"/>"
                          "<File Name=\"three\" CompID=\"B\"/>")),
      VARNO::kUpdOk);
  FileInfo probe("x", "bases/", VARNO::base, false);
  // A record with no component is refused.
  EXPECT_FALSE(context.componentFilesAccepted(probe));  // no component
  probe.componentIds = {"A"};
  EXPECT_TRUE(context.componentFilesAccepted(probe));
  // With A, the callback is asked about every file sharing A ("one" and "two") but not about
  // "three", which has B only.
  EXPECT_EQ(cb_.calls, (std::vector<std::string>{"check one", "check two"}));
  cb_.acceptComponentFiles = false;
  cb_.calls.clear();
  EXPECT_FALSE(context.componentFilesAccepted(probe));
  // Once the callback refuses, the questions stop after the first file.
  EXPECT_EQ(cb_.calls, std::vector<std::string>{"check one"});
  // Touched components: ids once, the empty id for a record without any.
  context.touchComponents(probe);
  context.touchComponents(probe);
  context.touchComponents(FileInfo("y", "bases/", VARNO::base, false));
  // A repeated component is recorded once, and a record without components adds the empty id.
  EXPECT_EQ(context.touched, (std::vector<NoCaseString>{"A", ""}));
}

TEST_F(PassContextTest, DuplicateNamesPerCategory) {
  VARNO::PassContext context(nullptr, cb_.config.updateObjects, *checker_, 0, cb_, progress_,
                             VARNO::NullYieldCpuContext(), journal_, log_);
  ASSERT_EQ(Read(context, Write("<File Name=\"same\" CompID=\"A\" SrvPath=\"x\"/>"
                                "<File Name=\"same\" CompID=\"B\" SrvPath=\"y\"/>")),
            VARNO::kUpdOk);
  // Without storages the two "same" entries belong to different components and nothing is
  // reported; once A and B both map to Bases, that category is returned.
  EXPECT_EQ(VARNO::FindDuplicateNameCategory(context.files), "");
  Storages storages;
  storages.categories = {{"A", "Bases"}, {"B", "Bases"}};
  EXPECT_EQ(VARNO::FindDuplicateNameCategory(context.files, &storages), "Bases");
}

// Rooms, yielding and quiet reads. The index has four entries, one of them a
// registry that is dropped: every entry is a step all the same.
class PassProgressTest : public PassContextTest {
 protected:
  // Root that keeps every done value it is told and the percentages.
  struct Root : VARNO::DownloadProgress {
    void notify(uint32_t done, uint32_t total) override {
      // Consecutive repeats are dropped, so `dones` lists each distinct step once.
      if (dones.empty() || dones.back() != done) dones.push_back(done);
      VARNO::DownloadProgress::notify(done, total);
    }
    void onPercent(uint32_t percent) override { percents.push_back(percent); }
    std::vector<uint32_t> dones;
    std::vector<uint32_t> percents;
  };
  struct CountingLog : VARNO::Log {
    void write(const NoCaseString&) override { ++writes; }
    int writes = 0;
  };
  // Asks for a cancel at its `cancelAt`-th chance.
  struct Yield : VARNO::IYieldCpuContext {
    // Once the call count reaches cancelAt the flag is set and stays set, because of |=.
    void yieldCpu() override { cancel |= ++calls == cancelAt; }
    int calls = 0;
    int cancelAt = 0;
    bool cancel = false;
  };
  std::string FourEntries() {
    return Write(
        "<Reg Name=\"r.reg\">AAAA</Reg><File Name=\"a.dat\" CompID=\"C\"/>"
        "<File Name=\"b.dat\" CompID=\"C\"/><Blst Name=\"c.lst\" CompID=\"C\"/>");
  }
  // Same as Read, but the caller chooses the room, whether the read is quiet and the cancel
  // callback.
  VARNO::UpdateResult ReadInto(VARNO::PassContext& context, VARNO::IProgress::IRoom& room,
                               const std::string& path, const char* name, bool quiet,
                               const std::function<bool()>& cancelled = nullptr) {
    FileInfo record(name, "bases/", VARNO::index, true);
    auto content = VARNO::CreateFileStrategy(NoCaseString(path.c_str()), 1, log_);
    return context.readIndex(*content, record, VARNO::kMakerSource, none_, room, cancelled, quiet,
                             1);
  }
  Root root_;
  Yield yield_;
  CountingLog countingLog_;
};

TEST_F(PassProgressTest, RoomsOfThePassAndOfAnIndexRead) {
  VARNO::PassContext context(nullptr, cb_.config.updateObjects, *checker_, 0, cb_, root_, yield_,
                             journal_, log_);
  // The pass total of 1000 is split 150 / 700 / 150 among the index, entries and rest rooms.
  EXPECT_EQ(root_.total(), 1000u);
  EXPECT_EQ(context.indexRoom().weight(), 150u);
  EXPECT_EQ(context.entriesRoom().weight(), 700u);
  EXPECT_EQ(context.restRoom().weight(), 150u);
  // Reading is 200 of the index room's 1000 units (30 of the pass), each of
  // the four entries 200 more; the room ends full.
  ASSERT_EQ(ReadInto(context, context.indexRoom(), FourEntries(), "one.xml", false), VARNO::kUpdOk);
  // The index room is worth 150 of 1000, so each 200 of its 1000 units adds 30: 0, then 30 for
  // reading and 30 per entry up to 150. The yield context is called once per entry, four times in
  // all.
  EXPECT_EQ(root_.dones, (std::vector<uint32_t>{0, 30, 60, 90, 120, 150}));
  EXPECT_EQ(context.indexRoom().current(), context.indexRoom().total());
  EXPECT_EQ(yield_.calls, 4);
  context.entriesRoom().setTotal(2);
  context.entriesRoom().advance(1);
  // With a total of 2, each advance is half of 700: 150 + 350 = 500, then 850.
  EXPECT_EQ(root_.current(), 500u);
  context.entriesRoom().advance(1);
  EXPECT_EQ(root_.current(), 850u);
  context.restRoom().advance(150);
  EXPECT_EQ(root_.current(), 1000u);
  EXPECT_EQ(root_.percents.back(), 100u);

  // An index without entries still fills its room.
  VARNO::Progress call;
  // Even an index without entries brings its own room to 1000.
  ASSERT_EQ(ReadInto(context, call, Write(""), "empty.xml", false), VARNO::kUpdOk);
  EXPECT_EQ(call.current(), 1000u);
}

TEST_F(PassProgressTest, ACancelAskedThroughTheYieldContextStopsTheRead) {
  VARNO::PassContext context(nullptr, cb_.config.updateObjects, *checker_, 0, cb_, root_, yield_,
                             journal_, log_);
  yield_.cancelAt = 3;
  VARNO::Progress call;
  EXPECT_EQ(ReadInto(context, call, FourEntries(), "one.xml", false, [&] { return yield_.cancel; }),
            VARNO::kUpdCancelled);
  // The third yield asks for the cancel before the third entry is counted: 200 for reading plus 2
  // × 200 makes 600.
  EXPECT_EQ(yield_.calls, 3);
  // Reading and the two entries before the cancel were counted; nothing of
  // the index joined the pass.
  EXPECT_EQ(call.current(), 600u);
  EXPECT_TRUE(context.files.empty());
  EXPECT_TRUE(context.components.empty());
}

TEST_F(PassProgressTest, AQuietReadReportsNothing) {
  VARNO::PassContext context(nullptr, cb_.config.updateObjects, *checker_, 0, cb_, root_, yield_,
                             journal_, countingLog_);
  root_.dones.clear();
  ASSERT_EQ(ReadInto(context, context.indexRoom(), FourEntries(), "one.xml", true), VARNO::kUpdOk);
  // The files are the three non-registry entries, yet neither the room nor the root receives any
  // progress.
  EXPECT_EQ(context.files.size(), 3u);
  EXPECT_EQ(context.indexRoom().current(), 0u);
  EXPECT_TRUE(root_.dones.empty());
  EXPECT_TRUE(root_.percents.empty());
  // A damaged index is logged only when the read is not quiet.
  const std::string damaged = Write("<File Name=\"a\"><File");
  EXPECT_EQ(ReadInto(context, context.indexRoom(), damaged, "bad.xml", true),
            VARNO::kUpdIndexDamaged);
  // A quiet read of the damaged index writes nothing to the log, while the same read without quiet
  // writes at least once.
  EXPECT_EQ(countingLog_.writes, 0);
  EXPECT_EQ(ReadInto(context, context.indexRoom(), damaged, "bad.xml", false),
            VARNO::kUpdIndexDamaged);
  EXPECT_GT(countingLog_.writes, 0);
}

}  // namespace
