// HTTP request text and response head of the own HTTP client.
//
// Requests may carry proxy credentials, so they are built in a
// SensitiveString whose bytes are zeroed whenever they are dropped. Values;
// not synchronised.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "varno/base/nocase_string.h"
#include "varno/base/result_codes.h"
#include "varno/http/address.h"

namespace VARNO {

class HttpAuthorizationDriver;

// A byte string that zeroes what it shortens or frees. Lengths above
// 4,294,967,293 throw std::bad_alloc.
class SensitiveString {
 public:
  SensitiveString() = default;
  SensitiveString(const SensitiveString& other) { append(other.data(), other.size()); }
  SensitiveString& operator=(const SensitiveString& other);
  ~SensitiveString() { release(); }

  const char* data() const noexcept { return data_ ? data_ : ""; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept { return {data(), size_}; }

  void append(const char* text, size_t length);
  void append(std::string_view text) { append(text.data(), text.size()); }
  // Decimal text, padded on the left (or right) with `fill` to `width`.
  void appendNumber(uint64_t value, size_t width = 0, char fill = ' ', bool left = false);
  // Drops the tail beyond `length`, zeroing it.
  void truncate(size_t length) noexcept;
  void clear() noexcept { truncate(0); }

 private:
  void reserve(size_t needed);
  void release() noexcept;

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Overwrites the bytes in a way the compiler may not drop.
void SecureZero(void* data, size_t length) noexcept;

struct HttpRequestBuffer {
  enum Method : int32_t { kGet = 0, kHead = 1, kPost = 2 };

  SensitiveString text;
  int32_t secretOffset = -1;
  uint32_t secretLength = 0;
  int32_t method = kGet;

  // Keeps the text ending in "\r\n\r\n".
  void appendLine(std::string_view line);
  void reset() noexcept;
};

// Builds the request; false (and an empty request) when a name holds a
// control character. `authorization` is the proxy's (sent only through a
// proxy), `serverAuthorization` the origin server's (may be null). With
// both, secretOffset marks the server's. Throws std::bad_alloc when memory
// runs out.
bool buildRequest(HttpRequestBuffer& request, int32_t method, const Address& address,
                  const NoCaseString& fileName, const NoCaseString& folder, bool viaProxy,
                  const NoCaseString& userAgent, const HttpRequestBuffer& authorization,
                  uint32_t rangeStart, const std::vector<uint8_t>& postBody,
                  const HttpRequestBuffer* serverAuthorization = nullptr);

// Percent-encodes bytes outside the unreserved set, the sub-delimiters, ":",
// "@" and "/" (an existing "%XX" escape is kept); false when the text holds a
// control character.
bool EncodeRequestTarget(std::string_view text, std::string& out);

struct HttpResponseHeader {
  int32_t contentLength = -1;
  NoCaseString location;
  int32_t notVersion10 = 0;
  int32_t status = 0;
  int32_t connectionClose = 1;
  int32_t proxyConnectionClose = 1;
  // A WWW-Authenticate header offered Basic (some proxies refuse with 401).
  bool wwwBasicOffered = false;

  // The head up to (not including) the blank line. Offered schemes and the
  // challenge go to `driver` when it is not null.
  [[nodiscard]] bool parse(std::string_view head, HttpAuthorizationDriver* driver);

  bool isSuccess() const noexcept { return status == 200 || status == 201 || status == 204 || status == 206; }
  bool isAuthorizationRequired() const noexcept { return status == 401 || status == 407; }
  bool isProxyAuthorizationRequired() const noexcept { return status == 407; }
  bool isRedirect() const noexcept {
    return !location.empty() && ((status >= 300 && status <= 303) || status == 307);
  }
  bool isNotFound() const noexcept { return isRedirect() || status == 404 || status == 410; }
  bool isServiceUnavailable() const noexcept { return status == 503; }
  bool isProxyRefusal(bool credentialsSent) const noexcept { return credentialsSent && (status == 403 || status == 502); }
  bool mustCloseConnection(bool viaProxy) const noexcept;
};

[[nodiscard]] UpdateResult HttpStatusToResult(int32_t status) noexcept;

}  // namespace VARNO
