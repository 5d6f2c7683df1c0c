/*
 * Tests the POSIX FileHandle: a failed Open drops and closes the descriptor it held, destruction
 * closes, a file created with no mode given gets 0600 under a zero umask, and closing a bad
 * descriptor reports kErrInvalidHandle while closing an empty handle succeeds.
 */
#include "oxa/system/file/file_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"

namespace {

// F_GETFD fails with -1 only when fd is not an open descriptor, so this checks liveness without
// changing anything.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FileHandleTest, FailedOpenClosesTheOldDescriptorAndHoldsNone) {
  fakes::TempDir dir;
  oxa::posix::FileHandle handle;
  ASSERT_EQ(oxa::kOk, handle.Open((dir / "f").c_str(), O_WRONLY | O_CREAT, 0600));
  const int old_fd = handle.Get();
  ASSERT_TRUE(IsOpen(old_fd));
  EXPECT_EQ(oxa::kErrFileNotFound, handle.Open((dir / "missing/x").c_str(), O_RDONLY));
  EXPECT_EQ(-1, handle.Get());
  EXPECT_FALSE(IsOpen(old_fd));
}

TEST(FileHandleTest, DestructionClosesAndCreatedFilesAreNotWorldWritable) {
  fakes::TempDir dir;
  // A zero umask removes the process mask, so the mode checked at the end is exactly the one Open
  // passed to the system.
  const mode_t old_mask = ::umask(0);
  int fd = -1;
  {
    oxa::posix::FileHandle handle;
    ASSERT_EQ(oxa::kOk, handle.Open((dir / "f").c_str(), O_WRONLY | O_CREAT));
    fd = handle.Get();
  }
  ::umask(old_mask);
  EXPECT_FALSE(IsOpen(fd));
  struct stat st;
  ASSERT_EQ(0, ::stat((dir / "f").c_str(), &st));
  // Only the permission bits are compared; with no mask applied, 0600 shows that the default mode
  // leaves group and other out.
  EXPECT_EQ(0600u, st.st_mode & 07777u);
}

TEST(FileHandleTest, CloseReportsABadDescriptor) {
  EXPECT_EQ(oxa::kErrInvalidHandle, oxa::detail::CloseFileDescriptor(-1));
  oxa::posix::FileHandle empty;
  EXPECT_EQ(oxa::kOk, empty.Close());
}

}  // namespace
