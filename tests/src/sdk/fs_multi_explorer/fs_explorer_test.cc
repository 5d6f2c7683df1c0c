/*
 * Drives the multi-threaded file-system explorer end to end over real temporary trees. Each test
 * fills Settings with roots, producer counts, masks, exclusions and recording consumers, creates
 * an explorer, runs it in consume or count mode, and checks what the shared Journal and Observer
 * recorded. Consumers' on_item hooks receive the journal-wide running item number, which lets a
 * test pause, stop or sample descriptors at a chosen item. Gate objects pass control between those
 * hooks and the test thread. FaultyExplorer injects open errors for the folders listed in
 * FaultyProvider::Faults(); that list outlives any one explorer, so each test that sets it clears
 * it again.
 */
#include "fs_multi_explorer/fs_explorer.h"

#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "explorer_fixtures.h"
#include "fs_multi_explorer/regular_file.h"
#include "fakes/test_tree.h"

namespace fs_multi_explorer {
namespace {

using testing::Gate;
using testing::Journal;
using testing::Observer;
using testing::RecordingConsumer;
using testing::Settings;
using TempDir = fakes::WalkableTempDir;

// The vector is taken by value and sorted, so comparisons ignore the order in which producers and
// consumers deliver items.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The tests compare this list directly with sorted journal contents, so a mismatch in order shows
// up as a failure.
std::vector<std::string> Find(const std::string& root, const std::string& expression) {
  return fakes::FindRecords(root, expression);
}

// a/{f1,f2,link->f1}, b/{c/f3, dirlink->../a}: 5 files, 3 folders.
void BuildSmallTree(const std::string& root) {
  fakes::MakeDir(root + "/a");
  fakes::MakeFile(root + "/a/f1");
  fakes::MakeFile(root + "/a/f2");
  // The relative target "f1" makes the link resolve inside a. Together with f1, f2, f3 and dirlink
  // it makes the five counted files.
  fakes::MakeSymlink("f1", root + "/a/link");
  fakes::MakeDir(root + "/b");
  fakes::MakeDir(root + "/b/c");
  fakes::MakeFile(root + "/b/c/f3");
  // The link points at folder a but is counted as a file. If the walk went through it, a's items
  // would appear twice and the totals of 5 and 3 would not hold.
  fakes::MakeSymlink("../a", root + "/b/dirlink");
}

// 30 folders of 25 files: more items than the queue holds.
void BuildBulkTree(const std::string& root) {
  // Every third folder (d0, d3 … d27, ten in all) gets a nested subfolder that takes its files.
  // That gives 30 + 10 = 40 folders and 30 × 25 = 750 files, the 750 + 40 items a full consume run
  // hands on.
  for (int d = 0; d < 30; ++d) {
    const std::string dir = root + "/d" + std::to_string(d);
    fakes::MakeDir(dir);
    if (d % 3 == 0) fakes::MakeDir(dir + "/nested");
    for (int f = 0; f < 25; ++f) {
      fakes::MakeFile((d % 3 == 0 ? dir + "/nested" : dir) + "/f" + std::to_string(f));
    }
  }
}

// Every consumer writes into the same journal and is also registered in settings. The returned
// pointers let a test attach hooks after registration.
std::vector<std::shared_ptr<RecordingConsumer>> AddConsumers(Settings& settings, Journal& journal, int n) {
  std::vector<std::shared_ptr<RecordingConsumer>> consumers;
  for (int i = 0; i < n; ++i) {
    consumers.push_back(std::make_shared<RecordingConsumer>(journal));
    settings.consumers.push_back(consumers.back());
  }
  return consumers;
}

TEST(FsExplorer, ConsumersTakeEveryItemExactlyOnce) {
  TempDir tmp;
  BuildBulkTree(tmp.path());
  const auto files = Find(tmp.path(), "-type f");
  const auto dirs = Find(tmp.path(), "-type d");
  // The cases cover a single thread on each side, more consumers than producers, and more
  // producers than consumers.
  struct Case {
    uint32_t producers;
    int consumers;
  } cases[] = {{1, 1}, {1, 8}, {4, 8}, {3, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.producers << " producers, " << c.consumers << " consumers");
    Settings settings;
    settings.producers = c.producers;
    settings.roots = {tmp.path()};
    Journal journal;
    AddConsumers(settings, journal, c.consumers);
    Observer observer;
    auto explorer = CreateFsExplorer(settings);
    // Start returns while the walk runs on other threads; WaitFinished blocks until the observer
    // has seen the finish.
    explorer->Start(kWalkModeConsume, &observer);
    ASSERT_TRUE(observer.WaitFinished());
    EXPECT_EQ(Sorted(journal.files), files);
    EXPECT_EQ(Sorted(journal.dirs), dirs);
    EXPECT_TRUE(journal.errors.empty());
    // The counts must equal the find listings, so even with several producers every file and
    // folder is counted exactly once.
    EXPECT_EQ(explorer->GetFilesCount(), static_cast<int32_t>(files.size()));
    EXPECT_EQ(explorer->GetDirectoriesCount(), static_cast<int32_t>(dirs.size()));
    // The same observer object gets exactly one start and one finish per run.
    EXPECT_EQ(observer.started.load(), 1);
    EXPECT_EQ(observer.Finished(), 1);
  }
}

TEST(FsExplorer, StopMidWalkEndsTheRunOnceAndAllowsTheNext) {
  TempDir tmp;
  BuildBulkTree(tmp.path());
  Settings settings;
  settings.roots = {tmp.path()};
  Journal journal;
  auto consumers = AddConsumers(settings, journal, 4);
  // first_item opens as soon as any consumer has an item. release opens only from on_stop, so all
  // four consumers stay blocked inside Consume until Stop reaches them.
  Gate first_item, release;
  for (auto& consumer : consumers) {
    // Every consumer holds its first item until the stop.
    consumer->on_item = [&](int) {
      first_item.Open();
      release.Wait();
    };
    consumer->on_stop = [&] { release.Open(); };
  }
  Observer observer;
  auto explorer = CreateFsExplorer(settings);
  explorer->Start(kWalkModeConsume, &observer);
  // Waiting here guarantees the run is under way, so the second Start must be refused with the
  // message checked below.
  ASSERT_TRUE(first_item.Wait());
  try {
    explorer->Start(kWalkModeConsume, &observer);
    ADD_FAILURE() << "second start accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "FsExplorer is already started");
  }
  explorer->Stop();
  ASSERT_TRUE(observer.WaitFinished());
  // OnStop reached each of the four consumers even though every one of them was blocked.
  EXPECT_EQ(journal.stops.load(), 4);
  // Each blocked consumer holds at most one item, so at most 4 are consumed before the stop drops
  // the rest.
  EXPECT_LE(journal.consumed.load(), 4);  // queued items were dropped

  // The stopped run released the explorer: a new run goes to the end.
  for (auto& consumer : consumers) consumer->on_item = nullptr;
  // The journal's counter keeps running across runs, so the difference isolates the new run.
  const int before = journal.consumed.load();
  explorer->StartAndWait(kWalkModeConsume, &observer);
  EXPECT_EQ(observer.Finished(), 2);
  // 750 files plus 40 folders from BuildBulkTree: the restarted run delivers the whole tree.
  EXPECT_EQ(journal.consumed.load() - before, 750 + 40);
}

TEST(FsExplorer, StopWhilePausedReleasesEveryThread) {
  TempDir tmp;
  BuildBulkTree(tmp.path());
  Settings settings;
  settings.producers = 2;
  settings.roots = {tmp.path()};
  Journal journal;
  auto consumers = AddConsumers(settings, journal, 3);
  std::shared_ptr<IFsExplorer> explorer = CreateFsExplorer(settings);
  Gate paused;
  for (auto& consumer : consumers) {
    // Because n is journal-wide, only one consumer sees the tenth item, and it pauses the explorer
    // from inside a consumer thread.
    consumer->on_item = [&](int n) {
      if (n == 10) {
        explorer->Pause();
        paused.Open();
      }
    };
  }
  Observer observer;
  explorer->Start(kWalkModeConsume, &observer);
  ASSERT_TRUE(paused.Wait());
  // Stop arrives while the run is paused. WaitFinished succeeding shows that the paused producers
  // and consumers are woken rather than left waiting.
  explorer->Stop();
  ASSERT_TRUE(observer.WaitFinished());
  EXPECT_EQ(observer.Finished(), 1);
}

TEST(FsExplorer, PauseAndResumeLoseNoItem) {
  TempDir tmp;
  BuildBulkTree(tmp.path());
  const auto files = Find(tmp.path(), "-type f");
  for (uint32_t producers : {1u, 3u}) {
    Settings settings;
    settings.producers = producers;
    settings.roots = {tmp.path()};
    Journal journal;
    auto consumers = AddConsumers(settings, journal, 4);
    std::shared_ptr<IFsExplorer> explorer = CreateFsExplorer(settings);
    Gate paused;
    for (auto& consumer : consumers) {
      consumer->on_item = [&](int n) {
        // The pause is taken at the 100th item, after the queue is already in use, with one and
        // with three producers.
        if (n == 100) {
          explorer->Pause();
          paused.Open();
        }
      };
    }
    Observer observer;
    explorer->Start(kWalkModeConsume, &observer);
    ASSERT_TRUE(paused.Wait());
    // After Resume every one of the 750 files must still arrive, so items queued during the pause
    // are kept.
    explorer->Resume();
    ASSERT_TRUE(observer.WaitFinished());
    EXPECT_EQ(Sorted(journal.files), files);
    EXPECT_EQ(observer.Finished(), 1);
  }
}

// A folder that cannot be opened, whatever the reason, is reported once and
// skipped, and everything else is still handed on: renaming or swapping a
// folder, or running out of descriptors, must not end a scan.
TEST(FsExplorer, FolderErrorsAreReportedAndTheWalkGoesOn) {
  TempDir tmp;
  BuildBulkTree(tmp.path());
  const auto files = Find(tmp.path(), "-type f");
  // The 700 expected below is derived from this total.
  ASSERT_EQ(files.size(), 750u);
  // A root that is a device: reported, and the other root is walked.
  {
    Settings settings;
    // /dev/null is opened as a folder, so it yields one error item carrying ENOTDIR and its path,
    // and the second root is still walked in full.
    settings.roots = {"/dev/null", tmp.path()};
    Journal journal;
    AddConsumers(settings, journal, 4);
    Observer observer;
    auto explorer = CreateFsExplorer(settings);
    explorer->Start(kWalkModeConsume, &observer);
    ASSERT_TRUE(observer.WaitFinished());
    ASSERT_EQ(journal.errors.size(), 1u);
    EXPECT_EQ(journal.errors[0], std::make_pair(int32_t{ENOTDIR}, std::string("/dev/null")));
    EXPECT_EQ(Sorted(journal.files), files);
    EXPECT_EQ(observer.Finished(), 1);
  }
  // Two folders inside the tree fail (d4 with 25 files, d9 with a folder of
  // 25): the other 700 files are handed on, whichever producer meets them.
  std::vector<std::string> expected_files;
  // d4 (4 % 3 != 0) holds 25 files directly, and d9 (9 % 3 == 0) holds 25 in d9/nested. Dropping
  // both gives 750 − 50 = 700 expected files.
  for (const auto& file : files) {
    if (file.find("/d4/") == std::string::npos && file.find("/d9/") == std::string::npos) {
      expected_files.push_back(file);
    }
  }
  // Each pair names a folder and the errno FaultyProvider returns when that folder is opened.
  auto& faults = testing::FaultyProvider::Faults();
  // The codes include descriptor exhaustion (EMFILE, ENFILE), which must be treated like any other
  // unopenable folder.
  for (const int code : {ENOTDIR, ELOOP, ESTALE, EMFILE, ENFILE, EIO}) {
    faults = {{tmp / "d4", code}, {tmp / "d9", code}};
    for (const uint32_t producers : {1u, 3u}) {
      // In count mode only the totals are checked; the item and error lists are checked for
      // consume mode.
      for (const int32_t mode : {kWalkModeConsume, kWalkModeCount}) {
        SCOPED_TRACE(::testing::Message() << "error " << code << ", " << producers << " producers, mode " << mode);
        Settings settings;
        settings.producers = producers;
        settings.roots = {tmp.path()};
        Journal journal;
        AddConsumers(settings, journal, 4);
        Observer observer;
        testing::FaultyExplorer explorer(settings);
        explorer.Start(mode, &observer);
        ASSERT_TRUE(observer.WaitFinished());
        EXPECT_EQ(observer.Finished(), 1);
        EXPECT_EQ(explorer.GetFilesCount(), 700);
        if (mode == kWalkModeConsume) {
          EXPECT_EQ(Sorted(journal.files), expected_files);
          // Producers report the two failures in any order, so the errors are sorted before
          // comparing.
          std::sort(journal.errors.begin(), journal.errors.end());
          EXPECT_EQ(journal.errors, (std::vector<std::pair<int32_t, std::string>>{{code, tmp / "d4"},
                                                                                   {code, tmp / "d9"}}));
        }
      }
    }
  }
  // The clear keeps later tests from seeing the injected failures.
  faults.clear();
}

TEST(FsExplorer, FailedStartsLeaveTheExplorerStartable) {
  TempDir tmp;
  BuildSmallTree(tmp.path());
  Settings settings;
  settings.roots = {tmp.path()};
  // The explorer is created before settings change. Each change below alters the next start's
  // outcome, so settings are read again at every start.
  auto explorer = CreateFsExplorer(settings);
  Observer observer;

  // Zero producers is refused with std::runtime_error.
  settings.producers = 0;
  EXPECT_THROW(explorer->StartAndWait(kWalkModeCount, &observer), std::runtime_error);
  settings.producers = 1;
  // An unbalanced group makes the exclusion fail to compile as a boost regex, and that error
  // propagates out of StartAndWait.
  settings.exclusion = "(unclosed";
  EXPECT_THROW(explorer->StartAndWait(kWalkModeCount, &observer), boost::regex_error);
  settings.exclusion.clear();
  // Consume mode with no consumers is refused. Count mode below needs none.
  try {
    explorer->StartAndWait(kWalkModeConsume, &observer);
    ADD_FAILURE() << "started without consumers";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No consumers provided");
  }
  // None of the refused starts reached the observer's finish.
  EXPECT_EQ(observer.Finished(), 0);
  // After three failed starts the same explorer still runs, counting the small tree's five files.
  explorer->StartAndWait(kWalkModeCount, &observer);
  EXPECT_EQ(observer.Finished(), 1);
  EXPECT_EQ(explorer->GetFilesCount(), 5);
}

TEST(FsExplorer, CountModeTotalsFollowMaskAndRootFlag) {
  TempDir tmp;
  BuildSmallTree(tmp.path());
  fakes::MakeSocket(tmp / "sock");
  fakes::MakeFifo(tmp / "fifo");
  struct Case {
    uint32_t mask;
    bool skip_root;
    int32_t files;
    int32_t dirs;
  } cases[] = {
      {0, true, 6, 4},     // a socket counts as file and folder; a FIFO not at all
      {0, false, 6, 5},    // the root itself
      {Link, true, 4, 4},  // no links
      {Directory, true, 5, 0},  // folders neither handed on nor counted, yet walked
      {File, true, 0, 3},
  };
  // Worked totals: with mask 0, files are 5 + sock = 6 and folders are 3 + sock = 4. Link drops
  // link and dirlink (6 − 2 = 4). Directory and File each drop the socket, since it counts under
  // both, which leaves 5 files or 3 folders.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mask " << c.mask << " skip root " << c.skip_root);
    Settings settings;
    settings.roots = {tmp.path()};
    settings.skip_mask = c.mask;
    settings.skip_root_items = c.skip_root;
    Observer observer;
    auto explorer = CreateFsExplorer(settings);
    explorer->StartAndWait(kWalkModeCount, &observer);
    EXPECT_EQ(observer.Finished(), 1);
    EXPECT_EQ(explorer->GetFilesCount(), c.files);
    EXPECT_EQ(explorer->GetDirectoriesCount(), c.dirs);
  }
}

TEST(FsExplorer, ExclusionsMatchWholePaths) {
  TempDir tmp;
  BuildSmallTree(tmp.path());
  struct Case {
    std::string pattern;
    int32_t files;
    int32_t dirs;
  } cases[] = {
      {"", 5, 3},
      {tmp.path(), 0, 0},           // the root itself
      {"fswalk", 5, 3},             // a part of a path does not count
      {".*/b", 3, 1},               // b and all below it
      {".*/f[12]|.*/link", 2, 3},   // single files
      {"/proc/?|/sys/?", 5, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    Settings settings;
    settings.roots = {tmp.path()};
    settings.exclusion = c.pattern;
    Journal journal;
    AddConsumers(settings, journal, 2);
    auto explorer = CreateFsExplorer(settings);
    // A null observer is accepted.
    explorer->StartAndWait(kWalkModeConsume, nullptr);
    EXPECT_EQ(explorer->GetFilesCount(), c.files);
    EXPECT_EQ(explorer->GetDirectoriesCount(), c.dirs);
    EXPECT_EQ(static_cast<int32_t>(journal.files.size()), c.files);
  }
}

TEST(FsExplorer, RootsOfEveryKind) {
  TempDir tmp;
  BuildSmallTree(tmp.path());
  Settings settings;
  // The roots are a file, a missing path, a link to a folder, and a missing path under /proc.
  settings.roots = {tmp / "a/f1", tmp / "missing", tmp / "b/dirlink", "/proc/self/nonexistent"};
  Journal journal;
  AddConsumers(settings, journal, 2);
  auto explorer = CreateFsExplorer(settings);
  explorer->StartAndWait(kWalkModeConsume, nullptr);
  // A file root is one item; a link root is a file; a missing root is nothing.
  EXPECT_EQ(Sorted(journal.files), Sorted({tmp / "a/f1", tmp / "b/dirlink"}));
  EXPECT_TRUE(journal.dirs.empty());
  // Missing roots produce no error items.
  EXPECT_TRUE(journal.errors.empty());
}

TEST(FsExplorer, UnreadableFolderIsReplacedByItsFirstExtraPath) {
  TempDir tmp;
  fakes::MakeDir(tmp / "a");
  fakes::MakeFile(tmp / "a/hidden_file");
  fakes::MakeDir(tmp / "a/sub");
  fakes::MakeFile(tmp / "a/sub/f");
  fakes::MakeFile(tmp / "top");
  // Opening a fails with EACCES, and a/sub is given as an extra path.
  testing::FaultyProvider::Faults() = {{tmp / "a", EACCES}};
  Settings settings;
  settings.roots = {tmp.path()};
  settings.extra = {tmp / "a/sub"};
  Journal journal;
  AddConsumers(settings, journal, 1);
  testing::FaultyExplorer explorer(settings);
  explorer.StartAndWait(kWalkModeConsume, nullptr);
  testing::FaultyProvider::Faults().clear();
  // hidden_file is lost with a, while a/sub and its file are walked through the extra path.
  EXPECT_EQ(Sorted(journal.files), Sorted({tmp / "a/sub/f", tmp / "top"}));
  EXPECT_EQ(journal.dirs, std::vector<std::string>{tmp / "a/sub"});
  // No error item is produced for the unreadable folder that the extra path replaced.
  EXPECT_TRUE(journal.errors.empty());
}

// A folder named like a pseudo file system below PATH_MAX depth is tested
// through its open parent, like every other deep folder: no error, and it is
// walked exactly when its file system is one worth walking.
TEST(FsExplorer, CheckedNamesBeyondPathMaxAreTestedLikeOthers) {
  TempDir tmp;
  // The returned descriptor is the deepest folder of the chain. The chain alone accounts for the
  // totals of 30 checked below.
  const int deepest = fakes::MakeDeepChain(tmp / "deeper");
  ASSERT_EQ(mkdirat(deepest, "dev", 0755), 0);
  const int file = openat(deepest, "dev/file", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  close(file);
  struct statfs fs;
  ASSERT_EQ(fstatfs(deepest, &fs), 0);
  close(deepest);
  // The expected outcome comes from the real file-system type of the deep folder, so the test
  // holds on any disk.
  const bool walked = detail::IsFileSystemTypeAllowed(static_cast<uint32_t>(fs.f_type));

  for (uint32_t producers : {1u, 2u}) {
    SCOPED_TRACE(producers);
    Settings settings;
    settings.producers = producers;
    settings.roots = {tmp / "deeper"};
    Journal journal;
    AddConsumers(settings, journal, 1);
    auto explorer = CreateFsExplorer(settings);
    explorer->StartAndWait(kWalkModeConsume, nullptr);
    EXPECT_TRUE(journal.errors.empty());
    // The dev folder and its file add one folder and one file only when their file system is
    // walked.
    EXPECT_EQ(explorer->GetFilesCount(), walked ? 31 : 30);
    EXPECT_EQ(explorer->GetDirectoriesCount(), walked ? 31 : 30);
  }
}


// However deep a tree is, the walk neither overflows its thread's stack nor
// runs out of descriptors, and consumers open every file of it: folders are
// reached beneath their verified parents (no full path, so PATH_MAX is no
// limit) through a bounded number of open descriptors. The run's threads get
// a small stack here, so stack use that grows with depth fails cheaply.
TEST(FsExplorer, DeepTreesAreWalkedAndOpenedUnderALowDescriptorLimit) {
  // 5000 levels, each with one folder and one file.
  constexpr int kDepth = 5000;
  // tmpfs, where available, removes thousands of folders at once.
  struct stat shm;
  // /dev/shm is used only when it is a writable folder.
  TempDir tmp(stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) && access("/dev/shm", W_OK) == 0
                  ? "/dev/shm"
                  : "");
  // Level L holds the folder "d" and the file "f" reading L.
  int fd = open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Each level is created and entered through the previous descriptor with mkdirat and openat, so
  // no call ever takes a long path and only one folder descriptor is open at a time.
  for (int level = 1; level <= kDepth; ++level) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
    const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
    ASSERT_GE(fd, 0);
    const int file = openat(fd, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    const std::string text = std::to_string(level);
    // Each file holds its level as decimal text, which Opener reads back.
    ASSERT_EQ(write(file, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(file);
  }
  close(fd);

  // Lowers the soft descriptor limit to 256, or to the hard limit if that is lower, and restores
  // the saved limits on destruction.
  struct LowFileLimit {
    LowFileLimit() {
      getrlimit(RLIMIT_NOFILE, &saved);
      struct rlimit low = saved;
      low.rlim_cur = std::min<rlim_t>(256, saved.rlim_max);
      ok = setrlimit(RLIMIT_NOFILE, &low) == 0;
    }
    ~LowFileLimit() { setrlimit(RLIMIT_NOFILE, &saved); }
    struct rlimit saved = {};
    bool ok = false;
  } limit;
  ASSERT_TRUE(limit.ok);
  // Threads made while this lives get a 1 MiB stack.
  struct SmallThreadStacks {
    SmallThreadStacks() {
      saved = pthread_getattr_default_np(&defaults) == 0;
      pthread_attr_t small;
      if (saved && pthread_attr_init(&small) == 0) {
        ok = pthread_attr_setstacksize(&small, 1024 * 1024) == 0 && pthread_setattr_default_np(&small) == 0;
        pthread_attr_destroy(&small);
      }
    }
    ~SmallThreadStacks() {
      // If the defaults were never fetched there is nothing to restore or destroy.
      if (!saved) return;
      pthread_setattr_default_np(&defaults);
      pthread_attr_destroy(&defaults);
    }
    pthread_attr_t defaults;
    bool saved = false;
    bool ok = false;
  } stacks;
  ASSERT_TRUE(stacks.ok);

  // This baseline is used both for the peak check and for the final check that every descriptor is
  // closed again.
  const std::size_t before = fakes::OpenDescriptors();
  for (const uint32_t producers : {1u, 4u}) {
    SCOPED_TRACE(::testing::Message() << producers << " producers");
    Settings settings;
    settings.producers = producers;
    settings.roots = {tmp.path()};
    Journal journal;
    std::mutex mutex;
    // Indexed by level, so slot 0 stays unused.
    std::vector<bool> read_level(kDepth + 1, false);
    std::atomic<std::size_t> most_open{0};
    std::atomic<int> failed_opens{0};
    auto consumers = AddConsumers(settings, journal, 2);
    for (auto& consumer : consumers) {
      consumer->on_item = [&](int n) {
        // Every 64th item samples the open descriptor count. The compare-exchange loop raises
        // most_open only while the new sample is larger, so concurrent consumers keep the maximum.
        if (n % 64 != 0) return;
        const std::size_t open_now = fakes::OpenDescriptors();
        std::size_t seen = most_open.load();
        while (open_now > seen && !most_open.compare_exchange_weak(seen, open_now)) {
        }
      };
    }
    // Every file item is opened beneath its folder and read.
    struct Opener : public IFsExplorer::Consumer {
      void Consume(std::shared_ptr<IFsExplorer::IFsItem> item, IFsExplorer::OperationController& c) override {
        if (item->GetType() == File) {
          int fd = -1;
          if (OpenItemFile(*item, &fd, nullptr) != 0) {
            ++*failed;
          } else {
            char buffer[16];
            const ssize_t n = read(fd, buffer, sizeof(buffer));
            close(fd);
            // A failed or empty read gives an empty string and level 0, which the check below
            // rejects.
            const int level = std::atoi(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0).c_str());
            std::lock_guard<std::mutex> lock(*mutex);
            if (level > 0 && level < static_cast<int>(levels->size())) (*levels)[level] = true;
          }
        }
        inner->Consume(std::move(item), c);
      }
      void OnStop() override {}
      std::shared_ptr<IFsExplorer::Consumer> inner;
      std::atomic<int>* failed;
      std::mutex* mutex;
      std::vector<bool>* levels;
    };
    // consumer is a reference, so each registered entry is replaced by its wrapper while the
    // wrapper keeps the original as inner.
    for (auto& consumer : settings.consumers) {
      auto opener = std::make_shared<Opener>();
      opener->inner = consumer;
      opener->failed = &failed_opens;
      opener->mutex = &mutex;
      opener->levels = &read_level;
      consumer = opener;
    }
    auto explorer = CreateFsExplorer(settings);
    explorer->StartAndWait(kWalkModeConsume, nullptr);
    EXPECT_TRUE(journal.errors.empty()) << journal.errors.size() << " errors, first " << journal.errors[0].first;
    EXPECT_EQ(explorer->GetDirectoriesCount(), kDepth);
    EXPECT_EQ(explorer->GetFilesCount(), kDepth);
    EXPECT_EQ(failed_opens.load(), 0);
    // Every level from 1 to 5000 must have been opened and read at least once.
    EXPECT_EQ(std::count(read_level.begin() + 1, read_level.end(), true), kDepth);
    // The cache's capacity (a quarter of the limit) and a few leases.
    EXPECT_LE(most_open.load(), before + 64 + 16);
    // A count run on the same explorer must reach the same totals.
    explorer->StartAndWait(kWalkModeCount, nullptr);
    EXPECT_EQ(explorer->GetDirectoriesCount(), kDepth);
    EXPECT_EQ(explorer->GetFilesCount(), kDepth);
  }
  // Both runs of both cases closed every descriptor they opened.
  EXPECT_EQ(fakes::OpenDescriptors(), before);
}

TEST(FsExplorer, InitialObjectsReachConsumers) {
  Settings settings;
  auto object = std::make_shared<int>(42);
  // The run has no roots, only an initial object.
  settings.initial = {object};
  Journal journal;
  AddConsumers(settings, journal, 2);
  Observer observer;
  auto explorer = CreateFsExplorer(settings);
  explorer->StartAndWait(kWalkModeConsume, &observer);
  // With two consumers the object still arrives exactly once, and it is the same object.
  ASSERT_EQ(journal.attachments.size(), 1u);
  EXPECT_EQ(journal.attachments[0], object);
  EXPECT_EQ(observer.Finished(), 1);
}

}  // namespace
}  // namespace fs_multi_explorer

namespace fs_multi_explorer {
namespace {

// Stops at varying moments, with varying numbers of threads, always end the
// run exactly once and leave the explorer ready for the next run.
TEST(FsExplorer, StopsAtAnyMomentEndTheRunOnce) {
  TempDir tmp;
  BuildBulkTree(tmp.path());
  Settings settings;
  settings.roots = {tmp.path()};
  Journal journal;
  auto consumers = AddConsumers(settings, journal, 8);
  std::shared_ptr<IFsExplorer> explorer = CreateFsExplorer(settings);
  Observer observer;
  for (int round = 0; round < 24; ++round) {
    // Producers cycle from 1 to 4 and consumers from 1 to 8 across rounds, over one reused
    // explorer.
    settings.producers = 1 + round % 4;
    settings.consumers.assign(consumers.begin(), consumers.begin() + 1 + round % 8);
    // The stop point is offset from the running total so it falls within this round. For example,
    // round 1 stops 1 + 37 = 38 items after the previous total. At most 700 is below the 790 items
    // of a run, so the stop comes before the walk ends.
    const int stop_at = journal.consumed.load() + 1 + (round * 37) % 700;
    for (auto& consumer : consumers) {
      // stop_at is captured by value because it changes each round while the hooks stay installed.
      consumer->on_item = [&, stop_at](int n) {
        if (n == stop_at) explorer->Stop();
      };
    }
    explorer->Start(kWalkModeConsume, &observer);
    // The observer is shared, so the wait is for the cumulative finish count round + 1.
    ASSERT_TRUE(observer.WaitFinished(round + 1)) << "round " << round;
    EXPECT_EQ(observer.Finished(), round + 1);
  }
}

}  // namespace
}  // namespace fs_multi_explorer
