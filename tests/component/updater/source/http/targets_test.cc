#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "oxa/result_codes.h"
#include "varno/http/download_target.h"

namespace VARNO {
namespace {

TEST(DownloadTarget, LimitedBufferRefusesGrowthPastLimit) {
  std::vector<uint8_t> data;
  LimitedBufferDownloadTarget target(data, 100);
  const std::vector<uint8_t> sixty(60, 1);
  const std::vector<uint8_t> fifty(50, 2);
  EXPECT_EQ(target.write(sixty.data(), sixty.size()), kUpdOk);
  EXPECT_EQ(target.write(fifty.data(), fifty.size()), kUpdDownloadError);
  EXPECT_EQ(target.size(), 60u);
  EXPECT_EQ(target.write(fifty.data(), 40), kUpdOk);
  EXPECT_EQ(target.size(), 100u);
  EXPECT_EQ(target.resumeOffset(), 0u);
  EXPECT_EQ(target.write(fifty.data(), 1), kUpdDownloadError);
}

TEST(DownloadTarget, LimitedAdapterRefusesGrowthPastLimit) {
  std::vector<uint8_t> data;
  LimitedWriteIoAdapter io(data, 100);
  const std::vector<uint8_t> bytes(60, 7);
  uint32_t written = 0;
  EXPECT_EQ(io.Write(bytes.data(), 60, &written), 0);
  EXPECT_EQ(written, 60u);
  EXPECT_EQ(io.Write(bytes.data(), 50, &written), oxa::kErrMoreThan);
  EXPECT_EQ(data.size(), 60u);
}

TEST(DownloadTarget, AdapterReadSeekAndSize) {
  std::vector<uint8_t> data;
  detail::WriteIoAdapterHelper io(data);
  void* out = nullptr;
  EXPECT_EQ(io.QueryInterface(oxa::IIO::kIid, &out), 0);
  EXPECT_EQ(out, static_cast<oxa::IIO*>(&io));
  EXPECT_NE(io.QueryInterface(0x1234, &out), 0);
  uint32_t count = 0;
  const uint8_t text[] = {'a', 'b', 'c', 'd'};
  ASSERT_EQ(io.Write(text, 4, &count), 0);
  uint64_t position = 0;
  EXPECT_EQ(io.Seek(oxa::kSeekEnd, -5, &position), oxa::kErrInvalidArgument);
  ASSERT_EQ(io.GetPosition(&position), 0);
  EXPECT_EQ(position, 4u);
  ASSERT_EQ(io.Seek(oxa::kSeekEnd, -3, &position), 0);
  EXPECT_EQ(position, 1u);
  uint8_t buffer[8] = {};
  ASSERT_EQ(io.Read(buffer, 8, &count), 0);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(buffer[0], 'b');
  // Writing past the end fills the gap with zero bytes.
  ASSERT_EQ(io.Seek(oxa::kSeekBegin, 6, nullptr), 0);
  ASSERT_EQ(io.Write(text, 1, &count), 0);
  EXPECT_EQ(data, (std::vector<uint8_t>{'a', 'b', 'c', 'd', 0, 0, 'a'}));
  ASSERT_EQ(io.Read(buffer, 8, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(io.SetSize(0x100000000ULL), oxa::kErrOutOfMemory);
  ASSERT_EQ(io.SetSize(2), 0);
  uint64_t size = 0;
  ASSERT_EQ(io.GetSize(&size), 0);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(io.Seek(99, 5, &position), 0);
  EXPECT_EQ(position, 0u);
  EXPECT_EQ(io.Seek(oxa::kSeekCurrent, INT64_MAX, &position), 0);
  EXPECT_EQ(io.Seek(oxa::kSeekCurrent, INT64_MAX, &position), 0);
  EXPECT_EQ(io.Seek(oxa::kSeekCurrent, INT64_MAX, &position), oxa::kErrInvalidArgument);
  EXPECT_EQ(io.Write(text, 4, &count), oxa::kErrOutOfMemory);
}

TEST(DownloadTarget, FrameworkVectorAdapterWritesLikeTheOther) {
  oxa::types::vector_t<uint8_t> data;
  FrameworkWriteIoAdapter io(data);
  const uint8_t text[] = {'x', 'y', 'z'};
  uint32_t count = 0;
  ASSERT_EQ(io.Seek(oxa::kSeekBegin, 2, nullptr), 0);
  ASSERT_EQ(io.Write(text, 3, &count), 0);
  ASSERT_EQ(data.size(), 5u);
  EXPECT_EQ(data[0], 0);
  EXPECT_EQ(data[4], 'z');
  EXPECT_EQ(io.SetSize(0x100000000ULL), oxa::kErrOutOfMemory);
}

}  // namespace
}  // namespace VARNO
