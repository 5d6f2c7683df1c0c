#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>

#include "fakes/framework_services.h"
#include "fakes/temp_dir.h"
#include "ipc_test_support.h"
#include "wire.h"

namespace zemsdk {
namespace ipc {
namespace {

using namespace testing_support;
using Factories = std::vector<std::unique_ptr<IDispatcherFactory>>;

std::unique_ptr<IObjectArray> Args(int32_t method) { return MakeObjectArray(method); }

class IpcFramework : public ::testing::Test {
 protected:
  std::string Path() const { return dir_ / "s"; }
  fakes::TempDir dir_;
  fakes::FrameworkLocator locator_;
};

std::unique_ptr<IDispatcherFactory> Factory(const std::string& name, oxa::IServiceLocator* locator,
                                            std::map<int32_t, MethodEntry> table,
                                            std::shared_ptr<std::atomic<int>> alive = nullptr) {
  return std::make_unique<LambdaFactory>(
      name, [=] { return std::make_unique<TableDispatcher>(locator, table, alive); });
}

MethodEntry Sum(uint32_t flags) {
  return {[](const IObjectArray& a) { return MakeObjectArray(a.GetInt32(1) + a.GetInt32(2)); },
          "ii", flags};
}

TEST_F(IpcFramework, CallsInlineAndPoolMethodsOfABoundRoot) {
  Factories factories;
  factories.push_back(Factory("Calc", locator_.get(), {{0, Sum(kInline)}, {1, Sum(0)}}));
  factories.push_back(Factory("Calc", locator_.get(), {}));  // a second of the name is never found
  ServerHost host(Path(), std::move(factories));
  ClientHost gui(Path(), host.tokens->Issue());
  ASSERT_TRUE(gui.Start());
  EXPECT_EQ(gui.client->BindRoot("Nope"), nullptr);
  auto calc = gui.client->BindRoot("Calc");
  ASSERT_NE(calc, nullptr);
  for (int32_t method : {0, 1}) {
    auto args = Args(method);
    args->AddInt32(40);
    args->AddInt32(2);
    auto result = calc->CallChecked(std::move(args));
    ASSERT_NE(result, nullptr);
    EXPECT_FALSE(result->IsError());
    EXPECT_EQ(result->GetInt32(0), 42) << method;
  }
  auto unknown = Args(7);
  auto empty = calc->Call(std::move(unknown));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->GetCount(), 0u);
}

TEST_F(IpcFramework, TokensAreOneTimeAndFailuresRefuse) {
  ServerHost host(Path(), {});
  const std::string token = host.tokens->Issue();
  ClientHost first(Path(), token);
  EXPECT_TRUE(first.Start());
  ClientHost reused(Path(), token);
  EXPECT_FALSE(reused.Start());
  ClientHost wrong(Path(), std::string(16, 'x'));
  EXPECT_FALSE(wrong.Start());
  ClientHost no_bus(Path(), "");  // the token client throws
  EXPECT_FALSE(no_bus.Start());
  ClientHost nobody(dir_ / "absent", host.tokens->Issue());
  EXPECT_FALSE(nobody.Start());
}

int RawConnect(const std::string& path) {
  int fd = -1;
  EXPECT_TRUE(utils::ConnectUnixSocket(fd, path));
  timeval limit{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

std::string ReadAll(int fd, size_t n) {
  std::string out;
  char buffer[256];
  while (out.size() < n) {
    const ssize_t k = ::read(fd, buffer, std::min(sizeof buffer, n - out.size()));
    if (k <= 0) break;
    out.append(buffer, size_t(k));
  }
  return out;
}

// The client asks for its token before it connects, so the token follows the
// connect at once: the D-Bus round trip never eats into the short while the
// service gives a connection that has not proven itself.
TEST_F(IpcFramework, ClientAsksForItsTokenBeforeItConnects) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, Path().c_str());
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, ::listen(listener, 4));

  // Whether a connection was waiting to be accepted when the token was asked for.
  class WatchingTokenClient final : public IDBusClient {
   public:
    WatchingTokenClient(int listener, std::atomic<int>& connected)
        : listener_(listener), connected_(connected) {}
    std::string GetToken() override {
      pollfd p{listener_, POLLIN, 0};
      connected_ = ::poll(&p, 1, 0);
      return "0123456789abcdef";
    }

   private:
    const int listener_;
    std::atomic<int>& connected_;
  };
  std::atomic<int> connected{-1};
  auto client =
      CreateIpcClientFramework(Path(), std::make_unique<WatchingTokenClient>(listener, connected));
  std::string received;
  std::thread service([&] {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    timeval limit{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    received = ReadAll(fd, 16);
    static_cast<void>(::write(fd, "N", 1));
    ::close(fd);
  });
  EXPECT_FALSE(client->Connect());  // answered "N"
  service.join();
  ::close(listener);
  EXPECT_EQ(0, connected.load()) << "the socket was connected before the token was asked for";
  EXPECT_EQ("0123456789abcdef", received);
}

// The token may arrive in pieces and framed bytes may follow it in the same
// write: exactly the token's length is taken.
TEST_F(IpcFramework, TokenSplitOverWritesAndFollowedByAFrame) {
  Factories factories;
  factories.push_back(Factory("Calc", locator_.get(), {}));
  ServerHost host(Path(), std::move(factories));
  const std::string token = host.tokens->Issue();
  const int fd = RawConnect(Path());
  ASSERT_EQ(::write(fd, token.data(), 5), 5);
  auto name = CreateObjectArray();
  name->AddString("Calc");
  const FrameBuffer bind =
      BuildFrame(Header{1, kKindRequest, 0, 0, 9, 0}, Int32Element(0), name.get(), nullptr);
  std::string rest = token.substr(5) + std::string(bind.begin(), bind.end());
  ASSERT_EQ(::write(fd, rest.data(), rest.size()), ssize_t(rest.size()));
  const std::string answer = ReadAll(fd, 41);
  ASSERT_EQ(answer.size(), 41u);
  EXPECT_EQ(answer[0], 'Y');
  EXPECT_EQ(Hex(answer.substr(1)),
            "01000000010000000000000000000000090000001000000009000000080000000100000000000000");
  ::close(fd);
}

// A connected stream socket with a read time-out of 20 s, or -1; system
// calls only, so a forked child of the threaded test may use it.
int ConnectOnly(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The peer closed the connection: end of file (not the read time-out).
bool Dropped(int fd) {
  char byte;
  return ::read(fd, &byte, 1) == 0;
}

// A child process that holds `count` idle connections to `path`, reports
// 'D' on `report` when the first of them was dropped after the parent wrote
// on `go` (or 'x'; waiting for it when `wait`), and ends when `done` has a
// byte. System calls only.
pid_t IdleChild(const std::string& path, int count, bool wait, int go, int report, int done) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  // The server's ends of this process's connections must close with the
  // server alone: the child keeps only its pipes.
  for (int fd = 3; fd < 4096; ++fd) {
    if (fd != go && fd != report && fd != done) ::close(fd);
  }
  int held[4] = {-1, -1, -1, -1};
  for (int k = 0; k < count && k < 4; ++k) held[k] = ConnectOnly(path);
  char byte;
  if (::write(report, "c", 1) != 1 || ::read(go, &byte, 1) != 1) _exit(1);
  const char verdict =
      held[0] >= 0 && (wait ? Dropped(held[0]) : ::recv(held[0], &byte, 1, MSG_DONTWAIT) == 0)
          ? 'D'
          : 'x';
  if (::write(report, &verdict, 1) != 1 || ::read(done, &byte, 1) < 0) _exit(1);
  _exit(0);
}

// Idle connections: a process over its own bound gives up its own oldest; a
// full table gives up the oldest of the process holding the most as long as
// it keeps at least as many as the newcomer's, else refuses the newcomer;
// idle ones time out.
TEST_F(IpcFramework, IdleConnectionsGiveWayByTheirRulesAndTimeOut) {
  struct Case {
    size_t table;
    int child_connections;  // its first is dropped when the newcomer stays
    bool newcomer_stays;
  };
  const Case cases[] = {
      // The child's fourth connection pushes out its own first; the table is
      // then full, and the child holds 3 to this process's 1.
      {4, 4, true},
      {4, 3, true},
      // 2 to 1: the child would keep fewer than this process, so the
      // newcomer goes.
      {3, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.child_connections);
    ConnectionLimits limits;
    limits.max_unauthenticated_per_peer = 3;
    limits.max_unauthenticated = c.table;
    limits.timeout = std::chrono::seconds(60);  // out of the way here
    const std::string path = dir_ / ("g" + std::to_string(c.child_connections));
    ServerHost host(path, {}, limits);
    const int old = ConnectOnly(path);
    ASSERT_GE(old, 0);
    ASSERT_EQ(::write(old, "0123", 4), 4);  // part of a token is still no token
    int go[2], report[2], done[2];
    ASSERT_EQ(0, ::pipe(go));
    ASSERT_EQ(0, ::pipe(report));
    ASSERT_EQ(0, ::pipe(done));
    const pid_t child =
        IdleChild(path, c.child_connections, c.newcomer_stays, go[0], report[1], done[0]);
    ASSERT_GE(child, 0);
    char byte = 0;
    ASSERT_EQ(1, ::read(report[0], &byte, 1));  // connected
    const int newcomer = ConnectOnly(path);
    ASSERT_GE(newcomer, 0);
    if (c.newcomer_stays) {
      ASSERT_EQ(1, ::write(go[1], "g", 1));
      EXPECT_EQ(1, ::read(report[0], &byte, 1));
      EXPECT_EQ('D', byte);
      EXPECT_EQ(-1, ::recv(newcomer, &byte, 1, MSG_DONTWAIT));  // still held
    } else {
      EXPECT_TRUE(Dropped(newcomer));
      ASSERT_EQ(1, ::write(go[1], "g", 1));
      EXPECT_EQ(1, ::read(report[0], &byte, 1));
      EXPECT_EQ('x', byte);
    }
    EXPECT_EQ(-1, ::recv(old, &byte, 1, MSG_DONTWAIT));  // this process's own stays
    EXPECT_EQ(1, ::write(done[1], "x", 1));
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(0, status);
    // The child's places came free: a client gets in, trying again until
    // the service saw them close (a refusal leaves the token unused).
    const std::string token = host.tokens->Issue();
    bool in = false;
    for (int round = 0; round < 100 && !in; ++round) in = ClientHost(path, token).Start();
    EXPECT_TRUE(in);
    for (int fd : {old, newcomer, go[0], go[1], report[0], report[1], done[0], done[1]})
      ::close(fd);
  }

  ConnectionLimits quick;
  quick.timeout = std::chrono::milliseconds(300);
  ServerHost timing(dir_ / "t", {}, quick);
  const auto start = std::chrono::steady_clock::now();
  const int idle = ConnectOnly(dir_ / "t");
  EXPECT_TRUE(Dropped(idle));
  EXPECT_GE(std::chrono::steady_clock::now() - start, quick.timeout);
  ::close(idle);
  ClientHost later(dir_ / "t", timing.tokens->Issue());
  EXPECT_TRUE(later.Start());  // the service went on
}

// Authenticated connections are bounded per process and in all: one over
// a bound is closed without an answer and without using its token, which
// gets in once a place is free.
TEST_F(IpcFramework, AuthenticatedConnectionsAreBoundedPerProcessAndInAll) {
  ConnectionLimits limits;
  limits.max_authenticated_per_peer = 2;
  limits.max_authenticated = 3;
  ServerHost host(Path(), {}, limits);
  auto answer = [](int fd, const std::string& token) {
    char byte = 0;
    if (fd < 0) return 'x';
    // A connection closed at once may refuse the token already.
    static_cast<void>(::send(fd, token.data(), token.size(), MSG_NOSIGNAL));
    return ::read(fd, &byte, 1) == 1 ? byte : '0';  // '0': closed without an answer
  };
  std::vector<int> fds;
  for (int k = 0; k < 2; ++k) {
    fds.push_back(ConnectOnly(Path()));
    EXPECT_EQ('Y', answer(fds.back(), host.tokens->Issue()));
  }
  const std::string spared = host.tokens->Issue();
  fds.push_back(ConnectOnly(Path()));
  EXPECT_EQ('0', answer(fds.back(), spared));  // this process's share is taken
  // Another process takes the last place of all, then finds none.
  const std::string path = Path();
  const std::string tokens[2] = {host.tokens->Issue(), host.tokens->Issue()};
  int report[2], done[2];
  ASSERT_EQ(0, ::pipe(report));
  ASSERT_EQ(0, ::pipe(done));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int fd = 3; fd < 4096; ++fd) {
      if (fd != report[1] && fd != done[0]) ::close(fd);
    }
    const int first = ConnectOnly(path);
    const int second = ConnectOnly(path);
    char verdict[2] = {answer(first, tokens[0]), answer(second, tokens[1])};
    char byte;
    if (::write(report[1], verdict, 2) != 2 || ::read(done[0], &byte, 1) < 0) _exit(1);
    _exit(0);
  }
  char verdict[2] = {};
  EXPECT_EQ(2, ::read(report[0], verdict, 2));
  EXPECT_EQ('Y', verdict[0]);
  EXPECT_EQ('0', verdict[1]);
  ::close(fds[0]);  // a place of this process comes free
  fds[0] = -1;
  bool in = false;
  for (int round = 0; round < 100 && !in; ++round) {
    // Until the service saw the close; each refusal leaves the token unused.
    const int fd = ConnectOnly(Path());
    in = answer(fd, spared) == 'Y';
    fds.push_back(fd);
  }
  EXPECT_TRUE(in);
  EXPECT_EQ(1, ::write(done[1], "x", 1));
  int status = -1;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(0, status);
  for (int fd : fds) ::close(fd);
  for (int fd : {report[0], report[1], done[0], done[1]}) ::close(fd);
}

// Writes `token` (and `more`) on a new connection to `path`: the answer
// ('Y', 'N'), or '0' when it was closed without one; the connection stays
// in `fd`. System calls only.
char Authenticated(const std::string& path, const std::string& token, int& fd,
                   const std::string& more = "") {
  fd = ConnectOnly(path);
  if (fd < 0) return 'x';
  const std::string bytes = token + more;
  static_cast<void>(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
  char byte = 0;
  return ::read(fd, &byte, 1) == 1 ? byte : '0';
}

// Without waiting: 'D' when the peer closed `fd` (what it sent first is
// read), 'k' while it stays open.
char Kept(int fd) {
  char buffer[256];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) return 'D';
    if (n < 0) return 'k';
  }
}

// A full table of authenticated connections gives up one whose process has
// exited before any other: a child passes its connection on (SCM_RIGHTS)
// and leaves, and a process holding none gets in in its place; this
// process's own, held as long, stays.
TEST_F(IpcFramework, AConnectionWhoseProcessExitedGivesWayFirst) {
  ConnectionLimits limits;
  limits.max_authenticated = 2;
  ServerHost host(Path(), {}, limits);
  const std::string path = Path();
  int own = -1;
  ASSERT_EQ('Y', Authenticated(path, host.tokens->Issue(), own));
  int channel[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, channel));
  const std::string passedToken = host.tokens->Issue();
  const pid_t passer = ::fork();
  ASSERT_GE(passer, 0);
  if (passer == 0) {
    int fd = -1;
    if (Authenticated(path, passedToken, fd) != 'Y') _exit(1);
    char byte = 'Y';
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    _exit(::sendmsg(channel[1], &message, 0) == 1 ? 0 : 1);
  }
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ASSERT_EQ(1, ::recvmsg(channel[0], &message, 0));
  int passed = -1;
  std::memcpy(&passed, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof passed);
  int status = -1;
  ASSERT_EQ(passer, ::waitpid(passer, &status, 0));
  ASSERT_EQ(0, status);
  // The table is full. A newcomer of another process tries until the
  // service has seen the passer's exit; a refusal leaves its token unused.
  const std::string token = host.tokens->Issue();
  int report[2];
  ASSERT_EQ(0, ::pipe(report));
  const pid_t newcomer = ::fork();
  ASSERT_GE(newcomer, 0);
  if (newcomer == 0) {
    char verdict = '0';
    for (int round = 0; round < 500 && verdict != 'Y'; ++round) {
      int fd = -1;
      verdict = Authenticated(path, token, fd);
      if (verdict != 'Y') ::close(fd);
      if (verdict != 'Y') ::usleep(10000);
    }
    _exit(::write(report[1], &verdict, 1) == 1 ? 0 : 1);
  }
  ASSERT_EQ(1, ::read(report[0], &byte, 1));
  EXPECT_EQ('Y', byte);
  ASSERT_EQ(newcomer, ::waitpid(newcomer, &status, 0));
  EXPECT_TRUE(Dropped(passed));
  EXPECT_EQ('k', Kept(own));
  for (int fd : {own, passed, channel[0], channel[1], report[0], report[1]}) ::close(fd);
}

// A full table of authenticated connections gives up one of the process
// holding the most, an idle one before one that made a call, as long as
// that process keeps at least as many as the newcomer's then holds.
TEST_F(IpcFramework, AFullTableTakesFromTheProcessHoldingTheMostIdleOnesFirst) {
  Factories factories;
  factories.push_back(Factory("Calc", locator_.get(), {}));
  ConnectionLimits limits;
  limits.max_authenticated = 4;
  ServerHost host(Path(), std::move(factories), limits);
  const std::string path = Path();
  auto name = CreateObjectArray();
  name->AddString("Calc");
  const FrameBuffer bind =
      BuildFrame(Header{1, kKindRequest, 0, 0, 9, 0}, Int32Element(0), name.get(), nullptr);
  const std::string call(bind.begin(), bind.end());
  const std::string tokens[3] = {host.tokens->Issue(), host.tokens->Issue(), host.tokens->Issue()};
  int report[2], go[2];
  ASSERT_EQ(0, ::pipe(report));
  ASSERT_EQ(0, ::pipe(go));
  // Another process holds 3: the first made a call, the others nothing.
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    int held[3];
    char verdict[3];
    for (int k = 0; k < 3; ++k)
      verdict[k] = Authenticated(path, tokens[k], held[k], k == 0 ? call : "");
    if (::write(report[1], verdict, 3) != 3) _exit(1);
    char byte;
    if (::read(go[0], &byte, 1) != 1) _exit(1);
    for (int k = 0; k < 3; ++k) verdict[k] = Kept(held[k]);
    _exit(::write(report[1], verdict, 3) == 3 ? 0 : 1);
  }
  char verdict[4] = {};
  ASSERT_EQ(3, ::read(report[0], verdict, 3));
  EXPECT_STREQ("YYY", verdict);
  int own = -1, newcomer = -1, third = -1;
  ASSERT_EQ('Y', Authenticated(path, host.tokens->Issue(), own));  // the table is full
  // 1 to 3: the holder keeps 2, as many as this process then.
  EXPECT_EQ('Y', Authenticated(path, host.tokens->Issue(), newcomer));
  // 2 to 2: no more.
  EXPECT_EQ('0', Authenticated(path, host.tokens->Issue(), third));
  ASSERT_EQ(1, ::write(go[1], "g", 1));
  ASSERT_EQ(3, ::read(report[0], verdict, 3));
  EXPECT_STREQ("kDk", verdict);  // the one that called stays, the older idle one went
  int status = -1;
  ASSERT_EQ(holder, ::waitpid(holder, &status, 0));
  EXPECT_EQ(0, status);
  EXPECT_EQ('k', Kept(own));
  EXPECT_EQ('k', Kept(newcomer));
  for (int fd : {own, newcomer, third, report[0], report[1], go[0], go[1]}) ::close(fd);
}

// A process of the product's executable (this test's own, as the room is
// kept for it) holding one authenticated connection: 'i' sends nothing after
// its token, 'b' binds a root (a call). Reports the answer to its token once
// its call was answered, then, after a byte on `go`, whether its connection
// was kept ('k') or dropped ('D'). System calls only.
pid_t RoomHolder(const std::string& path, const std::string& token, char mode,
                 const std::string& bind, int go, int report) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  // The server's ends of the connections must close with the server alone.
  for (int fd = 3; fd < 4096; ++fd) {
    if (fd != go && fd != report) ::close(fd);
  }
  int fd = -1;
  char verdict = Authenticated(path, token, fd, mode == 'i' ? "" : bind);
  // The bind's reply (sequence 9).
  const uint32_t last = mode == 'i' ? 0 : 9;
  for (uint32_t answered = 0; verdict == 'Y' && answered < last;) {
    uint8_t header[kHeaderSize];
    if (::recv(fd, header, sizeof header, MSG_WAITALL) != ssize_t(sizeof header)) {
      verdict = 'r';
      break;
    }
    const Header h = ParseHeader(header);
    if (ReadAll(fd, h.payload_size).size() != h.payload_size) verdict = 'r';
    answered = h.sequence;
  }
  char byte;
  if (::write(report, &verdict, 1) != 1 || ::read(go, &byte, 1) != 1) _exit(1);
  verdict = Kept(fd);
  _exit(::write(report, &verdict, 1) == 1 ? 0 : 1);
}

// In the product's room a newcomer of that executable holding nothing there
// takes the place of any process there, however few it holds (idle first,
// then oldest): no process there is kept over the others. The general
// table, full of a process holding one, gives nothing; nor does the room to
// a newcomer that holds a place there already.
TEST_F(IpcFramework, TheProductsRoomGivesWayToANewcomerFromAnyone) {
  auto name = CreateObjectArray();
  name->AddString("Room");
  const FrameBuffer bindFrame =
      BuildFrame(Header{1, kKindRequest, 0, 0, 9, 0}, Int32Element(0), name.get(), nullptr);
  const std::string bind(bindFrame.begin(), bindFrame.end());

  struct Case {
    const char* what;
    const char* room;  // the two holders in the room, oldest first
    const char* kept;  // the room's holders, then the general table's one
  };
  const Case cases[] = {
      {"both idle: the older", "ii", "Dkk"},
      {"an idle one before an older busy one", "bi", "kDk"},
      {"both busy: the older", "bb", "Dkk"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Factories factories;
    factories.push_back(Factory("Room", locator_.get(), {}));
    ConnectionLimits limits;
    limits.max_authenticated = 1;
    limits.product_authenticated = 2;
    limits.product_unauthenticated = 1;
    const std::string path = dir_ / ("r" + std::to_string(n++));
    ServerHost host(path, std::move(factories), limits);
    // Two in the room, then one in the general table; one after another.
    const std::string modes = std::string(c.room) + "i";
    std::vector<pid_t> holders;
    std::vector<std::array<int, 4>> pipes;  // report read, report write, go read, go write
    for (char mode : modes) {
      std::array<int, 4> ends{};
      ASSERT_EQ(0, ::pipe(&ends[0]));
      ASSERT_EQ(0, ::pipe(&ends[2]));
      pipes.push_back(ends);
      holders.push_back(RoomHolder(path, host.tokens->Issue(), mode, bind, ends[2], ends[1]));
      ASSERT_GE(holders.back(), 0);
      char verdict = 0;
      ASSERT_EQ(1, ::read(ends[0], &verdict, 1));
      ASSERT_EQ('Y', verdict) << mode;
    }
    int newcomer = -1, second = -1;
    EXPECT_EQ('Y', Authenticated(path, host.tokens->Issue(), newcomer));
    EXPECT_EQ('0', Authenticated(path, host.tokens->Issue(), second));
    std::string kept;
    for (size_t k = 0; k < holders.size(); ++k) {
      ASSERT_EQ(1, ::write(pipes[k][3], "g", 1));
      char verdict = 0;
      ASSERT_EQ(1, ::read(pipes[k][0], &verdict, 1));
      kept += verdict;
      int status = -1;
      EXPECT_EQ(holders[k], ::waitpid(holders[k], &status, 0));
      EXPECT_EQ(0, status);
      for (int fd : pipes[k]) ::close(fd);
    }
    EXPECT_EQ(c.kept, kept);
    for (int fd : {newcomer, second}) {
      if (fd >= 0) ::close(fd);
    }
  }
}

// Two threads posting large frames on one connection: every frame arrives
// whole and in one piece.
TEST_F(IpcFramework, TwoThreadsOfLargeFramesArriveWhole) {
  std::atomic<int> whole{0}, broken{0};
  MethodEntry sink{[&](const IObjectArray& a) -> std::unique_ptr<IObjectArray> {
                     const std::vector<uint8_t>& bytes = a.GetBytes(1);
                     // Every byte equals its neighbour: the frame holds one fill only.
                     const bool ok =
                         bytes.size() == (1u << 20) &&
                         std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0;
                     ++(ok ? whole : broken);
                     return nullptr;
                   },
                   "a", kInline};
  MethodEntry count{[&](const IObjectArray&) { return MakeObjectArray(int32_t(whole.load())); }, "",
                    kInline};
  Factories factories;
  factories.push_back(Factory("Sink", locator_.get(), {{0, sink}, {1, count}}));
  ServerHost host(Path(), std::move(factories));
  ClientHost gui(Path(), host.tokens->Issue());
  ASSERT_TRUE(gui.Start());
  auto root = gui.client->BindRoot("Sink");
  ASSERT_NE(root, nullptr);
  auto post = [&](uint8_t fill) {
    const std::vector<uint8_t> bytes(1u << 20, fill);
    for (int k = 0; k < 500; ++k) {
      auto args = Args(0);
      args->AddBytes(bytes);
      ASSERT_TRUE(root->Post(std::move(args)));
    }
  };
  std::thread one(post, uint8_t(0x11)), two(post, uint8_t(0x22));
  one.join();
  two.join();
  auto result = root->Call(Args(1));
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->GetInt32(0), 1000);
  EXPECT_EQ(broken.load(), 0);
}

// Large frames are read in place and their buffers reused on both sides: a
// run of payloads that grow, shrink, turn small and grow again must come back
// byte for byte (a pattern that shows any shifted or stale byte).
TEST_F(IpcFramework, LargePayloadsOfChangingSizesEchoExactly) {
  MethodEntry echo{[](const IObjectArray& a) {
                     auto result = CreateObjectArray();
                     result->AddBytes(a.GetBytes(1));
                     return result;
                   },
                   "a", kInline};
  Factories factories;
  factories.push_back(Factory("Echo", locator_.get(), {{0, echo}}));
  ServerHost host(Path(), std::move(factories));
  ClientHost gui(Path(), host.tokens->Issue());
  ASSERT_TRUE(gui.Start());
  auto root = gui.client->BindRoot("Echo");
  ASSERT_NE(root, nullptr);
  const size_t kMiB = 1u << 20;
  const size_t sizes[] = {3 * kMiB, kMiB + 5, 100, 4 * kMiB + 1, 2049, 2048, 5 * kMiB - 20, 3000};
  for (size_t k = 0; k < sizeof sizes / sizeof sizes[0]; ++k) {
    SCOPED_TRACE(sizes[k]);
    std::vector<uint8_t> bytes(sizes[k]);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + i / 251 + k);
    auto args = Args(0);
    args->AddBytes(bytes);
    auto result = root->Call(std::move(args));
    ASSERT_NE(result, nullptr);
    EXPECT_TRUE(result->GetBytes(0) == bytes);
  }
}

// Callers waiting on the client are woken with null when it stops; the
// service's pool tasks outlive the connection and their dispatcher with it.
TEST_F(IpcFramework, StopWakesWaitingCallersWhilePoolTasksOutliveTheConnection) {
  Gate release;
  std::atomic<int> entered{0};
  std::mutex m;
  std::condition_variable cv;
  auto alive = std::make_shared<std::atomic<int>>(0);
  MethodEntry hold{[&](const IObjectArray&) {
                     {
                       std::lock_guard<std::mutex> lock(m);
                       ++entered;
                     }
                     cv.notify_all();
                     EXPECT_TRUE(release.WaitOpen());
                     return MakeObjectArray(true);
                   },
                   "", 0};
  Factories factories;
  factories.push_back(Factory("Hold", locator_.get(), {{0, hold}}, alive));
  ServerHost host(Path(), std::move(factories));
  {
    ClientHost gui(Path(), host.tokens->Issue());
    ASSERT_TRUE(gui.Start());
    auto root = gui.client->BindRoot("Hold");
    ASSERT_NE(root, nullptr);
    std::vector<std::thread> callers;
    std::atomic<int> nulls{0};
    for (int k = 0; k < 3; ++k) {
      callers.emplace_back([&] {
        if (!root->Call(Args(0))) ++nulls;
      });
    }
    {
      std::unique_lock<std::mutex> lock(m);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered == 3; }));
    }
    gui.Shutdown();
    for (auto& t : callers) t.join();
    EXPECT_EQ(nulls.load(), 3);
    EXPECT_EQ(gui.lost.load(), 0) << "a stop is no loss";
    EXPECT_THROW(root->CallChecked(Args(0)), std::runtime_error);
  }
  EXPECT_EQ(alive->load(), 1) << "running tasks keep their dispatcher";
  release.Open();
  // The tasks reply into a closed connection and let their dispatcher go.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  ClientHost probe(Path(), host.tokens->Issue());
  ASSERT_TRUE(probe.Start());
  while (alive->load() != 0 && std::chrono::steady_clock::now() < deadline) {
    auto again = probe.client->BindRoot("Hold");  // a round trip per check, no sleep
    ASSERT_NE(again, nullptr);
    again.reset();
  }
  probe.Shutdown();
  EXPECT_EQ(alive->load(), 0);
}

// An object passed in a result lives while the peer holds it and goes with
// the last release.
TEST_F(IpcFramework, PassedObjectsLiveUntilReleased) {
  auto alive = std::make_shared<std::atomic<int>>(0);
  oxa::IServiceLocator* locator = locator_.get();
  MethodEntry make{[=](const IObjectArray& a) {
                     auto result = CreateObjectArray();
                     auto passed = std::make_unique<TableDispatcher>(
                         locator, std::map<int32_t, MethodEntry>{{0, Sum(kInline)}}, alive);
                     result->AddObject(a.CreateLocalObject(std::move(passed)));
                     return result;
                   },
                   "", kInline};
  MethodEntry ping{[](const IObjectArray&) { return MakeObjectArray(true); }, "", kInline};
  Factories factories;
  factories.push_back(Factory("Maker", locator, {{0, make}, {1, ping}}));
  ServerHost host(Path(), std::move(factories));
  ClientHost gui(Path(), host.tokens->Issue());
  ASSERT_TRUE(gui.Start());
  auto root = gui.client->BindRoot("Maker");
  ASSERT_NE(root, nullptr);
  auto made = root->Call(Args(0));
  ASSERT_NE(made, nullptr);
  auto object = made->TakeObject(0);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(alive->load(), 1);
  auto args = Args(0);
  args->AddInt32(1);
  args->AddInt32(2);
  auto sum = object->Call(std::move(args));
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(sum->GetInt32(0), 3);
  object.reset();  // the release goes before the next call on the stream
  ASSERT_NE(root->Call(Args(1)), nullptr);
  EXPECT_EQ(alive->load(), 0);
}

// The server's loop ends with data pending: a call the service made into
// the GUI fails at once instead of waiting for ever.
TEST_F(IpcFramework, ServerStopWakesItsWaitingCallers) {
  Gate gui_release, server_called, server_done, gui_entered, gui_done;
  std::atomic<bool> server_got_null{false};
  MethodEntry call_back{[&](const IObjectArray& a) -> std::unique_ptr<IObjectArray> {
                          auto& args = const_cast<IObjectArray&>(a);
                          auto peer = args.TakeObject(1);
                          server_called.Open();
                          auto result = peer ? peer->Call(Args(0)) : nullptr;
                          server_got_null = result == nullptr;
                          server_done.Open();
                          return nullptr;
                        },
                        "o", 0};
  auto host = std::make_unique<ServerHost>(Path(), [&] {
    Factories f;
    f.push_back(Factory("Back", locator_.get(), {{0, call_back}}));
    return f;
  }());
  ClientHost gui(Path(), host->tokens->Issue());
  ASSERT_TRUE(gui.Start());
  auto root = gui.client->BindRoot("Back");
  ASSERT_NE(root, nullptr);
  MethodEntry slow{[&](const IObjectArray&) {
                     gui_entered.Open();
                     EXPECT_TRUE(gui_release.WaitOpen());
                     gui_done.Open();
                     return MakeObjectArray(true);
                   },
                   "", 0};
  auto args = Args(0);
  args->AddObject(gui.client->CreateLocalObject(std::make_unique<TableDispatcher>(
      locator_.get(), std::map<int32_t, MethodEntry>{{0, slow}})));
  ASSERT_TRUE(root->Post(std::move(args)));
  ASSERT_TRUE(server_called.WaitOpen());
  // The service's call is really waiting on the GUI's handler before the
  // service stops (the GUI's pool may start it late on a loaded machine).
  ASSERT_TRUE(gui_entered.WaitOpen());
  host->Shutdown();
  EXPECT_TRUE(host->ended.load());
  ASSERT_TRUE(server_done.WaitOpen());
  EXPECT_TRUE(server_got_null.load());
  ASSERT_TRUE(gui.lost_gate.WaitOpen());  // the service's end closed the socket
  host.reset();
  gui_release.Open();
  ASSERT_TRUE(gui_done.WaitOpen());  // the handler is gone before its gates are
  EXPECT_EQ(gui.lost.load(), 1);
  gui.Shutdown();
  EXPECT_EQ(gui.lost.load(), 1);
}

TEST_F(IpcFramework, ServerFactoryRegistration) {
  auto server = CreateIpcServerFramework(Path());
  EXPECT_FALSE(server->RegisterDispatcherFactory(nullptr));
  struct NullName : IDispatcherFactory {
    std::unique_ptr<IDispatcher> Create() override { return nullptr; }
    const char* GetName() const override { return nullptr; }
  };
  EXPECT_FALSE(server->RegisterDispatcherFactory(std::make_unique<NullName>()));
  EXPECT_FALSE(server->UnregisterDispatcherFactory("Nope"));
  EXPECT_FALSE(server->UnregisterDispatcherFactory(nullptr));
  EXPECT_TRUE(server->RegisterDispatcherFactory(Factory("A", nullptr, {})));
  EXPECT_TRUE(server->UnregisterDispatcherFactory("A"));
  EXPECT_FALSE(server->Run()) << "not started";
  auto client = CreateIpcClientFramework(Path(), nullptr);
  client->Stop();  // never ran: nothing happens
  EXPECT_FALSE(client->Run());
  EXPECT_EQ(client->BindRoot("A"), nullptr);
}

}  // namespace
}  // namespace ipc
}  // namespace zemsdk
