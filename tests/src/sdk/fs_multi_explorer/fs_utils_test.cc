/*
 * Checks the helpers the explorer builds on: mapping file-type fields and directory-entry types to
 * object-type values, classifying real objects with and without a directory entry, POSIX base
 * names, the file-system-type filter for checked folder names, error objects, and the directory
 * reader's listing and open errors. The tests work on real paths, both under a temporary folder
 * and at fixed system paths such as /, /proc and /dev/null.
 */
#include "fs_utils.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "fakes/test_tree.h"

namespace fs_multi_explorer {
namespace {

using detail::FsUtilsImpl;
using detail::ProviderImpl;
using TempDir = fakes::WalkableTempDir;

TEST(ObjectType, FileTypeFieldsAndEntryTypes) {
  struct Case {
    uint32_t mode;
    uint32_t expected;
  } cases[] = {
      {S_IFREG, 2}, {S_IFDIR, 4}, {S_IFLNK, 26}, {S_IFBLK, 20},
      {S_IFCHR, 16}, {S_IFIFO, 16}, {S_IFSOCK, 22}, {0xE000, 30},
      {0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyFileTypeField(c.mode), c.expected) << std::hex << c.mode;
    // Shifting the mode right by 12 turns an S_IF* field into the matching DT_* value, so one
    // table checks both classifiers. 0xE000 >> 12 equals DT_WHT, and both are expected to give 30.
    EXPECT_EQ(ClassifyDirEntryType(c.mode >> 12), c.expected) << std::hex << c.mode;
  }
  EXPECT_EQ(ClassifyDirEntryType(DT_LNK), 26u);
  EXPECT_EQ(ClassifyDirEntryType(DT_WHT), 30u);
}

TEST(FsUtils, ClassifiesRealObjectsByEntryAndByLstat) {
  TempDir tmp;
  fakes::MakeFile(tmp / "file");
  fakes::MakeDir(tmp / "dir");
  fakes::MakeSymlink("dir", tmp / "link_to_dir");
  fakes::MakeSymlink("missing", tmp / "dangling");
  fakes::MakeFifo(tmp / "fifo");
  fakes::MakeSocket(tmp / "sock");
  const std::map<std::string, uint32_t> expected = {
      {"file", 2}, {"dir", 4}, {"link_to_dir", 26}, {"dangling", 26}, {"fifo", 16}, {"sock", 22}};

  FsUtilsImpl utils;
  std::map<std::string, uint32_t> by_entry;
  DIR* dir = opendir(tmp.path().c_str());
  ASSERT_NE(dir, nullptr);
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    by_entry[name] = utils.GetObjectType(tmp / name, entry);
    // An entry of unknown type falls back to lstat of the path.
    struct dirent unknown = *entry;
    unknown.d_type = DT_UNKNOWN;
    EXPECT_EQ(utils.GetObjectType(tmp / name, &unknown), expected.at(name)) << name;
    EXPECT_EQ(utils.GetObjectType(tmp / name, nullptr), expected.at(name)) << name;
  }
  closedir(dir);
  EXPECT_EQ(by_entry, expected);
  // The character device /dev/null gets the same value as a FIFO.
  EXPECT_EQ(utils.GetObjectType("/dev/null", nullptr), 16u);

  // A missing path yields 0 and leaves ENOENT in GetLastError.
  EXPECT_EQ(utils.GetObjectType(tmp / "nothing", nullptr), 0u);
  EXPECT_EQ(utils.GetLastError()->GetCode(), ENOENT);
}

TEST(FsUtils, FileNameIsPosixBasename) {
  FsUtilsImpl utils;
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/", "b"}, {"/a/b", "b"}, {"/", "/"}, {"///", "/"}, {"", "."}, {"name", "name"},
      {"/a//b//", "b"}, {"/trailing.", "trailing."}};
  // Trailing slashes are stripped, an all-slash path gives "/", and an empty path gives ".".
  for (const auto& c : cases) EXPECT_EQ(utils.GetFileName(c.first), c.second) << c.first;
}

TEST(FsUtils, PseudoFileSystemNamesAreCheckedOnlyByName) {
  FsUtilsImpl utils;
  // Unchecked names are allowed without a query, even where nothing exists.
  EXPECT_TRUE(utils.IsFileSystemAllowed("/nonexistent/proc", "proc"));
  EXPECT_TRUE(utils.IsFileSystemAllowed("/nonexistent/home", "home"));
  // procfs and sysfs are refused under a checked name.
  EXPECT_FALSE(utils.IsFileSystemAllowed("/proc", "sys"));
  struct statfs fs;
  // This case is checked only where statfs of /sys reports the type the test expects.
  if (statfs("/sys", &fs) == 0 && fs.f_type == 0x62656572) {
    EXPECT_FALSE(utils.IsFileSystemAllowed("/sys", "sys"));
  }
  try {
    // A checked name whose path cannot be queried throws FsException carrying the statfs errno.
    utils.IsFileSystemAllowed("/nonexistent/dev", "dev");
    ADD_FAILURE() << "no exception";
  } catch (const FsException& e) {
    EXPECT_STREQ(e.what(), "Failed to get file system type");
    EXPECT_EQ(e.GetError()->GetCode(), ENOENT);
  }
  // A folder named "dev" on an ordinary disk is walked.
  TempDir tmp;
  fakes::MakeDir(tmp / "dev");
  ASSERT_EQ(statfs(tmp.path().c_str(), &fs), 0);
  const uint32_t type = static_cast<uint32_t>(fs.f_type);  // an int on 32-bit ARM
  // The positive case is asserted only on the three file-system types listed here.
  if (type == 0xEF53 || type == 0x58465342 || type == 0x9123683E) {
    EXPECT_TRUE(utils.IsFileSystemAllowed(tmp / "dev", "dev"));
  }
  EXPECT_FALSE(detail::IsFileSystemTypeAllowed(0x01021994));  // tmpfs
  EXPECT_FALSE(detail::IsFileSystemTypeAllowed(0x12345678));  // unknown
  EXPECT_TRUE(detail::IsFileSystemTypeAllowed(0xB550CA10));   // sdcardfs
}

TEST(FsError, MessagesAndAccessErrors) {
  // Code 0 gives an empty message and an unknown code gives "Unknown error". Only EPERM and EACCES
  // count as access denied.
  EXPECT_EQ(MakeFsError(0)->GetMessage(), "");
  EXPECT_EQ(MakeFsError(ENOENT)->GetMessage(), std::strerror(ENOENT));
  EXPECT_EQ(MakeFsError(99999)->GetMessage(), "Unknown error");
  EXPECT_TRUE(MakeFsError(EPERM)->IsAccessDenied());
  EXPECT_TRUE(MakeFsError(EACCES)->IsAccessDenied());
  EXPECT_FALSE(MakeFsError(ENOENT)->IsAccessDenied());
}

TEST(Dir, ListsEntriesWithFullPaths) {
  ProviderImpl provider;
  auto root = provider.OpenDir("/");
  EXPECT_FALSE(root->GetError());
  bool saw_etc = false;
  // Next advances to each entry; GetPath joins the folder path and the entry name, so no doubled
  // slash appears under "/".
  while (root->Next()) {
    if (root->GetName() == "etc") {
      saw_etc = true;
      EXPECT_EQ(root->GetPath(), "/etc");
      EXPECT_EQ(root->GetObjectType(), 4u);
    }
  }
  EXPECT_TRUE(saw_etc);

  TempDir tmp;
  // Names that begin or end with dots must not be mistaken for "." or "..".
  fakes::MakeFile(tmp / "x.");
  fakes::MakeFile(tmp / "..y");
  auto paths = Utils::ListDirectoryPaths(tmp.path());
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{tmp / "..y", tmp / "x."}));

  auto dir = provider.OpenDir(tmp.path());
  // Asking for a type before any Next has moved to an entry throws std::runtime_error.
  EXPECT_THROW(dir->GetObjectType(), std::runtime_error);  // no current entry
}

TEST(Dir, OpenErrorsAreKept) {
  ProviderImpl provider;
  struct Case {
    std::string path;
    int code;
  } cases[] = {{"", ENOENT}, {"/nonexistent", ENOENT}, {"/dev/null", ENOTDIR}};
  for (const Case& c : cases) {
    // OpenDir does not throw. It keeps the error, and Next then reports no entries.
    auto dir = provider.OpenDir(c.path);
    ASSERT_TRUE(dir->GetError()) << c.path;
    EXPECT_EQ(dir->GetError()->GetCode(), c.code) << c.path;
    EXPECT_FALSE(dir->Next());
  }
  try {
    // Unlike OpenDir, Utils::ListDirectory throws, and the path appears in the message.
    Utils::ListDirectory("/nonexistent");
    ADD_FAILURE() << "no exception";
  } catch (const FsException& e) {
    EXPECT_STREQ(e.what(), "Utils::ListDirectory(): failed to open dir:/nonexistent");
    EXPECT_EQ(e.GetError()->GetCode(), ENOENT);
  }
}

}  // namespace
}  // namespace fs_multi_explorer
