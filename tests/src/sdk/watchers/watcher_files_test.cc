// The file watcher against the kernel's inotify on a temporary folder.
#include "zemsdk/watchers/watcher_files.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fakes/temp_dir.h"

namespace watcher_files {
namespace {

class Recorder : public Listener {
 public:
  void OnFileEvent(const std::string& path, uint32_t mask) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.emplace_back(path, mask);
    changed_.notify_all();
  }
  // The first event for `path` whose mask has all of `bits`.
  bool WaitFor(const std::string& path, uint32_t bits) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& e : events_) {
        if (e.first == path && (e.second & bits) == bits) return true;
      }
      return false;
    });
  }
  std::vector<std::pair<std::string, uint32_t>> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, uint32_t>> events_;
};

void Touch(const std::string& path) { std::ofstream(path) << "x"; }

TEST(WatcherFiles, MovedInFilesAndNewFoldersGiveFullPathsAndKernelBits) {
  fakes::TempDir dir;
  const std::string watched = dir.path() + "/vyl-config";
  ASSERT_EQ(mkdir(watched.c_str(), 0700), 0);
  Recorder recorder;  // outlives the watcher, whose thread calls it
  auto watcher = CreateWatcherFiles();
  EXPECT_TRUE(watcher->AddListener(&recorder));
  EXPECT_FALSE(watcher->AddListener(&recorder));
  EXPECT_FALSE(watcher->AddListener(nullptr));
  const uint32_t mask = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_ATTRIB;
  ASSERT_TRUE(watcher->AddWatch(watched, mask));
  EXPECT_FALSE(watcher->AddWatch(watched, mask));
  EXPECT_FALSE(watcher->AddWatch(dir.path() + "/missing", mask));

  Touch(dir.path() + "/vyl_config.tmp");
  ASSERT_EQ(rename((dir.path() + "/vyl_config.tmp").c_str(), (watched + "/vyl_config").c_str()), 0);
  EXPECT_TRUE(recorder.WaitFor(watched + "/vyl_config", IN_MOVED_TO));
  ASSERT_EQ(mkdir((watched + "/sub").c_str(), 0700), 0);
  EXPECT_TRUE(recorder.WaitFor(watched + "/sub", IN_CREATE | IN_ISDIR));
  // An event on the watched folder itself keeps its path as it is.
  ASSERT_EQ(chmod(watched.c_str(), 0750), 0);
  EXPECT_TRUE(recorder.WaitFor(watched, IN_ATTRIB | IN_ISDIR));

  // A path given with a trailing "/" gets no second one.
  const std::string other = dir.path() + "/other/";
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  ASSERT_TRUE(watcher->AddWatch(other, IN_CREATE));
  Touch(other + "f");
  EXPECT_TRUE(recorder.WaitFor(other + "f", IN_CREATE));
}

TEST(WatcherFiles, RemovedWatchesAndListenersHearNothingMore) {
  fakes::TempDir dir;
  Recorder removed, kept;  // outlive the watcher, whose thread calls them
  auto watcher = CreateWatcherFiles();
  watcher->AddListener(&removed);
  watcher->AddListener(&kept);
  const std::string a = dir.path() + "/a", b = dir.path() + "/b";
  ASSERT_EQ(mkdir(a.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(b.c_str(), 0700), 0);
  ASSERT_TRUE(watcher->AddWatch(a, IN_CREATE));
  ASSERT_TRUE(watcher->AddWatch(b, IN_CREATE));
  watcher->RemoveWatch(a);
  watcher->RemoveListener(&removed);
  Touch(a + "/x");
  Touch(b + "/y");
  ASSERT_TRUE(kept.WaitFor(b + "/y", IN_CREATE));
  for (const auto& e : kept.Events()) EXPECT_EQ(e.first.find(a + "/"), std::string::npos);
  EXPECT_TRUE(removed.Events().empty());
  // The path can be watched again once removed.
  EXPECT_TRUE(watcher->AddWatch(a, IN_CREATE));
  // Also when its folder went (the kernel dropped the watch first) and came back.
  const std::string c = dir.path() + "/c";
  ASSERT_EQ(mkdir(c.c_str(), 0700), 0);
  ASSERT_TRUE(watcher->AddWatch(c, IN_DELETE_SELF));
  ASSERT_EQ(0, rmdir(c.c_str()));
  ASSERT_TRUE(kept.WaitFor(c, IN_DELETE_SELF));
  watcher->RemoveWatch(c);
  ASSERT_EQ(mkdir(c.c_str(), 0700), 0);
  EXPECT_TRUE(watcher->AddWatch(c, IN_CREATE));
}

TEST(WatcherFiles, EndsPromptlyWithNothingPending) {
  const auto start = std::chrono::steady_clock::now();
  { auto watcher = CreateWatcherFiles(); }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace watcher_files
