/*
 * Checks the socket layer against the kernel's loopback interface alone: address records and their
 * text forms, name resolution, refused connects and how each one is journaled, and how receive and
 * send report time-outs, cancellation, a peer's close and misuse. Listener opens a real listening
 * socket that the client connects to; the test then accepts the connection into a second Socket so
 * it can play the peer.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>

#include "servers/server_support.h"
#include "varno/http/socket.h"

namespace VARNO {
namespace {

// Port and address are put in network byte order, so port() is expected to read the host-order
// value back.
SockAddr Loopback4(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SockAddr out;
  out.assign(&a, sizeof a);
  return out;
}

SockAddr Loopback6(uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_loopback;
  SockAddr out;
  out.assign(&a, sizeof a);
  return out;
}

// A listening socket on loopback that never accepts.
struct Listener {
  // Binding to port 0 lets the kernel choose the port; localAddress afterwards reads that chosen
  // port back into address.
  Socket socket{1, nullptr, nullptr};
  SockAddr address;
  Listener() {
    EXPECT_TRUE(socket.bindAny({Loopback4(0)}, address));
    EXPECT_TRUE(socket.listen());
    EXPECT_TRUE(socket.localAddress(address));
  }
};

TEST(SockAddrRecord, PortsTextsAndEquality) {
  SockAddr a = Loopback4(8080);
  EXPECT_EQ(a.port(), 8080);
  a.setPort(21);
  EXPECT_EQ(a.port(), 21);
  // Equality includes the port, while sameHost ignores it but still tells IPv4 loopback from IPv6
  // loopback.
  EXPECT_TRUE(a == Loopback4(21));
  EXPECT_FALSE(a == Loopback4(22));
  EXPECT_TRUE(a.sameHost(Loopback4(22)));
  EXPECT_FALSE(a.sameHost(Loopback6(21)));
  SockAddr big;
  char raw[200] = {};
  // A 200-byte input is refused by assign, which leaves the length at 0.
  big.assign(raw, sizeof raw);
  EXPECT_EQ(big.length, 0u);
  EXPECT_EQ(Parsing::SockAddrListParser().format({Loopback4(1), Loopback6(2)}).str(), "127.0.0.1;::1");
  SockAddrList parsed;
  EXPECT_FALSE(Parsing::SockAddrListParser().parse("127.0.0.1", parsed));
  const uint32_t v4 = htonl(0x7F000001);
  // A port of 0 omits the ":port" suffix.
  EXPECT_EQ(FormatIpv4Address(&v4, 0).str(), "127.0.0.1");
  EXPECT_EQ(FormatIpv4Address(&v4, 80).str(), "127.0.0.1:80");
  NoCaseString text;
  // A nonzero scope adds "%3" and a port brings brackets; with both zero the bare "::1" is
  // printed.
  ASSERT_EQ(FormatIpv6Address(&in6addr_loopback, 3, 443, text), 0);
  EXPECT_EQ(text.str(), "[::1%3]:443");
  ASSERT_EQ(FormatIpv6Address(&in6addr_loopback, 0, 0, text), 0);
  EXPECT_EQ(text.str(), "::1");
  SockAddrList resolved;
  ASSERT_TRUE(ResolveHostAddresses("127.0.0.1", "8080", resolved));
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_TRUE(resolved[0] == Loopback4(8080));
  // .invalid is a reserved top-level name, so resolution must fail.
  EXPECT_FALSE(ResolveHostAddresses("no-such-host.invalid", "80", resolved));
}

TEST(Sockets, RefusedEverywhereGives38Or41AndJournalsEachAttempt) {
  // Nothing listens on a fresh free port, so both addresses refuse. Two connect calls over two
  // addresses journal 4 attempts, with ::1 first since it leads the list.
  const int port = httptest::FreePort();
  httptest::RecordingJournal journal;
  Socket s(2, &journal, nullptr);
  SockAddr connected;
  const SockAddrList both = {Loopback6(static_cast<uint16_t>(port)), Loopback4(static_cast<uint16_t>(port))};
  EXPECT_EQ(s.connect(both, false, connected, "label"), kUpdCannotConnect);
  EXPECT_EQ(s.connect(both, true, connected, "label"), kUpdProxyConnectFailed);
  EXPECT_FALSE(s.isOpen());
  int attempts = 0;
  for (const auto& e : journal.entries) attempts += e.code == kEventConnecting;
  EXPECT_EQ(attempts, 4);
  EXPECT_EQ(journal.entries[0].text1, "::1");
  EXPECT_EQ(journal.entries[0].text2, "label");
}

TEST(Sockets, PeerCloseTimeoutAndCancel) {
  Listener listener;
  httptest::TestContext context;
  Socket client(1, nullptr, &context);
  SockAddr connected;
  ASSERT_EQ(client.connect({listener.address}, false, connected, ""), kUpdOk);
  Socket server(1, nullptr, nullptr);
  ASSERT_TRUE(listener.socket.accept(server));

  // Nothing arrives: time-out after timeout + 1 polls of a second.
  char buffer[16];
  UpdateResult code = kUpdOk;
  const auto start = std::chrono::steady_clock::now();
  // With the value 1 given to the constructor, the expected wait is about two one-second polls,
  // hence the bounds of 1.9 s and 3.5 s.
  EXPECT_EQ(client.receive(buffer, sizeof buffer, code), 0u);
  EXPECT_EQ(code, kUpdTimeout);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_LT(waited, std::chrono::milliseconds(3500));

  ASSERT_EQ(server.send("hi", 2), kUpdOk);
  EXPECT_EQ(client.receive(buffer, sizeof buffer, code), 2u);
  EXPECT_EQ(code, kUpdOk);
  EXPECT_EQ(context.bytes.load(), 2);

  // bytes is already 2, which is above 0, so isCancelled is true before any data is read. Setting
  // it back to -1 keeps the later receives from being cancelled.
  context.cancelAfter = 0;
  EXPECT_EQ(client.receive(buffer, sizeof buffer, code), 0u);
  EXPECT_EQ(code, kUpdCancelled);
  context.cancelAfter = -1;

  server.close();
  EXPECT_EQ(client.receive(buffer, sizeof buffer, code), 0u);
  EXPECT_EQ(code, kUpdConnectionClosed);
  // A null buffer is rejected as a download error, not as a close.
  EXPECT_EQ(client.receive(nullptr, 1, code), 0u);
  EXPECT_EQ(code, kUpdDownloadError);
  client.close();
  EXPECT_EQ(client.send("x", 1), kUpdDownloadError);
}

}  // namespace
}  // namespace VARNO
