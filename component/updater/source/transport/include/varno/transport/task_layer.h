// What the updater task layer gives a run's transports: the transports
// provider of the downloading task callbacks. It hands out the framework
// HTTP clients of the shared initializer, passes the connection label on to
// the clients' callbacks adaptor and asks the product's custom connection
// factory (when there is one) for a transport of a source. The initializer
// and the adaptor are borrowed and outlive it.
#pragma once

#include <cstdint>

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "varno/transport/client_initializer.h"
#include "varno/transport/service_download.h"

namespace updater {

// The product's factory of transports for sources; kErrNotSupported: none for
// this source.
class ICustomConnectionFactory : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x7d2e51a2u;
  [[nodiscard]] virtual oxa::result_t CreateConnection(const char* url, uint32_t length,
                                                       VARNO::ICustomTransport** transport) = 0;

 protected:
  ~ICustomConnectionFactory() = default;
};

class DownloadingTransports : public VARNO::ITransportsProvider {
 public:
  DownloadingTransports(HttpClientInitializer& initializer, oxa::IServiceLocator* locator,
                                  HttpClientInitializer::HttpClientCallbacksAdaptor* adaptor,
                                  UserClientSettings userSettings, uint32_t flags,
                                  ICustomConnectionFactory* customFactory = nullptr)
      : initializer_(initializer),
        locator_(locator),
        adaptor_(adaptor),
        userSettings_(std::move(userSettings)),
        flags_(flags),
        customFactory_(customFactory) {}

  [[nodiscard]] VARNO::UpdateResult GetHttpClient(
      uint32_t clientKind,
      oxa::intrusive_ptr<network_services::http_client::IClient>& client) override;
  void SetConnectionLabel(const VARNO::NoCaseString& label) override;
  [[nodiscard]] VARNO::UpdateResult CreateCustomConnection(
      const VARNO::Source& source, oxa::intrusive_ptr<VARNO::ICustomTransport>& transport) override;

 private:
  HttpClientInitializer& initializer_;
  oxa::IServiceLocator* locator_;
  HttpClientInitializer::HttpClientCallbacksAdaptor* adaptor_;  // borrowed
  UserClientSettings userSettings_;
  uint32_t flags_;
  oxa::intrusive_ptr<ICustomConnectionFactory> customFactory_;
};

}  // namespace updater
