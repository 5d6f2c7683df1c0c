/*
 * Tests the descriptor-backed IIO stream made by CreateFileIO. Each test opens a file in a fresh
 * temporary directory with a raw open call, wraps the descriptor, and drives reads, writes, seeks,
 * sizing and reference counting through the interface. The fixture keeps the raw descriptor so a
 * test can check, after the last reference is gone, that the stream closed it.
 */
#include "oxa/system/file/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"

namespace {

class FileIOTest : public ::testing::Test {
 protected:
  oxa::intrusive_ptr<oxa::IIO> OpenStream(const char* name, int flags) {
    // O_CLOEXEC and mode 0600 are applied here rather than by CreateFileIO; the returned stream
    // then owns fd and closes it on its last release.
    const int fd = ::open((dir_ / name).c_str(), flags | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    fd_ = fd;
    return oxa::detail::CreateFileIO(fd);
  }
  fakes::TempDir dir_;
  int fd_ = -1;
};

TEST_F(FileIOTest, ReadsWritesSeeksAndCountsAsALiveObject) {
  const int32_t live = oxa::GetObjectModuleCount();
  {
    auto io = OpenStream("f", O_RDWR | O_CREAT);
    // Each live IIO adds one to the module's object count, so the count drops back to live once io
    // is released.
    EXPECT_EQ(live + 1, oxa::GetObjectModuleCount());
    uint32_t n = 0;
    ASSERT_EQ(oxa::kOk, io->Write(reinterpret_cast<const uint8_t*>("hello world"), 11, &n));
    EXPECT_EQ(11u, n);
    uint64_t pos = 0;
    ASSERT_EQ(oxa::kOk, io->GetPosition(&pos));
    EXPECT_EQ(11u, pos);
    // Seeking -5 from the end of the 11-byte file lands on offset 6, the start of "world", and
    // reports that position.
    ASSERT_EQ(oxa::kOk, io->Seek(oxa::kSeekEnd, -5, &pos));
    EXPECT_EQ(6u, pos);
    uint8_t buf[16] = {};
    ASSERT_EQ(oxa::kOk, io->Read(buf, sizeof buf, &n));
    EXPECT_EQ(5u, n);  // a short read is no error
    EXPECT_EQ(0, std::memcmp(buf, "world", 5));
    ASSERT_EQ(oxa::kOk, io->Read(buf, sizeof buf, &n));
    EXPECT_EQ(0u, n);
    // A null position out-pointer is accepted.
    ASSERT_EQ(oxa::kOk, io->Seek(oxa::kSeekBegin, 2, nullptr));
    ASSERT_EQ(oxa::kOk, io->SetSize(4));
    uint64_t size = 0;
    ASSERT_EQ(oxa::kOk, io->GetSize(&size));
    EXPECT_EQ(4u, size);
    EXPECT_EQ(oxa::kOk, io->Flush());

    void* same = nullptr;
    // QueryInterface for IIO's own id returns the same pointer with a reference added, hence the
    // Release right after.
    ASSERT_EQ(oxa::kOk, io->QueryInterface(oxa::IIO::kIid, &same));
    EXPECT_EQ(static_cast<void*>(io.get()), same);
    static_cast<oxa::IIO*>(same)->Release();
  }
  // The last reference closed the descriptor.
  EXPECT_EQ(-1, ::fcntl(fd_, F_GETFD));
  EXPECT_EQ(live, oxa::GetObjectModuleCount());
}

TEST_F(FileIOTest, RangeChecksAndSystemErrors) {
  auto io = OpenStream("r", O_RDONLY | O_CREAT);
  uint64_t pos = 77;
  // An offset of 2^31 or more, a negative absolute offset and an unknown origin are all rejected,
  // and the position out-value keeps its 77.
  EXPECT_EQ(oxa::kErrInvalidArgument, io->Seek(oxa::kSeekBegin, int64_t{1} << 31, &pos));
  EXPECT_EQ(oxa::kErrInvalidArgument, io->Seek(oxa::kSeekBegin, -1, &pos));
  EXPECT_EQ(oxa::kErrInvalidArgument, io->Seek(7, 0, &pos));
  EXPECT_EQ(77u, pos);
  // SetSize has the same 2^31 upper bound.
  EXPECT_EQ(oxa::kErrInvalidArgument, io->SetSize(uint64_t{1} << 31));
  uint32_t n = 5;
  // Writing to a read-only descriptor: EBADF.
  EXPECT_EQ(oxa::kErrInvalidHandle, io->Write(reinterpret_cast<const uint8_t*>("x"), 1, &n));
  // The written count is set to 0 when the write fails.
  EXPECT_EQ(0u, n);
}

}  // namespace
