#include "fs_multi_explorer/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <functional>

#include "fs_explorer_impl.h"
#include "fakes/test_tree.h"

namespace fs_multi_explorer {
namespace {

// Nothing a walk hands on may block the opener or lead it outside the tree.
TEST(OpenRegularFile, OnlyRegularFilesOpenAndNothingBlocks) {
  fakes::WalkableTempDir tmp;
  fakes::MakeFile(tmp / "file", "abc");
  fakes::MakeFifo(tmp / "fifo");
  fakes::MakeSocket(tmp / "sock");
  fakes::MakeSymlink("file", tmp / "link_to_file");
  fakes::MakeSymlink("fifo", tmp / "link_to_fifo");
  fakes::MakeSymlink("/dev/zero", tmp / "link_to_device");
  struct Case {
    std::string name;
    int error;
  } cases[] = {{"file", 0},           {"fifo", EINVAL},         {"sock", ENXIO},
               {"link_to_file", ELOOP}, {"link_to_fifo", ELOOP}, {"link_to_device", ELOOP},
               {"missing", ENOENT}};
  for (const Case& c : cases) {
    int32_t error = 0;
    int fd = OpenRegularFile(tmp / c.name, &error);
    if (c.error == 0) {
      ASSERT_GE(fd, 0) << c.name;
      EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      char buffer[4] = {};
      EXPECT_EQ(read(fd, buffer, sizeof(buffer)), 3);
      close(fd);
    } else {
      EXPECT_EQ(fd, -1) << c.name;
      EXPECT_EQ(error, c.error) << c.name;
    }
  }
  int32_t error = 0;
  EXPECT_EQ(OpenRegularFile("/dev/null", &error), -1);
  EXPECT_EQ(error, EINVAL);
}

// R/P/f ("inside") and R/P/other, beside O/f ("OUTSIDE"); P recorded as the
// walk records it, with descriptors of R and P cached.
struct Fixture {
  Fixture() {
    fakes::MakeDir(tmp / "R");
    fakes::MakeDir(tmp / "R/P");
    fakes::MakeFile(tmp / "R/P/f", "inside");
    fakes::MakeFile(tmp / "R/P/other", "other");
    fakes::MakeDir(tmp / "R/P/sub");
    fakes::MakeDir(tmp / "O");
    fakes::MakeFile(tmp / "O/f", "OUTSIDE");
    FolderLease lease;
    EXPECT_EQ(VerifiedFolder::OpenRoot(cache, tmp / "R", false, &root, &lease), 0);
    EXPECT_EQ(VerifiedFolder::Identify(lease, "P", &folder), 0);
    EXPECT_EQ(folder->Open(&lease), 0);
  }
  void SwapParentForLink() {
    ASSERT_EQ(rename((tmp / "R/P").c_str(), (tmp / "R/P.old").c_str()), 0);
    fakes::MakeSymlink(tmp / "O", tmp / "R/P");
  }
  std::string Read(int32_t* error, FileId* id = nullptr) {
    int fd = -1;
    *error = OpenRegularFileAt(*folder, "f", &fd, id);
    if (*error != 0) return std::string();
    char buffer[16];
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    close(fd);
    return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  }

  fakes::WalkableTempDir tmp;
  std::shared_ptr<detail::DescriptorCache> cache = std::make_shared<detail::DescriptorCache>(8);
  std::shared_ptr<const VerifiedFolder> root;
  std::shared_ptr<const VerifiedFolder> folder;
};

// A file is opened beneath the folder the walk verified: once that folder is
// swapped for a link, a consumer reads the file that was listed (through the
// descriptor still open) or nothing, never the file the link leads to.
TEST(OpenRegularFileAt, NeverReadsThroughASwappedFolder) {
  for (bool evicted : {false, true}) {
    SCOPED_TRACE(evicted ? "evicted" : "cached");
    Fixture fixture;
    int32_t error = 0;
    FileId id;
    EXPECT_EQ(fixture.Read(&error, &id), "inside");
    struct stat st;
    ASSERT_EQ(stat((fixture.tmp / "R/P/f").c_str(), &st), 0);
    EXPECT_EQ(id, FileIdOf(st));
    fixture.SwapParentForLink();
    if (evicted) fixture.cache->Trim();
    const std::string text = fixture.Read(&error);
    EXPECT_EQ(text, evicted ? "" : "inside");
    EXPECT_EQ(error, evicted ? ELOOP : 0);
  }
  Fixture fixture;
  int fd = -1;
  for (const char* name : {"..", ".", "", "sub/../f", "/etc/passwd"}) {
    EXPECT_EQ(OpenRegularFileAt(*fixture.folder, name, &fd, nullptr), EINVAL) << name;
  }
  EXPECT_EQ(OpenRegularFileAt(*fixture.folder, "sub", &fd, nullptr), EINVAL);
  EXPECT_EQ(OpenRegularFileAt(*fixture.folder, "missing", &fd, nullptr), ENOENT);
  // The size comes with the descriptor, which is in blocking mode.
  uint64_t size = 0;
  ASSERT_EQ(OpenRegularFileAt(*fixture.folder, "other", &fd, nullptr, &size), 0);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  close(fd);
}

// A reader that restores blocking mode itself gets the descriptor as it was
// opened, non-blocking, and still only for a regular file.
TEST(OpenRegularFileAt, LeavesNonBlockingModeToTheReaderThatAsks) {
  Fixture fixture;
  fakes::MakeFifo(fixture.tmp / "R/P/fifo");
  fakes::MakeSymlink("other", fixture.tmp / "R/P/link");
  int fd = -1;
  EXPECT_EQ(OpenRegularFileAt(*fixture.folder, "fifo", &fd, nullptr, nullptr,
                              Blocking::kLeftToReader),
            EINVAL);
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "link" : "file");
    uint64_t size = 0;
    ASSERT_EQ(link ? OpenLinkTargetAt(*fixture.folder, "link", &fd, nullptr, &size,
                                      Blocking::kLeftToReader)
                   : OpenRegularFileAt(*fixture.folder, "other", &fd, nullptr, &size,
                                       Blocking::kLeftToReader),
              0);
    EXPECT_EQ(size, 5u);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    char buffer[8];
    EXPECT_EQ(pread(fd, buffer, sizeof(buffer), 0), 5);
    EXPECT_TRUE(RestoreBlocking(fd));
    EXPECT_EQ(fcntl(fd, F_GETFL) & (O_NONBLOCK | O_ACCMODE), O_RDONLY);
    EXPECT_FALSE(RestoreBlocking(fd)) << "blocking already";
    close(fd);
  }
  EXPECT_FALSE(RestoreBlocking(-1));
}

// A file is deleted only while its name still holds the object that was
// opened, and only beneath the verified folder.
TEST(DeleteFileAt, DeletesOnlyTheFileThatWasScanned) {
  struct Case {
    const char* change;
    int32_t error;
  } cases[] = {{"none", 0},           {"replaced", ESTALE}, {"gone", ENOENT},
               {"parent to link", ELOOP}, {"folder id", EISDIR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    Fixture fixture;
    int32_t error = 0;
    FileId scanned;
    ASSERT_EQ(fixture.Read(&error, &scanned), "inside");
    const std::string change = c.change;
    const std::string f = fixture.tmp / "R/P/f";
    std::string name = "f";
    if (change == "replaced") {
      ASSERT_EQ(rename((fixture.tmp / "R/P/other").c_str(), f.c_str()), 0);
    }
    if (change == "gone") {
      ASSERT_EQ(unlink(f.c_str()), 0);
    }
    if (change == "parent to link") {
      fixture.SwapParentForLink();
      fixture.cache->Trim();
    }
    if (change == "folder id") {
      struct stat st;
      ASSERT_EQ(stat((fixture.tmp / "R/P/sub").c_str(), &st), 0);
      scanned = FileIdOf(st);
      name = "sub";
    }
    EXPECT_EQ(DeleteFileAt(*fixture.folder, name, scanned), c.error);
    struct stat st;
    const std::string kept = change == "parent to link" ? fixture.tmp / "R/P.old/f" : f;
    EXPECT_EQ(lstat(kept.c_str(), &st) == 0, change != "none" && change != "gone");
    EXPECT_EQ(lstat((fixture.tmp / "O/f").c_str(), &st), 0);  // never touched
  }
  Fixture fixture;
  for (const char* name : {"..", ".", "", "sub/../f"}) {
    EXPECT_EQ(DeleteFileAt(*fixture.folder, name, FileId{}), EINVAL) << name;
  }
  // Items without a folder (error items, initial objects) have no file.
  detail::FsItemImpl error_item("/x", std::string(), 0, MakeFsError(EIO), nullptr);
  int fd = -1;
  EXPECT_EQ(OpenItemFile(error_item, &fd, nullptr), EINVAL);
  EXPECT_EQ(DeleteItemFile(error_item, FileId{}), EINVAL);
}

}  // namespace
}  // namespace fs_multi_explorer
