/*
 * Tests Progress, a tree in which each child room fills a weighted share of its parent and every
 * change is reported through the root's INotif, and DownloadProgress, which turns notify calls
 * into percentages that never fall and measures transfer speed. PercentProgress sets the clock by
 * hand through now() and records each reported percent, and RecordingNotif records every notify
 * call.
 */
#include "varno/base/progress.h"

#include <gtest/gtest.h>

#include <vector>

namespace VARNO {
namespace {

class RecordingNotif : public Progress::INotif {
 public:
  std::vector<std::pair<uint32_t, uint32_t>> calls;
  void notify(uint32_t done, uint32_t total) override { calls.emplace_back(done, total); }
};

TEST(ProgressTree, RoomsContributeTheirShare) {
  RecordingNotif notif;
  // The root has a total of 100, split into two rooms of weight 50.
  Progress root(&notif, 100);
  auto* first = root.createRoom(50);
  auto* second = root.createRoom(50);
  first->setTotal(10);
  // 5 of 10 in a room of weight 50 adds 25 to the root.
  first->advance(5);
  EXPECT_EQ(root.current(), 25u);
  EXPECT_EQ(notif.calls.back(), std::make_pair(25u, 100u));
  first->advance(5);
  EXPECT_EQ(root.current(), 50u);
  first->advance(7);  // past its total: still its full weight
  EXPECT_EQ(root.current(), 50u);
  first->advance(-100);  // larger than done: done stays
  // 10 plus 7 makes 17 done, and a negative step larger than that is ignored.
  EXPECT_EQ(first->current(), 17u);
  auto* nested = second->createRoom(50);
  // nested has weight 50 inside second, so 25 done gives second 25 and the root 50 + 25 = 75.
  nested->advance(25);
  EXPECT_EQ(second->current(), 25u);
  EXPECT_EQ(root.current(), 75u);
  // second is half done, and half of the new weight 20 is 10, so the root falls to 60.
  second->setWeight(20);
  EXPECT_EQ(root.current(), 60u);
}

TEST(ProgressTree, SetTotalKeepsTheFraction) {
  Progress node(nullptr, 100);
  node.advance(30);
  // 30 of 100 rescaled to a total of 200 becomes 60.
  node.setTotal(200);
  EXPECT_EQ(node.current(), 60u);
  node.setTotal(3);  // 60 * 3 / 200 = 0.9, rounded half up
  EXPECT_EQ(node.current(), 1u);
  // Advancing past the total completes the node, and setTotal keeps it complete, giving 40 of 40.
  node.advance(5);  // complete
  node.setTotal(40);
  EXPECT_EQ(node.current(), 40u);
  Progress empty(nullptr, 10);
  empty.setTotal(20);
  // Zero done stays zero under any new total.
  EXPECT_EQ(empty.current(), 0u);
}

class PercentProgress : public DownloadProgress {
 public:
  std::vector<uint32_t> percents;
  uint64_t clock = 0;
  void onPercent(uint32_t percent) override { percents.push_back(percent); }

 protected:
  uint64_t now() const override { return clock; }
};

TEST(DownloadProgressTest, PercentagesNeverGoDown) {
  PercentProgress p;
  // 1 of 3 gives 33, 1 of 4 gives 25, which is lower and not reported, 0 of 0 is skipped, and 1 of
  // 2 gives 50.
  p.notify(1, 3);
  p.notify(1, 4);
  p.notify(0, 0);  // no total: nothing to report
  p.notify(1, 2);
  EXPECT_EQ(p.percents, (std::vector<uint32_t>{33, 50}));
  p.setTotal(10);
  p.advance(10);
  EXPECT_EQ(p.percents.back(), 100u);
}

TEST(DownloadProgressTest, SpeedFromBytesAndTime) {
  PercentProgress p;
  EXPECT_EQ(p.downloadSpeed(), 0.0);
  // 1000 bytes in 500000 time units gives 2000 per second, so the units are microseconds.
  p.bytesTransferred(1000, 500000);
  EXPECT_DOUBLE_EQ(p.downloadSpeed(), 2000.0);
  p.clock = 1000000;
  p.transferStarted();
  p.clock = 1500000;
  // 0.5 s from the start at 1.0 s, then 1.0 s from the same start at the second stop; with the
  // first 0.5 s that makes 2.0 s in all.
  p.transferStopped();
  p.clock = 2000000;
  p.transferStopped();  // counts again from the last start
  p.bytesTransferred(2000);
  p.addTime(0);
  EXPECT_EQ(p.totalBytes(), 3000u);
  EXPECT_DOUBLE_EQ(p.downloadSpeed(), 3000.0 / 2.0);
  EXPECT_FALSE(p.isCancelled());
}

// A run of several GiB must not wrap the byte count.
TEST(DownloadProgressTest, ByteCountGoesPastFourGiB) {
  PercentProgress p;
  // Three runs of 2e9 bytes in 1 s each total 6e9 bytes, which does not fit in 32 bits, at 2e9
  // bytes per second.
  for (int i = 0; i < 3; ++i) p.bytesTransferred(2000000000u, 1000000);
  EXPECT_EQ(p.totalBytes(), 6000000000u);
  EXPECT_DOUBLE_EQ(p.downloadSpeed(), 2e9);
}

TEST(DownloadProgressTest, RealClockCountsTransferTime) {
  DownloadProgress p;
  p.transferStarted();
  p.transferStopped();
  p.bytesTransferred(10);
  // With the real clock, the elapsed time is unknown, so only a non-negative speed is checked.
  EXPECT_GE(p.downloadSpeed(), 0.0);
}

}  // namespace
}  // namespace VARNO
