#include "fs_multi_explorer/verified_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "fakes/test_tree.h"

namespace fs_multi_explorer {
namespace {

using detail::DescriptorCache;
using TempDir = fakes::WalkableTempDir;


FileId IdOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return FileIdOf(st);
}

std::shared_ptr<const VerifiedFolder> Root(const std::shared_ptr<DescriptorCache>& cache,
                                           const std::string& path) {
  std::shared_ptr<const VerifiedFolder> root;
  EXPECT_EQ(VerifiedFolder::OpenRoot(cache, path, false, &root, nullptr), 0) << path;
  return root;
}

// The folder `names` below `from`, recorded one level at a time; every
// folder on the way was opened once.
std::shared_ptr<const VerifiedFolder> Below(std::shared_ptr<const VerifiedFolder> from,
                                            const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    FolderLease lease;
    EXPECT_EQ(from->Open(&lease), 0);
    std::shared_ptr<const VerifiedFolder> next;
    EXPECT_EQ(VerifiedFolder::Identify(lease, name, &next), 0) << name;
    from = next;
  }
  FolderLease lease;
  EXPECT_EQ(from->Open(&lease), 0);
  return from;
}

std::string ReadAt(const FolderLease& lease, const char* name) {
  const int fd = openat(lease.Get(), name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "<" + std::to_string(errno) + ">";
  char buffer[64];
  const ssize_t n = read(fd, buffer, sizeof(buffer));
  close(fd);
  return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

// R/a/b/c/f ("inside"), and beside it O/c/f ("outside") for links to lead to.
struct Tree {
  Tree() {
    fakes::MakeDir(tmp / "R");
    fakes::MakeDir(tmp / "R/a");
    fakes::MakeDir(tmp / "R/a/b");
    fakes::MakeDir(tmp / "R/a/b/c");
    fakes::MakeFile(tmp / "R/a/b/c/f", "inside");
    fakes::MakeDir(tmp / "O");
    fakes::MakeDir(tmp / "O/c");
    fakes::MakeFile(tmp / "O/c/f", "outside");
  }
  TempDir tmp;
};

void Swap(const std::string& path, const std::function<void()>& replace) {
  ASSERT_EQ(rename(path.c_str(), (path + ".old").c_str()), 0) << path;
  replace();
}

// A folder recorded by the walk is reached again only as itself: a folder on
// the way that was swapped for a link, another folder or a file, or that
// vanished, is refused; a descriptor still open keeps reaching the folder
// that was recorded, wherever it was moved.
TEST(VerifiedFolder, ReopensOnlyTheRecordedFolder) {
  struct Case {
    const char* change;
    int32_t error;
  } cases[] = {
      {"none", 0},           {"b to link", ELOOP},  {"b to folder", ESTALE}, {"b to file", ENOTDIR},
      {"b gone", ENOENT},    {"c to link", ELOOP},  {"root to link", ELOOP},
  };
  for (const Case& c : cases) {
    for (bool evicted : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.change << (evicted ? ", evicted" : ", cached"));
      Tree tree;
      const std::string R = tree.tmp / "R";
      auto cache = std::make_shared<DescriptorCache>(16);
      auto folder = Below(Root(cache, R), {"a", "b", "c"});
      const std::string change = c.change;
      const std::string outside = tree.tmp / "O";
      if (change == "b to link") Swap(R + "/a/b", [&] { fakes::MakeSymlink(outside, R + "/a/b"); });
      if (change == "b to folder") {
        Swap(R + "/a/b", [&] {
          fakes::MakeDir(R + "/a/b");
          fakes::MakeDir(R + "/a/b/c");
        });
      }
      if (change == "b to file") Swap(R + "/a/b", [&] { fakes::MakeFile(R + "/a/b"); });
      if (change == "b gone") Swap(R + "/a/b", [] {});
      if (change == "c to link") Swap(R + "/a/b/c", [&] { fakes::MakeSymlink(outside + "/c", R + "/a/b/c"); });
      if (change == "root to link") Swap(R, [&] { fakes::MakeSymlink(outside, R); });
      if (evicted) cache->Trim();

      FolderLease lease;
      const int32_t error = folder->Open(&lease);
      if (!evicted || c.error == 0) {
        ASSERT_EQ(error, 0);
        EXPECT_EQ(ReadAt(lease, "f"), "inside");
      } else {
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(lease);
      }
    }
  }
}

TEST(VerifiedFolder, RecordsOnlyRealFoldersBySingleNames) {
  TempDir tmp;
  fakes::MakeDir(tmp / "dir");
  fakes::MakeFile(tmp / "file");
  fakes::MakeSymlink("dir", tmp / "link");
  auto cache = std::make_shared<DescriptorCache>(4);
  FolderLease lease;
  std::shared_ptr<const VerifiedFolder> root;
  ASSERT_EQ(VerifiedFolder::OpenRoot(cache, tmp.path(), false, &root, &lease), 0);
  EXPECT_EQ(root->GetId(), IdOf(tmp.path()));
  struct Case {
    const char* name;
    int32_t error;
  } cases[] = {{"dir", 0},       {"file", ENOTDIR}, {"link", ELOOP}, {"missing", ENOENT}, {"..", EINVAL},
               {".", EINVAL},    {"dir/", EINVAL},  {"", EINVAL}};
  for (const Case& c : cases) {
    std::shared_ptr<const VerifiedFolder> folder;
    EXPECT_EQ(VerifiedFolder::Identify(lease, c.name, &folder), c.error) << c.name;
    if (c.error == 0) {
      EXPECT_EQ(folder->GetId(), IdOf(tmp / c.name));
      EXPECT_EQ(folder->GetPath(), tmp / c.name);
      EXPECT_EQ(folder->GetParent(), root);
    }
  }
  // Roots: never through a link as the last component, unless asked to.
  std::shared_ptr<const VerifiedFolder> other;
  EXPECT_EQ(VerifiedFolder::OpenRoot(cache, tmp / "link", false, &other, nullptr), ELOOP);
  EXPECT_EQ(VerifiedFolder::OpenRoot(cache, tmp / "file", false, &other, nullptr), ENOTDIR);
  EXPECT_EQ(VerifiedFolder::OpenRoot(cache, tmp / "missing", false, &other, nullptr), ENOENT);
  ASSERT_EQ(VerifiedFolder::OpenRoot(cache, tmp / "link", true, &other, nullptr), 0);
  EXPECT_EQ(other->GetId(), IdOf(tmp / "dir"));
}

// Idle descriptors stay within the capacity, leased ones are never closed,
// and nothing stays open once the folders are gone.
TEST(DescriptorCache, BoundsIdleDescriptorsAndLeaksNone) {
  TempDir tmp;
  for (int i = 0; i < 20; ++i) fakes::MakeDir(tmp / ("d" + std::to_string(i)));
  const std::size_t before = fakes::OpenDescriptors();
  {
    auto cache = std::make_shared<DescriptorCache>(4);
    auto root = Root(cache, tmp.path());
    std::vector<std::shared_ptr<const VerifiedFolder>> folders;
    for (int i = 0; i < 20; ++i) {
      folders.push_back(Below(root, {"d" + std::to_string(i)}));
      FolderLease lease;
      ASSERT_EQ(folders.back()->Open(&lease), 0);
    }
    EXPECT_LE(cache->GetOpenCount(), 4u);
    EXPECT_LE(fakes::OpenDescriptors(), before + 4);

    std::vector<FolderLease> leases(8);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(folders[i]->Open(&leases[i]), 0);
    EXPECT_GE(cache->GetOpenCount(), 8u);
    for (int i = 0; i < 8; ++i) {
      struct stat st;
      ASSERT_EQ(fstat(leases[i].Get(), &st), 0);
      EXPECT_EQ(FileIdOf(st), folders[i]->GetId());
    }
    leases.clear();
    EXPECT_LE(cache->GetOpenCount(), 4u);
    cache->Trim();
    EXPECT_EQ(cache->GetOpenCount(), 0u);
    for (auto& folder : folders) {
      FolderLease lease;
      ASSERT_EQ(folder->Open(&lease), 0);
    }
  }
  EXPECT_EQ(fakes::OpenDescriptors(), before);
}

// Threads opening folders of one small cache always get a descriptor of the
// folder they asked for, never one closed or reused under them.
TEST(DescriptorCache, ThreadsSharingFoldersGetTheirOwnFolder) {
  TempDir tmp;
  for (int i = 0; i < 24; ++i) fakes::MakeDir(tmp / ("d" + std::to_string(i)));
  auto cache = std::make_shared<DescriptorCache>(3);
  auto root = Root(cache, tmp.path());
  std::vector<std::shared_ptr<const VerifiedFolder>> folders;
  for (int i = 0; i < 24; ++i) folders.push_back(Below(root, {"d" + std::to_string(i)}));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand random(static_cast<unsigned>(t));
      for (int round = 0; round < 1500; ++round) {
        const auto& folder = folders[random() % folders.size()];
        FolderLease lease;
        struct stat st;
        if (folder->Open(&lease) != 0 || fstat(lease.Get(), &st) != 0 || FileIdOf(st) != folder->GetId()) {
          ++mismatches[t];
        }
        if (round % 97 == 0) cache->Trim();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  EXPECT_LE(cache->GetOpenCount(), 3u);
}

// Threads leasing the same two folders at once (pins on pins, as consumers
// opening the files of one folder) while the cache holds one idle
// descriptor and is trimmed now and then: every lease reaches its folder,
// and once the leases are gone both folders are idle again (bounded, and
// closed by a trim).
TEST(DescriptorCache, OverlappingLeasesOfOneFolderLeaveItIdleAfterwards) {
  TempDir tmp;
  fakes::MakeDir(tmp / "a");
  fakes::MakeDir(tmp / "b");
  const std::size_t before = fakes::OpenDescriptors();
  {
    auto cache = std::make_shared<DescriptorCache>(1);
    auto root = Root(cache, tmp.path());
    const std::vector<std::shared_ptr<const VerifiedFolder>> folders{Below(root, {"a"}),
                                                                     Below(root, {"b"})};
    std::vector<std::thread> threads;
    std::vector<int> mismatches(6, 0);
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        std::minstd_rand random(static_cast<unsigned>(t));
        for (int round = 0; round < 2000; ++round) {
          const auto& folder = folders[random() % 2];
          FolderLease outer, inner;
          struct stat st;
          if (folder->Open(&outer) != 0 || folder->Open(&inner) != 0 || outer.Get() != inner.Get() ||
              fstat(inner.Get(), &st) != 0 || FileIdOf(st) != folder->GetId()) {
            ++mismatches[t];
          }
          if (round % 89 == 0) cache->Trim();
        }
      });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 6; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    EXPECT_LE(cache->GetOpenCount(), 1u);
    cache->Trim();
    EXPECT_EQ(cache->GetOpenCount(), 0u);
  }
  EXPECT_EQ(fakes::OpenDescriptors(), before);
}

}  // namespace
}  // namespace fs_multi_explorer

namespace fs_multi_explorer {
namespace {

// Back up a chain far deeper than the cache holds, each folder is reached
// from its open child: no walk from the root for every level.
TEST(DescriptorCache, WalkingBackUpADeepChainReopensFromChildren) {
  TempDir tmp;
  constexpr int kDepth = 200;
  std::string path = tmp.path();
  for (int level = 0; level < kDepth; ++level) {
    path += "/d";
    fakes::MakeDir(path);
  }
  auto cache = std::make_shared<DescriptorCache>(8);
  std::vector<std::shared_ptr<const VerifiedFolder>> chain{Root(cache, tmp.path())};
  for (int level = 0; level < kDepth; ++level) chain.push_back(Below(chain.back(), {"d"}));
  const std::size_t before = fakes::OpenDescriptors();
  int steps = 0;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    FolderLease lease;
    ASSERT_EQ((*it)->Open(&lease), 0);
    struct stat st;
    ASSERT_EQ(fstat(lease.Get(), &st), 0);
    EXPECT_EQ(FileIdOf(st), (*it)->GetId());
    ++steps;
  }
  EXPECT_EQ(steps, kDepth + 1);
  EXPECT_LE(fakes::OpenDescriptors(), before + 1);
}

}  // namespace
}  // namespace fs_multi_explorer
