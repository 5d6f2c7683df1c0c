/*
 * Tests the download targets and the IO adapters that grow a byte vector, on in-memory data with
 * no network. The limited targets accept a write only while the total stays within their limit,
 * and a refused write appends nothing. The adapters act like a growable file: seeks past the end
 * leave a gap filled with zeros, sizes at or above 2^32 bytes are refused, and position arithmetic
 * that would wrap is rejected. expect() lets the buffer reserve room from a declared size, but it
 * never raises the limit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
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
  // 60 + 50 = 110 exceeds 100, so the write fails as a whole and the size stays 60.
  EXPECT_EQ(target.write(fifty.data(), fifty.size()), kUpdDownloadError);
  EXPECT_EQ(target.size(), 60u);
  // 60 + 40 is exactly 100, which shows the limit itself is allowed; one more byte is then
  // refused.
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
  // The adapter keeps the same rule, but reports it as oxa::kErrMoreThan and leaves the vector
  // unchanged.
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
  // End minus 5 on 4 bytes would land at -1 and is refused; GetPosition then shows the position
  // still at 4.
  EXPECT_EQ(io.Seek(oxa::kSeekEnd, -5, &position), oxa::kErrInvalidArgument);
  ASSERT_EQ(io.GetPosition(&position), 0);
  EXPECT_EQ(position, 4u);
  // End minus 3 gives position 1, so reading 8 bytes yields the 3 bytes "bcd".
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
  // The position is now 7, the end, so a read returns no bytes.
  ASSERT_EQ(io.Read(buffer, 8, &count), 0);
  EXPECT_EQ(count, 0u);
  // 2^32 bytes is refused, while SetSize(2) cuts the data down to "ab".
  EXPECT_EQ(io.SetSize(0x100000000ULL), oxa::kErrOutOfMemory);
  ASSERT_EQ(io.SetSize(2), 0);
  uint64_t size = 0;
  ASSERT_EQ(io.GetSize(&size), 0);
  EXPECT_EQ(size, 2u);
  // An unknown origin code still returns success and reports position 0.
  EXPECT_EQ(io.Seek(99, 5, &position), 0);
  EXPECT_EQ(position, 0u);
  // From position 0, two steps of INT64_MAX reach 2^64 − 2, which still fits an unsigned 64-bit
  // position; a third step would wrap and is refused.
  EXPECT_EQ(io.Seek(oxa::kSeekCurrent, INT64_MAX, &position), 0);
  EXPECT_EQ(io.Seek(oxa::kSeekCurrent, INT64_MAX, &position), 0);
  EXPECT_EQ(io.Seek(oxa::kSeekCurrent, INT64_MAX, &position), oxa::kErrInvalidArgument);
  // The write from that far position is refused as out of memory.
  EXPECT_EQ(io.Write(text, 4, &count), oxa::kErrOutOfMemory);
}

TEST(DownloadTarget, FrameworkVectorAdapterWritesLikeTheOther) {
  oxa::types::vector_t<uint8_t> data;
  FrameworkWriteIoAdapter io(data);
  const uint8_t text[] = {'x', 'y', 'z'};
  uint32_t count = 0;
  // Seeking to 2 and writing 3 bytes gives 5 bytes, with zeros at indices 0 and 1.
  ASSERT_EQ(io.Seek(oxa::kSeekBegin, 2, nullptr), 0);
  ASSERT_EQ(io.Write(text, 3, &count), 0);
  ASSERT_EQ(data.size(), 5u);
  EXPECT_EQ(data[0], 0);
  EXPECT_EQ(data[4], 'z');
  EXPECT_EQ(io.SetSize(0x100000000ULL), oxa::kErrOutOfMemory);
}

// A body the index declares truly arrives in many pieces into room taken
// once; a declared size that lies costs at most a first step of room, and a
// body longer than declared is kept whole.
TEST(DownloadTarget, RoomFollowsTheDeclaredSizeAsFarAsBytesArrive) {
  std::vector<uint8_t> body(300000);
  // Each byte is i * 31 + 7 reduced to 8 bits, so a misplaced piece changes the comparison.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 31 + 7);
  struct Case {
    uint64_t declared;
    size_t arrives;
    size_t piece;
  };
  // The cases are: an exact size in small and large pieces, 1 GiB declared with few or many bytes
  // arriving, a declared size smaller than the body, and no size at all.
  const Case cases[] = {{300000, 300000, 1000}, {300000, 300000, 65536},
                        {1u << 30, 10, 10},      {1u << 30, 300000, 4096},
                        {1000, 300000, 777},     {0, 300000, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.declared) + " declared, " + std::to_string(c.arrives) + " arrive");
    std::vector<uint8_t> data;
    // The 2^31 limit is far above every case, so only expect() shapes the room.
    LimitedBufferDownloadTarget target(data, 1u << 31);
    target.expect(c.declared);
    const uint8_t* first = nullptr;
    bool moved = false;
    for (size_t at = 0; at < c.arrives; at += c.piece) {
      ASSERT_EQ(target.write(body.data() + at, std::min(c.piece, c.arrives - at)), kUpdOk);
      // The address after the first write is the reference; any later change means the vector
      // reallocated.
      if (first == nullptr) first = data.data();
      moved |= data.data() != first;
    }
    EXPECT_TRUE(std::equal(data.begin(), data.end(), body.begin()));
    EXPECT_EQ(data.size(), c.arrives);
    // When the declared size is exact, room is taken once: no move, and a capacity equal to the
    // body.
    if (c.declared == c.arrives) {
      EXPECT_FALSE(moved);
      EXPECT_EQ(data.capacity(), c.arrives);
    }
    // For 1 GiB declared and 10 bytes arriving, capacity must stay at or below 1 MiB, so a false
    // size does not reserve a gigabyte.
    EXPECT_LE(data.capacity(), std::max<size_t>(2 * c.arrives, 1u << 20));
  }
}

TEST(DownloadTarget, DeclaredSizeDoesNotLiftTheLimit) {
  std::vector<uint8_t> data;
  LimitedBufferDownloadTarget target(data, 100);
  target.expect(1000);
  const std::vector<uint8_t> bytes(60, 3);
  EXPECT_EQ(target.write(bytes.data(), bytes.size()), kUpdOk);
  // 120 bytes would exceed the limit of 100 even though 1000 were declared.
  EXPECT_EQ(target.write(bytes.data(), bytes.size()), kUpdDownloadError);
  EXPECT_EQ(data.size(), 60u);
}

}  // namespace
}  // namespace VARNO
