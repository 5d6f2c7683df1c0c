#include "socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "connection_manager.h"
#include "fakes/temp_dir.h"
#include "ipc_test_support.h"
#include "sync_queue.h"

namespace zemsdk {
namespace ipc {
namespace {

using namespace testing_support;

// A path of exactly `length` bytes inside `dir`.
std::string PathOfLength(const fakes::TempDir& dir, size_t length) {
  std::string path = dir.path() + "/";
  path += std::string(length - path.size(), 's');
  return path;
}

TEST(IpcUdsListener, PathLengthLimitAndStaleFile) {
  fakes::TempDir dir;
  ASSERT_LT(dir.path().size(), 90u);
  {
    UdsListenerImpl listener;
    EXPECT_FALSE(listener.Listen(PathOfLength(dir, 108), true, 0666));
    EXPECT_FALSE(listener.IsOpen());
  }
  const std::string path = PathOfLength(dir, 107);
  ASSERT_EQ(::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600)), 0);  // stale file
  {
    UdsListenerImpl listener;
    const mode_t old = ::umask(022);
    EXPECT_TRUE(listener.Listen(path, true, 0666));
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u);
  }
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the socket file goes with the listener";
}

TEST(IpcConnectionManager, CreateFailsOnAnOverlongPath) {
  fakes::TempDir dir;
  try {
    ConnectionManagerImpl::Create(PathOfLength(dir, 108), nullptr, 0666, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to open domain socket");
  }
}

TEST(IpcConnectUnixSocket, RefusesOverlongPathBeforeMakingASocket) {
  int fd = 0;
  try {
    static_cast<void>(utils::ConnectUnixSocket(fd, std::string(108, 'p')));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Too long socket path");
  }
  EXPECT_EQ(fd, 0);
}

// A peer that stops reading is dropped once its queue stays full; the sender
// waits a bounded time and never spins.
TEST(IpcSocketConnection, PeerThatStopsReadingIsDropped) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  SocketConnectionImpl connection;
  ASSERT_TRUE(connection.Attach(pair[0], true));
  const std::vector<uint8_t> chunk(1 << 20, 0x5a);
  int sent = 0;
  const auto start = std::chrono::steady_clock::now();
  while (connection.Send(chunk.data(), uint32_t(chunk.size()))) ++sent;
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(sent, int(SocketConnectionImpl::kQueueLimit >> 20));
  EXPECT_TRUE(connection.IsClosed());
  EXPECT_GE(waited, SocketConnectionImpl::kStallLimit);
  EXPECT_LT(waited, SocketConnectionImpl::kStallLimit * 3);
  EXPECT_FALSE(connection.Send(chunk.data(), 1));
  ::close(pair[1]);
}

TEST(IpcSocketConnection, QueuedBytesFollowInOrderWhenFlushed) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  SocketConnectionImpl connection;
  ASSERT_TRUE(connection.Attach(pair[0], true));
  std::vector<uint8_t> all;
  for (int k = 0; k < 8; ++k) {
    std::vector<uint8_t> message(300000, uint8_t(k));
    ASSERT_TRUE(connection.Send(message.data(), uint32_t(message.size())));
    all.insert(all.end(), message.begin(), message.end());
  }
  EXPECT_TRUE(connection.HasPendingOutput());
  std::vector<uint8_t> got;
  std::thread reader([&] {
    uint8_t buffer[65536];
    while (got.size() < all.size()) {
      const ssize_t n = ::read(pair[1], buffer, sizeof buffer);
      if (n <= 0) break;
      got.insert(got.end(), buffer, buffer + n);
    }
  });
  while (connection.HasPendingOutput()) {
    pollfd pfd{connection.GetHandle(), POLLOUT, 0};
    ASSERT_EQ(::poll(&pfd, 1, 10000), 1);
    ASSERT_TRUE(connection.FlushPending());
  }
  reader.join();
  EXPECT_TRUE(got == all);
  ::close(pair[1]);
}

TEST(IpcSyncQueue, PushPopAndInterrupt) {
  TasksQueue queue;
  HostTask task;
  task.args = std::make_unique<ObjectArrayImpl>();
  task.args->AddInt32(5);
  EXPECT_TRUE(queue.Push(std::move(task)));
  HostTask second;
  second.args = std::make_unique<ObjectArrayImpl>();
  EXPECT_TRUE(queue.Push(std::move(second)));
  HostTask out;
  ASSERT_TRUE(queue.Pop(out));
  EXPECT_EQ(out.args->GetInt32(0), 5);
  ASSERT_TRUE(queue.Pop(out));  // two pushes, two pops: no wake-up is lost
  queue.Interrupt();
  EXPECT_FALSE(queue.Pop(out));
  std::thread waiter([&] { EXPECT_FALSE(queue.Pop(out)); });
  queue.Interrupt();
  waiter.join();
}

}  // namespace
}  // namespace ipc
}  // namespace zemsdk

namespace zemsdk {
namespace ipc {
namespace {

using namespace testing_support;

class RecordingObserver final : public IConnectionBundleObserver {
 public:
  std::unique_ptr<IConnectionHolder> OnNewConnection(
      std::unique_ptr<IConnection> connection) override {
    ++added;
    return std::make_unique<ConnectionOnlyHolder>(std::move(connection));
  }
  void OnConnectionClosed(IConnectionHolder*) override { ++closed; }
  bool OnData(IConnectionHolder*, const uint8_t*, uint32_t length) override {
    bytes += length;
    return true;
  }
  int added = 0, closed = 0;
  size_t bytes = 0;
};

// A manager on a fresh socket with one connected raw peer.
class IpcConnectionManagerLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    token = tokens->Issue();
    manager = ConnectionManagerImpl::Create(dir / "s", &observer, 0600,
                                            std::make_unique<FakeTokenService>(tokens));
    ASSERT_TRUE(utils::ConnectUnixSocket(fd, dir / "s"));
  }
  void TearDown() override { ::close(fd); }

  fakes::TempDir dir;
  RecordingObserver observer;
  std::shared_ptr<TokenStore> tokens = std::make_shared<TokenStore>();
  std::string token;
  std::unique_ptr<ConnectionManagerImpl> manager;
  int fd = -1;
};

TEST_F(IpcConnectionManagerLoop, StopEndsTheLoopWithDataPending) {
  EXPECT_TRUE(manager->Poll());  // accepts
  EXPECT_EQ(observer.added, 1);
  const std::string data = token + "framed bytes";
  ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
  manager->Stop();
  manager->Stop();  // twice is harmless
  EXPECT_FALSE(manager->Poll());
  EXPECT_EQ(observer.bytes, 0u);
  EXPECT_EQ(tokens->Outstanding(), 1u) << "the pending token was not read";
}

TEST_F(IpcConnectionManagerLoop, TokenThenDataThenPeerCloses) {
  const std::string data = token + "0123456789";
  ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
  ::shutdown(fd, SHUT_WR);
  for (int round = 0; round < 10 && observer.closed == 0; ++round) ASSERT_TRUE(manager->Poll());
  char answer = 0;
  EXPECT_EQ(::read(fd, &answer, 1), 1);
  EXPECT_EQ(answer, 'Y');
  EXPECT_EQ(observer.bytes, 10u);
  EXPECT_EQ(observer.closed, 1);
  EXPECT_EQ(manager->ConnectionCount(), 0u);
  EXPECT_THROW(manager->RemoveConnection(0), std::runtime_error);
}

// A connection to `path` that the listener has not taken yet, or -1.
int ConnectRaw(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The highest descriptor this process has open.
int HighestDescriptor() {
  int highest = 0;
  for (int fd = 0; fd < 65536; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) highest = fd;
  }
  return highest;
}

// With no descriptor left, each connection waiting on the listener is still
// taken and closed at once (the loop's spare descriptor makes the room):
// the listener is not left readable for the loop to spin on. Once
// descriptors are back, clients get in again.
TEST_F(IpcConnectionManagerLoop, WithoutDescriptorsWaitingConnectionsAreClosedAtOnce) {
  // The paths taken below run once before: a sanitizer's first check of a
  // type needs a descriptor of its own.
  for (int round = 0; round < 10 && observer.closed == 0; ++round) {
    if (round == 1) ::close(std::exchange(fd, -1));
    ASSERT_TRUE(manager->Poll());
  }
  ASSERT_EQ(observer.closed, 1);
  constexpr int kWaiting = 4;
  int waiting[kWaiting];
  for (int& client : waiting) {
    client = ConnectRaw(dir / "s");
    ASSERT_GE(client, 0);
  }
  rlimit saved{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
  rlimit exhausted = saved;
  exhausted.rlim_cur = rlim_t(HighestDescriptor() + 1);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &exhausted));
  std::vector<int> filler;
  filler.reserve(4096);
  for (int more; filler.size() < filler.capacity() && (more = ::dup(waiting[0])) >= 0;)
    filler.push_back(more);
  const int exhaustion = errno;
  // Nothing below may ask for a descriptor until the limit is back.
  bool polled = true;
  int ended = 0;
  for (int round = 0; round < 10 && ended < kWaiting && polled; ++round) {
    polled = manager->Poll();
    ended = 0;
    for (int client : waiting) {
      char byte;
      if (::recv(client, &byte, 1, MSG_DONTWAIT) == 0) ++ended;
    }
  }
  for (int more : filler) ::close(more);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
  EXPECT_EQ(EMFILE, exhaustion);
  EXPECT_TRUE(polled);
  EXPECT_EQ(kWaiting, ended) << "connections left waiting on the listener";
  EXPECT_EQ(observer.added, 1) << "none of them was served";
  for (int client : waiting) ::close(client);

  fd = ConnectRaw(dir / "s");
  const std::string fresh = tokens->Issue();
  ASSERT_EQ(ssize_t(fresh.size()), ::send(fd, fresh.data(), fresh.size(), MSG_NOSIGNAL));
  char answer = 0;
  for (int round = 0; round < 10 && ::recv(fd, &answer, 1, MSG_DONTWAIT) != 1; ++round)
    ASSERT_TRUE(manager->Poll());
  EXPECT_EQ('Y', answer);
}

// Records what the loop takes; `on_take`, when set, runs once as the loop
// takes a connection.
class TakingObserver final : public IConnectionBundleObserver {
 public:
  std::unique_ptr<IConnectionHolder> OnNewConnection(
      std::unique_ptr<IConnection> connection) override {
    ++added;
    if (on_take) std::exchange(on_take, nullptr)();
    return std::make_unique<ConnectionOnlyHolder>(std::move(connection));
  }
  void OnConnectionClosed(IConnectionHolder*) override {}
  bool OnData(IConnectionHolder*, const uint8_t*, uint32_t) override { return true; }
  std::function<void()> on_take;
  int added = 0;
};

// The loop learns of a closed connection at its next poll. A process that
// closes an authenticated connection and at once opens the next is not held
// to it meanwhile: neither when the loop takes the new connection with its
// token, nor when the token comes after it was taken.
TEST(IpcConnectionManagerShares, AConnectionTheProcessClosedNoLongerCounts) {
  for (const bool tokenAtAccept : {true, false}) {
    SCOPED_TRACE(tokenAtAccept);
    fakes::TempDir dir;
    const std::string path = dir / "s";
    auto tokens = std::make_shared<TokenStore>();
    TakingObserver observer;
    ConnectionLimits limits;
    limits.max_authenticated_per_peer = 2;
    limits.timeout = std::chrono::seconds(60);  // out of the way here
    auto manager = ConnectionManagerImpl::Create(
        path, &observer, 0600, std::make_unique<FakeTokenService>(tokens), limits);
    // 'Y' or 'N', or '0' when closed without an answer.
    const auto answer = [&](int fd) {
      char byte = 0;
      for (int round = 0; round < 10; ++round) {
        const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        if (n >= 0) return n == 1 ? byte : '0';
        EXPECT_TRUE(manager->Poll());
      }
      return 'x';
    };
    const auto send = [](int fd, const std::string& token) {
      return ::send(fd, token.data(), token.size(), MSG_NOSIGNAL) == ssize_t(token.size());
    };
    int next = -1;
    if (!tokenAtAccept) {
      next = ConnectRaw(path);  // taken now: polled before the two below
      for (int round = 0; round < 10 && observer.added == 0; ++round) ASSERT_TRUE(manager->Poll());
      ASSERT_EQ(1, observer.added);
    }
    const int first = ConnectRaw(path);
    ASSERT_TRUE(send(first, tokens->Issue()));
    ASSERT_EQ('Y', answer(first));
    const std::string token = tokens->Issue();
    const auto closeAndGoOn = [&] {
      ::close(first);
      if (next < 0) next = ConnectRaw(path);
      EXPECT_TRUE(send(next, token));
    };
    const int second = ConnectRaw(path);
    ASSERT_TRUE(send(second, tokens->Issue()));
    if (tokenAtAccept) {
      // While the loop takes the second, which fills the process's share,
      // the first closes and the next one comes: the loop polled before.
      observer.on_take = closeAndGoOn;
      EXPECT_EQ('Y', answer(second));
      ASSERT_FALSE(observer.on_take);
    } else {
      EXPECT_EQ('Y', answer(second));
      closeAndGoOn();
    }
    EXPECT_EQ('Y', answer(next));
    EXPECT_EQ(0u, tokens->Outstanding());
    for (int fd : {next, second}) ::close(fd);
  }
}

}  // namespace
}  // namespace ipc
}  // namespace zemsdk
