// The product's proxy and share-credential services, optional locator
// services the downloading layer asks for proxies, proxy credentials and the
// credentials of network shares, and how stored credentials become the
// core's.
//
// Credentials are kept as the product stores them: a user name and a
// password that is either a secure string or ciphertext of the product's
// sensitive-data service (oxa::sensitive_data::SecureValue). This layer
// reads the secure-string form only: it holds no way to decrypt the other.
#pragma once

#include <cstdint>
#include <vector>

#include "oxa/object.h"
#include "oxa/sensitive_data/helper.h"
#include "oxa/types/string.h"
#include "varno/index/configuration.h"

namespace updater {

struct StoredCredentials {
  oxa::types::u16string_t userName;
  oxa::sensitive_data::SecureValue password;
};

struct ProxyEntry {
  oxa::types::u16string_t host;  // an entry without a host names no proxy
  uint16_t port = 0;
  StoredCredentials credentials;
};

// The product's proxies.
class IProxyService : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x61DA58BDu;
  // The proxies to reach `host`:`port`, in the order they are tried.
  [[nodiscard]] virtual oxa::result_t GetProxies(const oxa::types::u16string_t& host, uint16_t port,
                                                 std::vector<ProxyEntry>* proxies) = 0;
  // The stored credentials of one proxy; kErrNotFound when it has none.
  [[nodiscard]] virtual oxa::result_t GetProxyCredentials(const oxa::types::u16string_t& host,
                                                          uint16_t port,
                                                          StoredCredentials* credentials) = 0;

 protected:
  ~IProxyService() = default;
};

// The older proxy service, asked when the product offers no IProxyService;
// made from its class when the locator holds none. It keeps the credentials
// of its proxies itself and gives them in clear.
class ILegacyProxyService : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xDD4C14C3u;
  static constexpr oxa::clsid_t kClsid = 0x3016992Cu;
  [[nodiscard]] virtual oxa::result_t GetProxies(const oxa::types::u16string_t& host, uint16_t port,
                                                 std::vector<ProxyEntry>* proxies) = 0;
  // 0 when the proxy's user name and password were filled.
  [[nodiscard]] virtual oxa::result_t GetCredentials(
      const oxa::types::u16string_t& host, uint16_t port, oxa::types::u16string_t* userName,
      oxa::sensitive_data::SecureU16String* password) = 0;

 protected:
  ~ILegacyProxyService() = default;
};

// Credentials of network shares.
class IShareCredentialsService : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x83487560u;
  // 0 when the credentials of the share at `address` (a configured source's
  // address) were filled.
  [[nodiscard]] virtual oxa::result_t GetShareCredentials(const oxa::types::u16string_t& address,
                                                          VARNO::Credentials* credentials) = 0;

 protected:
  ~IShareCredentialsService() = default;
};

// The core's credentials of a stored record, the password protected by
// `crypto` (may be null). A password kept as ciphertext throws
// oxa::CheckResultFailedException with kErrNotImplemented: only the
// sensitive-data service could decrypt it.
VARNO::Credentials CoreCredentialsOf(const StoredCredentials& stored,
                                     oxa::sensitive_data::ICryptoObject* crypto);

// The port of a URL's service text; the protocol's own port when empty, 0
// when the text is not a port.
uint16_t PortOfAddress(int32_t protocol, const VARNO::NoCaseString& service) noexcept;

}  // namespace updater
