/*
 * Downloads a file over FTP using a control connection, a data connection and a listener for
 * active mode. getFile opens a session if none exists (connect, 220 greeting, USER/PASS, TYPE I).
 * receiveFile then sets up a data path in passive mode (EPSV, then PASV) or active mode (EPRT,
 * then PORT), sends RETR and copies the data into the target until the server closes it. Replies
 * are collected in replyBuffer_ and split off by TakeFtpReply. sessionOpen_ records whether a
 * logged-in session exists, and quit closes all three sockets. Any failure other than a missing
 * file ends the session, so the next call logs in again.
 */
#include "varno/http/ftp_protocol.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "varno/http/authorization.h"
#include "varno/http/messages.h"

namespace VARNO {
namespace {

// Read sizes for the control connection and for each receive on the data connection.
constexpr size_t kControlChunk = 1024;
constexpr size_t kDataChunk = 102400;
// A reply that does not end within this many bytes is not a reply.
constexpr size_t kMaxReplyBytes = 1 << 20;

// readReplySkippingStray passes over replies with these codes.
bool IsStray(int32_t code) {
  return code == 0 || code == 200 || code == 220 || code == 225 || code == 226 || code == 332;
}

// Control bytes include CR and LF, which would end the command line early.
bool HasControl(const std::string& text) {
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

}  // namespace

// Returns 1 and removes one complete reply from buffer, 0 when more bytes are needed, or -1 when
// the first line is three characters or fewer or lacks a three-digit code. A multiline reply
// starts "NNN-" and ends at a line starting "NNN ", and its lines are joined with '\n':
// "230-Hi\r\nthere\r\n230 ok\r\n" gives code 230.
int TakeFtpReply(std::string& buffer, FtpReply& reply) {
  const size_t firstEnd = buffer.find("\r\n");
  if (firstEnd == std::string::npos) return 0;
  if (firstEnd <= 3) return -1;
  int32_t code = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (buffer[i] < '0' || buffer[i] > '9') return -1;
    code = code * 10 + (buffer[i] - '0');
  }
  std::string text = buffer.substr(0, firstEnd);
  size_t consumed = firstEnd + 2;
  if (buffer[3] == '-') {
    const std::string last = buffer.substr(0, 3) + " ";
    while (true) {
      const size_t end = buffer.find("\r\n", consumed);
      if (end == std::string::npos) return 0;
      const std::string line = buffer.substr(consumed, end - consumed);
      text += "\n" + line;
      consumed = end + 2;
      if (line.compare(0, 4, last) == 0) break;
    }
  }
  buffer.erase(0, consumed);
  reply.code = code;
  reply.text = std::move(text);
  return 1;
}

// Every code up to 399 counts as success, including 1xx and 3xx, so callers check the exact code
// where it matters.
UpdateResult FtpCodeToResult(int32_t code) noexcept {
  if (code <= 399) return kUpdOk;
  if (code == 550) return kUpdFileNotOnSource;
  if (code == 530) return kUpdFtpAuthFailed;
  return kUpdDownloadError;
}

// Reads the port from "(|||port|)". The three delimiters must match and be printable, digits must
// be present and followed by the delimiter, and the value must be 1..65535: "(|||6446|)" gives
// 6446.
int32_t ParseEpsvPort(const std::string& text) {
  const size_t open = text.find('(');
  if (open == std::string::npos || open + 4 > text.size()) return -1;
  const char d = text[open + 1];
  if (d < 33 || d > 126 || text[open + 2] != d || text[open + 3] != d) return -1;
  int32_t port = 0;
  size_t i = open + 4;
  for (; i < text.size() && text[i] != d; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    port = port * 10 + (text[i] - '0');
    if (port > 65535) return -1;
  }
  if (i == text.size() || i == open + 4 || port == 0) return -1;
  return port;
}

// Takes the last two numbers after '(' as the port's high and low bytes: "(10,0,0,1,19,137)" gives
// 19*256+137 = 5001. The address bytes are not read, and a zero port is refused.
int32_t ParsePasvPort(const std::string& text) {
  const size_t open = text.find('(');
  if (open == std::string::npos) return -1;
  const std::string after = text.substr(open + 1);
  const size_t last = after.rfind(',');
  if (last == std::string::npos || last == 0) return -1;
  const size_t before = after.rfind(',', last - 1);
  if (before == std::string::npos) return -1;
  if (before < 1 || before > 15) return -1;
  int high = -1;
  int low = -1;
  if (std::sscanf(after.c_str() + before + 1, "%d,%d", &high, &low) != 2) return -1;
  if (high < 0 || high > 255 || low < 0 || low > 255 || (high == 0 && low == 0)) return -1;
  return high * 256 + low;
}

FtpProtocol::FtpProtocol(int64_t timeoutSeconds, int32_t mode, JournalInterface* journal, IDownloadContext* context,
                         IHostResolver* resolver)
    : control_(timeoutSeconds, journal, context),
      data_(timeoutSeconds, journal, context),
      listener_(timeoutSeconds, journal, context),
      timeout_(timeoutSeconds),
      mode_(mode),
      context_(context),
      journal_(journal),
      resolver_(resolver) {}

// Sends QUIT if a session is open, then closes all sockets.
FtpProtocol::~FtpProtocol() { quit(); }

UpdateResult FtpProtocol::sendCommand(const char* command, const std::string& argument) {
  // Names from outside must not smuggle in further commands.
  if (HasControl(argument)) return kUpdDownloadError;
  // The line is built in a SensitiveString because it may carry the password for PASS.
  SensitiveString line;
  line.append(command, std::strlen(command));
  if (!argument.empty()) {
    line.append(" ", 1);
    line.append(argument);
  }
  line.append("\r\n", 2);
  return control_.send(line.data(), line.size());
}

// A reply already buffered is returned before more is read, so bytes after one reply are kept for
// the next call. An error reply leaves reply filled in but returns an error, so callers test
// reply.code == 0 to tell a transport failure apart.
UpdateResult FtpProtocol::readReply(FtpReply& reply) {
  reply.code = 0;
  reply.text.clear();
  char chunk[kControlChunk];
  while (true) {
    const int taken = TakeFtpReply(replyBuffer_, reply);
    if (taken > 0) break;
    if (taken < 0 || replyBuffer_.size() > kMaxReplyBytes) {
      replyBuffer_.clear();
      return kUpdDownloadError;
    }
    UpdateResult code = kUpdOk;
    const size_t got = control_.receive(chunk, sizeof chunk, code);
    if (code != kUpdOk) return code;
    replyBuffer_.append(chunk, got);
  }
  return FtpCodeToResult(reply.code);
}

UpdateResult FtpProtocol::readReplySkippingStray(FtpReply& reply) {
  while (true) {
    const UpdateResult result = readReply(reply);
    if (result != kUpdOk) return result;
    if (!IsStray(reply.code)) return kUpdOk;
  }
}

// 226 and 250 end the wait, and so does any code outside the stray list. An error code comes back
// through readReply.
UpdateResult FtpProtocol::readTransferEnd() {
  FtpReply reply;
  while (true) {
    const UpdateResult result = readReply(reply);
    if (result != kUpdOk) return result;
    if (reply.code == 226 || reply.code == 250 || !IsStray(reply.code)) return kUpdOk;
  }
}

UpdateResult FtpProtocol::setAddress(const Address& address) {
  // A changed address, including a changed password, drops the open session, so the login that
  // follows uses the new credentials.
  if (!(address == address_)) quit();
  address_ = address;
  return ensureSession();
}

UpdateResult FtpProtocol::ensureSession() {
  if (sessionOpen_) return kUpdOk;
  UpdateResult result = openSession();
  if (result == kUpdOk) result = login();
  if (result == kUpdOk) {
    FtpReply reply;
    result = sendCommand("TYPE", "I");
    if (result == kUpdOk) {
      const UpdateResult received = readReply(reply);
      // Only 200 is accepted. With no reply code, the transport result from readReply is returned.
      result = reply.code == 200 ? kUpdOk : reply.code == 0 ? received : kUpdDownloadError;
    }
  }
  if (result != kUpdOk) quit();
  return result;
}

// Port 21 is used when the address has none. connect records the control peer in peerAddress_,
// which both data modes later use. extendedCommands_ is set again for each new session.
UpdateResult FtpProtocol::openSession() {
  replyBuffer_.clear();
  Address dialled = address_;
  if (dialled.service.empty()) dialled.service = "21";
  SockAddrList list;
  if (resolver_ == nullptr || !resolver_->resolve(dialled, list)) return kUpdDnsFailed;
  if (journal_ != nullptr)
    journal_->publishMessage(kEventDnsResolved, address_.host, Parsing::SockAddrListParser(';', true).format(list));
  control_.close();
  UpdateResult result = control_.connect(list, false, peerAddress_, NoCaseString());
  if (result != kUpdOk) return result;
  FtpReply reply;
  result = readReply(reply);
  // No reply at all turns a transport success into kUpdDownloadError, and any greeting other than
  // 220 fails.
  if (reply.code == 0) return result == kUpdOk ? kUpdDownloadError : result;
  if (reply.code != 220) return kUpdDownloadError;
  sessionOpen_ = 1;
  extendedCommands_ = 1;
  return kUpdOk;
}

// Logs in as "anonymous" when no user name is set. The password is sent only after a 331 reply, as
// "fetcher@" when there is neither a user nor a stored password. Any final code other than 230 is
// an authentication failure.
UpdateResult FtpProtocol::login() {
  const NoCaseString& user = address_.credentials.userName();
  UpdateResult result = sendCommand("USER", user.empty() ? std::string("anonymous") : user.str());
  if (result != kUpdOk) return result;
  FtpReply reply;
  result = readReply(reply);
  if (reply.code == 0) return result;
  if (reply.code == 331) {
    const auto units = address_.credentials.password().decrypt();
    std::string password = (user.empty() && units.empty()) ? std::string("fetcher@")
                                                           : Utf16ToUtf8(units.data(), units.size());
    result = sendCommand("PASS", password);
    SecureZero(password.data(), password.size());
    if (result != kUpdOk) return result;
    result = readReply(reply);
    if (reply.code == 0) return result;
  }
  return reply.code == 230 ? kUpdOk : kUpdFtpAuthFailed;
}

// done stays false when EPSV is off, cannot be sent, gets no reply, gets an error reply or cannot
// connect, so passive falls back to PASV. A 500 reply turns extendedCommands_ off for the rest of
// the session, which also stops EPRT.
UpdateResult FtpProtocol::passiveEpsv(bool& done) {
  done = false;
  if (!extendedCommands_) return kUpdDownloadError;
  if (sendCommand("EPSV", std::string()) != kUpdOk) return kUpdDownloadError;
  FtpReply reply;
  const UpdateResult result = readReply(reply);
  if (reply.code == 500) extendedCommands_ = 0;
  if (result != kUpdOk || reply.code == 0) return kUpdDownloadError;
  if (reply.code == 229) {
    const int32_t port = ParseEpsvPort(reply.text);
    if (port > 0) {
      SockAddr target = peerAddress_;
      target.setPort(static_cast<uint16_t>(port));
      SockAddr connected;
      if (data_.connect(SockAddrList{target}, false, connected, NoCaseString()) != kUpdOk)
        return kUpdDownloadError;
    }
  }
  // A reply that was no error but named no port leaves no data connection;
  // the retrieval then fails.
  done = true;
  return kUpdOk;
}

// If the PASV data connection fails, mode_ switches to active for this and later transfers, and
// active() is tried.
UpdateResult FtpProtocol::passive() {
  bool done = false;
  if (passiveEpsv(done) == kUpdOk && done) return kUpdOk;
  UpdateResult result = sendCommand("PASV", std::string());
  if (result != kUpdOk) return result;
  FtpReply reply;
  result = readReplySkippingStray(reply);
  if (result != kUpdOk) return result;
  const int32_t port = ParsePasvPort(reply.text);
  if (port < 0) return kUpdDownloadError;
  // The host the server names is ignored: data goes to the control peer.
  SockAddr target = peerAddress_;
  target.setPort(static_cast<uint16_t>(port));
  SockAddr connected;
  if (data_.connect(SockAddrList{target}, false, connected, NoCaseString()) == kUpdOk) return kUpdOk;
  mode_ = kFtpActive;
  return active();
}

// Binds the listener to the control connection's local address with port 0, so the system picks a
// free port, which is returned in bound.
UpdateResult FtpProtocol::openListener(SockAddr& bound) {
  listener_.close();
  SockAddr local;
  if (!control_.localAddress(local)) return kUpdDownloadError;
  local.setPort(0);
  if (!listener_.bindAny(SockAddrList{local}, bound) || !listener_.listen() || !listener_.localAddress(bound)) {
    listener_.close();
    return kUpdDownloadError;
  }
  return kUpdOk;
}

// While extended commands are on, EPRT "|family|host|port|" is tried first (family 1 for IPv4, 2
// for IPv6), and only reply 200 is accepted. PORT is the fallback and works only for IPv4: dots
// become commas and the port is split into high and low bytes, so host a.b.c.d with port 5001
// gives "a,b,c,d,19,137".
UpdateResult FtpProtocol::active() {
  SockAddr bound;
  NoCaseString host;
  NoCaseString port;
  if (extendedCommands_) {
    UpdateResult result = openListener(bound);
    const int family = bound.family() == AF_INET ? 1 : bound.family() == AF_INET6 ? 2 : 0;
    if (result == kUpdOk && family != 0 && listener_.localHostAndPort(host, port, 3)) {
      const std::string argument =
          "|" + std::to_string(family) + "|" + host.str() + "|" + port.str() + "|";
      result = sendCommand("EPRT", argument);
      if (result == kUpdOk) {
        FtpReply reply;
        static_cast<void>(readReply(reply));
        if (reply.code == 200) return kUpdOk;
        if (reply.code == 500) extendedCommands_ = 0;
      }
    }
    listener_.close();
  }
  UpdateResult result = openListener(bound);
  if (result != kUpdOk) return result;
  if (bound.family() != AF_INET || !listener_.localHostAndPort(host, port, 3)) {
    listener_.close();
    return kUpdDownloadError;
  }
  std::string argument = host.str();
  for (char& c : argument) {
    if (c == '.') c = ',';
  }
  const unsigned value = bound.port();
  argument += "," + std::to_string(value / 256) + "," + std::to_string(value % 256);
  result = sendCommand("PORT", argument);
  FtpReply reply;
  // Any PORT reply code up to 399 counts as accepted, because readReply maps it through
  // FtpCodeToResult.
  if (result == kUpdOk) result = readReply(reply);
  if (result != kUpdOk) listener_.close();
  return result;
}

// Polls the listener in 1 ms slices until the timeout, checking for cancellation each round. A
// connection from a host other than the control peer is closed, and the wait goes on. EAGAIN,
// EINTR and ECONNABORTED from accept also keep it waiting.
UpdateResult FtpProtocol::acceptData() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_);
  while (true) {
    if (context_ != nullptr && context_->isCancelled()) return kUpdCancelled;
    pollfd entry{listener_.descriptor(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, 1);
    if (ready < 0 && errno != EINTR) return kUpdDownloadError;
    if (ready > 0) {
      SockAddr peer;
      if (!listener_.accept(data_, &peer)) {
        if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) return kUpdDownloadError;
      } else if (peer.sameHost(peerAddress_)) {
        return kUpdOk;
      } else {
        // Only the server we talk to may deliver the file.
        data_.close();
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return kUpdDownloadError;
  }
}

UpdateResult FtpProtocol::receiveFile(const NoCaseString& path, IDownloadTarget& target) {
  data_.close();
  listener_.close();
  // The server is asked for the names the address shows: its escapes
  // decoded ("%C3%BC" asks for the folder whose name is those two bytes).
  std::string name;
  if (DecodeFtpPath(std::string_view(path.data(), path.size()), name) != FtpPathFault::kNone)
    return kUpdDownloadError;
  // The leading '/' is removed, so "/pub/a.bin" is requested as "pub/a.bin".
  if (!name.empty() && name[0] == '/') name.erase(0, 1);
  // The data path is set up before RETR. In active mode the server connects only after RETR, so
  // acceptData runs after its reply.
  UpdateResult result = mode_ != kFtpActive ? passive() : active();
  if (result != kUpdOk) {
    data_.close();
    listener_.close();
    return result;
  }
  FtpReply reply;
  result = sendCommand("RETR", name);
  if (result == kUpdOk) result = readReplySkippingStray(reply);
  // listener_ is open only after active() succeeded.
  if (result == kUpdOk && listener_.isOpen()) result = acceptData();
  listener_.close();
  if (result != kUpdOk) {
    data_.close();
    return result;
  }
  dataBuffer_.resize(kDataChunk);
  // Chunks go to the target until the data connection ends. A close then reads the transfer-end
  // reply, while a target write error stops the transfer and is returned.
  while (true) {
    UpdateResult code = kUpdOk;
    const size_t got = data_.receive(dataBuffer_.data(), dataBuffer_.size(), code);
    if (code == kUpdOk) {
      const UpdateResult written = target.write(dataBuffer_.data(), got);
      if (written == kUpdOk) continue;
      data_.close();
      return written;
    }
    data_.close();
    return code == kUpdConnectionClosed ? readTransferEnd() : code;
  }
}

UpdateResult FtpProtocol::getFile(const NoCaseString& path, IDownloadTarget& target) {
  UpdateResult result = ensureSession();
  if (result == kUpdOk) {
    if (context_ != nullptr) context_->transferStarted();
    result = receiveFile(path, target);
    if (context_ != nullptr) context_->transferStopped();
  }
  // A missing file keeps the session for the next request, and any other failure ends it.
  if (result != kUpdOk && result != kUpdFileNotOnSource) quit();
  return result;
}

// QUIT is sent without waiting for a reply. The reply buffer is cleared so a later session starts
// with no leftover bytes.
void FtpProtocol::quit() {
  data_.close();
  listener_.close();
  if (sessionOpen_) {
    static_cast<void>(sendCommand("QUIT", std::string()));
    sessionOpen_ = 0;
  }
  control_.close();
  replyBuffer_.clear();
}

}  // namespace VARNO
