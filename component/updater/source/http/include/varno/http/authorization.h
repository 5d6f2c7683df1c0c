// VARNO::HttpAuthorizationDriver: which Proxy-Authorization value the own
// HTTP client sends, which scheme to try after a refusal and when the product
// must be asked for new proxy credentials. NTLM messages are not generated:
// those attempts yield no value and the next scheme follows. Owned by one
// HttpProtocol; not synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "varno/base/nocase_string.h"
#include "varno/http/messages.h"
#include "varno/index/configuration.h"

namespace VARNO {

enum AuthorizationScheme : int32_t {
  kAuthNone = 0,
  kAuthBasic = 1,
  kAuthNtlmCurrentLogon = 2,
  kAuthNtlmExplicit = 3,
};

class HttpAuthorizationDriver {
 public:
  explicit HttpAuthorizationDriver(std::vector<int32_t> allowedSchemes = {}, uint32_t value = 0);

  // False when no value can be made for the current scheme.
  [[nodiscard]] bool makeHeader(HttpRequestBuffer& value) const;
  [[nodiscard]] bool nextAttempt(bool& needsCredentials, bool& triedCurrentLogon);
  void addOfferedScheme(int32_t scheme);
  void setChallenge(const NoCaseString& headerValue);
  void reset(const std::vector<int32_t>& allowedSchemes);
  void setCredentials(const Credentials& credentials);
  void clearConnectionState() noexcept;

  bool connectionAuthorized() const noexcept { return connectionAuthorized_; }
  void setConnectionAuthorized(bool value) noexcept { connectionAuthorized_ = value; }
  int32_t scheme() const noexcept { return scheme_; }
  void setScheme(int32_t scheme) noexcept { scheme_ = scheme; }
  int32_t ntlmStep() const noexcept { return ntlmStep_; }
  const Credentials& credentials() const noexcept { return credentials_; }
  const NoCaseString& challenge() const noexcept { return challenge_; }
  const std::vector<int32_t>& offeredSchemes() const noexcept { return offeredSchemes_; }
  bool selectNextScheme(bool restart, bool& triedCurrentLogon);

 private:
  bool isSchemeUsable(int32_t scheme) const;

  bool connectionAuthorized_ = false;
  int32_t scheme_ = kAuthNone;
  int32_t ntlmStep_ = 0;
  Credentials credentials_;
  NoCaseString challenge_;
  std::vector<int32_t> offeredSchemes_;
  std::vector<int32_t> allowedSchemes_;
};

// "Basic " and base64 of user ":" password, the password as UTF-8 in full.
void MakeBasicValue(const Credentials& credentials, HttpRequestBuffer& value);

// UTF-8 of 16-bit units; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const char16_t* units, size_t count);

// Standard base64 with "=" padding.
void AppendBase64(const uint8_t* data, size_t length, SensitiveString& out);

}  // namespace VARNO
