/*
 * Tests RemoveAll, which deletes a file-system tree: links are removed without being followed,
 * trees deeper than a single path can name are handled, roots spelled with trailing slashes, "."
 * or ".." are checked, and an unreadable folder leaves its parent with an error. Exists uses
 * lstat, so a dangling link still counts as present. RunAsNobody forks so that dropping privileges
 * affects only the child, and returns the child's result as an exit status for the parent to
 * check.
 */
#include "oxa/system/file/remove_all.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

[[nodiscard]] oxa::result_t RemoveAll(const std::string& path) {
  return oxa::filesystem::RemoveAll(oxa::types::string_t(path.c_str()));
}

// Runs `body` in a child process as the unprivileged user 65534 and returns
// its exit status (0 for success); -1 when the switch is not possible.
template <class Body>
int RunAsNobody(Body body) {
  // The test process keeps its privileges; only the child switches user.
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    // The group must change first, because after setuid the process could no longer change it;
    // exit code 100 marks a failed switch.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(100);
    // _exit skips the atexit handlers and gtest state the child copied from the parent.
    _exit(body());
  }
  int status = 0;
  // A failed wait and a child ended by a signal both give -1.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(RemoveAllTest, RemovesTreeAndLinksButNotLinkTargets) {
  fakes::TempDir dir;
  const std::string root = dir / "tree";
  ASSERT_EQ(0, ::mkdir(root.c_str(), 0700));
  for (const char* d : {"a", "a/b", "a/b/c", "empty"}) ASSERT_EQ(0, ::mkdir((root + "/" + d).c_str(), 0700));
  for (const char* f : {"top", "a/f", "a/b/c/g"}) ASSERT_TRUE(fakes::TempDir::WriteFileAt(root, f, "x"));
  // A fifo must be removed like any other entry; opening it for reading would block.
  ASSERT_EQ(0, ::mkfifo((root + "/a/fifo").c_str(), 0600));
  ASSERT_EQ(0, ::mkdir((dir / "outside").c_str(), 0700));
  ASSERT_TRUE(fakes::TempDir::WriteFileAt(dir / "outside", "keep", "precious"));
  // Links to a folder and to a file outside the tree: the links must go while outside/keep stays.
  ASSERT_EQ(0, ::symlink((dir / "outside").c_str(), (root + "/a/b/to_dir").c_str()));
  ASSERT_EQ(0, ::symlink((dir / "outside/keep").c_str(), (root + "/to_file").c_str()));
  ASSERT_EQ(0, ::symlink("missing", (root + "/dangling").c_str()));
  // The chain's path is longer than 9000 characters, beyond what one path argument to the system
  // accepts.
  const std::string deep = fakes::TempDir::MakeDeepChain(root + "/a", 9000);
  ASSERT_GT(deep.size(), 9000u);
  ASSERT_TRUE(fakes::TempDir::WriteFileAt(deep, "bottom"));
  // The escaping link is made relative to an open folder descriptor, since the deep path is too
  // long to name directly.
  const int deep_fd = fakes::TempDir::OpenDirChain(deep);
  ASSERT_GE(deep_fd, 0);
  EXPECT_EQ(0, ::symlinkat((dir / "outside").c_str(), deep_fd, "escape"));
  ::close(deep_fd);

  EXPECT_EQ(oxa::kOk, RemoveAll(root));
  EXPECT_FALSE(Exists(root));
  EXPECT_TRUE(Exists(dir / "outside/keep"));
  struct stat st;
  ASSERT_EQ(0, ::stat((dir / "outside/keep").c_str(), &st));
  // keep still holds its 8 bytes, so no link was followed.
  EXPECT_EQ(8, st.st_size);
}

TEST(RemoveAllTest, RootKinds) {
  fakes::TempDir dir;
  ASSERT_TRUE(fakes::TempDir::WriteFileAt(dir.path(), "file"));
  ASSERT_EQ(0, ::mkdir((dir / "target").c_str(), 0700));
  ASSERT_TRUE(fakes::TempDir::WriteFileAt(dir / "target", "inner"));

  // A missing root gives kErrFileNotFound; a regular file as root is refused with kErrPathNotFound
  // and stays.
  EXPECT_EQ(oxa::kErrFileNotFound, RemoveAll(dir / "missing"));
  EXPECT_EQ(oxa::kErrPathNotFound, RemoveAll(dir / "file"));
  EXPECT_TRUE(Exists(dir / "file"));
  // A trailing '/' would make the system follow the link: the path names
  // the link all the same, and only the link goes.
  for (const char* spelling : {"link/", "link//"}) {
    // The link is made again on each pass because the previous pass removed it.
    ASSERT_EQ(0, ::symlink("target", (dir / "link").c_str()));
    EXPECT_EQ(oxa::kOk, RemoveAll(dir / spelling)) << spelling;
    EXPECT_FALSE(Exists(dir / "link")) << spelling;
    EXPECT_TRUE(Exists(dir / "target/inner")) << spelling;
  }
  ASSERT_EQ(0, ::symlink("target", (dir / "link").c_str()));
  EXPECT_EQ(oxa::kOk, RemoveAll(dir / "link"));
  EXPECT_FALSE(Exists(dir / "link"));
  EXPECT_TRUE(Exists(dir / "target/inner"));
  ASSERT_TRUE(fakes::TempDir::WriteFileAt(dir / "target", "sub"));
  // With a trailing slash on a real folder, the folder and its contents go.
  EXPECT_EQ(oxa::kOk, RemoveAll(dir / "target/"));
  EXPECT_FALSE(Exists(dir / "target"));

  // "." and ".." as the last component are refused before anything goes.
  ASSERT_EQ(0, ::mkdir((dir / "target").c_str(), 0700));
  ASSERT_TRUE(fakes::TempDir::WriteFileAt(dir / "target", "inner"));
  ASSERT_EQ(0, ::mkdir((dir / "target/sub").c_str(), 0700));
  // Trailing slashes do not hide a last "." or ".." component, and nothing under dir may be
  // removed.
  for (const char* spelling : {"target/.", "target/./", "target/sub/..", "target/sub/../", "."}) {
    EXPECT_EQ(oxa::kErrInvalidArgument, RemoveAll(dir / spelling)) << spelling;
  }
  EXPECT_TRUE(Exists(dir / "file"));
  EXPECT_TRUE(Exists(dir / "target/sub"));
  EXPECT_TRUE(Exists(dir / "target/inner"));

  // An empty path never empties the current directory.
  char old_cwd[4096];
  ASSERT_NE(nullptr, ::getcwd(old_cwd, sizeof old_cwd));
  // Runs from inside dir so that, if an empty path meant the current folder, only the temporary
  // tree would suffer and the check on file would catch it.
  ASSERT_EQ(0, ::chdir(dir.path().c_str()));
  const oxa::result_t r = RemoveAll("");
  // The old folder comes back before the expectations, so the rest of the run is unaffected.
  ASSERT_EQ(0, ::chdir(old_cwd));
  EXPECT_EQ(oxa::kErrFileNotFound, r);
  EXPECT_TRUE(Exists(dir / "file"));
}

TEST(RemoveAllTest, RootDeeperThanPathMax) {
  fakes::TempDir dir;
  // root continues below deep with components of 100 'r' characters, as the check at the end
  // shows.
  const std::string deep = fakes::TempDir::MakeDeepChain(dir.path(), 6000);
  const std::string root = fakes::TempDir::MakeDeepChain(deep, deep.size() + 1000, 100, 'r');
  ASSERT_TRUE(fakes::TempDir::WriteFileAt(root, "f"));
  // first names the first of those components: deep, one '/', then 100 characters.
  const std::string first = root.substr(0, deep.size() + 101);
  EXPECT_EQ(oxa::kOk, RemoveAll(first));
  const int fd = fakes::TempDir::OpenDirChain(deep);
  ASSERT_GE(fd, 0);
  struct stat st;
  // Reached through descriptors step by step, the removed component must be gone, so fstatat
  // fails.
  EXPECT_NE(0, ::fstatat(fd, std::string(100, 'r').c_str(), &st, AT_SYMLINK_NOFOLLOW));
  ::close(fd);
}

// As an unprivileged user an unreadable folder cannot be emptied: the rest
// goes, and the root's removal reports that it is not empty.
TEST(RemoveAllTest, UnreadableFolderLeavesTheRootNotEmpty) {
  // Switching users needs root, so other runs skip.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  fakes::TempDir dir;
  // The other user must be able to search the temporary folder to reach home.
  ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
  const std::string home = dir / "home";  // the user's own folder holds the root
  ASSERT_EQ(0, ::mkdir(home.c_str(), 0700));
  // home belongs to user 65534, so the child can create and remove entries in it.
  ASSERT_EQ(0, ::chown(home.c_str(), 65534, 65534));
  const std::string root = home + "/tree";
  const int status = RunAsNobody([&] {
    // Each failing step returns its own code from 1 to 8; 100 comes from a failed user switch.
    if (::mkdir(root.c_str(), 0700) != 0) return 8;
    if (::mkdir((root + "/open").c_str(), 0700) != 0 || ::mkdir((root + "/closed").c_str(), 0700) != 0) return 1;
    if (!fakes::TempDir::WriteFileAt(root + "/open", "f") || !fakes::TempDir::WriteFileAt(root + "/closed", "g"))
      return 2;
    if (!fakes::TempDir::WriteFileAt(root, "top")) return 3;
    // Mode 0 takes away the owner's own read and search rights; without root the child cannot list
    // or empty closed.
    if (::chmod((root + "/closed").c_str(), 0) != 0) return 4;
    const oxa::result_t r = RemoveAll(root);
    // Any other result is printed in hex before failing, since the child's output is the only
    // trace of it.
    if (r != static_cast<oxa::result_t>(0x80060027u)) {
      std::fprintf(stderr, "RemoveAll: %08x\n", static_cast<unsigned>(r));
      return 5;
    }
    // The readable parts are gone, while closed, and so the root, remain.
    if (Exists(root + "/open") || Exists(root + "/top")) return 6;
    if (!Exists(root + "/closed")) return 7;
    return 0;
  });
  EXPECT_EQ(0, status);
}

}  // namespace
