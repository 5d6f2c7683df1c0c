// The framework's HTTP-client service as the updater sees it: a network
// services object in the service locator hands out client factories; a
// client sends one request per call and streams the body into an oxa::IIO;
// the request is waited on in steps, sampled for progress and cancelled.
// The callback interfaces (request completion, connection observer, custom
// DNS resolver, certificate handler) are implemented by the caller.
//
// CreateCurlNetworkServices builds the product's implementation over
// libcurl. Its clients are thread-safe; each request runs on a thread of its
// own and calls its callback there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "oxa/intrusive_ptr.h"
#include "oxa/io.h"
#include "oxa/object.h"

namespace network_services {
namespace http_client {

// Framework result codes of the service.
constexpr oxa::result_t kErrCertificateUntrusted = oxa::MakeResult(0xA0010001u);
constexpr oxa::result_t kErrTlsHandshake = oxa::MakeResult(0xA0010002u);
constexpr oxa::result_t kErrProxyConnect = oxa::MakeResult(0xA0010003u);
constexpr oxa::result_t kErrProxyResolve = oxa::MakeResult(0xA0010004u);
constexpr oxa::result_t kErrHostResolve = oxa::MakeResult(0xA0010005u);
constexpr oxa::result_t kErrConnect = oxa::MakeResult(0xA0010006u);
constexpr oxa::result_t kErrTransfer = oxa::MakeResult(0xA0010007u);
constexpr oxa::result_t kErrTlsCertificateFormat = oxa::MakeResult(0xA0010008u);
constexpr oxa::result_t kErrProxyAuthentication = oxa::MakeResult(0xA0010009u);
constexpr oxa::result_t kErrProxyAuthenticationScheme = oxa::MakeResult(0xA001000Au);
constexpr oxa::result_t kErrWaitTimeout = oxa::MakeResult(0x80000221u);

class IResponse : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x4f1c7a21u;
  virtual uint16_t GetStatus() = 0;

 protected:
  ~IResponse() = default;
};

class IRequestCallback : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xbd5530d4u;
  // Called once, on the service's thread, before the request counts as
  // finished. `response` is null for a negative `result`.
  virtual void OnComplete(oxa::result_t result, IResponse* response) = 0;

 protected:
  ~IRequestCallback() = default;
};

class IRequest : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x4f1c7a22u;
  // 0 when finished, kErrOperationTimeout when still running after `milliseconds`.
  [[nodiscard]] virtual oxa::result_t WaitFor(uint32_t milliseconds) = 0;
  virtual uint64_t GetReceivedSize() = 0;
  virtual void Cancel() = 0;
  virtual void WaitCompletion() = 0;

 protected:
  ~IRequest() = default;
};

struct Header {
  std::string name;
  std::string value;
};

// One proxy; empty host: no proxy. The password is plain only for the
// duration of a request.
struct ProxyOptions {
  std::string host;
  uint16_t port = 0;
  std::string user;
  std::string password;
};

struct RequestOptions {
  std::vector<Header> headers;
  uint32_t connectTimeoutMs = 0;
  uint32_t transferTimeoutMs = 0;  // longest time without a received byte
  uint32_t maxRedirects = 30;
  uint32_t reserved[2] = {};
  ProxyOptions proxy;
};

class IClient : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x4f1c7a23u;
  // GET `url`, body into `io`. On success `*request` holds the running
  // request (counted for the caller).
  [[nodiscard]] virtual oxa::result_t SendRequest(const char* url, uint32_t urlLength,
                                                  const RequestOptions& options, IRequestCallback* callback,
                                                  oxa::IIO* io, IRequest** request) = 0;

 protected:
  ~IClient() = default;
};

// Address entry produced by a custom resolver: kind 4 (4 bytes) or 6 (16
// bytes), 0 for an empty entry.
struct ResolvedAddress {
  int32_t kind = 0;
  uint8_t bytes[16] = {};
  uint16_t port = 0;
  uint32_t scope = 0;
};

struct ConnectionInfo {
  bool viaProxy = false;
  std::string proxyHost;
  uint16_t proxyPort = 0;
  int32_t kind = 0;  // 4 or 6
  uint8_t address[16] = {};
  uint16_t port = 0;
  uint32_t scope = 0;
};

class IConnectionObserver : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x3d405b42u;
  // Event kind 0: a connection attempt (to the server or the proxy).
  [[nodiscard]] virtual oxa::result_t HandleConnectionEvent(int32_t eventKind, const ConnectionInfo& info) = 0;

 protected:
  ~IConnectionObserver() = default;
};

class ICustomDnsResolver : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x96fd9651u;
  [[nodiscard]] virtual oxa::result_t ResolveDomainName(const std::string& host,
                                                        std::vector<ResolvedAddress>& addresses) = 0;

 protected:
  ~ICustomDnsResolver() = default;
};

class ICertificateHandler : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x1a6e0c55u;
  // The server's leaf certificate (DER); 0 accepts it.
  [[nodiscard]] virtual oxa::result_t CheckCertificate(const uint8_t* der, uint32_t length) = 0;

 protected:
  ~ICertificateHandler() = default;
};

// A client's settings. Without certificate sets and handler the client
// trusts the system's default roots.
struct ClientSettings {
  uint32_t maxConnections = 0;
  uint8_t switches[3] = {};
  uint32_t flags = 0;
  oxa::intrusive_ptr<IConnectionObserver> observer;
  oxa::intrusive_ptr<ICustomDnsResolver> resolver;
  oxa::intrusive_ptr<ICertificateHandler> certificateHandler;
  std::vector<std::vector<uint8_t>> certificateSets;  // PEM
};

class IClientFactory : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xc0be1bd0u;
  [[nodiscard]] virtual oxa::result_t CreateClient(const ClientSettings& settings, IClient** client) = 0;

 protected:
  ~IClientFactory() = default;
};

// The older factory interface, asked for when the newer one is missing.
class IClientFactoryV1 : public IClientFactory {
 public:
  static constexpr oxa::iid_t kIid = 0x0b1d0d6bu;

 protected:
  ~IClientFactoryV1() = default;
};

class INetworkServices : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x77b662f2u;
  // The trust set for the maker's servers (PEM).
  [[nodiscard]] virtual oxa::result_t GetClientCertificates(std::vector<uint8_t>& pem) = 0;
  // The certificates of a named store (PEM); kErrNotFound for an unknown store.
  [[nodiscard]] virtual oxa::result_t GetStoreCertificates(uint32_t storeId, std::vector<uint8_t>& pem) = 0;

 protected:
  ~INetworkServices() = default;
};

// The product's network services over libcurl. `makerCaFile` holds the
// roots trusted for the maker's servers; `stores` maps store ids to PEM
// files; `defaultRootsFile`, when not empty, holds the roots a client
// without certificate sets or handler trusts in place of the system's. The
// object answers INetworkServices and IClientFactory.
oxa::intrusive_ptr<INetworkServices> CreateCurlNetworkServices(
    std::string makerCaFile, std::vector<std::pair<uint32_t, std::string>> stores,
    std::string defaultRootsFile = std::string());

// The class id under which a locator holds the network services.
constexpr oxa::clsid_t kNetworkServicesClassId = 0x77B662F3u;

}  // namespace http_client
}  // namespace network_services
