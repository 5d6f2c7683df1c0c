// Memory streams over copies of bytes, the component lock guard and the
// installation helpers.
#include "varno/run/memory_io.h"

#include <gtest/gtest.h>

#include <thread>

#include "run_test_support.h"

namespace {

using VARNO::NoCaseString;

// The reads below follow the stream contract: a short read returns only what is left, and at or
// past the end it returns 0 bytes, still with kOk.
TEST(MemoryIoTest, BehavesAsTheFrameworkStreamContract) {
  std::vector<uint8_t> source{1, 2, 3, 4, 5};
  oxa::intrusive_ptr<oxa::IIO> io;
  ASSERT_EQ(VARNO::CreateMemoryIo(source, io), oxa::kOk);
  source[0] = 9;  // the stream holds a copy
  uint8_t buf[8] = {};
  uint32_t n = 0;
  ASSERT_EQ(io->Read(buf, 3, &n), oxa::kOk);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(buf[0], 1);
  // Only 2 of the 5 bytes remain after the first read of 3.
  ASSERT_EQ(io->Read(buf, 8, &n), oxa::kOk);
  EXPECT_EQ(n, 2u);
  // At and past the end: 0 bytes, success.
  ASSERT_EQ(io->Read(buf, 8, &n), oxa::kOk);
  EXPECT_EQ(n, 0u);
  uint64_t pos = 0;
  // Seeking past the end is accepted; a read from there gives 0 bytes.
  ASSERT_EQ(io->Seek(oxa::kSeekBegin, 100, &pos), oxa::kOk);
  ASSERT_EQ(io->Read(buf, 8, &n), oxa::kOk);
  EXPECT_EQ(n, 0u);
  // Seek from the end: -size is the start, one more is refused.
  ASSERT_EQ(io->Seek(oxa::kSeekEnd, -5, &pos), oxa::kOk);
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(io->Seek(oxa::kSeekEnd, -6, &pos), oxa::kErrInvalidArgument);
  // From position 0, stepping back by one is refused in the same way as seeking before the start
  // from the end.
  EXPECT_EQ(io->Seek(oxa::kSeekCurrent, -1, &pos), oxa::kErrInvalidArgument);
  // Writing past the end grows the stream; SetSize shrinks and zero-fills.
  ASSERT_EQ(io->Seek(oxa::kSeekBegin, 4, &pos), oxa::kOk);
  const uint8_t more[3] = {7, 8, 9};
  // Writing 3 bytes at offset 4 overwrites the 5 and appends two more, so the size becomes 4 + 3 =
  // 7.
  ASSERT_EQ(io->Write(more, 3, &n), oxa::kOk);
  uint64_t size = 0;
  ASSERT_EQ(io->GetSize(&size), oxa::kOk);
  EXPECT_EQ(size, 7u);
  // Here SetSize grows the stream from 7 to 10, and the added bytes read back as zero.
  ASSERT_EQ(io->SetSize(10), oxa::kOk);
  std::vector<uint8_t> all;
  ASSERT_EQ(VARNO::ReadWholeIo(*io, all), oxa::kOk);
  EXPECT_EQ(all, (std::vector<uint8_t>{1, 2, 3, 4, 7, 8, 9, 0, 0, 0}));
  // A size of 2^32 bytes is refused with kErrOutOfMemory.
  EXPECT_EQ(io->SetSize(uint64_t{1} << 32), oxa::kErrOutOfMemory);
  EXPECT_EQ(io->Flush(), oxa::kOk);
  void* other = nullptr;
  // An unknown interface id is refused instead of returning a pointer.
  EXPECT_EQ(io->QueryInterface(0x12345u, &other), oxa::kErrInterfaceNotSupported);
}

// Each of four threads makes its own stream over the same source twenty times while copying the
// shared reference. A round counts only when the whole read equals the source, so every counter
// must end at 20.
TEST(MemoryIoTest, ConcurrentReadersEachWithTheirOwnStream) {
  std::vector<uint8_t> source(64 * 1024);
  // The pattern ties each byte to its position, so a read that drifts by an offset would not
  // match.
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i ^ (i >> 8));
  oxa::intrusive_ptr<oxa::IIO> shared;
  ASSERT_EQ(VARNO::CreateMemoryIo(source, shared), oxa::kOk);
  std::vector<std::thread> threads;
  std::vector<int> good(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        oxa::intrusive_ptr<oxa::IIO> keep = shared;  // references move between threads
        oxa::intrusive_ptr<oxa::IIO> own;
        // A failed creation ends that thread early and leaves its counter below 20.
        if (VARNO::CreateMemoryIo(source, own) != oxa::kOk) return;
        std::vector<uint8_t> out;
        if (VARNO::ReadWholeIo(*own, out) == oxa::kOk && out == source) ++good[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, std::vector<int>(4, 20));
}

// Two enter() calls followed by two leave() calls record a single lock and a single unlock, and an
// empty name locks UPDATER_primary. The guard named C1 is still entered when the scope ends, and
// its unlock comes from destruction.
TEST(MemoryIoTest, ComponentLockGuardPairsLockAndUnlockOnce) {
  run_test::Callbacks cb;
  {
    VARNO::ComponentLockGuard guard(cb, "");
    guard.enter();
    guard.enter();
    EXPECT_TRUE(guard.active());
    guard.leave();
    guard.leave();
    VARNO::ComponentLockGuard named(cb, "C1");
    named.enter();
  }
  EXPECT_EQ(cb.calls, (std::vector<std::string>{"lock UPDATER_primary", "unlock UPDATER_primary",
                                                "lock C1", "unlock C1"}));
}

// JournalEvent records the code and the path unchanged as one event, and ToFrameworkString gives
// one unit per ASCII character, with "" giving an empty string.
TEST(MemoryIoTest, JournalEventAndFrameworkStrings) {
  run_test::Journal journal;
  VARNO::JournalEvent(journal, 105, "/base/a.dat");
  ASSERT_EQ(journal.events.size(), 1u);
  EXPECT_EQ(journal.events[0], (std::pair<int32_t, std::string>{105, "/base/a.dat"}));
  const auto text = VARNO::ToFrameworkString("abc");
  EXPECT_EQ(text.size(), 3u);
  EXPECT_EQ(text[2], u'c');
  EXPECT_TRUE(VARNO::ToFrameworkString("").empty());
}

}  // namespace
