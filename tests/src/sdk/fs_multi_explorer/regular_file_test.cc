#include "fs_multi_explorer/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "test_tree.h"

namespace fs_multi_explorer {
namespace {

// Nothing a walk hands on may block the opener or lead it outside the tree.
TEST(OpenRegularFile, OnlyRegularFilesOpenAndNothingBlocks) {
  testing::TempDir tmp;
  testing::MakeFile(tmp / "file", "abc");
  testing::MakeFifo(tmp / "fifo");
  testing::MakeSocket(tmp / "sock");
  testing::MakeSymlink("file", tmp / "link_to_file");
  testing::MakeSymlink("fifo", tmp / "link_to_fifo");
  testing::MakeSymlink("/dev/zero", tmp / "link_to_device");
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

}  // namespace
}  // namespace fs_multi_explorer
