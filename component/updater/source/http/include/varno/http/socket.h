// Sockets and socket addresses of the own HTTP and FTP clients.
//
// VARNO::Socket is a non-blocking TCP socket whose every wait is a loop of
// one-second polls, so that a download can be cancelled within about a
// second and a time-out counts whole seconds. A socket belongs to the
// download that uses it; nothing is locked. Journal and download context are
// borrowed and must outlive the socket (either may be null).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <vector>

#include "varno/base/nocase_string.h"
#include "varno/base/progress.h"
#include "varno/base/result_codes.h"
#include "varno/http/address.h"
#include "varno/http/journal.h"

namespace VARNO {

struct SockAddr {
  sockaddr_storage storage;
  uint32_t length = 0;

  SockAddr() { clear(); }
  void clear() noexcept;
  // A raw address of more than 128 bytes gives length 0.
  void assign(const void* address, uint32_t size) noexcept;
  int family() const noexcept { return length ? storage.ss_family : 0; }
  // Families 2 and 10 only; others read 0 and ignore writes.
  uint16_t port() const noexcept;
  void setPort(uint16_t port) noexcept;
  // Same family and the same host address bytes (ports ignored).
  bool sameHost(const SockAddr& other) const noexcept;
  const sockaddr* raw() const noexcept { return reinterpret_cast<const sockaddr*>(&storage); }
};
static_assert(sizeof(sockaddr_storage) == 128, "the address record holds 128 bytes");

bool operator==(const SockAddr& a, const SockAddr& b) noexcept;
inline bool operator!=(const SockAddr& a, const SockAddr& b) noexcept { return !(a == b); }

using SockAddrList = std::vector<SockAddr>;

// getaddrinfo (stream, TCP): IPv4 and IPv6 results in the order given;
// false when the name cannot be resolved.
bool ResolveHostAddresses(const NoCaseString& host, const NoCaseString& service, SockAddrList& out);

// Turns an address into the socket addresses to dial.
class IHostResolver {
 public:
  virtual ~IHostResolver() = default;
  virtual bool resolve(const Address& address, SockAddrList& out) = 0;
};

class DefaultHostResolver : public IHostResolver {
 public:
  bool resolve(const Address& address, SockAddrList& out) override;
};

namespace Parsing {

// getnameinfo text of one address (only the host part is used).
class SockAddrParser {
 public:
  explicit SockAddrParser(int flags = 1) : flags_(flags) {}
  // Appends the host text; answers the getnameinfo result (0 on success).
  int format(const SockAddr& address, NoCaseString& out) const;
  // Not supported: always false.
  bool parse(const NoCaseString&, SockAddr&) const { return false; }

 private:
  int flags_;
};

class SockAddrListParser {
 public:
  explicit SockAddrListParser(char separator = ';', bool quotes = true, SockAddrParser element = SockAddrParser(1))
      : separator_(separator), quotes_(quotes), element_(element) {}
  NoCaseString format(const SockAddrList& list) const;
  bool parse(const NoCaseString& text, SockAddrList& out) const;

 private:
  char separator_;
  bool quotes_;
  SockAddrParser element_;
};

}  // namespace Parsing

// "a.b.c.d" and ":port" when the port is not 0.
NoCaseString FormatIpv4Address(const void* address, uint16_t port);
// "[addr%scope]:port" with a port, "addr%scope" without; the scope only when
// not 0. kErrUnspecifiedError when the text would not fit 64 characters.
[[nodiscard]] oxa::result_t FormatIpv6Address(const void* address, uint32_t scope, uint16_t port,
                                              NoCaseString& out);

class Socket {
 public:
  Socket(int64_t timeoutSeconds, JournalInterface* journal, IDownloadContext* context, uint32_t value = 0);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool open(int family);
  void close() noexcept;
  bool isOpen() const noexcept { return descriptor_ >= 0; }
  int descriptor() const noexcept { return descriptor_; }
  int64_t timeout() const noexcept { return timeout_; }

  // Dials the addresses in order; 0, or 38 (41 through a proxy) when none
  // answered, or 19 when cancelled.
  [[nodiscard]] UpdateResult connect(const SockAddrList& addresses, bool viaProxy, SockAddr& connectedAddress,
                                     const NoCaseString& label);
  // The whole buffer in one call: 0; a partial send is a failure (29 or 28).
  [[nodiscard]] UpdateResult send(const void* data, size_t length);
  // Bytes received; code 0, 29 when the peer closed, 30, 19 or 28.
  size_t receive(void* buffer, size_t size, UpdateResult& code);
  bool bindAny(const SockAddrList& addresses, SockAddr& boundAddress);
  bool listen();
  // One pending connection into `into` (non-blocking); `peer` may be null.
  bool accept(Socket& into, SockAddr* peer = nullptr);
  bool localAddress(SockAddr& out) const;
  bool localHostAndPort(NoCaseString& host, NoCaseString& port, int flags) const;
  // Polls until readable or writable: 0, 19 (cancelled), 28 (poll error) or
  // 30 after timeout + 1 one-second polls.
  [[nodiscard]] UpdateResult waitReady(bool forWriting);

 private:
  int descriptor_ = -1;
  int family_ = 0;
  int64_t timeout_;
  JournalInterface* journal_;
  IDownloadContext* context_;
};

}  // namespace VARNO
