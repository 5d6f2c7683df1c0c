/*
 * Runs CreateDirectories on a real temporary folder. It checks that missing parents are created
 * and a repeat call changes nothing, and that a given mode is narrowed by the creation mask. It
 * also covers relative paths with doubled or trailing slashes, files and links in the way, and
 * paths past PATH_MAX. The fixture clears the creation mask before each test and restores it
 * after, so the default mode shows unnarrowed.
 */
#include "oxa/system/file/create_directories.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"

namespace {

// lstat makes a symbolic link report itself; a missing path gives 0, which S_ISDIR reads as not a
// folder.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

class CreateDirectoriesTest : public ::testing::Test {
 protected:
  void SetUp() override { old_mask_ = ::umask(0); }
  void TearDown() override { ::umask(old_mask_); }
  fakes::TempDir dir_;
  mode_t old_mask_ = 0;
};

TEST_F(CreateDirectoriesTest, CreatesMissingParentsAndIsIdempotent) {
  const std::string target = dir_ / "x/y/z";
  const oxa::types::string_t path(target.c_str());
  ASSERT_EQ(oxa::kOk, oxa::filesystem::CreateDirectories(path));
  for (const char* p : {"x", "x/y", "x/y/z"}) {
    EXPECT_TRUE(S_ISDIR(ModeOf(dir_ / p))) << p;
    // With the mask cleared, 0700 is the mode used when none is given, for every parent too.
    EXPECT_EQ(0700u, ModeOf(dir_ / p) & 07777u) << p;
  }
  // The caller's path string is left as it was.
  EXPECT_STREQ(target.c_str(), path.c_str());
  ASSERT_EQ(oxa::kOk, oxa::filesystem::CreateDirectories(path));
  struct stat st;
  ASSERT_EQ(0, ::stat((dir_ / "x/y/z").c_str(), &st));
  EXPECT_EQ(2u, st.st_nlink);  // nothing was created inside

  // An explicit mode, narrowed by the creation mask.
  ::umask(022);
  ASSERT_EQ(oxa::kOk, oxa::filesystem::CreateDirectories(oxa::types::string_t((dir_ / "m/n").c_str()), 0777));
  // 0777 narrowed by a mask of 022 gives 0755, for the new parent as well as the last part.
  EXPECT_EQ(0755u, ModeOf(dir_ / "m") & 07777u);
  EXPECT_EQ(0755u, ModeOf(dir_ / "m/n") & 07777u);
}

TEST_F(CreateDirectoriesTest, RelativePathWithDoubledAndTrailingSeparators) {
  char old_cwd[4096];
  ASSERT_NE(nullptr, ::getcwd(old_cwd, sizeof old_cwd));
  // The path is relative, so the call runs inside the temporary folder, and the old folder is
  // restored before any assertion that could end the test early.
  ASSERT_EQ(0, ::chdir(dir_.path().c_str()));
  const oxa::result_t r = oxa::filesystem::CreateDirectories(oxa::types::string_t("a//b/"));
  ASSERT_EQ(0, ::chdir(old_cwd));
  EXPECT_EQ(oxa::kOk, r);
  EXPECT_TRUE(S_ISDIR(ModeOf(dir_ / "a/b")));
}

TEST_F(CreateDirectoriesTest, ThingsInTheWay) {
  ASSERT_TRUE(fakes::TempDir::WriteFileAt(dir_.path(), "file"));
  ASSERT_EQ(0, ::mkdir((dir_ / "real").c_str(), 0700));
  ASSERT_EQ(0, ::symlink("real", (dir_ / "link").c_str()));
  ASSERT_EQ(0, ::symlink("file", (dir_ / "filelink").c_str()));
  ASSERT_EQ(0, ::symlink("missing", (dir_ / "dangling").c_str()));
  // A file, a link to a file or a dangling link used as a folder is refused. A link to a folder is
  // followed, so the last good case creates real/sub/deeper. An empty path and a 300-byte part
  // each have their own code.
  const struct {
    std::string path;
    oxa::result_t result;
  } cases[] = {
      {dir_ / "file/a/b", oxa::kErrInvalidPathName},
      {dir_ / "file", oxa::kErrInvalidPathName},
      {dir_ / "filelink/a", oxa::kErrInvalidPathName},
      {dir_ / "dangling/a", oxa::kErrInvalidPathName},
      {dir_ / "link", oxa::kOk},
      {dir_ / "link/sub/deeper", oxa::kOk},
      {"", oxa::kErrFileNotFound},
      {dir_ / std::string(300, 'n'), oxa::kErrInvalidSize},  // ENAMETOOLONG
  };
  for (const auto& c : cases) {
    const oxa::types::string_t path(c.path.c_str());
    EXPECT_EQ(c.result, oxa::filesystem::CreateDirectories(path)) << c.path;
    EXPECT_STREQ(c.path.c_str(), path.c_str());
  }
  EXPECT_TRUE(S_ISDIR(ModeOf(dir_ / "real/sub/deeper")));
}

TEST_F(CreateDirectoriesTest, PartsBeyondPathMax) {
  // The existing part of a long path is found through descriptors; a new
  // part of 4096 bytes or more cannot be created.
  const std::string deep = fakes::TempDir::MakeDeepChain(dir_.path(), 5000);
  // The deep chain already exists, so this succeeds; adding a new part to it is refused.
  EXPECT_EQ(oxa::kOk, oxa::filesystem::CreateDirectories(oxa::types::string_t(deep.c_str())));
  EXPECT_EQ(oxa::kErrInvalidSize,
            oxa::filesystem::CreateDirectories(oxa::types::string_t((deep + "/new").c_str())));
}

}  // namespace
