/*
 * Tests GetFileStatus, which reports a path's status without following a final symlink and maps
 * errno to oxa result codes. This includes paths longer than PATH_MAX, which it reaches by opening
 * directory prefixes with OpenLongPathPrefix and resolving the rest relative to them. The
 * long-path tests also count open descriptors to show that every intermediate directory descriptor
 * is released again.
 */
#include "oxa/system/file/file_status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "oxa/system/file/long_path.h"
#include "fakes/temp_dir.h"

namespace {

// Counts the open descriptors among 0 to 1023, to show that a call leaks none.
size_t OpenDescriptorCount() {
  size_t n = 0;
  for (int fd = 0; fd < 1024; ++fd) n += ::fcntl(fd, F_GETFD) != -1;
  return n;
}

TEST(FileStatusTest, KindsAndErrors) {
  fakes::TempDir dir;
  ASSERT_TRUE(fakes::TempDir::WriteFileAt(dir.path(), "file", "12345"));
  ASSERT_EQ(0, ::symlink("nowhere", (dir / "dangling").c_str()));
  oxa::filesystem::FileStatus st;
  ASSERT_EQ(oxa::kOk, oxa::filesystem::GetFileStatus((dir / "file").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(5, st.st_size);
  // A dangling link reports the link itself, so the final component is not followed.
  ASSERT_EQ(oxa::kOk, oxa::filesystem::GetFileStatus((dir / "dangling").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(oxa::kErrFileNotFound, oxa::filesystem::GetFileStatus((dir / "missing").c_str(), &st));
  // A regular file used as a directory gives ENOTDIR, which maps to kErrPathNotFound rather than
  // the not-found code for a missing last component.
  EXPECT_EQ(oxa::kErrPathNotFound, oxa::filesystem::GetFileStatus((dir / "file/x").c_str(), &st));
}

// A 5000-byte path is reached through a chain of openat calls, each window
// cut at a '/', and no descriptor stays open.
TEST(FileStatusTest, PathsBeyondPathMax) {
  fakes::TempDir dir;
  const std::string deep = fakes::TempDir::MakeDeepChain(dir.path(), 5000);
  ASSERT_GE(deep.size(), 5000u);
  ASSERT_TRUE(fakes::TempDir::WriteFileAt(deep, "leaf", "abc"));
  const size_t fds_before = OpenDescriptorCount();
  oxa::filesystem::FileStatus st;
  ASSERT_EQ(oxa::kOk, oxa::filesystem::GetFileStatus((deep + "/leaf").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(3, st.st_size);
  ASSERT_EQ(oxa::kOk, oxa::filesystem::GetFileStatus((deep + "/").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(oxa::kErrFileNotFound, oxa::filesystem::GetFileStatus((deep + "/nope").c_str(), &st));
  // A directory of the chain that is missing.
  std::string broken = deep;
  // Changing a byte 300 characters past the base directory and its slash makes one directory name
  // of the chain refer to nothing, so the walk fails partway down.
  broken[dir.path().size() + 1 + 300] = 'x';
  EXPECT_EQ(oxa::kErrFileNotFound, oxa::filesystem::GetFileStatus((broken + "/leaf").c_str(), &st));
  // Even a failure in the middle of the chain closes each descriptor opened so far.
  EXPECT_EQ(fds_before, OpenDescriptorCount());
}

TEST(LongPathTest, RecordForShortAndLongPaths) {
  const char* shortp = "a/b";
  oxa::filesystem::LongPathRecord record;
  ASSERT_EQ(oxa::kOk, oxa::filesystem::detail::OpenLongPathPrefix(&record, shortp));
  // A path that fits in one window comes back unchanged, relative to AT_FDCWD, with no descriptor
  // to close.
  EXPECT_EQ(shortp, record.Path());
  EXPECT_EQ(AT_FDCWD, record.dir_fd);
  oxa::filesystem::ReleaseDirFd(&record);
  // ReleaseDirFd leaves dir_fd at -1 afterwards.
  EXPECT_EQ(-1, record.dir_fd);

  // 4096 bytes without any '/' in the first window.
  const std::string no_slash(5000, 'x');
  // With no '/' in the first window there is no prefix to open, so the call fails.
  ASSERT_EQ(oxa::kErrFileNotFound,
            oxa::filesystem::detail::OpenLongPathPrefix(&record, no_slash.c_str()));
  // The record is released after a failure too.
  oxa::filesystem::ReleaseDirFd(&record);

  fakes::TempDir dir;
  const std::string deep = fakes::TempDir::MakeDeepChain(dir.path(), 9000);
  const std::string target = deep + "/tail";
  // A 9000-byte path needs more than one window; the result is a real directory descriptor and a
  // remainder short enough for one system call.
  ASSERT_EQ(oxa::kOk, oxa::filesystem::detail::OpenLongPathPrefix(&record, target.c_str()));
  EXPECT_NE(AT_FDCWD, record.dir_fd);
  EXPECT_LT(std::string(record.Path()).size(), 4096u);
  oxa::filesystem::ReleaseDirFd(&record);
}

// A run of '/' that straddles a window cut stays relative to the folder
// opened so far instead of restarting at the root.
TEST(LongPathTest, SlashRunAtTheCutStaysRelative) {
  fakes::TempDir dir;
  std::string deep = dir.path();
  while (4095 - deep.size() - 1 > 255) deep = fakes::TempDir::MakeDeepChain(deep, deep.size() + 1);
  deep = fakes::TempDir::MakeDeepChain(deep, 4095, 4095 - deep.size() - 1, 'e');
  ASSERT_EQ(4095u, deep.size());
  ASSERT_TRUE(fakes::TempDir::WriteFileAt(deep, "leaf", "abcd"));
  oxa::filesystem::FileStatus st;
  // Byte 4095 is the first '/', so the window cut lands inside the "//" run.
  ASSERT_EQ(oxa::kOk, oxa::filesystem::GetFileStatus((deep + "//leaf").c_str(), &st));
  EXPECT_EQ(4, st.st_size);
  // A run of slashes alone after the chain still resolves to its deepest directory.
  ASSERT_EQ(oxa::kOk, oxa::filesystem::GetFileStatus((deep + "///").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
