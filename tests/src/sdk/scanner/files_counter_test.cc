/*
 * Checks the files counter, which walks its roots and reports how many files and directories it
 * found, either to the caller of CountAndWait or once to an observer given to Start. Expected
 * numbers come from find over a small fixed tree. The cases cover exclusion fragments, duplicate
 * roots and kernel-file-system roots, a start refused while a count runs, and counts with no paths
 * or stopped early. CountObserver lets the test thread wait for a report made on the counter's own
 * thread.
 */
#include "scanner/files_counter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "files_counter_impl.h"
#include "fakes/test_tree.h"
#include "scanner/exclusion_pattern.h"

namespace scanner {
namespace {

using TempDir = fakes::WalkableTempDir;

class CountObserver : public IFilesCounterObserver {
 public:
  void OnFilesCounted(int32_t files, int32_t directories) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls.push_back({files, directories});
    cv_.notify_all();
  }
  bool WaitCalls(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits at most 20 seconds and returns false on timeout, so a missing report fails the ASSERT
    // instead of hanging the test.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return calls.size() >= n; });
  }
  // Returns a copy, so the caller can compare it without holding the lock while reports may still
  // arrive.
  std::vector<std::pair<int32_t, int32_t>> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<int32_t, int32_t>> calls;
};

int32_t FindCount(const std::string& root, const std::string& expression) {
  return static_cast<int32_t>(fakes::FindRecords(root, expression).size());
}

// 3 folders of 7 files, a link to a folder, a nested "sub" folder, a FIFO and
// a socket.
void BuildTree(const std::string& root) {
  using namespace fakes;
  // The find expressions below count a regular file, link or socket as a file, and a directory or
  // socket as a directory. The FIFO counts as neither. The 21 files in d0..d2, plus deep,
  // link_to_d1 and sock, make the 24 asserted below.
  for (int d = 0; d < 3; ++d) {
    const std::string dir = root + "/d" + std::to_string(d);
    MakeDir(dir);
    for (int f = 0; f < 7; ++f) MakeFile(dir + "/f" + std::to_string(f));
  }
  MakeDir(root + "/d0/sub");
  MakeFile(root + "/d0/sub/deep");
  MakeSymlink("../d1", root + "/d2/link_to_d1");
  MakeFifo(root + "/fifo");
  MakeSocket(root + "/sock");
}

TEST(ExclusionPattern, DefaultAndConfiguredFragments) {
  EXPECT_EQ(std::strlen(kDefaultExclusionPattern), 133u);
  FilesCounterImpl counter;
  std::string pattern;
  counter.GetExclusionPattern(pattern);
  EXPECT_EQ(pattern, kDefaultExclusionPattern);
  // Duplicates collapse and fragments come out sorted: adding "b", "a", "b" gives the default
  // pattern followed by "|a|b".
  counter.AddExclusion("b");
  counter.AddExclusion("a");
  counter.AddExclusion("b");
  counter.GetExclusionPattern(pattern);
  EXPECT_EQ(pattern, std::string(kDefaultExclusionPattern) + "|a|b");

  // An invalid fragment is refused when it is added and never reaches a walk.
  try {
    counter.AddExclusion("(unclosed");
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("Invalid exclusion pattern '(unclosed'"), std::string::npos);
  }
  counter.GetExclusionPattern(pattern);
  // The refused fragment left the pattern as it was. With no paths added, the count is zero files
  // and zero directories.
  EXPECT_EQ(pattern, std::string(kDefaultExclusionPattern) + "|a|b");
  int32_t files = -1, dirs = -1;
  counter.CountAndWait(files, dirs);
  EXPECT_EQ(files, 0);
  EXPECT_EQ(dirs, 0);
}

TEST(FilesCounter, CountsWhatFindCounts) {
  TempDir tmp;
  BuildTree(tmp.path());
  const int32_t expected_files = FindCount(tmp.path(), "\\( -type f -o -type l -o -type s \\)");
  const int32_t expected_dirs = FindCount(tmp.path(), "\\( -type d -o -type s \\)");
  ASSERT_EQ(expected_files, 24);

  auto counter = CreateFilesCounter();
  counter->GetSettings()->AddPath(tmp.path());
  counter->GetSettings()->AddPath(tmp.path());  // kept twice, walked once
  int32_t files = -1, dirs = -1;
  counter->CountAndWait(files, dirs);
  EXPECT_EQ(files, expected_files);
  EXPECT_EQ(dirs, expected_dirs);

  CountObserver observer;
  // Start returns at once and the single report reaches the observer on another thread. That
  // report must equal the synchronous count.
  counter->Start(&observer);
  ASSERT_TRUE(observer.WaitCalls(1));
  EXPECT_EQ(observer.Calls(), (std::vector<std::pair<int32_t, int32_t>>{{files, dirs}}));

  // The observer is forgotten after its report: nothing more reaches it.
  counter->CountAndWait(files, dirs);
  // The fragment does not match d2/link_to_d1, so that link still counts. Only what lies in and
  // under d0 and d1 drops out.
  counter->GetSettings()->AddExclusion(".*/d[01]");
  counter->CountAndWait(files, dirs);
  EXPECT_EQ(files, expected_files - 15);  // 7 + 7 + deep
  EXPECT_EQ(dirs, expected_dirs - 3);     // d0, d1, sub
  EXPECT_EQ(observer.Calls().size(), 1u);
}

TEST(FilesCounter, KernelFileSystemsAreNotCounted) {
  TempDir tmp;
  BuildTree(tmp.path());
  auto counter = CreateFilesCounter();
  auto* settings = counter->GetSettings();
  settings->AddPath(tmp.path());
  int32_t files = -1, dirs = -1;
  counter->CountAndWait(files, dirs);
  // Roots that are kernel file systems are dropped before the walk.
  settings->AddPath("/proc");
  settings->AddPath("/sys");
  settings->AddPath("/dev/");
  int32_t files2 = -1, dirs2 = -1;
  counter->CountAndWait(files2, dirs2);
  EXPECT_EQ(files2, files);
  EXPECT_EQ(dirs2, dirs);

  // Walking "/" with every top-level entry but /proc, /sys and /dev excluded
  // finds nothing: those three are skipped by the default pattern.
  settings->ClearPaths();
  settings->AddPath("/");
  // Every top-level name except proc, sys and dev matches. For example, "/home" passes the
  // lookahead, while "/proc" fails it because "proc" is followed by the end.
  settings->AddExclusion("/(?!(proc|sys|dev)$)[^/]*");
  counter->CountAndWait(files, dirs);
  EXPECT_EQ(files, 0);
  EXPECT_EQ(dirs, 0);
}

// Pauses every count it starts, so that the count is still running while
// the test goes on.
class HeldCounter : public FilesCounterImpl {
 public:
  // Pauses the explorer from within the start notification. The count is therefore still running
  // when Start returns, and stays so until Release resumes it.
  void OnOperationStarted() override {
    FilesCounterImpl::OnOperationStarted();
    explorer->Pause();
  }
  void Release() { explorer->Resume(); }
};

TEST(FilesCounter, RefusedStartsLeaveTheRunningCountItsObserver) {
  TempDir tmp;
  BuildTree(tmp.path());
  HeldCounter counter;
  counter.AddPath(tmp.path());
  CountObserver running, refused;
  counter.Start(&running);
  try {
    // The second Start throws while the first count is held, and CountAndWait is refused the same
    // way. Only the first observer receives a report after Release.
    counter.Start(&refused);
    ADD_FAILURE() << "second start accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "FsExplorer is already started");
  }
  int32_t files = -1, dirs = -1;
  EXPECT_THROW(counter.CountAndWait(files, dirs), std::runtime_error);
  counter.Release();
  ASSERT_TRUE(running.WaitCalls(1));
  EXPECT_EQ(running.Calls()[0].first, FindCount(tmp.path(), "\\( -type f -o -type l -o -type s \\)"));
  EXPECT_TRUE(refused.Calls().empty());
}

// A counter with no paths still reports once, with (0, 0). A Stop straight after Start still
// delivers the second report.
TEST(FilesCounter, NoPathsAndStoppedCountsStillReport) {
  auto counter = CreateFilesCounter();
  CountObserver observer;
  counter->Start(&observer);
  ASSERT_TRUE(observer.WaitCalls(1));
  EXPECT_EQ(observer.Calls()[0], std::make_pair(0, 0));

  TempDir tmp;
  BuildTree(tmp.path());
  counter->GetSettings()->AddPath(tmp.path());
  counter->Start(&observer);
  counter->Stop();
  ASSERT_TRUE(observer.WaitCalls(2));
  EXPECT_EQ(observer.Calls().size(), 2u);
}

}  // namespace
}  // namespace scanner
