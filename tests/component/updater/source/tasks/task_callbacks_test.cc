// The update and recovery task callbacks: the index category check, the
// rollback and recovery records written and read back, and the final code
// after a refused component.
#include "updater/tasks/task_callbacks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "fakes/temp_dir.h"
#include "tasks_test_locator.h"
#include "varno/base/md5.h"

namespace {

using VARNO::NoCaseString;

// Widens each byte to one UTF-16 unit without decoding it. The unsigned char cast keeps bytes
// above 0x7F from sign-extending, so an ASCII path such as a temp folder name comes out unit for
// unit.
oxa::types::u16string_t Wide(const std::string& s) {
  oxa::types::u16string_t out;
  for (char c : s) out.push_back(static_cast<unsigned char>(c));
  return out;
}

class TaskCallbacksTest : public ::testing::Test {
 protected:
  TaskCallbacksTest() {
    // The trailing slash is needed because the extra folders put "rb/" and "rc/" straight after
    // the data folder's text.
    settings_.dataFolder = Wide(dir_.path() + "/");
    settings_.extraFolder1 = u"%DataFolder%rb/";
    settings_.extraFolder2 = u"%DataFolder%rc/";
    // Only rc/ is made here. rb/ is left for SaveRollbackInfo, which the rollback test expects to
    // create it.
    mkdir((dir_.path() + "/rc").c_str(), 0700);
  }
  // Resolves the name against the temp folder. Any stat failure, not only a missing file, reads as
  // absent.
  bool Exists(const std::string& name) {
    struct stat st;
    return stat((dir_.path() + "/" + name).c_str(), &st) == 0;
  }
  // Builds a base file under "bases/" that belongs to component AVS and sits in the temp folder.
  // The tests vary only its name and its change status.
  VARNO::FileInfo File(const char* name, int32_t status) {
    VARNO::FileInfo file(name, "bases/", VARNO::base, false);
    file.transaction.changeStatus = status;
    file.transaction.currentLocation = NoCaseString((dir_.path() + "/").c_str());
    file.componentIds = {"AVS"};
    file.date = "01012020 1200";
    return file;
  }

  fakes::TempDir dir_;
  tasks_test::TaskLocator locator_;
  updater::UpdaterSettings settings_;
};

// The empty list matches. Case is ignored. ';' separates entries, and each entry must equal the
// task name as a whole, so "Updates" and "Retranslation" do not match.
TEST_F(TaskCallbacksTest, IndexCategoryMustNameTheTask) {
  struct Case {
    const char* categories;
    bool update;
  } cases[] = {{"", true},
               {"Update", true},
               {"retranslation;UPDATE", true},
               {"Retranslation", false},
               {"Updates", false}};
  for (const Case& c : cases) {
    // Streams the categories so a failing case names itself.
    EXPECT_EQ(updater::IndexCategoryMatches(c.categories, "Update"), c.update) << c.categories;
  }
}

TEST_F(TaskCallbacksTest, RecordsRoundTripAndRequireTheCopiesDigest) {
  // The copies folder mirrors the file's relative path, so the copy of a.bin must sit at
  // copies/bases/a.bin.
  const std::string copies = dir_.path() + "/copies/";
  mkdir(copies.c_str(), 0700);
  mkdir((copies + "bases").c_str(), 0700);
  std::ofstream(copies + "bases/a.bin") << "old bytes";
  // One replaced, one added and one unchanged file. The record is expected to keep only the first
  // two.
  VARNO::FileList files = {File("a.bin", VARNO::modified), File("b.bin", VARNO::added),
                           File("c.bin", VARNO::unchanged)};
  // Only the catalogue mark of a file's custom actions is kept.
  files.front().customActions = {{"copy", {}}, {"RegCat", {}}};
  // b.bin carries only "copy", which the record drops, so its read-back actions come out empty.
  std::next(files.begin())->customActions = {{"copy", {}}};
  const updater::RollbackInfo info =
      updater::MakeRollbackInfo(files, copies.c_str(), "01012020 1200", true);
  ASSERT_EQ(info.files.size(), 2u) << "only replaced and added files";
  // The date string "01012020 1200" must give a nonzero basesDate.
  EXPECT_NE(info.basesDate, 0);
  std::vector<uint8_t> md5;
  // The digest is taken of the copy, not of the installed file, and the record must carry exactly
  // this digest.
  ASSERT_TRUE(VARNO::CalculateFileMd5((copies + "bases/a.bin").c_str(), md5));

  const VARNO::FileList list = updater::FilesOfRollbackInfo(info);
  // Copied into a vector so entries can be indexed. They come back in input order: a.bin, then
  // b.bin.
  const std::vector<VARNO::FileInfo> back(list.begin(), list.end());
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].fileName.str(), "a.bin");
  EXPECT_EQ(back[0].relativeUrlPath.str(), "bases/");
  // The location comes back as the temp folder with its trailing slash, as File() set it.
  EXPECT_EQ(back[0].transaction.currentLocation.str(), dir_.path() + "/");
  EXPECT_EQ(back[0].transaction.contentMd5, md5);
  EXPECT_EQ(back[0].transaction.changeStatus, VARNO::modified);
  EXPECT_EQ(back[1].transaction.changeStatus, VARNO::added);
  EXPECT_EQ(back[1].componentIds, (std::vector<NoCaseString>{"AVS"}));
  // Only a.bin, the file that carried the "RegCat" action, is marked as a catalogue file.
  EXPECT_TRUE(info.files[0].isCatalogFile);
  EXPECT_FALSE(info.files[1].isCatalogFile);
  ASSERT_EQ(back[0].customActions.size(), 1u);
  // The action comes back lowercased as "regcat", though it was given as "RegCat", and without
  // parameters.
  EXPECT_EQ(back[0].customActions[0].name.str(), "regcat");
  EXPECT_TRUE(back[0].customActions[0].params.empty());
  EXPECT_TRUE(back[1].customActions.empty());

  // A modified file with no copy under copies/bases/ must make MakeRollbackInfo throw
  // SystemException instead of returning a record.
  files = {File("missing.bin", VARNO::modified)};
  EXPECT_THROW(updater::MakeRollbackInfo(files, copies.c_str(), "", true), oxa::SystemException)
      << "a replaced file without its copy cannot be restored";
}

TEST_F(TaskCallbacksTest, RecoveryRecordIsWrittenOnlyWhenAFileQualifies) {
  updater::UpdateTaskCallbacks update(locator_.get(), settings_, updater::ExtendedTaskSettings(),
                                      updater::UpdateSettings(), nullptr, 0, 0);
  // An unchanged file does not qualify, so the call succeeds but writes no record.
  EXPECT_TRUE(update.SaveRecoveryInfo({File("c.bin", VARNO::unchanged)}, true, 0, ""));
  EXPECT_FALSE(Exists("rc/recovery.dat"));
  // An added file qualifies, so rc/recovery.dat appears.
  EXPECT_TRUE(update.SaveRecoveryInfo({File("b.bin", VARNO::added)}, true, 0, ""));
  EXPECT_TRUE(Exists("rc/recovery.dat"));

  // The recovery side is built from the same settings, so it resolves rc/ to the same folder as
  // the update side.
  updater::RecoveryUpdaterTaskCallbacks recovery(locator_.get(), settings_,
                                                 updater::ExtendedTaskSettings(),
                                                 updater::RecoverySettings(), nullptr, 0, 0);
  VARNO::FileList read;
  ASSERT_TRUE(recovery.readRecoveryFiles(read, 0));
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read.front().fileName.str(), "b.bin");
  // A later pass that records no file leaves no older record behind: its
  // copies went when that pass began.
  EXPECT_TRUE(update.SaveRecoveryInfo({File("c.bin", VARNO::unchanged)}, true, 0, ""));
  EXPECT_FALSE(Exists("rc/recovery.dat"));

  // Content that is not in the record's format makes reading fail and leaves the output list
  // empty.
  std::ofstream(dir_.path() + "/rc/recovery.dat", std::ios::trunc) << "damaged";
  EXPECT_FALSE(recovery.readRecoveryFiles(read, 0));
  EXPECT_TRUE(read.empty());
  // Once the file is removed, reading succeeds with an empty list, so a missing record is not an
  // error.
  ASSERT_EQ(::remove((dir_.path() + "/rc/recovery.dat").c_str()), 0);
  EXPECT_TRUE(recovery.readRecoveryFiles(read, 0)) << "no record: nothing to restore";
  EXPECT_TRUE(read.empty());
}

// rollback.dat lives with the copies it names: while an installation keeps
// the previous copies aside ("rb_old/", the record with them) nothing reads
// the previous record for the new copies; a record that cannot be written
// is answered as such.
TEST_F(TaskCallbacksTest, RollbackRecordGoesWithItsCopies) {
  updater::UpdateTaskCallbacks update(locator_.get(), settings_, updater::ExtendedTaskSettings(),
                                      updater::UpdateSettings(), nullptr, 0, 0);
  // No rb/ folder exists yet, so this save must create it and put rollback.dat inside.
  ASSERT_TRUE(update.SaveRollbackInfo({File("b.bin", VARNO::added)}, true, 0, "01012020 1200"));
  EXPECT_TRUE(update.rollbackSaved());
  ASSERT_TRUE(Exists("rb/rollback.dat"));
  // The record moves aside with its copies into rb_old/. Then rb/ gets a new copy but no record,
  // as during an installation.
  ASSERT_EQ(::rename((dir_.path() + "/rb").c_str(), (dir_.path() + "/rb_old").c_str()), 0);
  mkdir((dir_.path() + "/rb").c_str(), 0700);
  std::ofstream(dir_.path() + "/rb/a.bin") << "copy of the next installation";
  // This reader must not take rb_old's record as describing the copies now in rb/.
  updater::RollbackUpdaterTaskCallbacks rollback(locator_.get(), settings_,
                                                 updater::ExtendedTaskSettings(),
                                                 updater::RollbackSettings(), nullptr, 0, 0);
  VARNO::FileList read;
  static_cast<void>(rollback.readRollbackFiles(read, 0));  // either way: nothing to restore
  EXPECT_TRUE(read.empty());

  // No room for the folder of the record: the pass hears it.
  ASSERT_EQ(system(("rm -rf '" + dir_.path() + "/rb'").c_str()), 0);
  // A plain file named rb blocks the folder, so the save fails and rollbackSaved() turns false,
  // even though an earlier save on the same object succeeded.
  std::ofstream(dir_.path() + "/rb") << "in the way";
  EXPECT_FALSE(update.SaveRollbackInfo({File("b.bin", VARNO::added)}, true, 0, "01012020 1200"));
  EXPECT_FALSE(update.rollbackSaved());
}

TEST_F(TaskCallbacksTest, RefusedComponentTurnsSuccessIntoNotAllUpdated) {
  // Keeps each code passed to OnTaskResult and ignores journal messages.
  class Journal : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                  public oxa::object::Ifaces<updater::IUpdateJournalObserver> {
   public:
    oxa::result_t OnJournalMessage(int32_t, const oxa::types::u16string_t&,
                                   const oxa::types::u16string_t&,
                                   const oxa::types::u16string_t&) noexcept override {
      return oxa::kOk;
    }
    oxa::result_t OnTaskResult(int32_t code, const oxa::types::u16string_t&) noexcept override {
      results.push_back(code);
      return oxa::kOk;
    }
    std::vector<int32_t> results;
  };
  auto journal = oxa::MakeObject<Journal>();
  updater::UpdateTaskCallbacks callbacks(locator_.get(), settings_, updater::ExtendedTaskSettings(),
                                         updater::UpdateSettings(), journal.get(), 0, 0);
  // Three passes on one object: source a, then message 117 naming AVS (the refused component in
  // this test's name), then source b.
  callbacks.publishMessage(100, "http://a/", "");
  callbacks.updateCompleted(0);
  callbacks.publishMessage(117, "AVS", "");
  callbacks.updateCompleted(0);
  callbacks.publishMessage(101, "http://b/", "");
  callbacks.updateCompleted(0);
  // The refusal changes only the result of its own pass, to 11, and the third pass is back to 0.
  EXPECT_EQ(journal->results, (std::vector<int32_t>{0, 11, 0}));
}

}  // namespace
