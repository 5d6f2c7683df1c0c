/*
 * Fetches, probes or posts one file over HTTP/1.0, either directly or through a proxy, and streams
 * the body into a caller's target object or into a local file. setupConnection stores the server
 * and proxy, resolves whichever of them is dialled, and connects. getFile, headFile and postFile
 * set method_ and call runWithReconnect, which repeats exchange once if a reused connection turns
 * out to be closed. exchange loops through connect, proxy authorization via driver_, buildRequest,
 * send and receiveResponse, following redirects and server Basic challenges along the way.
 * connected_, connectedAddress_, bytesReceived_ and serverBasic_ carry state from one call to the
 * next.
 */
#include "varno/http/http_protocol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace VARNO {
namespace {

// Size of one socket read and the limit on a whole response head; receiveResponse allocates one
// extra byte for a terminating NUL.
constexpr size_t kReceiveBufferSize = 65536;

// Formats the resolved addresses as one ';'-separated text for the journal.
NoCaseString ListText(const SockAddrList& list) { return Parsing::SockAddrListParser(';', true).format(list); }

// Turns a decimal service string into a port for the credentials prompt: "8080" gives 8080, while
// any non-digit, as in "http", gives 0.
uint16_t ServicePort(const NoCaseString& service) {
  uint32_t value = 0;
  for (char c : service) {
    if (c < '0' || c > '9') return 0;
    value = (value * 10 + static_cast<uint32_t>(c - '0')) & 0xFFFFu;
  }
  return static_cast<uint16_t>(value);
}

// Statuses that never carry a body.
bool HasNoBody(int32_t status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// "scheme://" before any "/", "?" or "#": an absolute URL.
bool HasScheme(const NoCaseString& location) {
  const size_t end = location.str().find_first_of("/?#");
  const size_t marker = location.str().find("://");
  return marker != std::string::npos && (end == std::string::npos || marker < end) && marker > 0;
}

// Path and credentials are ignored, so any path on the same scheme, host and service counts as the
// same origin.
bool SameOrigin(const Address& a, const Address& b) {
  return a.protocol == b.protocol && a.host == b.host && a.service == b.service;
}

}  // namespace

// Per-call state of one exchange, rebuilt at each start, so redirect and authorization progress
// never carries into the next request.
struct HttpProtocol::ExchangeState {
  // Upper bound on passes through the exchange loop; when it runs out, exchange returns pending.
  int32_t budget = 100;
  // Counted by followRedirect; the third redirect ends the exchange with kUpdFileNotOnSource.
  int32_t redirects = 0;
  // Last status that led to another pass, so an authorization dead end reports that status instead
  // of pending.
  int32_t lastStatus = 0;
  // Set once a pass ends in continue for authorization or a redirect; together with schemeChanged
  // it permits the single resend after a closed connection.
  bool continued = false;
  bool retriedAfterClose = false;
  bool schemeChanged = false;
  // Passed by reference to the driver, which records there whether the current-logon attempt was
  // already made.
  bool triedCurrentLogon = false;
  bool viaProxy = false;
  // The server's Basic challenge was answered with the source's credentials.
  bool answeredServer = false;
  // Result when authorization gives out with no status to report; exchange sets the proxy or
  // source variant.
  UpdateResult pending = kUpdSourceAuthFailed;
  NoCaseString fileName;
  NoCaseString folder;
  SockAddrList addresses;
  Address server;
};

HttpProtocol::HttpProtocol(int64_t timeoutSeconds, JournalInterface* journal, IDownloadContext* context,
                           IHostResolver* resolver, ICryptoObject* crypto, std::vector<int32_t> allowedSchemes)
    : journal_(journal),
      socket_(timeoutSeconds, journal, context),
      driver_(allowedSchemes),
      allowedSchemes_(std::move(allowedSchemes)),
      context_(context),
      resolver_(resolver),
      crypto_(crypto) {}

// closeConnection does nothing when no socket is open, so destroying an idle object is harmless.
HttpProtocol::~HttpProtocol() { closeConnection(); }

void HttpProtocol::reportAuthorizationFailure(const NoCaseString& url, const NoCaseString& proxyText) {
  if (journal_ != nullptr) journal_->publishMessage(viaProxy() ? kUpdProxyAuthFailed : kUpdSourceAuthFailed, url, proxyText);
}

void HttpProtocol::reportResolved(const NoCaseString& host, const NoCaseString& addressesText) {
  if (journal_ != nullptr) journal_->publishMessage(kEventDnsResolved, host, addressesText);
}

// Any earlier connection is dropped first, and serverBasic_ is cleared because a remembered Basic
// answer belonged to the previous server.
UpdateResult HttpProtocol::setupConnection(const Address& server, const Address& proxy, const Credentials& credentials,
                                           const NoCaseString& connectionLabel) {
  closeConnection();
  server_ = server;
  proxy_ = proxy;
  connectionLabel_ = connectionLabel;
  serverBasic_ = false;
  driver_.setCredentials(credentials);
  resolvedAddresses_.clear();
  const bool useProxy = viaProxy();
  const Address& dialled = useProxy ? proxy_ : server_;
  // With nothing to dial, setup succeeds with resolvedAddresses_ left empty.
  if (dialled.isEmpty()) return kUpdOk;
  if (resolver_ == nullptr || !resolver_->resolve(dialled, resolvedAddresses_))
    return useProxy ? kUpdProxyDnsFailed : kUpdDnsFailed;
  // Through a proxy the server name is still resolved, but only for the journal; its addresses are
  // not used for connecting, so a failure there is ignored.
  if (!useProxy) {
    reportResolved(dialled.host, ListText(resolvedAddresses_));
  } else {
    SockAddrList serverAddresses;
    if (resolver_->resolve(server_, serverAddresses)) reportResolved(server_.host, ListText(serverAddresses));
  }
  return connect(useProxy, resolvedAddresses_, allowedSchemes_);
}

void HttpProtocol::closeConnection() {
  if (!connected_) return;
  socket_.close();
  driver_.clearConnectionState();
  connected_ = false;
  connectionLabel_ = NoCaseString();
}

// Reuses the open socket only when addresses is exactly the one address already connected; any
// other list closes the socket and resets the driver, whose connection-bound authorization does
// not carry to a new peer.
UpdateResult HttpProtocol::connect(bool useProxy, SockAddrList& addresses, const std::vector<int32_t>& allowedSchemes) {
  const bool same = addresses.size() == 1 && addresses[0] == connectedAddress_;
  if (connected_) {
    if (same) return kUpdOk;
    closeConnection();
    driver_.reset(allowedSchemes);
  } else if (!same) {
    driver_.reset(allowedSchemes);
  }
  const UpdateResult result = socket_.connect(addresses, useProxy, connectedAddress_, connectionLabel_);
  if (result != kUpdOk) return result;
  // Narrows the list to the address that accepted, so a later call with this list sees the same
  // address and reuses the socket.
  addresses.assign(1, connectedAddress_);
  connected_ = true;
  return kUpdOk;
}

UpdateResult HttpProtocol::runWithReconnect(const NoCaseString& fileName, const NoCaseString& folder,
                                            const NoCaseString& userAgent, const std::vector<int32_t>& allowedSchemes,
                                            uint32_t offset) {
  // Only a socket that was already open before the first attempt can be a stale keep-alive
  // connection worth one retry.
  bool wasConnected = connected_;
  while (true) {
    if (context_ != nullptr) context_->transferStarted();
    const UpdateResult result = exchange(fileName, folder, userAgent, allowedSchemes, offset);
    if (context_ != nullptr) context_->transferStopped();
    if (result != kUpdConnectionClosed) return result;
    closeConnection();
    // A reused keep-alive connection the peer had dropped: one new attempt,
    // unless body bytes already went to the target (they would repeat).
    if (!wasConnected || bytesReceived_ != offset) return result;
    // The new socket has not been authorized with the proxy, so the driver must send its
    // authorization again.
    driver_.setConnectionAuthorized(false);
    // Clearing this limits the loop to one retry: a second closed connection fails the test above
    // and returns.
    wasConnected = false;
  }
}

// Advances proxy authorization to the driver's next attempt and returns whether exchange should
// send again; failure goes to the journal whenever no attempt remains or credentials must be asked
// for.
bool HttpProtocol::authorizeStep(ExchangeState& state, const NoCaseString& url) {
  const int32_t before = driver_.scheme();
  bool needsCredentials = false;
  const bool possible = driver_.nextAttempt(needsCredentials, state.triedCurrentLogon);
  if (!possible || needsCredentials) {
    NoCaseString proxyText = proxy_.host;
    if (!proxy_.service.empty()) proxyText = proxyText + ":" + proxy_.service;
    reportAuthorizationFailure(url, viaProxy() ? proxyText : NoCaseString());
  }
  if (!possible) return false;
  if (needsCredentials) {
    Credentials copy = driver_.credentials();
    // Without a context or with the user declining, the driver falls back to current-logon
    // credentials with no user name and moves to its next scheme, yet this pass still gives up.
    if (context_ == nullptr || !context_->requestProxyCredentials(proxy_.host, ServicePort(proxy_.service), copy)) {
      copy.setCurrentLogon(true);
      copy.setUserName(NoCaseString());
      driver_.setCredentials(copy);
      driver_.setScheme(kAuthNone);
      static_cast<void>(driver_.selectNextScheme(false, state.triedCurrentLogon));
      return false;
    }
    // Accepted credentials with an empty user name count as a refusal.
    if (copy.userName().empty()) return false;
    driver_.setCredentials(copy);
  }
  // Recorded so that a connection closed right after a scheme switch may be retried once in
  // exchange.
  state.schemeChanged = driver_.scheme() != before;
  return true;
}

bool HttpProtocol::mayAuthorizeServer(const ExchangeState& state) const {
  // The source's own credentials, only to the source's own origin (a
  // redirect elsewhere never gets them) and only over the own client's
  // plain http (ftp through a proxy carries them in its URL).
  return state.server.protocol == Address::kHttp && SameOrigin(state.server, server_) &&
         !server_.credentials.userName().empty();
}

UpdateResult HttpProtocol::followRedirect(ExchangeState& state, const NoCaseString& location) {
  if (++state.redirects > 2) return kUpdFileNotOnSource;
  Address target;
  try {
    if (HasScheme(location)) {
      target = Address(location, crypto_);
      // Only what this client fetches: http, and ftp through a proxy.
      if (target.protocol != Address::kHttp && !(state.viaProxy && target.protocol == Address::kFtp))
        return kUpdDownloadError;
    } else {
      const Address& base = state.server;
      NoCaseString text = base.protocol == Address::kFtp ? "ftp://" : base.protocol == Address::kHttp ? "http://" : "";
      text = text + base.host;
      if (!base.service.empty()) text = text + ":" + base.service;
      if (!location.startsWith("/")) text = text + (base.path.empty() ? NoCaseString("/") : base.path);
      target = Address(text + location, crypto_);
      target.credentials = base.credentials;
    }
  } catch (const std::exception&) {
    // Any exception while building the address becomes a download error instead of leaving this
    // method.
    return kUpdDownloadError;
  }
  if (target.host.empty()) return kUpdDownloadError;
  state.server = target;
  state.fileName = target.fileName;
  // The folder is cleared because the target address now carries the location.
  state.folder = NoCaseString();
  // Direct connections must dial the new host, so its addresses replace the list; through a proxy
  // the proxy is still dialled and the list stays.
  if (!state.viaProxy) {
    SockAddrList list;
    if (resolver_ == nullptr || !resolver_->resolve(target, list)) return kUpdDnsFailed;
    state.addresses = list;
  }
  return kUpdOk;
}

// Runs one request to an end: success, a final failure, or kUpdConnectionClosed for
// runWithReconnect to judge.
UpdateResult HttpProtocol::exchange(const NoCaseString& fileName, const NoCaseString& folder,
                                    const NoCaseString& userAgent, const std::vector<int32_t>& allowedSchemes,
                                    uint32_t offset) {
  ExchangeState state;
  state.fileName = fileName;
  state.folder = folder;
  state.addresses = resolvedAddresses_;
  state.server = server_;
  state.viaProxy = viaProxy();
  state.pending = state.viaProxy ? kUpdProxyAuthFailed : kUpdSourceAuthFailed;
  // bytesReceived_ starts at the resume offset, is sent as the Range start, and grows as body
  // bytes are written.
  bytesReceived_ = offset;
  const NoCaseString url = folder + fileName;

  // Each pass connects, reusing the socket when possible, makes the proxy authorization, sends,
  // reads the reply, and then returns or continues with a new scheme, new credentials or a
  // redirect target.
  for (; state.budget > 0; --state.budget) {
    UpdateResult result = connect(state.viaProxy, state.addresses, allowedSchemes);
    if (result != kUpdOk) return result;
    const bool wasAuthorized = driver_.connectionAuthorized();
    HttpRequestBuffer authorization;
    const bool made = driver_.makeHeader(authorization);
    // Either no header could be made, or the proxy offered schemes while none is chosen yet; the
    // driver must pick or prompt before anything is sent.
    if (!made || (driver_.scheme() == kAuthNone && state.viaProxy && !driver_.offeredSchemes().empty())) {
      if (authorizeStep(state, url)) {
        state.continued = true;
        continue;
      }
      return state.lastStatus != 0 ? HttpStatusToResult(state.lastStatus) : state.pending;
    }
    HttpRequestBuffer serverAuthorization;
    // Server Basic is sent when this exchange was already challenged or an earlier exchange
    // succeeded with it, and only where mayAuthorizeServer allows.
    const bool toServer = (state.answeredServer || serverBasic_) && mayAuthorizeServer(state);
    if (toServer) MakeBasicValue(server_.credentials, serverAuthorization);
    HttpRequestBuffer request;
    if (!buildRequest(request, method_, state.server, state.fileName, state.folder, state.viaProxy,
                      userAgent, authorization, bytesReceived_, postBody_,
                      toServer ? &serverAuthorization : nullptr) ||
        request.text.empty())
      return kUpdDownloadError;
    result = socket_.send(request.text.data(), request.text.size());
    if (result != kUpdOk) {
      // A peer that drops the socket right after a scheme change gets one resend on a new
      // connection.
      if (result == kUpdConnectionClosed && state.continued && state.schemeChanged && !state.retriedAfterClose) {
        state.retriedAfterClose = true;
        closeConnection();
        continue;
      }
      return result;
    }
    HttpResponseHeader header;
    result = receiveResponse(header);
    const bool mustClose = header.mustCloseConnection(state.viaProxy);
    // Closing here makes the next pass's connect open a new socket.
    if (mustClose || result != kUpdOk) closeConnection();
    if (header.status == 407) {
      // A 407 on a connection the proxy had already accepted means that authorization was lost;
      // the driver forgets the connection and the pass repeats without calling authorizeStep.
      if (wasAuthorized) {
        driver_.clearConnectionState();
        continue;
      }
      state.lastStatus = 407;
      if (authorizeStep(state, url)) {
        state.continued = true;
        continue;
      }
      return state.pending;
    }
    if (result != kUpdOk) {
      if (result == kUpdConnectionClosed && state.continued && state.schemeChanged && !state.retriedAfterClose) {
        state.retriedAfterClose = true;
        continue;
      }
      return result;
    }
    const int32_t status = header.status;
    // Only a kept-open connection with a conclusive reply counts as authorized, which is what lets
    // a later 407 on it take the branch above.
    driver_.setConnectionAuthorized(!mustClose &&
                                    (header.isSuccess() || header.isRedirect() || status == 404 || status == 410));
    if (status == 401 && header.wwwBasicOffered && !toServer && !state.answeredServer &&
        mayAuthorizeServer(state)) {
      // The server's Basic challenge, answered once with the source's
      // credentials; the same origin then gets them without asking.
      state.answeredServer = true;
      state.lastStatus = status;
      state.continued = true;
      continue;
    }
    // The server rejected the source's own credentials: forget the remembered Basic answer and
    // fail without trying further.
    if (status == 401 && toServer && !state.viaProxy) {
      serverBasic_ = false;
      reportAuthorizationFailure(url, NoCaseString());
      return kUpdSourceAuthFailed;
    }
    // Success with server credentials is remembered across exchanges, so the same origin gets them
    // from its first request.
    if (toServer && status != 401) serverBasic_ = true;
    if (header.isSuccess()) {
      // A closing connection also drops the driver's per-connection state, so the next request is
      // not treated as authorized.
      if (mustClose) driver_.clearConnectionState();
      return kUpdOk;
    }
    state.lastStatus = status;
    if (status != 401) {
      if (header.isRedirect()) {
        result = followRedirect(state, header.location);
        if (result != kUpdOk) return result;
        state.continued = true;
        continue;
      }
      if (status == 503 || status == 404 || status == 410) return HttpStatusToResult(status);
      // Other statuses end the exchange unless the reply is a proxy refusal this object may retry;
      // resetting the driver makes the next request start authorization afresh.
      if (!(header.isProxyRefusal(!authorization.text.empty()) && mayRetryRefusedProxy())) {
        driver_.reset(allowedSchemes);
        return HttpStatusToResult(status);
      }
    }
    // A proxy that refuses with 401 instead of 407 still means itself: take
    // its Basic challenge as the proxy's offer.
    if (status == 401 && state.viaProxy && header.wwwBasicOffered) driver_.addOfferedScheme(kAuthBasic);
    if (!authorizeStep(state, url)) return HttpStatusToResult(status);
    state.continued = true;
  }
  return state.pending;
}

// Writes body bytes only for success statuses; other replies' bodies are read and dropped. A
// non-Ok success code from writeBody counts as written, and bytesReceived_ then advances for
// runWithReconnect's check.
UpdateResult HttpProtocol::handleBodyChunk(const HttpResponseHeader& header, const uint8_t* data, size_t length) {
  if (!header.isSuccess() || length == 0) return kUpdOk;
  const UpdateResult result = writeBody(data, length);
  if (result != kUpdOk && !isSuccess(result)) return result;
  bytesReceived_ += static_cast<uint32_t>(length);
  return kUpdOk;
}

// Reads the head into receiveBuffer_ up to the blank line, parses it, then streams the body; the
// body ends at Content-Length, or at the peer's close when no length was sent, while a close
// before a stated length returns kUpdConnectionClosed.
UpdateResult HttpProtocol::receiveResponse(HttpResponseHeader& header) {
  receiveBuffer_.resize(kReceiveBufferSize + 1);
  uint8_t* buffer = receiveBuffer_.data();
  size_t used = 0;
  size_t headEnd = 0;
  size_t searched = 0;
  while (true) {
    // The search restarts three bytes before the old end, so a "\r\n\r\n" split across two reads
    // is still found.
    const size_t from = searched > 3 ? searched - 3 : 0;
    searched = used;
    const void* found = memmem(buffer + from, used - from, "\r\n\r\n", 4);
    if (found != nullptr) {
      headEnd = static_cast<size_t>(static_cast<const uint8_t*>(found) - buffer);
      break;
    }
    // No blank line yet: all of it is head, and a head holds no NUL.
    if (used == kReceiveBufferSize || std::memchr(buffer, 0, used) != nullptr)
      return kUpdDownloadError;
    UpdateResult code = kUpdOk;
    const size_t got = socket_.receive(buffer + used, kReceiveBufferSize - used, code);
    if (code != kUpdOk) return code;
    used += got;
  }
  // The extra byte allocated above holds this terminator.
  buffer[used] = 0;
  if (!header.parse(std::string_view(reinterpret_cast<const char*>(buffer), headEnd), &driver_))
    return kUpdDownloadError;
  // A server that ignores the range would repeat what the target holds.
  if (bytesReceived_ != 0 && header.status == 200) return kUpdDownloadError;
  // HEAD replies and 1xx, 204 and 304 carry no body, so nothing more is read.
  if (method_ == HttpRequestBuffer::kHead || HasNoBody(header.status)) return kUpdOk;

  // Bytes that arrived in the same read as the head form the first body chunk.
  size_t chunk = used - (headEnd + 4);
  UpdateResult result = handleBodyChunk(header, buffer + headEnd + 4, chunk);
  if (result != kUpdOk) return result;
  uint64_t sum = chunk;
  // Example: Content-Length 100 with 40 body bytes read along with the head keeps reading until
  // sum reaches 100; a length of -1 reads until the peer closes.
  while (!(header.contentLength >= 0 && sum >= static_cast<uint64_t>(header.contentLength))) {
    UpdateResult code = kUpdOk;
    chunk = socket_.receive(buffer, kReceiveBufferSize, code);
    if (code == kUpdConnectionClosed) return header.contentLength < 0 ? kUpdOk : kUpdConnectionClosed;
    if (code != kUpdOk) return code;
    result = handleBodyChunk(header, buffer, chunk);
    if (result != kUpdOk) return result;
    sum += chunk;
  }
  return kUpdOk;
}

UpdateResult HttpProtocolTargetImplementation::getFile(const NoCaseString& fileName, IDownloadTarget& target,
                                                       const NoCaseString& folder, const NoCaseString& userAgent,
                                                       const std::vector<int32_t>& allowedSchemes,
                                                       bool mayRetryRefused) {
  // target_ is set only during this call; at other times writeBody sees null and discards.
  target_ = &target;
  retryRefusedFlag_ = mayRetryRefused;
  method_ = HttpRequestBuffer::kGet;
  // The target's resume offset becomes the Range start and the starting byte count.
  const UpdateResult result = runWithReconnect(fileName, folder, userAgent, allowedSchemes, target.resumeOffset());
  target_ = nullptr;
  return result;
}

UpdateResult HttpProtocolTargetImplementation::headFile(const NoCaseString& fileName, const NoCaseString& folder,
                                                        const NoCaseString& userAgent,
                                                        const std::vector<int32_t>& allowedSchemes) {
  method_ = HttpRequestBuffer::kHead;
  const UpdateResult result = runWithReconnect(fileName, folder, userAgent, allowedSchemes, 0);
  method_ = HttpRequestBuffer::kGet;
  return result;
}

UpdateResult HttpProtocolTargetImplementation::postFile(const std::vector<uint8_t>& body, const NoCaseString& fileName,
                                                        const NoCaseString& folder, const NoCaseString& userAgent,
                                                        const std::vector<int32_t>& allowedSchemes) {
  method_ = HttpRequestBuffer::kPost;
  // Kept in postBody_ for buildRequest, which sends it after the head with a Content-Length.
  postBody_ = body;
  const UpdateResult result = runWithReconnect(fileName, folder, userAgent, allowedSchemes, 0);
  method_ = HttpRequestBuffer::kGet;
  return result;
}

UpdateResult HttpProtocolTargetImplementation::writeBody(const uint8_t* data, size_t length) {
  if (target_ == nullptr) return kUpdOk;  // HEAD and POST keep no body
  return target_->write(data, length);
}

// Opened for appending, so the body lands after any bytes already in the file, and the file's
// current size becomes the resume offset.
UpdateResult HttpProtocolFileImplementation::getFile(const NoCaseString& fileName, const NoCaseString& localPath,
                                                     const NoCaseString& folder, const NoCaseString& userAgent,
                                                     const std::vector<int32_t>& allowedSchemes,
                                                     bool mayRetryRefused) {
  // A link planted at the target would send the body elsewhere.
  descriptor_ =
      ::open(localPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (descriptor_ < 0) return kUpdFileOperationFailure;
  struct stat info {};
  // The resume offset is 32-bit, so a larger existing file is refused.
  if (fstat(descriptor_, &info) != 0 || info.st_size > 0xFFFFFFFFLL) {
    ::close(descriptor_);
    descriptor_ = -1;
    return kUpdFileOperationFailure;
  }
  retryRefusedFlag_ = mayRetryRefused;
  method_ = HttpRequestBuffer::kGet;
  UpdateResult result =
      runWithReconnect(fileName, folder, userAgent, allowedSchemes, static_cast<uint32_t>(info.st_size));
  // A failed close can lose written data, so it turns an otherwise successful download into a file
  // failure.
  if (::close(descriptor_) != 0 && result == kUpdOk) result = kUpdFileOperationFailure;
  descriptor_ = -1;
  return result;
}

// Loops because write may store fewer bytes than asked; EINTR retries, and a zero-byte write
// counts as failure so the loop cannot spin.
UpdateResult HttpProtocolFileImplementation::writeBody(const uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t written = ::write(descriptor_, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return written < 0 ? ErrnoToResult(errno) : kUpdFileOperationFailure;
    data += written;
    length -= static_cast<size_t>(written);
  }
  return kUpdOk;
}

}  // namespace VARNO
