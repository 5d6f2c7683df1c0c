/*
 * Builds HTTP/1.0 request heads and parses response heads for the download code, keeping secrets
 * in SensitiveString, a growable buffer that wipes memory with SecureZero before freeing or
 * shortening it. buildRequest assembles each request through HttpRequestBuffer::appendLine, which
 * keeps the text ending in a blank line, and through AppendSecretHeader, which records where an
 * authorization value lies in the text. HttpResponseHeader::parse reads the status line and a
 * fixed set of headers, handing proxy authentication offers to the authorization driver.
 * mustCloseConnection and HttpStatusToResult turn the parsed values into connection and result
 * decisions.
 */
#include "varno/http/messages.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "varno/base/paths.h"
#include "varno/http/authorization.h"
#include "text_prefix.h"

namespace VARNO {
namespace {

// Upper bound on a SensitiveString's length; reserve and append throw std::bad_alloc beyond it.
constexpr size_t kMaxSensitiveLength = 4294967293u;

// ASCII control bytes: everything below space, plus DEL.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool HasControl(std::string_view text) {
  for (char c : text) {
    if (IsControl(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Bytes that may stand in a request target as they are.
bool IsTargetSafe(unsigned char c, std::string_view extra) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (std::strchr("-._~", c) != nullptr) return true;
  return c != 0 && extra.find(static_cast<char>(c)) != std::string_view::npos;
}

// `keepEscapes`: an existing "%XX" stays as it is (paths); user information
// is decoded text, so every "%" in it is encoded.
bool Encode(std::string_view text, std::string_view extra, std::string& out,
            bool keepEscapes = true) {
  static const char kHex[] = "0123456789ABCDEF";
  // Example: "a b" becomes "a%20b"; "%41" stays as it is with keepEscapes but becomes "%2541"
  // without. A control byte fails the whole call, leaving what was already appended in out.
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (IsControl(c)) return false;
    // The check i + 2 < size makes sure both hex digits exist before they are read.
    if (IsTargetSafe(c, extra) || (keepEscapes && c == '%' && i + 2 < text.size() &&
                                   IsHex(text[i + 1]) && IsHex(text[i + 2]))) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return true;
}

std::string_view View(const NoCaseString& text) { return {text.data(), text.size()}; }

// Only the scheme's standard port, written exactly as that decimal string, counts as default;
// callers treat an empty service separately.
bool IsDefaultPort(const Address& address) {
  switch (address.protocol) {
    case Address::kFtp:
      return address.service == "21";
    case Address::kHttp:
      return address.service == "80";
    case Address::kHttps:
      return address.service == "443";
    default:
      return false;
  }
}

// Appends `name: value` where the value is a secret, built in place so that
// it never leaves wiped memory; the request notes where the secret stands.
void AppendSecretHeader(HttpRequestBuffer& request, std::string_view name,
                        const HttpRequestBuffer& value) {
  // The buffer always ends in "\r\n\r\n"; dropping the last two bytes leaves the previous line's
  // end, and start is where the value will begin, after the name and ": ".
  request.text.truncate(request.text.size() - 2);
  const size_t start = request.text.size() + name.size() + 2;
  request.text.append(name);
  request.text.append(": ", 2);
  request.text.append(value.text.view());
  request.text.append("\r\n\r\n", 4);
  if (value.secretOffset >= 0) {
    // The value's own secret position is shifted by start so that it points into the request text.
    request.secretOffset = static_cast<int32_t>(start + static_cast<size_t>(value.secretOffset));
    request.secretLength = value.secretLength;
  }
}

// Whole, optionally signed, decimal 32-bit number; nothing may follow.
bool ParseInt32(std::string_view text, int64_t& value) {
  // Example: "+12" gives 12 and "-2147483648" is accepted, while "2147483648" fails the final
  // check; the check on 546 stops long digit runs before int64 overflow, and "" or "-" fail.
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  int64_t result = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    result = result * 10 + (text[i] - '0');
    if (result > 2147483648LL) return false;
  }
  value = negative ? -result : result;
  return value >= -2147483648LL && value <= 2147483647LL;
}

// Compares the whole value ignoring case, so "Keep-Alive" matches while "close, x" matches
// nothing.
bool EqualsNoCase(std::string_view text, const char* word) {
  return NoCaseString(text.data(), text.size()) == word;
}

}  // namespace

// Writing through a volatile pointer keeps the zeroing of memory about to be freed from being
// dropped as a dead store.
void SecureZero(void* data, size_t length) noexcept {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  while (length-- > 0) *p++ = 0;
}

SensitiveString& SensitiveString::operator=(const SensitiveString& other) {
  // Without this check, clear would wipe the very data that is about to be copied.
  if (this != &other) {
    clear();
    append(other.data(), other.size());
  }
  return *this;
}

// One byte beyond needed is kept for the NUL, and growth doubles: capacity 16 with needed 20 gives
// 32, and capacity 0 with needed 5 gives 6 after rounding up to even. release wipes the old buffer
// after its contents are copied.
void SensitiveString::reserve(size_t needed) {
  if (needed > kMaxSensitiveLength) throw std::bad_alloc();
  if (needed + 1 <= capacity_) return;
  size_t capacity = capacity_ * 2 > needed + 1 ? capacity_ * 2 : needed + 1;
  capacity = (capacity + 1) & ~static_cast<size_t>(1);
  char* fresh = static_cast<char*>(std::malloc(capacity));
  if (fresh == nullptr) throw std::bad_alloc();
  if (data_ != nullptr) std::memcpy(fresh, data_, size_);
  fresh[size_] = 0;
  release();
  data_ = fresh;
  capacity_ = capacity;
}

void SensitiveString::release() noexcept {
  if (data_ == nullptr) return;
  // Wipes the whole allocation, including bytes past size_.
  SecureZero(data_, capacity_);
  std::free(data_);
  data_ = nullptr;
  capacity_ = 0;
}

void SensitiveString::append(const char* text, size_t length) {
  if (length == 0) return;
  if (length > kMaxSensitiveLength - size_) throw std::bad_alloc();
  // text may point into this string's own buffer, which reserve can free, so its position is kept
  // as an offset and taken again afterwards; memmove allows the overlap.
  const bool inside = data_ != nullptr && text >= data_ && text < data_ + size_;
  const size_t offset = inside ? static_cast<size_t>(text - data_) : 0;
  reserve(size_ + length);
  if (inside) text = data_ + offset;
  std::memmove(data_ + size_, text, length);
  size_ += length;
  data_[size_] = 0;
}

// Example: value 7, width 3, fill '0' gives "007", or "700" with left set; the digits are produced
// lowest first and then reversed.
void SensitiveString::appendNumber(uint64_t value, size_t width, char fill, bool left) {
  char digits[24];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  std::string text;
  for (size_t i = count; i > 0; --i) text.push_back(digits[i - 1]);
  if (text.size() < width) {
    const std::string pad(width - text.size(), fill);
    text = left ? text + pad : pad + text;
  }
  append(text);
}

// Shortening wipes the cut-off bytes and keeps the capacity.
void SensitiveString::truncate(size_t length) noexcept {
  if (length >= size_) return;
  SecureZero(data_ + length, size_ - length);
  size_ = length;
}

// Replaces the final blank line with this line, so after every call the text is a complete head:
// "GET / HTTP/1.0\r\n\r\n" plus "Host: h" gives "GET / HTTP/1.0\r\nHost: h\r\n\r\n"; on empty text
// nothing is removed.
void HttpRequestBuffer::appendLine(std::string_view line) {
  if (text.size() > 1) text.truncate(text.size() - 2);
  text.append(line);
  text.append("\r\n\r\n", 4);
}

void HttpRequestBuffer::reset() noexcept {
  text.clear();
  secretOffset = -1;
  secretLength = 0;
}

// In paths, sub-delimiters, ':', '@' and '/' pass as they are, and existing escapes are kept.
bool EncodeRequestTarget(std::string_view text, std::string& out) { return Encode(text, "!$&'()*+,;=:@/", out); }

// Fails on control bytes in the host, agent or service, and on any path that cannot be encoded or
// canonized.
bool buildRequest(HttpRequestBuffer& request, int32_t method, const Address& address,
                  const NoCaseString& fileName, const NoCaseString& folder, bool viaProxy,
                  const NoCaseString& userAgent, const HttpRequestBuffer& authorization,
                  uint32_t rangeStart, const std::vector<uint8_t>& postBody,
                  const HttpRequestBuffer* serverAuthorization) {
  request.reset();
  request.method = method;
  if (HasControl(View(address.host)) || HasControl(View(userAgent)) ||
      HasControl(View(address.service)))
    return false;
  std::string target;
  // Through a proxy the target is an absolute URL made of scheme, host and optional port, with the
  // path appended below; directly it is the path alone.
  if (viaProxy) {
    if (address.protocol == Address::kFtp) target = "ftp://";
    if (address.protocol == Address::kHttp) target = "http://";
    // FTP credentials travel in the URL's user information, encoded so that every '%' is escaped;
    // the decrypted password copy is wiped whether or not encoding succeeds.
    if (address.protocol == Address::kFtp && !address.credentials.userName().empty()) {
      const auto units = address.credentials.password().decrypt();
      std::string password = Utf16ToUtf8(units.data(), units.size());
      const bool ok = Encode(View(address.credentials.userName()), "!$&'()*+,;=", target, false) &&
                      (target.push_back(':'), Encode(password, "!$&'()*+,;=", target, false));
      SecureZero(password.data(), password.size());
      if (!ok) return false;
      target.push_back('@');
    }
    target += View(address.host);
    if (!IsDefaultPort(address) && !address.service.empty()) {
      target.push_back(':');
      target += View(address.service);
    }
  }
  // Backslashes from the folder become '/', the joined path is canonized, and a leading '/' is
  // ensured.
  NoCaseString path = AppendPathComponent(address.path.empty() ? NoCaseString("/") : address.path, folder);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (!CanonizeFolderPath(path)) return false;
  if (path.empty() || path[0] != '/') path = NoCaseString("/") + path;
  if (!EncodeRequestTarget(View(path), target) || !EncodeRequestTarget(View(fileName), target)) {
    SecureZero(target.data(), target.size());
    return false;
  }

  static const char* const kMethods[] = {"GET", "HEAD", "POST"};
  // Out-of-range method indexes fall back to GET.
  const char* methodName = method >= 0 && method <= 2 ? kMethods[method] : "GET";
  std::string line = std::string(methodName) + " " + target + " HTTP/1.0";
  // The target and the request line may hold FTP credentials, so both are wiped once they are
  // appended.
  SecureZero(target.data(), target.size());
  request.appendLine(line);
  SecureZero(line.data(), line.size());
  // The port belongs in Host unless it is the scheme's own (a name-based
  // virtual host on another port matches on it).
  std::string host = std::string("Host: ") + std::string(View(address.host));
  if (!IsDefaultPort(address) && !address.service.empty())
    host += ":" + std::string(View(address.service));
  request.appendLine(host);
  if (method != HttpRequestBuffer::kPost) {
    request.appendLine("Pragma: no-cache");
    request.appendLine("Cache-Control: no-cache");
  }
  if (viaProxy) request.appendLine("Proxy-Connection: keep-alive");
  request.appendLine("Connection: keep-alive");
  if (!userAgent.empty()) request.appendLine(std::string("User-Agent: ") + std::string(View(userAgent)));
  if (viaProxy && !authorization.text.empty())
    AppendSecretHeader(request, "Proxy-Authorization", authorization);
  if (serverAuthorization != nullptr && !serverAuthorization->text.empty())
    AppendSecretHeader(request, "Authorization", *serverAuthorization);
  // When resuming, this asks for everything from rangeStart onward; receiveResponse refuses a 200
  // reply in that case.
  if (rangeStart != 0) request.appendLine("Range: bytes=" + std::to_string(rangeStart) + "-");
  if (method == HttpRequestBuffer::kPost) {
    request.appendLine("Content-Length: " + std::to_string(postBody.size()));
    // The body follows the blank line directly.
    request.text.append(reinterpret_cast<const char*>(postBody.data()), postBody.size());
  }
  return true;
}

// All fields are reset first, with both connection flags defaulting to close, so headers a reply
// leaves out never keep values from a previous parse.
bool HttpResponseHeader::parse(std::string_view head, HttpAuthorizationDriver* driver) {
  contentLength = -1;
  status = 0;
  connectionClose = 1;
  proxyConnectionClose = 1;
  location = NoCaseString();
  wwwBasicOffered = false;
  // The head is text: a NUL makes the answer unreadable (cut there, the
  // head would lose the length that ends the body).
  if (head.find('\0') != std::string_view::npos) return false;
  size_t pos = 0;
  bool first = true;
  while (true) {
    while (pos < head.size() && (head[pos] == '\n' || head[pos] == '\r' || head[pos] == ' ')) ++pos;
    if (pos >= head.size()) break;
    size_t end = head.find_first_of("\n\r", pos);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(pos, end - pos);
    pos = end;
    if (first) {
      first = false;
      // Example: "HTTP/1.1 200 OK" is longer than 11 characters, version "1.1" sets notVersion10
      // to 1, and the three digits after the spaces from index 9 give status 200.
      if (line.size() <= 11 || !StartsNoCase(line, "http/")) return false;
      notVersion10 = line.substr(5, 3) == "1.0" ? 0 : 1;
      size_t i = 9;
      while (i < line.size() && line[i] == ' ') ++i;
      if (line.size() - i < 3) return false;
      int32_t value = 0;
      for (size_t k = i; k < i + 3; ++k) {
        if (line[k] < '0' || line[k] > '9') return false;
        value = value * 10 + (line[k] - '0');
      }
      status = value;
      continue;
    }
    auto valueAfter = [&line](size_t prefix) {
      std::string_view value = line.substr(prefix);
      while (!value.empty() && value[0] == ' ') value.remove_prefix(1);
      return value;
    };
    if (StartsNoCase(line, "connection:")) {
      const std::string_view value = valueAfter(11);
      if (EqualsNoCase(value, "close")) connectionClose = 1;
      if (EqualsNoCase(value, "keep-alive")) connectionClose = 0;
    } else if (StartsNoCase(line, "proxy-connection:")) {
      const std::string_view value = valueAfter(17);
      if (EqualsNoCase(value, "close")) proxyConnectionClose = 1;
      if (EqualsNoCase(value, "keep-alive")) proxyConnectionClose = 0;
    } else if (StartsNoCase(line, "transfer-encoding:")) {
      // The client speaks HTTP/1.0: a chunked (or otherwise coded) body
      // would be taken with its framing as the file.
      if (!EqualsNoCase(valueAfter(18), "identity")) return false;
    } else if (StartsNoCase(line, "content-length:")) {
      int64_t value = 0;
      // A negative or unreadable length cannot be trusted to end the body.
      if (!ParseInt32(valueAfter(15), value) || value < 0) return false;
      contentLength = static_cast<int32_t>(value);
    } else if (StartsNoCase(line, "proxy-authenticate:")) {
      const std::string_view value = valueAfter(19);
      // Each Proxy-Authenticate offer is registered with the driver, unknown schemes as kAuthNone,
      // and an NTLM value is also handed on as the challenge.
      int32_t scheme = kAuthNone;
      if (StartsNoCase(value, "ntlm")) {
        scheme = kAuthNtlmCurrentLogon;
      } else if (StartsNoCase(value, "basic")) {
        scheme = kAuthBasic;
      }
      if (driver != nullptr) {
        driver->addOfferedScheme(scheme);
        if (scheme == kAuthNtlmCurrentLogon) driver->setChallenge(NoCaseString(value.data(), value.size()));
      }
    } else if (StartsNoCase(line, "www-authenticate:")) {
      wwwBasicOffered = wwwBasicOffered || StartsNoCase(valueAfter(17), "basic");
    } else if (StartsNoCase(line, "location:")) {
      // Location and Content-Location share one field, so whichever comes later wins.
      location = NoCaseString(valueAfter(9).data(), valueAfter(9).size());
    } else if (StartsNoCase(line, "content-location:")) {
      location = NoCaseString(valueAfter(17).data(), valueAfter(17).size());
    }
  }
  // Returns false when no status line appeared at all.
  return !first;
}

// Directly, only Connection decides; through a proxy, an HTTP/1.0 reply follows Proxy-Connection,
// while otherwise Proxy-Connection: keep-alive keeps the socket and anything else falls back to
// Connection.
bool HttpResponseHeader::mustCloseConnection(bool viaProxy) const noexcept {
  if (!viaProxy) return connectionClose == 1;
  if (notVersion10 == 0) return proxyConnectionClose == 1;
  if (proxyConnectionClose == 0) return false;
  return connectionClose == 1;
}

// Every status not listed here, including other 2xx and 3xx codes, becomes kUpdDownloadError.
UpdateResult HttpStatusToResult(int32_t status) noexcept {
  switch (status) {
    case 200:
    case 206:
      return kUpdOk;
    case 401:
      return kUpdSourceAuthFailed;
    case 404:
    case 410:
      return kUpdFileNotOnSource;
    case 407:
      return kUpdProxyAuthFailed;
    case 503:
      return kUpdCannotConnect;
    default:
      return kUpdDownloadError;
  }
}

}  // namespace VARNO
