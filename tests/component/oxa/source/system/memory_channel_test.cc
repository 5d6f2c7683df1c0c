/*
 * Tests for the tracer's in-memory channel, whose snapshot is a 64-byte header followed by a data
 * area of record text that ends in "End of trace". Text() cuts the snapshot down to complete
 * record lines and checks the marker behind them. The tests cover the header layout, the limit of
 * half the data area per record, wrapping that keeps the newest text, resizing and Configure, and
 * whole records arriving through TracerImpl, FormattingChannel and MemoryChannel from several
 * threads.
 */
#include "oxa/tracer/memory_channel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "oxa/tracer/formatting_channel.h"
#include "oxa/tracer/tracer_impl.h"
#include "trace_record_helpers.h"

namespace oxa {
namespace {

using oxa_test::MakeRecord;
using tracer::MemoryChannel;

// The records of the data area: the text up to the first zero byte, without
// the "End of trace" behind the last line end.
std::string Text(const MemoryChannel& channel) {
  const std::vector<unsigned char> buffer = channel.Snapshot();
  std::string data(buffer.begin() + MemoryChannel::kHeaderSize, buffer.end());
  // Truncating at strlen cuts the text at the first zero byte, which ends the written part.
  data.resize(std::strlen(data.c_str()));
  const size_t last = data.rfind('\n');
  const std::string tail = last == std::string::npos ? data : data.substr(last + 1);
  // Only a prefix of the marker has to match, so a marker cut short such as "End of" is still
  // accepted.
  EXPECT_EQ(std::string("End of trace").compare(0, tail.size(), tail), 0) << tail;
  // Returns up to and including the last newline, or an empty string when no full record is
  // present.
  return last == std::string::npos ? std::string() : data.substr(0, last + 1);
}

TEST(MemoryChannel, HeaderCarriesAddressAndTheSharedMarker) {
  auto a = MakeObject<MemoryChannel>();
  auto b = MakeObject<MemoryChannel>();
  const auto ha = a->Snapshot(), hb = b->Snapshot();
  // Default data area of 0x20000 bytes behind the 64-byte header.
  ASSERT_EQ(ha.size(), 64u + 0x20000u);
  int64_t address = 0;
  // The first 8 header bytes hold the channel object's own address.
  std::memcpy(&address, ha.data(), 8);
  EXPECT_EQ(address, static_cast<int64_t>(reinterpret_cast<intptr_t>(
                         static_cast<MemoryChannel*>(a.get()))));
  // The remaining 56 header bytes are the same for every channel: the marker's first 48 bytes, 4
  // zero bytes, then marker bytes 48 to 51.
  EXPECT_EQ(std::memcmp(ha.data() + 8, hb.data() + 8, 56), 0);
  EXPECT_EQ(std::memcmp(ha.data() + 8, MemoryChannel::HeaderMarker(), 48), 0);
  EXPECT_EQ(std::memcmp(ha.data() + 60, MemoryChannel::HeaderMarker() + 48, 4), 0);
  const unsigned char zeros[4] = {};
  EXPECT_EQ(std::memcmp(ha.data() + 56, zeros, 4), 0);
  // A fresh data area starts with "End of trace" and its terminating zero, 13 bytes in all.
  EXPECT_EQ(std::memcmp(ha.data() + 64, "End of trace", 13), 0);
}

TEST(MemoryChannel, RecordsLongerThanHalfTheAreaAreRefused) {
  auto channel = MakeObject<MemoryChannel>();
  // With a 64-byte area a record plus its newline may take at most 32 bytes: 31 characters fit, 32
  // are refused, and a one-byte prefix counts toward the limit.
  ASSERT_EQ(channel->SetBufferSize(64), kOk);
  const std::string fits(31, 'a'), too_long(32, 'b'), prefix = "p";
  EXPECT_EQ(channel->Write(MakeRecord(100, fits)), kOk);
  EXPECT_EQ(channel->Write(MakeRecord(100, too_long)), kErrBufferTooSmall);
  EXPECT_EQ(channel->Write(MakeRecord(100, std::string(30, 'c'), prefix)), kOk);
  EXPECT_EQ(Text(*channel), std::string(31, 'a') + "\n" + "p" + std::string(30, 'c') + "\n");
  // With 1001 as MakeRecord's first argument, Write returns kFalse rather than kOk or an error.
  EXPECT_EQ(channel->Write(MakeRecord(1001, fits)), kFalse);
}

TEST(MemoryChannel, FillingKeepsTheNewestHalf) {
  auto channel = MakeObject<MemoryChannel>();
  // About 280 bytes of records go into a 100-byte area, so it must wrap several times.
  ASSERT_EQ(channel->SetBufferSize(100), kOk);
  std::string all;
  for (int i = 0; i < 30; ++i) {
    const std::string body = "record " + std::to_string(i);
    ASSERT_EQ(channel->Write(MakeRecord(700, body)), kOk);
    all += body + "\n";
  }
  const std::string text = Text(*channel);
  EXPECT_LE(text.size(), 100u);
  EXPECT_GE(text.size(), 50u);
  // What is kept is the end of everything written (the first kept line may
  // be cut), followed by "End of trace".
  EXPECT_EQ(all.substr(all.size() - text.size()), text);
  EXPECT_EQ(text.substr(text.size() - 10), "record 29\n");
}

// After 100 lines at the default size, Configure sets level 500 and a 200-byte area (snapshot 64 +
// 200 = 264), keeping exactly the newest 100 bytes, half the new area; growing it again to 4096
// keeps that same text.
TEST(MemoryChannel, ResizingKeepsNewestTextAndConfigureSetsTheLevel) {
  auto channel = MakeObject<MemoryChannel>();
  std::string all;
  for (int i = 0; i < 100; ++i) {
    const std::string body = "line " + std::to_string(i);
    ASSERT_EQ(channel->Write(MakeRecord(700, body)), kOk);
    all += body + "\n";
  }
  tracer::MemoryChannelSettings settings{500, 200};
  ASSERT_EQ(channel->Configure(&settings), kOk);
  EXPECT_EQ(channel->GetLevel(), 500u);
  EXPECT_EQ(channel->DataSize(), 200u);
  EXPECT_EQ(channel->Snapshot().size(), 264u);
  const std::string text = Text(*channel);
  EXPECT_EQ(text.size(), 100u);
  EXPECT_EQ(all.substr(all.size() - 100), text);
  EXPECT_EQ(channel->SetBufferSize(4096), kOk);
  EXPECT_EQ(Text(*channel), text);
}

// Large records from several threads through tracer and formatting channel
// arrive whole: every record is one contiguous run of its thread's letter.
TEST(MemoryChannel, LargeRecordsFromSeveralThreadsArriveIntact) {
  auto memory = MakeObject<MemoryChannel>();
  // 4 MiB holds all 16 records of about 100000 bytes each without wrapping, and each record stays
  // under half the area.
  ASSERT_EQ(memory->SetBufferSize(4u << 20), kOk);
  auto formatting = MakeObject<tracer::FormattingChannel>();
  ASSERT_EQ(formatting->SetFormat("<%p>"), kOk);
  ASSERT_EQ(formatting->SetChannel(memory.get()), kOk);
  auto tracer = MakeObject<tracer::TracerImpl>();
  ASSERT_EQ(tracer->SetChannel(formatting.get()), kOk);

  constexpr int kThreads = 4, kRecords = 4;
  constexpr uint32_t kSize = 100000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        char* buffer = nullptr;
        // One extra byte holds the terminator; a thread whose allocation fails stops early, which
        // the per-letter counts at the end then expose.
        if (tracer->AllocMessage(600, &buffer, kSize + 1) != kOk) return;
        std::memset(buffer, 'a' + t, kSize);
        buffer[kSize] = '\0';
        static_cast<void>(tracer->WriteMessage(buffer, -1));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  const std::string text = Text(*memory);
  size_t at = 0;
  int counts[kThreads] = {};
  while (at < text.size()) {
    ASSERT_EQ(text.compare(at, 5, "<IMP>"), 0) << at;
    at += 5;
    const char letter = text[at];
    ASSERT_GE(letter, 'a');
    ASSERT_LT(letter, 'a' + kThreads);
    // The run of the thread's letter must be exactly kSize long; text interleaved from another
    // record would end it early.
    ASSERT_EQ(text.find_first_not_of(letter, at), at + kSize);
    at += kSize;
    ASSERT_EQ(text[at], '\n');
    ++at;
    ++counts[letter - 'a'];
  }
  for (int count : counts) EXPECT_EQ(count, kRecords);
}

}  // namespace
}  // namespace oxa
