// The heartbeat timer's own rules, without a heartbeat service: immediate
// calls, refused delays, ids, the request layout and wake-lock holds.
#include "zemsdk/watchers/timer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/counting_wake_lock.h"
#include "fakes/temp_dir.h"

namespace zemsdk {
namespace {

// Calls made by the timer, in order.
class Calls {
 public:
  // Records one callback's id and wakes any WaitFor.
  void Put(int32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.push_back(id);
    changed_.notify_all();
  }
  std::vector<int32_t> WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits at most ten seconds and returns whatever was recorded, so a missing call shows as a
    // failed comparison rather than a hung test.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return ids_.size() >= count; });
    return ids_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int32_t> ids_;
};

// Each test gets its own temporary folder, a socket path with nothing listening and a wake lock
// that counts its holders.
class TimerTest : public testing::Test {
 protected:
  fakes::TempDir dir;
  // No heartbeat service listens here.
  std::string nowhere = dir.path() + "/iphb";
  fakes::CountingWakeLock wakeLock;
};

TEST_F(TimerTest, ZeroSecondsCallsAtOnceAndRefusedDelaysGiveMinusOne) {
  Calls calls;
  Timer timer(wakeLock, nowhere);
  int arg = 0;
  // A zero delay runs the callback at once with id 0 and the given pointer; -99 would mark a wrong
  // pointer.
  EXPECT_EQ(timer.Add(0, [&](int32_t id, void* a) { calls.Put(a == &arg ? id : -99); }, &arg), 0);
  EXPECT_EQ(calls.WaitFor(1), std::vector<int32_t>{0});
  EXPECT_EQ(timer.Add(0, Timer::Callback(), nullptr), 0);  // empty: dropped
  // Delays of 0x80000000 and 0xFFFFFFFF, beyond INT32_MAX seconds, are refused with -1.
  EXPECT_EQ(timer.Add(0x80000000u, [](int32_t, void*) {}, nullptr), -1);
  EXPECT_EQ(timer.Add(0xFFFFFFFFu, [](int32_t, void*) {}, nullptr), -1);
  timer.Cancel(0);  // ignored
  EXPECT_TRUE(wakeLock.WaitForHolders(0));
}

TEST_F(TimerTest, CallsQueuedDuringACallRunAfterItInOrder) {
  Calls calls;
  std::mutex gate;
  // The test thread holds the gate, so the first callback blocks inside it while the next two are
  // queued behind it.
  std::unique_lock<std::mutex> hold(gate);
  Timer timer(wakeLock, nowhere);
  timer.Add(0, [&](int32_t, void*) {
    calls.Put(1);
    std::lock_guard<std::mutex> wait(gate);
  }, nullptr);
  calls.WaitFor(1);  // the first call runs and waits on the gate
  timer.Add(0, [&](int32_t, void*) { calls.Put(2); }, nullptr);
  timer.Add(0, [&](int32_t, void*) { calls.Put(3); }, nullptr);
  hold.unlock();
  EXPECT_EQ(calls.WaitFor(3), (std::vector<int32_t>{1, 2, 3}));
}

TEST_F(TimerTest, DestroyingTheTimerDropsQueuedCalls) {
  Calls calls;
  {
    Timer timer(wakeLock, nowhere);
    // The running call lasts until the destructor has begun, so the queued
    // one is still waiting then.
    timer.Add(0, [&](int32_t, void* t) {
      calls.Put(1);
      // The timer comes in as the callback's argument, and an Add answering -1 is the sign this
      // loop waits for.
      while (static_cast<Timer*>(t)->Add(0, Timer::Callback(), nullptr) != -1) {
        std::this_thread::yield();
      }
    }, &timer);
    calls.WaitFor(1);
    timer.Add(0, [&](int32_t, void*) { calls.Put(2); }, nullptr);
  }
  // Only the first call was recorded, because the queued second one was dropped with the timer.
  EXPECT_EQ(calls.WaitFor(1), std::vector<int32_t>{1});
}

TEST_F(TimerTest, EntriesHoldTheWakeLockUntilTriedOrCancelled) {
  Timer timer(wakeLock, nowhere);
  const int32_t a = timer.Add(60, [](int32_t, void*) {}, nullptr);
  const int32_t b = timer.Add(60, [](int32_t, void*) {}, nullptr);
  EXPECT_GT(a, 0);
  // Ids of delayed entries are consecutive, wrapping from INT32_MAX back to 1.
  EXPECT_EQ(b, a == INT32_MAX ? 1 : a + 1);
  timer.Cancel(a);
  timer.Cancel(12345678);  // unknown: ignored
  // No heartbeat service: the attempt fails, the entry's hold ends anyway
  // and the entry waits for a retry.
  EXPECT_TRUE(wakeLock.WaitForHolders(0));
  // Every hold the timer took was named "timer".
  for (const std::string& name : wakeLock.Names()) EXPECT_EQ(name, "timer");
}

// Reads exactly `size` bytes within ten seconds.
bool ReadAll(int fd, unsigned char* out, size_t size) {
  // A stream socket may deliver fewer bytes than asked, so reads repeat. A ten-second poll
  // timeout, end of stream or an error gives false.
  while (size > 0) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
    const ssize_t n = read(fd, out, size);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

TEST_F(TimerTest, AnEntryThatCouldNotConnectIsTriedAgain) {
  Timer timer(wakeLock, nowhere);
  ASSERT_GT(timer.Add(30, [](int32_t, void*) {}, nullptr), 0);
  EXPECT_TRUE(wakeLock.WaitForHolders(0));  // the failed attempt gave its hold back

  // The heartbeat service comes up later.
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, nowhere.c_str(), nowhere.size());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  // Accepting this connection shows the failed entry was tried again without a new Add.
  const int client = accept(listener, nullptr, nullptr);
  ASSERT_GE(client, 0);
  unsigned char got[2 * kIphbRequestSize];
  ASSERT_TRUE(ReadAll(client, got, sizeof(got)));
  unsigned char registration[kIphbRequestSize], wait[kIphbRequestSize];
  // The expected bytes are a registration with zero delays, then a wait for the 30-second entry
  // with 30 as minimum and 31 as maximum.
  BuildIphbRequest(registration, 0, 0, getpid(), false);
  BuildIphbRequest(wait, 30, 31, getpid(), true);
  EXPECT_EQ(std::memcmp(got, registration, kIphbRequestSize), 0);
  EXPECT_EQ(std::memcmp(got + kIphbRequestSize, wait, kIphbRequestSize), 0);
  close(client);
  close(listener);
}

// Zero is never an id: counting starts at 1, and the value after INT32_MAX is 1.
TEST(TimerIds, CountFromOneAndWrapPastTheLargest) {
  std::atomic<int32_t> counter{0};
  EXPECT_EQ(NextTimerEntryId(counter), 1);
  EXPECT_EQ(NextTimerEntryId(counter), 2);
  counter = INT32_MAX - 1;
  EXPECT_EQ(NextTimerEntryId(counter), INT32_MAX);
  EXPECT_EQ(NextTimerEntryId(counter), 1);
}

TEST(TimerRequest, WaitAndRegistrationLayout) {
  unsigned char r[kIphbRequestSize];
  // 0x12345 and 0x12346 split into low halves 0x2345 and 0x2346 at offsets 4 and 6, with a shared
  // high half 0x1 at offsets 14 and 16. The pid sits at offset 8, and bytes 12 and 13 are 1 for a
  // wait, all in host byte order.
  BuildIphbRequest(r, 0x12345, 0x12346, 4321, true);
  unsigned char expected[kIphbRequestSize] = {};
  const uint16_t minLow = 0x2345, maxLow = 0x2346, high = 0x1;
  const int32_t pid = 4321;
  std::memcpy(expected + 4, &minLow, 2);
  std::memcpy(expected + 6, &maxLow, 2);
  std::memcpy(expected + 8, &pid, 4);
  expected[12] = 1;
  expected[13] = 1;
  std::memcpy(expected + 14, &high, 2);
  std::memcpy(expected + 16, &high, 2);
  EXPECT_EQ(std::memcmp(r, expected, sizeof(r)), 0);

  // A registration carries only the pid; every other byte is zero.
  BuildIphbRequest(r, 0, 0, 4321, false);
  unsigned char registration[kIphbRequestSize] = {};
  std::memcpy(registration + 8, &pid, 4);
  EXPECT_EQ(std::memcmp(r, registration, sizeof(r)), 0);
}

}  // namespace
}  // namespace zemsdk
