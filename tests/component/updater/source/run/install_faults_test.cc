// An installation pass and a rollback with a failure injected at every
// step of the local file system (through its test seam): a disk that fills
// once at a rename or fsync, one that stays full from there, and a process
// that stops there (every later step refused, so nothing more reaches the
// disk) followed by a recovery from what is on disk. Every case ends with
// exactly the old or the new tree, and the rollback then answers for what
// is installed: after a failed or recovered installation it still takes the
// bases back to the release before.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/temp_dir.h"
#include "run_test_support.h"
#include "varno/base/local_file.h"
#include "varno/run/installer.h"
#include "varno/run/signature_checker.h"
#include "varno/run/updater.h"
#include "varno/transport/service_download.h"

namespace {

namespace fs = std::filesystem;
using VARNO::FileInfo;
using VARNO::FileList;
using VARNO::NoCaseString;
using VARNO::UpdateResult;
using VARNO::detail::FileOp;
// Path beneath the installed folder -> content.
using Tree = std::map<std::string, std::string>;

enum class Fault { kill, diskFull, staysFull };

const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::kill:
      return "killed";
    case Fault::diskFull:
      return "ENOSPC once";
    case Fault::staysFull:
      return "full from";
  }
  return "?";
}

// Counts the steps that are injection points of its kind and fails the
// chosen one: a kill lands before any step that changes the tree or makes
// it durable; a full disk shows at renames and fsyncs. `at` 0 only counts.
class Injector {
 public:
  // `noLinks`: every link fails as on a file system that has none (FAT,
  // exFAT, some FUSE ones).
  Injector(Fault fault, int at, bool noLinks = false) : fault_(fault), at_(at), noLinks_(noLinks) {
    VARNO::detail::SetFileOpHook(&Injector::Hook, this);
  }
  ~Injector() { VARNO::detail::SetFileOpHook(nullptr, nullptr); }
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  int points() const { return count_; }
  bool fired() const { return fired_; }

 private:
  static int Hook(FileOp op, const char*, void* self) {
    return static_cast<Injector*>(self)->step(op);
  }
  bool isPoint(FileOp op) const {
    if (fault_ == Fault::kill) return op != FileOp::create && op != FileOp::write;
    return op == FileOp::rename || op == FileOp::fsync;
  }
  int step(FileOp op) {
    if (dead_) return EIO;
    if (noLinks_ && op == FileOp::link) return EPERM;
    // A full disk refuses new content, and new names too (a folder may need
    // another block for them); renames over a name and removals need no room.
    const bool allocates =
        op == FileOp::create || op == FileOp::write || op == FileOp::mkdir || op == FileOp::link;
    if (full_ && allocates) return ENOSPC;
    if (!isPoint(op) || ++count_ != at_) return 0;
    fired_ = true;
    switch (fault_) {
      case Fault::kill:
        dead_ = true;
        return EIO;
      case Fault::staysFull:
        full_ = true;
        return ENOSPC;
      case Fault::diskFull:
        return ENOSPC;
    }
    return 0;
  }

  Fault fault_;
  int at_;
  bool noLinks_;
  int count_ = 0;
  bool fired_ = false;
  bool dead_ = false;
  bool full_ = false;
};

// Three releases: v0 -> v1 replaces two files and adds one; v1 -> v2
// replaces three (one in a sub-folder) and adds one. Components: A (a.dat),
// B (b.dat, d.dat, e.dat), C (sub/c.dat).
const Tree kV0 = {{"a.dat", "a0"}, {"b.dat", "b0"}, {"sub/c.dat", "c0"}};
const Tree kV1 = {{"a.dat", "a1"}, {"b.dat", "b1"}, {"sub/c.dat", "c0"}, {"e.dat", "e1"}};
const Tree kV2 = {{"a.dat", "a2"},
                  {"b.dat", "b2"},
                  {"sub/c.dat", "c2"},
                  {"e.dat", "e1"},
                  {"d.dat", "d2 of some length"}};

std::string Component(const std::string& path) {
  if (path[0] == 'a') return "A";
  return path.rfind("sub/", 0) == 0 ? "C" : "B";
}

// The same releases with b.dat, d.dat and sub/c.dat under the longest names
// a file system takes: 255 bytes, the one in the sub-folder of three-byte
// characters (a name cut short to make room must not split one).
Tree WithLongestNames(const Tree& tree) {
  std::string c = "c";
  while (c.size() + 3 + 5 <= 255) c += "\u20ac";
  c += std::string(255 - c.size() - 4, 'c') + ".dat";
  const std::map<std::string, std::string> names = {
      {"b.dat", std::string(251, 'b') + ".dat"},
      {"d.dat", std::string(251, 'd') + ".dat"},
      {"sub/c.dat", "sub/" + c}};
  Tree renamed;
  for (const auto& [path, content] : tree) {
    const auto it = names.find(path);
    renamed[it == names.end() ? path : it->second] = content;
  }
  return renamed;
}

std::string Describe(const Tree& tree) {
  std::ostringstream out;
  for (const auto& [path, content] : tree) out << path << "=" << content << " ";
  return out.str();
}

class Transports : public VARNO::ITransportsProvider {
 public:
  UpdateResult GetHttpClient(uint32_t,
                             oxa::intrusive_ptr<network_services::http_client::IClient>&) override {
    return VARNO::kUpdLogicError;
  }
  void SetConnectionLabel(const NoCaseString&) override {}
  UpdateResult CreateCustomConnection(const VARNO::Source&,
                                      oxa::intrusive_ptr<VARNO::ICustomTransport>& t) override {
    t = nullptr;
    return VARNO::kUpdOk;
  }
};

class Checkers : public VARNO::ISignatureCheckerFactory {
 public:
  explicit Checkers(VARNO::Log& log) : log_(log) {}
  std::unique_ptr<VARNO::ISignatureChecker> create(uint32_t mode) override {
    return VARNO::CreateSignature6Checker(mode, VARNO::SignatureType::gost2012,
                                          VARNO::NullYieldCpuContext(), log_);
  }
  NoCaseString description() const override { return "signature 6"; }

 private:
  VARNO::Log& log_;
};

// Hundreds of runs with real fsyncs would take minutes on a disk; the seam,
// not the disk, decides what each step does, so a memory file system serves.
std::string MemoryBackedBase() {
  return ::access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : std::string();
}

class InstallFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() + "/";
    work_ = root_ + "work/";
    Configure(callbacks_);
  }

  // The copies on another file system than the bases, when the machine has
  // one: no link or rename reaches them from the bases.
  bool WorkOnAnotherFileSystem() {
    struct stat bases {
    }, elsewhere{};
    if (::stat(root_.c_str(), &bases) != 0 || ::stat(other_.path().c_str(), &elsewhere) != 0 ||
        bases.st_dev == elsewhere.st_dev)
      return false;
    work_ = other_.path() + "/work/";
    Configure(callbacks_);
    return true;
  }

  void Configure(run_test::Callbacks& callbacks) const {
    callbacks.config.workFolder = NoCaseString(work_.c_str());
    callbacks.config.keepRollback = 1;
    callbacks.config.keepRecovery = 1;
    callbacks.variables["BaseFolder"] = root_ + "target/";
    callbacks.variables["DataFolder"] = root_ + "target/";
    // The product wants all or nothing: a failed component undoes the rest.
    callbacks.acceptComponentFiles = false;
  }

  // v1 installed over v0 by a run without faults, with its rollback record.
  void Fresh() {
    for (const char* d : {"target", "new"}) fs::remove_all(root_ + d);
    fs::remove_all(work_);
    Put("target/", v0_);
    ASSERT_EQ(Install(v0_, v1_), VARNO::kUpdOk);
    ASSERT_EQ(Snapshot(), v1_);
  }

  void Put(const std::string& folder, const Tree& tree) {
    for (const auto& [path, content] : tree) {
      fs::create_directories(fs::path(root_ + folder + path).parent_path());
      std::ofstream(root_ + folder + path) << content;
    }
  }

  Tree Snapshot() const {
    Tree tree;
    const std::string target = root_ + "target/";
    for (const auto& entry : fs::recursive_directory_iterator(target)) {
      if (entry.is_directory()) continue;
      std::ifstream in(entry.path());
      tree[entry.path().string().substr(target.size())] =
          std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return tree;
  }

  // The pass from `from` to `to`, its new content downloaded into "new/".
  FileList PassFiles(const Tree& from, const Tree& to) {
    fs::remove_all(root_ + "new");
    Put("new/", to);
    FileList files;
    for (const auto& [path, content] : to) {
      const size_t slash = path.rfind('/');
      const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
      const std::string name = path.substr(folder.size());
      FileInfo f(NoCaseString(name.c_str()), NoCaseString(("bases/" + folder).c_str()), VARNO::base,
                 false);
      f.componentIds.emplace_back(Component(path).c_str());
      auto old = from.find(path);
      f.transaction.changeStatus = old == from.end()        ? VARNO::added
                                   : old->second != content ? VARNO::modified
                                                            : VARNO::unchanged;
      f.transaction.currentLocation = NoCaseString((root_ + "target/" + folder).c_str());
      f.transaction.newLocation = NoCaseString((root_ + "new/" + folder).c_str());
      files.push_back(std::move(f));
    }
    return files;
  }

  UpdateResult Install(const Tree& from, const Tree& to) {
    FileList files = PassFiles(from, to);
    VARNO::Progress progress;
    VARNO::Installer installer(callbacks_.rollbackFolderIfKept(0),
                               callbacks_.recoveryFolderIfKept(0), 0,
                               VARNO::Installer::Mode::install, progress, callbacks_, journal_,
                               VARNO::NullCredit::instance(), VARNO::NullYieldCpuContext(), log_);
    return installer.installAndRecord(files, true);
  }

  UpdateResult Restore(bool rollback) {
    VARNO::DownloadProgress progress;
    Transports transports;
    Checkers checkers(log_);
    VARNO::Updater updater(progress, callbacks_, journal_, transports, checkers,
                           VARNO::NullYieldCpuContext(), log_);
    return rollback ? updater.doRollback(0) : updater.doRecovery(0);
  }

  // An update run that finds no source: all it can do to the tree is the
  // recovery of an installation left unfinished.
  UpdateResult UpdateWithoutSource() {
    callbacks_.config.updateObjects.bases = true;
    VARNO::DownloadProgress progress;
    Transports transports;
    Checkers checkers(log_);
    VARNO::Updater updater(progress, callbacks_, journal_, transports, checkers,
                           VARNO::NullYieldCpuContext(), log_);
    const UpdateResult result = updater.doUpdate();
    callbacks_.config.updateObjects.bases = false;
    return result;
  }

  // v1 installed, then an installation of v2 stopped at `killAt` leaving
  // some files of each release and its recovery record (`killAt` 0: the
  // first such step).
  void KilledInstallation(int& killAt) {
    const auto mixed = [&] {
      const Tree tree = Snapshot();
      return RecoveryPending() && tree != v1_ && tree != v2_;
    };
    if (killAt == 0) {
      Fresh();
      Injector count(Fault::kill, 0);
      ASSERT_EQ(Install(v1_, v2_), VARNO::kUpdOk);
      const int points = count.points();
      for (int at = 1; at <= points && killAt == 0; ++at) {
        Fresh();
        {
          Injector kill(Fault::kill, at);
          (void)Install(v1_, v2_);
        }
        if (mixed()) killAt = at;
      }
      ASSERT_NE(killAt, 0);
    }
    Fresh();
    {
      Injector kill(Fault::kill, killAt);
      (void)Install(v1_, v2_);
    }
    ASSERT_TRUE(mixed()) << Describe(Snapshot());
  }

  bool RecoveryPending() { return fs::exists(callbacks_.recoveryList(0).str()); }

  // Every injection point of `fault` in `run`, each on a fresh v1 (made by
  // `prepare`), then `judge` with the run's result.
  template <class Prepare, class Run, class Judge>
  void ForEachPoint(Fault fault, Prepare prepare, Run run, Judge judge, int fewest = 10) {
    prepare();
    int points = 0;
    {
      Injector count(fault, 0, noLinks_);
      ASSERT_EQ(run(), VARNO::kUpdOk);
      points = count.points();
    }
    ASSERT_GT(points, fewest);
    for (int at = 1; at <= points; ++at) {
      SCOPED_TRACE(std::string(FaultName(fault)) + " at step " + std::to_string(at) + " of " +
                   std::to_string(points));
      prepare();
      UpdateResult result;
      {
        Injector inject(fault, at, noLinks_);
        result = run();
        ASSERT_TRUE(inject.fired());
      }
      judge(result);
      if (HasFatalFailure()) return;
    }
  }

  // With rollback copies and, as a product may choose, with recovery copies
  // only: each of `faults` at every step of an installation from v1 to v2.
  void InstallationRows(const std::vector<Fault>& faults);
  // Links fail: a kill and a lasting full disk at every step, then a second
  // installation on the still full disk.
  void NoLinkRows();
  // Each fault at every step of a rollback from v2 to v1.
  void RollbackRows();

  void UseLongestNames() {
    v0_ = WithLongestNames(kV0);
    v1_ = WithLongestNames(kV1);
    v2_ = WithLongestNames(kV2);
    ASSERT_EQ(v2_.rbegin()->first.size(), 4u + 255u);
  }

  // The journal's "Bases are not consistent" events since it was cleared.
  size_t InconsistencyEvents() const {
    return static_cast<size_t>(std::count_if(
        journal_.events.begin(), journal_.events.end(),
        [](const auto& e) { return e.first == VARNO::kUpdBasesInconsistent; }));
  }

  Tree v0_ = kV0, v1_ = kV1, v2_ = kV2;
  // The bases' file system makes no links during the runs under test.
  bool noLinks_ = false;
  fakes::TempDir dir_{MemoryBackedBase()};
  fakes::TempDir other_;
  std::string root_;
  std::string work_;
  run_test::ListCallbacks callbacks_;
  run_test::Journal journal_;
  VARNO::Log log_;
};

void InstallFaults::InstallationRows(const std::vector<Fault>& faults) {
  for (const bool keepRollback : {true, false}) {
    callbacks_.config.keepRollback = keepRollback ? 1 : 0;
    for (Fault fault : faults) {
      SCOPED_TRACE(keepRollback ? "rollback kept" : "no rollback");
      ForEachPoint(
          fault, [&] { Fresh(); },
          [&] {
            journal_.events.clear();
            return Install(v1_, v2_);
          },
          [&](UpdateResult result) {
            if (fault != Fault::kill && Snapshot() == v1_) {
              // Every file is the old one: nothing was inconsistent.
              EXPECT_EQ(InconsistencyEvents(), 0u) << result;
            }
            if (fault == Fault::kill && keepRollback) {
              // A rollback asked before any recovery acts only on a record
              // that names the copies beside it and belongs to the tree in
              // place (this installation's, or the one before while this
              // one had not begun), or answers that there is none.
              const Tree killed = Snapshot();
              const UpdateResult early = Restore(true);
              if (early == VARNO::kUpdOk) {
                EXPECT_FALSE(RecoveryPending()) << "a rollback before the recovery";
                const Tree back = Snapshot();
                EXPECT_TRUE((killed == v2_ && back == v1_) || (killed == v1_ && back == v0_))
                    << Describe(killed) << "-> " << Describe(back);
                return;
              }
              EXPECT_EQ(early, VARNO::kUpdRollbackFilesAbsent);
              ASSERT_EQ(Snapshot(), killed);
            }
            if (fault == Fault::kill) {
              // The process is gone: the next start recovers from the disk.
              const UpdateResult recovered = Restore(false);
              EXPECT_TRUE(recovered == VARNO::kUpdOk || recovered == VARNO::kUpdRollbackFilesAbsent)
                  << recovered;
            }
            const Tree after = Snapshot();
            ASSERT_TRUE(after == v1_ || after == v2_) << Describe(after);
            if (fault != Fault::kill) {
              // The result tells which: a failure with the old bases in
              // place, or the new ones (with or without a rollback record).
              if (after == v1_) {
                EXPECT_FALSE(VARNO::isSuccess(result)) << result;
                EXPECT_NE(result, VARNO::kUpdBasesInconsistent);
                EXPECT_NE(result, VARNO::kUpdNotAllComponentsUpdated);
              } else {
                EXPECT_EQ(result, VARNO::kUpdOk);
              }
              EXPECT_FALSE(RecoveryPending());
            }
            if (!keepRollback) return;
            // The rollback answers for what is installed, the folder beside
            // the rollback copies never left behind.
            const UpdateResult rolled = Restore(true);
            if (after == v1_) {
              EXPECT_EQ(rolled, VARNO::kUpdOk);
              EXPECT_EQ(Snapshot(), v0_);
            } else if (rolled == VARNO::kUpdOk) {
              EXPECT_EQ(Snapshot(), v1_);
            } else {
              EXPECT_EQ(rolled, VARNO::kUpdRollbackFilesAbsent);
              EXPECT_EQ(Snapshot(), v2_);
            }
          });
    }
  }
}

TEST_F(InstallFaults, InstallationEndsWithTheOldOrTheNewTree) {
  InstallationRows({Fault::kill, Fault::diskFull, Fault::staysFull});
}

// The old release goes back by renames within the bases' file system, so a
// disk that fills during the installation still ends with one release when
// the copies live elsewhere and cannot be copied back.
TEST_F(InstallFaults, FullDiskEndsWithOneReleaseWithCopiesOnAnotherFileSystem) {
  if (!WorkOnAnotherFileSystem()) GTEST_SKIP() << "one file system only";
  InstallationRows({Fault::staysFull});
}

// Bases on a file system without links, copies on another one: the old
// files are renamed aside instead of linked, so a disk that fills anywhere
// in the installation still ends with one release, and the next
// installation on the still full disk too.
TEST_F(InstallFaults, FullDiskEndsWithOneReleaseWhereNoLinkCanBeMade) {
  if (!WorkOnAnotherFileSystem()) GTEST_SKIP() << "one file system only";
  NoLinkRows();
}

void InstallFaults::NoLinkRows() {
  noLinks_ = true;
  InstallationRows({Fault::kill, Fault::staysFull});
  ForEachPoint(
      Fault::staysFull, [&] { Fresh(); },
      [&] {
        journal_.events.clear();
        const UpdateResult first = Install(v1_, v2_);
        if (Snapshot() != v1_) return first;
        // The disk is still full: the next attempt fails the same way.
        return Install(v1_, v2_);
      },
      [&](UpdateResult result) {
        const Tree after = Snapshot();
        ASSERT_TRUE(after == v1_ || after == v2_) << Describe(after);
        EXPECT_NE(result, VARNO::kUpdBasesInconsistent);
        if (after == v1_) {
          EXPECT_EQ(InconsistencyEvents(), 0u) << result;
        }
        EXPECT_FALSE(RecoveryPending());
      });
}

TEST_F(InstallFaults, RollbackEndsWithTheOldOrTheNewTree) { RollbackRows(); }

void InstallFaults::RollbackRows() {
  callbacks_.config.keepRollback = 1;
  for (Fault fault : {Fault::kill, Fault::diskFull, Fault::staysFull}) {
    ForEachPoint(
        fault,
        [&] {
          Fresh();
          ASSERT_EQ(Install(v1_, v2_), VARNO::kUpdOk);
        },
        [&] { return Restore(true); },
        [&](UpdateResult result) {
          const Tree after = Snapshot();
          if (fault != Fault::kill) {
            // A rollback that cannot restore a file changes nothing; one
            // whose files are back but not durable keeps its record.
            if (VARNO::isSuccess(result)) {
              EXPECT_EQ(after, v1_);
            } else {
              EXPECT_TRUE(after == v2_ || after == v1_) << Describe(after);
              EXPECT_TRUE(fs::exists(callbacks_.rollbackList(0).str()));
            }
          }
          // Repeated (the next attempt, or after a kill), it finishes.
          const UpdateResult again = Restore(true);
          EXPECT_TRUE(again == VARNO::kUpdOk || again == VARNO::kUpdRollbackFilesAbsent) << again;
          EXPECT_EQ(Snapshot(), v1_);
        });
  }
}

// The longest names a file system takes: what the installation, its revert
// and the rollback put beside them (temporary, kept and staged files) fits
// too, and each fault at every step still ends with one release.
TEST_F(InstallFaults, LongestNamesEndWithTheOldOrTheNewTree) {
  UseLongestNames();
  InstallationRows({Fault::kill, Fault::diskFull, Fault::staysFull});
  RollbackRows();
}

TEST_F(InstallFaults, LongestNamesWhereNoLinkCanBeMade) {
  if (!WorkOnAnotherFileSystem()) GTEST_SKIP() << "one file system only";
  UseLongestNames();
  NoLinkRows();
}

// An installation killed halfway leaves a mixed tree and its recovery
// record; the recovery then meets a fault at each of its steps. One that
// fails keeps the record and the copies it names, so the next recovery (with
// room back, or after the restart) puts the old release back exactly, and
// the rollback before it is there again.
TEST_F(InstallFaults, FailedRecoveryKeepsItsRecordForTheNextAttempt) {
  const std::string copies = callbacks_.recoveryFolder(0).str();
  int killAt = 0;
  KilledInstallation(killAt);
  ASSERT_FALSE(HasFatalFailure());
  const auto killedInstallation = [&] { KilledInstallation(killAt); };
  for (Fault fault : {Fault::kill, Fault::diskFull, Fault::staysFull}) {
    ForEachPoint(
        fault, killedInstallation, [&] { return Restore(false); },
        [&](UpdateResult result) {
          if (fault != Fault::kill && !VARNO::isSuccess(result)) {
            EXPECT_TRUE(RecoveryPending()) << result;
            EXPECT_TRUE(fs::exists(copies) && !fs::is_empty(copies));
          } else if (fault != Fault::kill) {
            EXPECT_EQ(Snapshot(), v1_);
            EXPECT_FALSE(RecoveryPending());
          }
          // The next attempt finishes the job, or finds it finished.
          const UpdateResult again = Restore(false);
          EXPECT_TRUE(again == VARNO::kUpdOk || again == VARNO::kUpdRollbackFilesAbsent) << again;
          EXPECT_EQ(Snapshot(), v1_) << Describe(Snapshot());
          EXPECT_FALSE(RecoveryPending());
          EXPECT_EQ(Restore(true), VARNO::kUpdOk);
          EXPECT_EQ(Snapshot(), v0_);
        },
        3);
  }
}

// An installation that could neither finish nor be undone: the next update
// recovers it before anything else, and one whose recovery fails too
// installs nothing, says why and keeps the record for the next attempt.
TEST_F(InstallFaults, UpdateRecoversAnUnfinishedInstallationFirst) {
  int killAt = 0;
  KilledInstallation(killAt);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(UpdateWithoutSource(), VARNO::kUpdNoValidSource);
  EXPECT_EQ(Snapshot(), v1_);
  EXPECT_FALSE(RecoveryPending());
  EXPECT_EQ(Restore(true), VARNO::kUpdOk);
  EXPECT_EQ(Snapshot(), v0_);

  KilledInstallation(killAt);
  const Tree mixed = Snapshot();
  {
    Injector full(Fault::staysFull, 1);
    EXPECT_EQ(UpdateWithoutSource(), VARNO::kUpdBasesInconsistent);
  }
  EXPECT_TRUE(RecoveryPending());
  const std::pair<int32_t, std::string> note(VARNO::kUpdBasesInconsistent,
                                             VARNO::kInstallationNotFinished);
  EXPECT_NE(std::find(journal_.notes.begin(), journal_.notes.end(), note), journal_.notes.end());
  // With room back, the next update puts the old release back.
  EXPECT_EQ(UpdateWithoutSource(), VARNO::kUpdNoValidSource);
  EXPECT_EQ(Snapshot(), v1_) << "was " << Describe(mixed);
  EXPECT_FALSE(RecoveryPending());
}

// The product hears that a component was reverted only once its files are
// the old ones again; when they cannot be put back it keeps what it loaded
// and the journal says the installation could not be finished.
TEST_F(InstallFaults, ProductNeverReloadsAComponentOnlyPartlyPutBack) {
  class Product : public run_test::ListCallbacks {
   public:
    explicit Product(const std::string& target) : target_(target) {}
    int32_t applyComponent(const NoCaseString& id, const FileList& files, bool,
                           bool revert) override {
      if (!revert) return 0;
      for (const FileInfo& f : files) {
        const std::string path = (f.relativeUrlPath.str() + f.fileName.str()).substr(6);
        const auto old = kV1.find(path);
        std::ifstream in(target_ + path);
        const bool present = in.good();
        const std::string content((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
        if (old == kV1.end() ? present : content != old->second)
          mixed.push_back(id.str() + ":" + path + "=" + content);
      }
      return 0;
    }
    std::vector<std::string> mixed;

   private:
    std::string target_;
  };
  for (Fault fault : {Fault::kill, Fault::staysFull}) {
    Product product(root_ + "target/");
    Configure(product);
    ForEachPoint(
        fault, [&] { Fresh(); },
        [&] {
          FileList files = PassFiles(v1_, v2_);
          VARNO::Progress progress;
          VARNO::Installer installer(
              product.rollbackFolderIfKept(0), product.recoveryFolderIfKept(0), 0,
              VARNO::Installer::Mode::install, progress, product, journal_,
              VARNO::NullCredit::instance(), VARNO::NullYieldCpuContext(), log_);
          return installer.installAndRecord(files, true);
        },
        [&](UpdateResult result) {
          EXPECT_TRUE(product.mixed.empty()) << ::testing::PrintToString(product.mixed);
          product.mixed.clear();
          if (result == VARNO::kUpdBasesInconsistent) {
            const std::pair<int32_t, std::string> note(VARNO::kUpdBasesInconsistent,
                                                       VARNO::kInstallationNotFinished);
            EXPECT_NE(std::find(journal_.notes.begin(), journal_.notes.end(), note),
                      journal_.notes.end());
          }
          journal_.notes.clear();
        });
    if (HasFatalFailure()) return;
  }
}

// A rollback record that cannot be written: the new bases stand and the
// update answers as installed, saying there is no rollback point; no
// rollback acts on copies without their record.
TEST_F(InstallFaults, UnwrittenRollbackRecordIsReported) {
  class RecordFails : public run_test::ListCallbacks {
   public:
    bool SaveRollbackInfo(const FileList&, bool, uint8_t, const NoCaseString&) override {
      return false;
    }
  };
  Fresh();
  RecordFails failing;
  Configure(failing);
  FileList files = PassFiles(v1_, v2_);
  VARNO::Progress progress;
  VARNO::Installer installer(failing.rollbackFolderIfKept(0), failing.recoveryFolderIfKept(0), 0,
                             VARNO::Installer::Mode::install, progress, failing, journal_,
                             VARNO::NullCredit::instance(), VARNO::NullYieldCpuContext(), log_);
  EXPECT_EQ(installer.installAndRecord(files, true), VARNO::kUpdOk);
  EXPECT_FALSE(installer.rollbackKept());
  EXPECT_EQ(Snapshot(), v2_);
  const std::pair<int32_t, std::string> note(VARNO::kUpdFileOperationFailure,
                                             VARNO::kNoRollbackKept);
  EXPECT_NE(std::find(journal_.notes.begin(), journal_.notes.end(), note), journal_.notes.end());
  EXPECT_EQ(Restore(true), VARNO::kUpdRollbackFilesAbsent);
  EXPECT_EQ(Snapshot(), v2_);
  EXPECT_FALSE(fs::exists(VARNO::OldRollbackFolder(callbacks_.rollbackFolder(0)).str()));
}

}  // namespace
