/*
 * Wraps non-blocking TCP sockets for the updater's HTTP downloads, with helpers that store,
 * compare, resolve, parse and format IPv4 and IPv6 socket addresses. Every blocking step (connect,
 * send, receive) first goes through waitReady, which polls in one-second slices up to the
 * configured timeout and checks the download context for cancellation before each slice.
 * Successful sends and receives report their byte counts to that context, and connect publishes
 * its progress and failures to the journal when one is set. A Socket owns its descriptor and
 * closes it on reopening, on failure paths and in its destructor.
 */
#include "varno/http/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "oxa/result_codes.h"

namespace VARNO {
namespace {

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool IsRetryErrno(int error) { return error == EAGAIN || error == EINTR || error == EINPROGRESS; }

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

void SockAddr::clear() noexcept {
  std::memset(&storage, 0, sizeof storage);
  length = 0;
}

// Clearing first means a null or oversized address leaves an empty, zero-length address rather
// than stale bytes.
void SockAddr::assign(const void* address, uint32_t size) noexcept {
  clear();
  if (address == nullptr || size > sizeof storage) return;
  std::memcpy(&storage, address, size);
  length = size;
}

uint16_t SockAddr::port() const noexcept {
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

void SockAddr::setPort(uint16_t port) noexcept {
  if (storage.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(port);
  if (storage.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(port);
}

// Compares only the address bytes, so two endpoints on one host with different ports match, and
// unknown families never match.
bool SockAddr::sameHost(const SockAddr& other) const noexcept {
  if (storage.ss_family != other.storage.ss_family) return false;
  if (storage.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(&other.storage)->sin_addr.s_addr;
  }
  if (storage.ss_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(&other.storage)->sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

// Only the first `length` bytes are compared; assign zeroes the rest of storage, so the same
// endpoint stored twice compares equal.
bool operator==(const SockAddr& a, const SockAddr& b) noexcept {
  return a.length == b.length && std::memcmp(&a.storage, &b.storage, a.length) == 0;
}

// Hints leave the family unset, so both IPv4 and IPv6 results come back. Usable entries are
// appended to `out` without clearing it, and true is returned even when none was usable.
bool ResolveHostAddresses(const NoCaseString& host, const NoCaseString& service, SockAddrList& out) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), service.empty() ? nullptr : service.c_str(), &hints, &result) != 0) return false;
  for (addrinfo* it = result; it != nullptr; it = it->ai_next) {
    if ((it->ai_family == AF_INET || it->ai_family == AF_INET6) && it->ai_addrlen <= sizeof(sockaddr_storage)) {
      SockAddr address;
      address.assign(it->ai_addr, static_cast<uint32_t>(it->ai_addrlen));
      out.push_back(address);
    }
  }
  freeaddrinfo(result);
  return true;
}

bool DefaultHostResolver::resolve(const Address& address, SockAddrList& out) {
  return ResolveHostAddresses(HostForResolver(address.host), address.service, out);
}

namespace Parsing {

// Bit 1 of flags_ asks for the numeric host and bit 2 for the numeric service, but only the host
// is appended to `out`. The getnameinfo code is returned.
int SockAddrParser::format(const SockAddr& address, NoCaseString& out) const {
  char host[NI_MAXHOST];
  char service[32];
  const int result = getnameinfo(address.raw(), address.length, (flags_ & 1) ? host : nullptr,
                                 (flags_ & 1) ? sizeof host : 0, (flags_ & 2) ? service : nullptr,
                                 (flags_ & 2) ? sizeof service : 0, NI_NUMERICHOST | NI_NUMERICSERV);
  if (result == 0 && (flags_ & 1)) out = out + host;
  return result;
}

NoCaseString SockAddrListParser::format(const SockAddrList& list) const {
  NoCaseString out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out = out + NoCaseString(std::string(1, separator_));
    // An element that fails to format adds nothing, though its separator has already been written.
    static_cast<void>(element_.format(list[i], out));
  }
  return out;
}

// The loop runs one step past the end with a virtual separator so the last element is flushed.
// With ',' and quotes on, "a,'b,c'" yields the elements "a" and "b,c": quotes are dropped and
// separators inside them are kept. Elements parsed before a failing one stay in `out`.
bool SockAddrListParser::parse(const NoCaseString& text, SockAddrList& out) const {
  if (text.empty()) return false;
  std::string element;
  bool quoted = false;
  for (size_t i = 0; i <= text.size(); ++i) {
    const char c = i < text.size() ? text[i] : separator_;
    if (quotes_ && c == '\'') {
      quoted = !quoted;
      continue;
    }
    if (c == separator_ && !quoted) {
      SockAddr address;
      if (!element_.parse(NoCaseString(element), address)) return false;
      out.push_back(address);
      element.clear();
      continue;
    }
    element.push_back(c);
  }
  return true;
}

}  // namespace Parsing

NoCaseString FormatIpv4Address(const void* address, uint16_t port) {
  char text[INET_ADDRSTRLEN + 8] = {};
  if (inet_ntop(AF_INET, address, text, INET_ADDRSTRLEN) == nullptr) return NoCaseString();
  if (port != 0) std::snprintf(text + std::strlen(text), 8, ":%hu", port);
  return NoCaseString(text);
}

// Brackets appear only when there is a port, and a non-zero scope is added after '%'. So ::1 with
// scope 2 and port 443 gives "[::1%2]:443", while fe80::1 with scope 3 and no port gives
// "fe80::1%3".
oxa::result_t FormatIpv6Address(const void* address, uint32_t scope, uint16_t port, NoCaseString& out) {
  char host[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET6, address, host, sizeof host) == nullptr) return oxa::kErrInvalidArgument;
  char text[96];
  int length = std::snprintf(text, sizeof text, "%s%s", port != 0 ? "[" : "", host);
  if (scope != 0) length += std::snprintf(text + length, sizeof text - static_cast<size_t>(length), "%%%u", scope);
  if (port != 0) length += std::snprintf(text + length, sizeof text - static_cast<size_t>(length), "]:%hu", port);
  // Text of 64 characters or more is refused with an error result, and `out` is left unchanged.
  if (length >= 64) return oxa::MakeResult(0x8000004Bu);
  out = NoCaseString(text, static_cast<size_t>(length));
  return 0;
}

// The value is accepted for the callers' sake; the socket does not read it.
Socket::Socket(int64_t timeoutSeconds, JournalInterface* journal, IDownloadContext* context, uint32_t /*value*/)
    : timeout_(timeoutSeconds), journal_(journal), context_(context) {}

Socket::~Socket() { close(); }

// Any previous descriptor is closed first. The new one is made non-blocking so every later wait
// runs through poll.
bool Socket::open(int family) {
  close();
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return false;
  descriptor_ = fd;
  family_ = family;
  if (!SetNonBlocking(fd)) {
    close();
    return false;
  }
  return true;
}

void Socket::close() noexcept {
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
  family_ = 0;
}

UpdateResult Socket::waitReady(bool forWriting) {
  // Each pass polls for up to one second, and the bound is inclusive. A timeout of 30 therefore
  // allows 31 passes, about 31 seconds, and retried poll errors spend a pass plus a one-second
  // sleep.
  for (int64_t count = 0; count <= timeout_; ++count) {
    if (context_ != nullptr && context_->isCancelled()) return kUpdCancelled;
    pollfd entry{descriptor_, static_cast<short>(forWriting ? POLLOUT : POLLIN), 0};
    const int ready = ::poll(&entry, 1, 1000);
    if (ready < 0) {
      if (!IsRetryErrno(errno)) return kUpdDownloadError;
      SleepMs(1000);
      continue;
    }
    if (ready == 0) continue;
    // POLLNVAL means the descriptor is not open, which is treated as a local failure rather than a
    // peer close.
    if (entry.revents & POLLNVAL) return kUpdDownloadError;
    if (forWriting) {
      if ((entry.revents & POLLOUT) && !(entry.revents & (POLLERR | POLLHUP))) return kUpdOk;
      // A reset or hung-up peer: closed by the remote host.
      return kUpdConnectionClosed;
    }
    // Readable, or closed or reset by the peer: recv tells which.
    return kUpdOk;
  }
  return kUpdTimeout;
}

// A socket that is closed on entry gets a fresh socket for each address and is left closed unless
// a connection succeeds. A socket that is open on entry is tried only on addresses of its own
// family.
UpdateResult Socket::connect(const SockAddrList& addresses, bool viaProxy, SockAddr& connectedAddress,
                             const NoCaseString& label) {
  UpdateResult result = kUpdDownloadError;
  const bool closedOnEntry = !isOpen();
  for (const SockAddr& address : addresses) {
    const int family = address.family();
    if (isOpen() ? family_ != family : !(closedOnEntry && open(family))) continue;
    if (journal_ != nullptr) {
      NoCaseString text;
      static_cast<void>(Parsing::SockAddrParser(1).format(address, text));
      journal_->publishMessage(kEventConnecting, text, label);
    }
    const int rc = ::connect(descriptor_, address.raw(), address.length);
    // A non-blocking connect normally fails with EINPROGRESS, so completion is awaited by polling
    // for writability.
    if (rc == 0 || IsRetryErrno(errno)) {
      connectedAddress = address;
      result = waitReady(true);
      if (result == kUpdOk) {
        int error = 0;
        socklen_t length = sizeof error;
        // Writability alone does not mean success; SO_ERROR carries the result of the asynchronous
        // connect.
        if (getsockopt(descriptor_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) return kUpdOk;
        result = kUpdCannotConnect;
      }
      if (result == kUpdCancelled) {
        if (closedOnEntry) close();
        return result;
      }
      if (isNetworkError(result) && journal_ != nullptr)
        journal_->publishMessage(kUpdCannotConnect, NoCaseString(), NoCaseString());
    } else {
      if (journal_ != nullptr) journal_->publishMessage(kUpdCannotConnect, NoCaseString(), NoCaseString());
      result = kUpdCannotConnect;
    }
    // Closing after a failed attempt lets the next address start on a new socket.
    if (closedOnEntry) close();
  }
  // The last network failure is reported as a proxy failure when connecting through a proxy.
  if (isNetworkError(result)) result = viaProxy ? kUpdProxyConnectFailed : kUpdCannotConnect;
  if (closedOnEntry) close();
  return result;
}

UpdateResult Socket::send(const void* data, size_t length) {
  if (!isOpen()) return kUpdDownloadError;
  const UpdateResult ready = waitReady(true);
  if (ready != kUpdOk) return ready;
  // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE. A single send is
  // made, so a partial write (errno 0) yields a download error.
  const ssize_t sent = ::send(descriptor_, data, length, MSG_NOSIGNAL);
  if (sent >= 0 && static_cast<size_t>(sent) == length) {
    if (context_ != nullptr) context_->bytesTransferred(static_cast<uint32_t>(length));
    return kUpdOk;
  }
  const int error = sent < 0 ? errno : 0;
  return (error == ENOTCONN || error == ECONNRESET || error == EINTR || error == EPIPE) ? kUpdConnectionClosed
                                                                                       : kUpdDownloadError;
}

size_t Socket::receive(void* buffer, size_t size, UpdateResult& code) {
  if (buffer == nullptr || size < 1 || !isOpen()) {
    code = kUpdDownloadError;
    return 0;
  }
  code = waitReady(false);
  if (code != kUpdOk) return 0;
  int error = 0;
  // A retryable recv error is retried up to three times, sleeping 100 ms and then 200 ms between
  // attempts. A return of 0 is the peer's orderly close.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const ssize_t got = ::recv(descriptor_, buffer, size, 0);
    if (got > 0) {
      if (context_ != nullptr) context_->bytesTransferred(static_cast<uint32_t>(got));
      code = kUpdOk;
      return static_cast<size_t>(got);
    }
    if (got == 0) {
      code = kUpdConnectionClosed;
      return 0;
    }
    error = errno;
    if (!IsRetryErrno(error)) break;
    if (attempt < 2) SleepMs(attempt == 0 ? 100 : 200);
  }
  code = (error == ENOTCONN || error == ECONNRESET || error == EINTR) ? kUpdConnectionClosed : kUpdDownloadError;
  return 0;
}

// family_ is 0 while closed, so the first address always opens a socket. A later address of
// another family reopens one, and on total failure the socket is closed.
bool Socket::bindAny(const SockAddrList& addresses, SockAddr& boundAddress) {
  if (isOpen()) return false;
  for (const SockAddr& address : addresses) {
    if (family_ != address.family() && !open(address.family())) continue;
    if (::bind(descriptor_, address.raw(), address.length) == 0) {
      boundAddress = address;
      return true;
    }
  }
  close();
  return false;
}

// The backlog of 1 allows a single pending connection.
bool Socket::listen() { return isOpen() && ::listen(descriptor_, 1) == 0; }

// `into` is closed even when accepting fails. The accepted socket gets close-on-exec and
// non-blocking mode, like sockets from open.
bool Socket::accept(Socket& into, SockAddr* peer) {
  into.close();
  if (!isOpen()) return false;
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  const int fd = ::accept4(descriptor_, reinterpret_cast<sockaddr*>(&storage), &length, SOCK_CLOEXEC);
  if (fd < 0) return false;
  into.descriptor_ = fd;
  into.family_ = storage.ss_family;
  if (!SetNonBlocking(fd)) {
    into.close();
    return false;
  }
  if (peer != nullptr) peer->assign(&storage, length);
  return true;
}

bool Socket::localAddress(SockAddr& out) const {
  if (!isOpen()) return false;
  out.clear();
  socklen_t length = sizeof out.storage;
  if (getsockname(descriptor_, reinterpret_cast<sockaddr*>(&out.storage), &length) != 0) return false;
  out.length = length;
  return true;
}

// Flag bit 1 asks for a numeric host and bit 2 for a numeric service; without them getnameinfo may
// look up names.
bool Socket::localHostAndPort(NoCaseString& host, NoCaseString& port, int flags) const {
  SockAddr address;
  if (!localAddress(address)) return false;
  char hostText[1025];
  char serviceText[32];
  int niFlags = 0;
  if (flags & 1) niFlags |= NI_NUMERICHOST;
  if (flags & 2) niFlags |= NI_NUMERICSERV;
  if (getnameinfo(address.raw(), address.length, hostText, sizeof hostText, serviceText, sizeof serviceText,
                  niFlags) != 0)
    return false;
  host = hostText;
  port = serviceText;
  return true;
}

}  // namespace VARNO
