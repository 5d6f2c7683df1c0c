/*
 * Helpers that turn stored proxy settings into engine values: credentials from a stored name and
 * password, and a port number from a service text.
 */
#include "updater/tasks/proxy_services.h"

#include "oxa/exceptions.h"
#include "text_forms.h"
#include "varno/http/address.h"

namespace updater {

VARNO::Credentials CoreCredentialsOf(const StoredCredentials& stored,
                                     oxa::sensitive_data::ICryptoObject* crypto) {
  // Only a clear-text password can be converted; an encrypted one throws a not-implemented
  // failure.
  const auto* clear = std::get_if<oxa::sensitive_data::SecureU16String>(&stored.password);
  if (clear == nullptr) {
    throw oxa::CheckResultFailedException(__FILE__, __LINE__, oxa::kErrNotImplemented,
                                          u"stored proxy password is encrypted");
  }
  return VARNO::Credentials(detail::ToCoreText(stored.userName),
                            VARNO::ProtectedPassword::fromPlainText(*clear, crypto));
}

uint16_t PortOfAddress(int32_t protocol, const VARNO::NoCaseString& service) noexcept {
  // An empty service gives the protocol's default: 21 for FTP, 443 for HTTPS and 80 for anything
  // else.
  if (service.empty()) {
    switch (protocol) {
      case VARNO::Address::kFtp:
        return 21;
      case VARNO::Address::kHttps:
        return 443;
      default:
        return 80;
    }
  }
  uint32_t port = 0;
  for (char c : service.str()) {
    // Only decimal digits are accepted. "8080" gives 8080, "80a" gives 0, and "70000" gives 0 as
    // soon as the running value passes 65535.
    if (c < '0' || c > '9') return 0;
    port = port * 10 + static_cast<uint32_t>(c - '0');
    if (port > 0xFFFFu) return 0;
  }
  return static_cast<uint16_t>(port);
}

}  // namespace updater
