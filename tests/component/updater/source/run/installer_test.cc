// The installer on folders of a temporary directory: components put in
// place with rollback copies, a failing component undoing what was
// installed, restore lists (written atomically, damaged ones refused) and
// their preparation, leftover old files removed at the next run, and the
// difference tag against Python's base64 and hashlib; files of a component
// kept in a storage written through it with their digests, and left to the
// storage by a rollback.
#include "varno/run/installer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "fakes/shell_command.h"
#include "fakes/temp_dir.h"
#include "folder_storage.h"
#include "run_test_support.h"
#include "varno/base/local_file.h"
#include "varno/base/md5.h"
#include "varno/run/download_queue.h"
#include "varno/run/file_download.h"
#include "varno/run/memory_io.h"
#include "varno/run/restore.h"
#include "varno/transport/transports.h"

namespace {

using VARNO::FileInfo;
using VARNO::FileList;
using VARNO::NoCaseString;

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() + "/";
    for (const char* d : {"target", "new", "work"})
      ASSERT_TRUE(VARNO::CreateFolderRecursively(NoCaseString((root_ + d + "/").c_str())));
    callbacks_.config.workFolder = NoCaseString((root_ + "work/").c_str());
  }

  // A record whose new content lies in "new/" and whose target is "target/".
  FileInfo& Add(const std::string& name, const std::string& component, int32_t status,
                const std::string& content, const char* old = nullptr) {
    FileInfo f(NoCaseString(name.c_str()), "bases/", VARNO::base, false);
    f.componentIds.emplace_back(component.c_str());
    f.transaction.changeStatus = status;
    f.transaction.currentLocation = NoCaseString((root_ + "target/").c_str());
    f.transaction.newLocation = NoCaseString((root_ + "new/").c_str());
    Write(root_ + "new/" + name, content);
    if (old != nullptr) Write(root_ + "target/" + name, old);
    files_.push_back(std::move(f));
    return files_.back();
  }

  VARNO::UpdateResult Install(VARNO::Installer::Mode mode = VARNO::Installer::Mode::install,
                              updater::StorageManager* storage = nullptr, uint8_t passKind = 0) {
    installer_ = std::make_unique<VARNO::Installer>(
        NoCaseString((root_ + "work/rollback/").c_str()), NoCaseString(), passKind, mode, progress_,
        callbacks_, journal_, VARNO::NullCredit::instance(), VARNO::NullYieldCpuContext(), log_);
    installer_->setStorage(storage, nullptr);
    return installer_->install(files_);
  }

  fakes::TempDir dir_;
  std::string root_;
  run_test::Callbacks callbacks_;
  run_test::Journal journal_;
  VARNO::Progress progress_;
  VARNO::Log log_;
  FileList files_;
  std::unique_ptr<VARNO::Installer> installer_;
};

TEST_F(InstallerTest, InstallsComponentsAndKeepsRollbackCopiesOfReplacedFiles) {
  Add("a.dat", "A", VARNO::modified, "new a", "old a");
  Add("b.dat", "B", VARNO::added, "new b");
  Add("c.dat", "B", VARNO::unchanged, "ignored", "old c");
  ASSERT_EQ(Install(), VARNO::kUpdOk);
  EXPECT_EQ(Read(root_ + "target/a.dat"), "new a");
  EXPECT_EQ(Read(root_ + "target/b.dat"), "new b");
  EXPECT_EQ(Read(root_ + "target/c.dat"), "old c");
  EXPECT_EQ(Read(root_ + "work/rollback/bases/a.dat"), "old a");
  EXPECT_TRUE(installer_->somethingInstalled());
  // The rollback list: the replaced file with its copy's MD5, the added one.
  ASSERT_EQ(installer_->rollbackList().size(), 2u);
  std::vector<uint8_t> md5;
  ASSERT_TRUE(VARNO::CalculateFileMd5(NoCaseString((root_ + "work/rollback/bases/a.dat").c_str()), md5));
  for (const auto& f : installer_->rollbackList()) {
    if (f.fileName == "a.dat") {
      EXPECT_EQ(f.transaction.contentMd5, md5);
    } else {
      EXPECT_EQ(f.transaction.changeStatus, VARNO::added);
    }
  }
  // Installed files are private: 0600 like every new file of the engine.
  struct stat st{};
  ASSERT_EQ(stat((root_ + "target/b.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

using Step = std::pair<VARNO::detail::FileOp, std::string>;

int RecordStep(VARNO::detail::FileOp op, const char* path, void* steps) {
  std::string p = path != nullptr ? path : "";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  static_cast<std::vector<Step>*>(steps)->emplace_back(op, p);
  return 0;
}

// Every file is synced before its rename, and a folder once after the last
// file a step put into it: the rollback copies' folder before the first
// original is replaced, the target folder before the product hears of the
// component (and again when the whole tree is made durable), not once a file.
TEST_F(InstallerTest, FoldersAreSyncedOnceAStepAfterTheirFiles) {
  for (int i = 0; i < 4; ++i) Add("f" + std::to_string(i) + ".dat", "A", VARNO::modified, "new", "old");
  std::vector<Step> steps;
  VARNO::detail::SetFileOpHook(&RecordStep, &steps);
  const VARNO::UpdateResult result = Install();
  VARNO::detail::SetFileOpHook(nullptr, nullptr);
  ASSERT_EQ(result, VARNO::kUpdOk);
  using VARNO::detail::FileOp;
  const std::string target = root_ + "target", copies = root_ + "work/rollback/bases";
  auto at = [&](FileOp op, const std::string& path, size_t from = 0) {
    for (size_t i = from; i < steps.size(); ++i)
      if (steps[i].first == op && steps[i].second == path) return i;
    return steps.size();
  };
  auto count = [&](FileOp op, const std::string& path) {
    return std::count(steps.begin(), steps.end(), Step(op, path));
  };
  EXPECT_EQ(count(FileOp::fsync, copies), 1);
  EXPECT_EQ(count(FileOp::fsync, target), 2);
  size_t lastRename = 0;
  for (int i = 0; i < 4; ++i) {
    const std::string installed = target + "/f" + std::to_string(i) + ".dat";
    const size_t renamed = at(FileOp::rename, installed);
    ASSERT_LT(renamed, steps.size());
    // Its temporary file beside it was synced before the rename.
    bool synced = false;
    for (size_t j = 0; j < renamed; ++j)
      synced |= steps[j].first == FileOp::fsync && steps[j].second.rfind(installed + ".tmp.", 0) == 0;
    EXPECT_TRUE(synced) << installed;
    EXPECT_LT(at(FileOp::fsync, copies), renamed);
    lastRename = std::max(lastRename, renamed);
  }
  EXPECT_LT(lastRename, at(FileOp::fsync, target));
  EXPECT_EQ(Read(root_ + "target/f3.dat"), "new");
}

// A replaced file's successor gets back its mode, owner and times.
TEST_F(InstallerTest, ReplacedFileKeepsItsAttributes) {
  Add("a.dat", "A", VARNO::modified, "new a", "old a");
  const std::string target = root_ + "target/a.dat";
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
  }
  const struct timespec times[2] = {{978307200, 0}, {978393600, 0}};  // 2001-01-01, 2001-01-02
  ASSERT_EQ(utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
  ASSERT_EQ(Install(), VARNO::kUpdOk);
  EXPECT_EQ(Read(target), "new a");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The access time is the old file's as it was when replaced (the rollback copy read it).
  EXPECT_EQ(st.st_mtim.tv_sec, 978393600);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
}

// A download cache that is already complete.
class FinishedCache : public VARNO::ICachedFileSource {
 public:
  explicit FinishedCache(std::string path) : path_(std::move(path)) {}
  bool exists() const override { return true; }
  NoCaseString path() const override { return NoCaseString(path_.c_str()); }
  VARNO::UpdateResult read(std::vector<uint8_t>&) const override { return VARNO::kUpdOk; }
  uint64_t size() const override { return 0; }
  int32_t readPriority() const override { return 1; }
  VARNO::UpdateResult write(const std::vector<uint8_t>&) override { return VARNO::kUpdOk; }
  VARNO::UpdateResult remove() override { return VARNO::kUpdOk; }
  oxa::intrusive_ptr<oxa::IIO> openForReading() const override { return nullptr; }
  VARNO::UpdateResult finish() override { return VARNO::kUpdOk; }

 private:
  std::string path_;
};

// The retranslation pass opens its temporary copies to everyone only when the
// product asks for it.
TEST_F(InstallerTest, RetranslationTemporaryCopiesReadableByEveryoneOnlyWhenAllowed) {
  for (const uint8_t allow : {0, 1}) {
    files_.clear();
    callbacks_.config.allowEveryoneReadTemp = allow;
    FileInfo& f = Add("m.dat", "M", VARNO::added, "mirror");
    const std::string temporary = root_ + "new/m.dat";
    ASSERT_EQ(chmod(temporary.c_str(), 0600), 0);
    f.transaction.sharedObject = std::make_shared<FinishedCache>(temporary);
    ASSERT_EQ(Install(VARNO::Installer::Mode::install, nullptr, 1), VARNO::kUpdOk);
    struct stat st {};
    ASSERT_EQ(stat(temporary.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, allow != 0 ? 0644u : 0600u) << int(allow);
  }
  callbacks_.config.allowEveryoneReadTemp = 0;
}

// An index record without its own date reports the date of the index it installed.
TEST_F(InstallerTest, InstalledIndexDateIsReadFromTheFileWhenTheRecordHasNone) {
  FileInfo& index = Add("i.xml", "I", VARNO::added,
                        "<UpdateFiles UpdateDate=\"05062031 1314\"></UpdateFiles>");
  index.flags = true;
  ASSERT_EQ(Install(), VARNO::kUpdOk);
  EXPECT_EQ(callbacks_.installedIndexDates, std::vector<std::string>{"05062031 1314"});
}

TEST_F(InstallerTest, FailingComponentUndoesEveryInstalledOne) {
  Add("a.dat", "A", VARNO::modified, "new a", "old a");
  Add("b.dat", "B", VARNO::added, "new b");
  FileInfo& broken = Add("c.dat", "C", VARNO::modified, "new c", "old c");
  // The new content of C vanished before installation.
  ASSERT_EQ(unlink((root_ + "new/" + broken.fileName.str()).c_str()), 0);
  callbacks_.acceptComponentFiles = false;  // the product wants all or nothing
  EXPECT_EQ(Install(), VARNO::kUpdNoSuchFile);
  EXPECT_EQ(Read(root_ + "target/a.dat"), "old a");
  EXPECT_FALSE(VARNO::LocalFile(NoCaseString((root_ + "target/b.dat").c_str()), log_).exists());
  EXPECT_EQ(Read(root_ + "target/c.dat"), "old c");
  EXPECT_FALSE(installer_->somethingInstalled());
  EXPECT_EQ(installer_->failedComponents().size(), 3u);
  EXPECT_NE(std::find(journal_.notUpdated.begin(), journal_.notUpdated.end(), "C:3"),
            journal_.notUpdated.end());
}

TEST_F(InstallerTest, AcceptedFailureRevertsOnlyTheComponentsSharingFiles) {
  Add("a.dat", "A", VARNO::modified, "new a", "old a");
  FileInfo& broken = Add("b.dat", "B", VARNO::modified, "new b", "old b");
  broken.componentIds.emplace_back("A");
  Add("c.dat", "C", VARNO::modified, "new c", "old c");
  ASSERT_EQ(unlink((root_ + "new/b.dat").c_str()), 0);
  EXPECT_EQ(Install(), VARNO::kUpdNotAllComponentsUpdated);
  EXPECT_EQ(Read(root_ + "target/a.dat"), "old a");  // A shares b.dat with B
  EXPECT_EQ(Read(root_ + "target/b.dat"), "old b");
  EXPECT_EQ(Read(root_ + "target/c.dat"), "new c");
}

TEST_F(InstallerTest, RestoreListRoundTripAndDamagedRecords) {
  FileInfo& a = Add("a.dat", "A", VARNO::modified, "x", "y");
  a.transaction.contentMd5 = {1, 2, 3};
  a.componentIds.emplace_back("Z");
  Add("b.dat", "B", VARNO::added, "x");
  const NoCaseString path((root_ + "work/list").c_str());
  ASSERT_TRUE(VARNO::WriteRestoreList(path, files_, log_));
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  FileList back;
  ASSERT_TRUE(VARNO::ReadRestoreList(path, back, log_));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back.front().fileName, "a.dat");
  EXPECT_EQ(back.front().transaction.contentMd5, a.transaction.contentMd5);
  EXPECT_EQ(back.front().componentIds.size(), 2u);
  EXPECT_EQ(back.back().transaction.changeStatus, VARNO::added);

  const std::string good = Read(path.str());
  const std::string target = root_ + "target/";
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"truncated before the end line", good.substr(0, good.size() - 4)},
      {"cut inside a record", good.substr(0, good.find('\n') + 10)},
      {"foreign header", "other 1\nend\n"},
      {"climbing name", "vyl-restore-list 1\n1\tbases/\t..\t" + target + "\t00\t0\t0\tA\nend\n"},
      {"relative location", "vyl-restore-list 1\n1\tbases/\ta\ttarget/\t00\t0\t0\tA\nend\n"},
      {"climbing location", "vyl-restore-list 1\n1\tbases/\ta\t" + target + "../\t00\t0\t0\tA\nend\n"},
      {"bad digest", "vyl-restore-list 1\n1\tbases/\ta\t" + target + "\tzz\t0\t0\tA\nend\n"},
      {"bad status", "vyl-restore-list 1\n7\tbases/\ta\t" + target + "\t00\t0\t0\tA\nend\n"},
      {"text after the end", good + "more\n"},
  };
  for (const auto& c : cases) {
    Write(path.str(), c.text);
    FileList out;
    EXPECT_FALSE(VARNO::ReadRestoreList(path, out, log_)) << c.what;
    EXPECT_TRUE(out.empty()) << c.what;
  }
}

TEST_F(InstallerTest, PrepareRestoreChecksTheSavedCopies) {
  const std::string copies = root_ + "work/saved/";
  ASSERT_TRUE(VARNO::CreateFolderRecursively(NoCaseString((copies + "bases/").c_str())));
  Write(copies + "bases/a.dat", "saved a");
  FileList saved;
  FileInfo a("a.dat", "bases/", VARNO::base, false);
  a.transaction.changeStatus = VARNO::modified;
  a.transaction.currentLocation = NoCaseString((root_ + "target/").c_str());
  ASSERT_TRUE(VARNO::CalculateFileMd5(NoCaseString((copies + "bases/a.dat").c_str()),
                                      a.transaction.contentMd5));
  saved.push_back(a);
  FileInfo added("b.dat", "bases/", VARNO::base, false);
  added.transaction.changeStatus = VARNO::added;
  added.transaction.currentLocation = a.transaction.currentLocation;
  Write(root_ + "target/b.dat", "added by the update");
  saved.push_back(added);

  FileList out;
  ASSERT_EQ(VARNO::PrepareRestoreFiles(saved, out, NoCaseString(copies.c_str()), journal_, log_),
            VARNO::kUpdOk);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out.front().transaction.changeStatus, VARNO::added);  // a.dat is gone from the target
  EXPECT_EQ(out.front().transaction.newLocation, NoCaseString((copies + "bases/").c_str()));
  EXPECT_EQ(out.back().transaction.changeStatus, VARNO::kChangeDelete);

  Write(copies + "bases/a.dat", "changed copy");
  EXPECT_EQ(VARNO::PrepareRestoreFiles(saved, out, NoCaseString(copies.c_str()), journal_, log_),
            VARNO::kUpdInvalidSignature);
  ASSERT_EQ(unlink((copies + "bases/a.dat").c_str()), 0);
  EXPECT_EQ(VARNO::PrepareRestoreFiles(saved, out, NoCaseString(copies.c_str()), journal_, log_),
            VARNO::kUpdRollbackFilesAbsent);
  EXPECT_EQ(VARNO::PrepareRestoreFiles(FileList(), out, NoCaseString(copies.c_str()), journal_, log_),
            VARNO::kUpdRollbackFilesAbsent);
}

TEST_F(InstallerTest, LeftoverOldFilesGoAtTheNextInstallation) {
  const std::string left = root_ + "target/a.dat" + VARNO::MakeOldFileSuffix().str();
  EXPECT_NE(left.find(VARNO::kRemoveOnNextRebootTail), std::string::npos);
  Write(left, "in use last time");
  Write(root_ + "target/keep.removeOnNextReboot.txt", "not ours");
  Add("a.dat", "A", VARNO::modified, "new a", "old a");
  ASSERT_EQ(Install(), VARNO::kUpdOk);
  EXPECT_FALSE(VARNO::LocalFile(NoCaseString(left.c_str()), log_).exists());
  EXPECT_TRUE(VARNO::LocalFile(NoCaseString((root_ + "target/keep.removeOnNextReboot.txt").c_str()), log_)
                  .exists());
}

// With hard links allowed the installed files and the rollback copy are
// links (the new content's inode, the old file's inode); without, copies.
TEST_F(InstallerTest, HardLinksWhenThePassAllowsThem) {
  const auto inode = [](const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  for (bool links : {true, false}) {
    SCOPED_TRACE(links);
    files_.clear();
    ASSERT_EQ(system(("rm -rf '" + root_ + "target/'* '" + root_ + "work/rollback'").c_str()), 0);
    callbacks_.config.updateObjects.hardLinks = links;
    Add("a.dat", "A", VARNO::modified, "new a", "old a");
    Add("b.dat", "B", VARNO::added, "new b");
    const ino_t oldA = inode(root_ + "target/a.dat");
    ASSERT_EQ(Install(), VARNO::kUpdOk);
    EXPECT_EQ(Read(root_ + "target/a.dat"), "new a");
    EXPECT_EQ(Read(root_ + "target/b.dat"), "new b");
    EXPECT_EQ(Read(root_ + "work/rollback/bases/a.dat"), "old a");
    EXPECT_EQ(inode(root_ + "target/a.dat") == inode(root_ + "new/a.dat"), links);
    EXPECT_EQ(inode(root_ + "target/b.dat") == inode(root_ + "new/b.dat"), links);
    EXPECT_EQ(inode(root_ + "work/rollback/bases/a.dat") == oldA, links);
  }
}

// Component "S" has a folder storage: its changed files go into the storage
// (hash from the record, MD5 of the content), not the target folder, with no
// rollback copy; a file the storage refuses fails the component alone.
TEST_F(InstallerTest, StorageComponentFilesAreWrittenThroughTheStorage) {
  const NoCaseString store((root_ + "store/").c_str());
  ASSERT_TRUE(VARNO::CreateFolderRecursively(store));
  auto source = oxa::MakeObject<run_test::FolderStorageSource>();
  source->set("S", store);
  updater::StorageManager manager(static_cast<updater::IStorageSource*>(source.get()),
                                  static_cast<updater::IDataStorageFactory*>(source.get()), nullptr,
                                  false, 1, log_);
  struct Case {
    const char* name;
    bool written;
  };
  for (const Case& c : {Case{"s.bin", true}, Case{".refused", false}}) {
    SCOPED_TRACE(c.name);
    files_.clear();
    journal_.events.clear();
    Add("a.dat", "A", VARNO::added, "new a");
    FileInfo& kept = Add(c.name, "S", VARNO::modified, "new s", "old s");
    kept.storageFlag = true;
    kept.signature.assign(32, 0x11);
    const VARNO::UpdateResult result = Install(VARNO::Installer::Mode::install, &manager);
    EXPECT_EQ(Read(root_ + "target/a.dat"), "new a");
    EXPECT_EQ(Read(root_ + "target/" + c.name), "old s");  // the file system copy is untouched
    EXPECT_FALSE(std::ifstream(root_ + "work/rollback/bases/" + c.name).good());
    if (c.written) {
      EXPECT_EQ(result, VARNO::kUpdOk);
      EXPECT_EQ(Read(store.str() + c.name), "new s");
      std::vector<uint8_t> digests(32, 0x11);
      uint8_t md5[16];
      VARNO::CalculateMd5("new s", 5, md5);
      digests.insert(digests.end(), md5, md5 + 16);
      const std::string stored = Read(store.str() + c.name + ".digest");
      EXPECT_EQ(std::vector<uint8_t>(stored.begin(), stored.end()), digests);
      EXPECT_NE(std::find(journal_.events.begin(), journal_.events.end(),
                          std::make_pair(int32_t{VARNO::kEventFileUpdated}, store.str() + c.name)),
                journal_.events.end());
      EXPECT_GE(source->last->applied, 1);
    } else {
      EXPECT_EQ(result, VARNO::kUpdNotAllComponentsUpdated);
      EXPECT_EQ(installer_->failedComponents().count("S"), 1u);
      EXPECT_FALSE(std::ifstream(store.str() + c.name).good());
    }
  }
}

// The folder storage replaces an item's digest and content one after the
// other: stopped between the two, the new digest lies beside the old
// content. The item then reads without a digest, so the comparison takes it
// for changed and the next update repairs it, instead of "up to date".
TEST_F(InstallerTest, FolderStorageNeverPairsOldContentWithANewDigest) {
  const std::string store = root_ + "store/";
  ASSERT_TRUE(VARNO::CreateFolderRecursively(NoCaseString(store.c_str())));
  auto storage = oxa::MakeObject<run_test::FolderStorage>();
  storage->open(NoCaseString(store.c_str()));
  const auto put = [&](const std::string& content, uint8_t tag) {
    const std::vector<uint8_t> bytes(content.begin(), content.end());
    oxa::intrusive_ptr<oxa::IIO> io;
    ASSERT_EQ(VARNO::CreateMemoryIo(bytes, io), oxa::kOk);
    uint8_t digests[updater::kDigestRecordSize];
    std::fill_n(digests, 32, tag);
    uint8_t md5[16];
    VARNO::CalculateMd5(bytes.data(), bytes.size(), md5);
    std::copy_n(md5, 16, digests + 32);
    updater::StorageItem item;
    item.name = "s.bin";
    item.content = io.get();
    item.digests = digests;
    ASSERT_EQ(storage->putItem(item), oxa::kOk);
  };
  const auto digestRead = [&](uint8_t tag) {
    uint8_t metadata[updater::kDigestRecordSize] = {};
    oxa::intrusive_ptr<oxa::IIO> io;
    EXPECT_EQ(storage->OpenItemWithInfo(u"s.bin", metadata, io.Ref()), oxa::kOk);
    EXPECT_TRUE(io);
    return std::count(metadata, metadata + 32, tag) == 32;
  };
  put("v1 content", 1);
  ASSERT_EQ(storage->applyChanges(), oxa::kOk);
  EXPECT_TRUE(digestRead(1));
  put("v2 content", 2);
  ASSERT_EQ(rename((store + ".pending/s.bin.digest").c_str(), (store + "s.bin.digest").c_str()), 0);
  EXPECT_EQ(Read(store + "s.bin"), "v1 content");
  EXPECT_FALSE(digestRead(2));
  EXPECT_FALSE(digestRead(1));
}

// A rollback puts back the saved files of a component kept in a storage and
// leaves the storage's items to it: nothing is written into it, and only a
// rollback without failure completes the storages' updates.
TEST_F(InstallerTest, RollbackOfAStorageComponentCompletesTheStorageOnlyOnSuccess) {
  const NoCaseString store((root_ + "store/").c_str());
  ASSERT_TRUE(VARNO::CreateFolderRecursively(store));
  for (const bool copyKept : {true, false}) {
    SCOPED_TRACE(copyKept ? "copy kept" : "copy lost");
    auto source = oxa::MakeObject<run_test::FolderStorageSource>();
    source->set("S", store);
    updater::StorageManager manager(static_cast<updater::IStorageSource*>(source.get()),
                                    static_cast<updater::IDataStorageFactory*>(source.get()),
                                    nullptr, false, 1, log_);
    files_.clear();
    Add("a.dat", "S", VARNO::modified, "saved a", "newer a");
    if (!copyKept) {
      ASSERT_EQ(unlink((root_ + "new/a.dat").c_str()), 0);
    }
    const VARNO::UpdateResult result = Install(VARNO::Installer::Mode::rollback, &manager);
    EXPECT_EQ(source->last->written, 0);
    EXPECT_EQ(source->last->applied, 0);
    if (copyKept) {
      EXPECT_EQ(result, VARNO::kUpdOk);
      EXPECT_EQ(Read(root_ + "target/a.dat"), "saved a");
      EXPECT_EQ(source->last->committed, 1);
    } else {
      EXPECT_FALSE(VARNO::isSuccess(result));
      EXPECT_EQ(Read(root_ + "target/a.dat"), "newer a");
      EXPECT_EQ(source->last->committed, 0);
    }
  }
}

TEST(DifferenceTag, MatchesPythonBase64OfTheDigest) {
  for (const char* text : {"", "abc", "some base content", "base/with+slash?"}) {
    uint8_t digest[16];
    VARNO::CalculateMd5(text, strlen(text), digest);
    const std::vector<uint8_t> md5(digest, digest + 16);
    const auto py = fakes::RunShell(
        "python3 -c 'import base64,hashlib,sys; "
        "t=base64.b64encode(hashlib.md5(sys.argv[1].encode(\"latin-1\")).digest()[:3]).decode()[:3]; "
        "print(t.lower().replace(\"+\",\"-\").replace(\"/\",\"_\"), end=\"\")' '" +
        std::string(text) + "'", false);
    EXPECT_EQ(VARNO::DifferenceTag(md5).str(), py.output) << text;
  }
}

}  // namespace
