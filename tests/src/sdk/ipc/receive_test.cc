// The receiving side beneath the frameworks: frames reassembled from reads of
// any size, large bytes elements received into the storage their array takes
// over, reads that stop on a short read, and a peer that closes mid-frame.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "connection_manager.h"
#include "event.h"
#include "fakes/framework_services.h"
#include "fakes/temp_dir.h"
#include "ipc_test_support.h"
#include "remote_client.h"
#include "wire.h"

namespace zemsdk {
namespace ipc {
namespace {

using namespace testing_support;

std::vector<uint8_t> Pattern(size_t size, unsigned seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i * 13 + i / 509 + seed);
  return bytes;
}

// What an array says, as the wire carries it.
FrameBuffer Encoded(const IObjectArray& array) { return BuildFrame(Header{}, {}, &array, nullptr); }

// Reply frames of every shape the receiving side treats apart.
std::vector<FrameBuffer> ReplyFrames(const std::vector<uint32_t>& sequences) {
  std::vector<std::unique_ptr<IObjectArray>> arrays;
  arrays.push_back(MakeObjectArray(int32_t(7)));  // inline
  auto large = CreateObjectArray();               // own storage for the bytes of 64 KiB and more
  large->AddInt32(1);
  large->AddBytes(Pattern(70000, 1));
  large->AddString("between");
  auto nested = CreateObjectArray();
  nested->AddBytes(Pattern(100000, 2));  // nested: decoded from the frame's buffer
  large->AddVector(std::move(nested));
  large->AddBytes(Pattern((3u << 20) + 1, 3));
  large->AddBytes(std::vector<uint8_t>());
  large->AddInt64(-5);
  large->AddBytes(Pattern(65536, 4));
  arrays.push_back(std::move(large));
  auto small_bytes = CreateObjectArray();  // large frame, bytes below the own-storage size
  small_bytes->AddBytes(Pattern(3000, 5));
  arrays.push_back(std::move(small_bytes));
  std::vector<FrameBuffer> frames;
  for (size_t k = 0; k < arrays.size(); ++k) {
    Header header;
    header.kind = kKindReply;
    header.sequence = sequences[k];
    frames.push_back(BuildFrame(header, {}, arrays[k].get(), nullptr));
  }
  // A large frame whose last element claims more than the payload holds: the
  // decoder stops there, after a bytes element with storage of its own.
  auto cut = CreateObjectArray();
  cut->AddBytes(Pattern(80000, 6));
  cut->AddBytes(Pattern(200, 7));
  Header header;
  header.kind = kKindReply;
  header.sequence = sequences[arrays.size()];
  FrameBuffer lying = BuildFrame(header, {}, cut.get(), nullptr);
  StoreU32(lying.data() + lying.size() - 200 - 4, 1u << 20);
  frames.push_back(std::move(lying));
  return frames;
}

// A connection state with no socket, fed bytes the way the receive loops do.
class IpcReceive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(state->Attach(nullptr, nullptr));
    for (int k = 0; k < 4; ++k) sequences.push_back(state->NewPendingCall());
    for (const FrameBuffer& frame : ReplyFrames(sequences)) {
      expected.push_back(ObjectArrayImpl::Deserialize(nullptr, frame.data() + kHeaderSize,
                                                      uint32_t(frame.size() - kHeaderSize)));
      // A second copy of every frame behind the first: frames back to back.
      for (int twice = 0; twice < 2; ++twice)
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
  }
  // The results of the frames' second copies (each completed its call
  // twice), checked against the decoding of the frame's own bytes.
  void ExpectDecodedExactly() {
    for (size_t k = 0; k < sequences.size(); ++k) {
      SCOPED_TRACE(k);
      auto result = state->TakePendingResult(sequences[k], false);
      ASSERT_NE(result, nullptr);
      EXPECT_TRUE(Encoded(*result) == Encoded(*expected[k]));
      results.push_back(std::move(result));
    }
  }

  std::shared_ptr<IpcRemoteClientImpl> state = std::make_shared<IpcRemoteClientImpl>();
  std::vector<uint32_t> sequences;
  std::vector<std::unique_ptr<IObjectArray>> expected, results;
  std::vector<uint8_t> stream;
};

TEST_F(IpcReceive, FramesInPiecesOfAnySizeDecodeExactly) {
  const size_t pieces[] = {1, 7, 24, 4093, 65536, 1u << 20, 3};
  size_t at = 0;
  for (size_t k = 0; at < stream.size(); ++k) {
    const size_t n = std::min(pieces[k % (sizeof pieces / sizeof pieces[0])], stream.size() - at);
    ASSERT_TRUE(state->OnData(stream.data() + at, uint32_t(n)));
    at += n;
  }
  ExpectDecodedExactly();
}

TEST_F(IpcReceive, AllFramesInOneRead) {
  ASSERT_TRUE(state->OnData(stream.data(), uint32_t(stream.size())));
  ExpectDecodedExactly();
}

// Reads as the loops make them (into ReadSpace's answer, then on into the
// chunk), each taking what a socket holds at most: the array's large bytes
// are the very storage the reads filled.
TEST_F(IpcReceive, LargeBytesStayInTheStorageTheReadsFilled) {
  std::vector<uint8_t> chunk(kReadChunk);
  std::vector<std::pair<const uint8_t*, uint32_t>> in_place;
  size_t at = 0;
  while (at < stream.size()) {
    uint32_t size = uint32_t(chunk.size());
    uint8_t* space = state->ReadSpace(chunk.data(), size);
    if (space != chunk.data()) in_place.emplace_back(space, size);
    const bool split = space != chunk.data();
    const size_t total =
        std::min<size_t>({stream.size() - at, 212992, size_t(size) + (split ? chunk.size() : 0)});
    const uint32_t head = uint32_t(std::min<size_t>(total, size));
    std::memcpy(space, stream.data() + at, head);  // what the kernel copies
    std::memcpy(chunk.data(), stream.data() + at + head, total - head);
    ASSERT_TRUE(state->OnData(space, head));
    if (total > head) {
      ASSERT_TRUE(state->OnData(chunk.data(), uint32_t(total - head)));
    }
    at += total;
  }
  ExpectDecodedExactly();
  auto filled_by_reads = [&](const std::vector<uint8_t>& bytes) {
    return std::any_of(in_place.begin(), in_place.end(), [&](const auto& read) {
      return read.first >= bytes.data() && read.first < bytes.data() + bytes.size();
    });
  };
  const IObjectArray& large = *results[1];
  for (uint32_t index : {1u, 4u, 7u}) EXPECT_TRUE(filled_by_reads(large.GetBytes(index))) << index;
  EXPECT_TRUE(filled_by_reads(results[3]->GetBytes(0)));
}

// A large request's bytes go out and the reply's large bytes come back in
// that same storage (no zero-fill, no fresh pages), byte for byte; the run
// of kept storage ends with a small frame.
TEST(IpcKeptStorage, ReplyBytesArriveInTheStorageOfTheRequestSent) {
  fakes::TempDir dir;
  fakes::FrameworkLocator locator;
  MethodEntry reverse{[](const IObjectArray& a) {
                        std::vector<uint8_t> bytes = a.GetBytes(1);
                        std::reverse(bytes.begin(), bytes.end());
                        auto result = CreateObjectArray();
                        result->AddBytes(bytes);
                        return result;
                      },
                      "a", kInline};
  std::vector<std::unique_ptr<IDispatcherFactory>> factories;
  factories.push_back(std::make_unique<LambdaFactory>("Reverse", [&] {
    return std::make_unique<TableDispatcher>(locator.get(),
                                             std::map<int32_t, MethodEntry>{{0, reverse}});
  }));
  ServerHost host(dir / "s", std::move(factories));
  ClientHost gui(dir / "s", host.tokens->Issue());
  ASSERT_TRUE(gui.Start());
  auto root = gui.client->BindRoot("Reverse");
  ASSERT_NE(root, nullptr);
  for (size_t size : {size_t(1) << 20, size_t(300000), size_t(1) << 20, size_t(100)}) {
    SCOPED_TRACE(size);
    const std::vector<uint8_t> bytes = Pattern(size, unsigned(size));
    auto args = MakeObjectArray(int32_t(0));
    args->AddBytes(bytes);
    const uint8_t* sent_storage = args->GetBytes(1).data();
    auto result = root->Call(std::move(args));
    ASSERT_NE(result, nullptr);
    EXPECT_TRUE(std::equal(bytes.rbegin(), bytes.rend(), result->GetBytes(0).begin(),
                           result->GetBytes(0).end()));
    if (size >= kReadChunk) {
      EXPECT_EQ(result->GetBytes(0).data(), sent_storage);
    }
  }
}

TEST(IpcOneShotEvent, SetBeforeOrDuringTheWait) {
  OneShotEvent early;
  early.Set();
  early.Wait();  // returns at once
  EXPECT_TRUE(early.IsSet());
  for (int round = 0; round < 200; ++round) {
    OneShotEvent event;
    std::thread setter([&] { event.Set(); });
    event.Wait();
    EXPECT_TRUE(event.IsSet());
    setter.join();
    event.Set();  // again: harmless
  }
}

// Counts the receives that found nothing to read.
class CountingConnection final : public IConnection {
 public:
  explicit CountingConnection(std::unique_ptr<IConnection> inner) : inner_(std::move(inner)) {}
  int GetHandle() const override { return inner_->GetHandle(); }
  bool Send(const uint8_t* data, uint32_t length) override { return inner_->Send(data, length); }
  bool Send(FrameBuffer&& message) override { return inner_->Send(std::move(message)); }
  bool Receive(uint8_t* buffer, uint32_t& size) override {
    return Count(inner_->Receive(buffer, size));
  }
  bool Receive(uint8_t* first, uint32_t first_size, uint8_t* second, uint32_t second_size,
               uint32_t& size) override {
    return Count(inner_->Receive(first, first_size, second, second_size, size));
  }
  bool Close() override { return inner_->Close(); }
  bool IsClosed() const override { return inner_->IsClosed(); }
  bool IsAuthenticated() const override { return inner_->IsAuthenticated(); }
  void SetAuthenticated(bool authenticated) override { inner_->SetAuthenticated(authenticated); }
  bool HasPendingOutput() override { return inner_->HasPendingOutput(); }
  bool FlushPending() override { return inner_->FlushPending(); }
  void SetWakeFd(int wake_fd) override { inner_->SetWakeFd(wake_fd); }
  std::atomic<int> empty{0};

 private:
  bool Count(bool received) {
    if (!received && !inner_->IsClosed()) ++empty;
    return received;
  }
  std::unique_ptr<IConnection> inner_;
};

class CountingObserver final : public IConnectionBundleObserver {
 public:
  std::unique_ptr<IConnectionHolder> OnNewConnection(
      std::unique_ptr<IConnection> connection) override {
    auto counting = std::make_unique<CountingConnection>(std::move(connection));
    last = counting.get();
    return std::make_unique<ConnectionOnlyHolder>(std::move(counting));
  }
  void OnConnectionClosed(IConnectionHolder*) override { ++closed; }
  bool OnData(IConnectionHolder*, const uint8_t*, uint32_t length) override {
    bytes += length;
    return true;
  }
  CountingConnection* last = nullptr;
  int closed = 0;
  size_t bytes = 0;
};

// The poll loop reads what a connection holds and goes back to poll: a
// read that came back short is not followed by one that finds nothing.
TEST(IpcConnectionManagerReads, NoReceiveComesBackEmpty) {
  fakes::TempDir dir;
  auto tokens = std::make_shared<TokenStore>();
  CountingObserver observer;
  auto manager = ConnectionManagerImpl::Create(dir / "s", &observer, 0600,
                                               std::make_unique<FakeTokenService>(tokens));
  int fd = -1;
  ASSERT_TRUE(utils::ConnectUnixSocket(fd, dir / "s"));
  const std::string token = tokens->Issue();
  ASSERT_EQ(::write(fd, token.data(), token.size()), ssize_t(token.size()));
  for (int round = 0; round < 10 && !observer.last; ++round) ASSERT_TRUE(manager->Poll());
  ASSERT_NE(observer.last, nullptr);
  // After the token nothing says whether frames follow at once: that one
  // read may find nothing.
  const int after_handshake = observer.last->empty.load();
  const std::vector<uint8_t> writes[] = {Pattern(100, 1), Pattern(70000, 2), Pattern(150000, 3)};
  size_t sent = 0;
  for (const auto& bytes : writes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    sent += bytes.size();
    for (int round = 0; round < 100 && observer.bytes < sent; ++round) ASSERT_TRUE(manager->Poll());
    EXPECT_EQ(observer.bytes, sent);
  }
  EXPECT_EQ(observer.last->empty.load(), after_handshake);
  ::close(fd);
  for (int round = 0; round < 10 && observer.closed == 0; ++round) ASSERT_TRUE(manager->Poll());
  EXPECT_EQ(observer.closed, 1);
}

// A service that answers the handshake and the first request with half a
// large reply, then closes: the client reports the connection lost, and the
// waiting call ends empty when the client stops.
TEST(IpcClientReceive, PeerClosingMidFrameEndsTheWaitingCall) {
  fakes::TempDir dir;
  const std::string path = dir / "s";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_NE(listener, -1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  std::thread service([listener] {
    const int peer = ::accept(listener, nullptr, nullptr);
    if (peer == -1) return;
    auto read_at_least = [peer](size_t size) {
      uint8_t in[kReadChunk];
      for (size_t got = 0; got < size;) {
        const ssize_t n = ::read(peer, in, size - got);
        if (n <= 0) return false;
        got += size_t(n);
      }
      return true;
    };
    const uint8_t yes = 'Y';
    auto reply = CreateObjectArray();
    reply->AddBytes(Pattern(300000, 9));
    Header header;
    header.kind = kKindReply;
    header.sequence = 1;  // the client's first call
    const FrameBuffer frame = BuildFrame(header, {}, reply.get(), nullptr);
    // The token, the answer, then a request's header at least.
    if (read_at_least(16) && ::write(peer, &yes, 1) == 1 && read_at_least(kHeaderSize)) {
      size_t at = 0;
      while (at < frame.size() / 2) {
        const ssize_t n = ::write(peer, frame.data() + at, frame.size() / 2 - at);
        if (n <= 0) break;
        at += size_t(n);
      }
    }
    ::close(peer);
  });
  {
    ClientHost gui(path, "0123456789abcdef");
    ASSERT_TRUE(gui.Start());
    std::unique_ptr<IObject> bound;
    std::atomic<bool> returned{false};
    std::thread caller([&] {
      bound = gui.client->BindRoot("Any");
      returned = true;
    });
    EXPECT_TRUE(gui.lost_gate.WaitOpen());
    EXPECT_EQ(gui.lost.load(), 1);
    gui.Shutdown();
    caller.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(bound, nullptr);
  }
  service.join();
  ::close(listener);
}

}  // namespace
}  // namespace ipc
}  // namespace zemsdk
