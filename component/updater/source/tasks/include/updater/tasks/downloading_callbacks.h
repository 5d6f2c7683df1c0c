// The downloading layer of a task's callback chain: what a downloading pass
// needs beyond the observers: the client identity strings, HTTP clients of
// each kind, custom connections from the product, the random sequence and
// default update sources, and the product's veto on files to download.
// HTTP clients and custom connections (from the locator's
// updater::ICustomConnectionFactory) come through DownloadingTransports;
// proxies, their credentials and share credentials from the product's
// services of proxy_services.h.
//
// Same threading as the observed layer below it: messages serialised, the
// identity strings written once by SetDownloadTaskSettings before the run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "updater/tasks/file_cache.h"
#include "updater/tasks/observed_callbacks.h"
#include "updater/tasks/proxy_services.h"
#include "updater/tasks/task_support.h"
#include "varno/sources/sources.h"
#include "varno/transport/client_initializer.h"
#include "varno/transport/service_download.h"
#include "varno/transport/task_layer.h"

namespace updater {

struct IdentityData;

// The product's own update addresses (optional locator service).
class IUpdateSourceProvider : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x1A009446u;
  [[nodiscard]] virtual oxa::result_t GetSourceAddresses(
      std::vector<oxa::types::u16string_t>* secure,
      std::vector<oxa::types::u16string_t>* insecure) = 0;

 protected:
  ~IUpdateSourceProvider() = default;
};

// Host names resolved by the product (optional locator service): the
// address texts of a host, each then resolved by the core.
class IDnsResolverService : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x7996082Au;
  [[nodiscard]] virtual oxa::result_t ResolveHost(const char* host,
                                                  std::vector<std::string>* addresses) = 0;

 protected:
  ~IDnsResolverService() = default;
};

// Update sources that get past blocking (optional locator service).
class IAntiBlockingSourceService : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xD52A4B00u;
  [[nodiscard]] virtual oxa::result_t GetSources(std::vector<VARNO::Source>* sources) = 0;

 protected:
  ~IAntiBlockingSourceService() = default;
};

// The client identity into the configuration: application id, session
// (when not 0), installation id as GUID text and the build as "a.b.c.d".
void ApplyIdentityData(const IdentityData& data, VARNO::UpdaterConfiguration& configuration);
// The settings kind of the source with that URL; 0 when none has it.
uint32_t SettingsSourceKindOf(const UpdaterSettings& settings, const VARNO::NoCaseString& url);
VARNO::NoCaseString InstallationIdText(const uint8_t (&id)[16]);

class DownloadingUpdaterTaskCallbacks : public StatisticsUpdaterCallbacks,
                                        public VARNO::ITransportsProvider,
                                        public VARNO::IUpdateSourceInfoProvider {
 public:
  DownloadingUpdaterTaskCallbacks(oxa::IServiceLocator* locator, const UpdaterSettings& settings,
                                  const ExtendedTaskSettings& extended, oxa::IObject* observer,
                                  uint32_t flags, uint32_t extra);
  ~DownloadingUpdaterTaskCallbacks() override;

  // Several connections when the observer allows them; the identity string
  // of the configuration, encoded when the locator offers the encoder.
  // Failures are traced; the run goes on with what was set.
  void SetDownloadTaskSettings();

  // 0 when every file is wanted; 27 when the product's filter fails or
  // aborts. A file the filter answers 1 for is not downloaded.
  VARNO::UpdateResult checkFilesToDownload(VARNO::FileList& files,
                                           const VARNO::FileList& localFiles,
                                           ILocalIndexSignatureChecker& checker, bool& done,
                                           uint8_t passKind) override;
  VARNO::ClientIdentity clientIdentity() override { return identity_; }
  // The chosen source to an observer that asks for it.
  void sourceSelected(const VARNO::NoCaseString& url, bool withProxies) override;
  // Through the product's resolver service when there is one: each address
  // text it gives is resolved and added; when the service fails, the core
  // resolves the host itself.
  bool resolve(const VARNO::Address& address, VARNO::SockAddrList& out) override;
  // The proxies of the product's proxy service (else the legacy one) for the
  // URL's host and port: 1 and `proxies` replaced when at least one entry
  // has a host, else 0 and `proxies` unchanged. An entry whose stored
  // password is encrypted comes without credentials.
  int32_t resolveProxy(const VARNO::NoCaseString& url,
                       std::vector<VARNO::ProxySettings>& proxies) override;
  // The stored credentials of a proxy (the proxy service's, else the legacy
  // service's own); false when there are none or they cannot be read.
  bool requestProxyCredentials(const VARNO::NoCaseString& host, uint16_t port,
                               VARNO::Credentials& credentials) override;
  // The share-credentials service's answer for a source the settings list.
  bool getShareCredentials(const VARNO::Source& source, VARNO::Credentials& credentials) override;

  // VARNO::ITransportsProvider.
  [[nodiscard]] VARNO::UpdateResult GetHttpClient(
      uint32_t clientKind,
      oxa::intrusive_ptr<network_services::http_client::IClient>& client) override;
  void SetConnectionLabel(const VARNO::NoCaseString& label) override;
  [[nodiscard]] VARNO::UpdateResult CreateCustomConnection(
      const VARNO::Source& source, oxa::intrusive_ptr<VARNO::ICustomTransport>& transport) override;

  // VARNO::IUpdateSourceInfoProvider.
  VARNO::IRandomSequence& GetOrderShuffleSequence() override { return *random_; }
  void NotifyShuffleTtl(int32_t) override {}
  void NotifyNoShuffleTtl() override {}
  // The product's addresses, else the anti-blocking sources, else the
  // maker's default servers.
  VARNO::SiteLists GetDefaultSiteLists() override;

  // The task's memory-cached files (used with bit 1 of the task flags).
  void notifyCaches() override { cacheAdapter_.FlushAll(); }
  void clearCaches() override { cacheAdapter_.Clear(); }
  FileCacheHolder& cacheAdapter() noexcept { return cacheAdapter_; }

 private:
  VARNO::ClientIdentity identity_;
  std::unique_ptr<ICoreRandomSequence> random_;
  FileCacheHolder cacheAdapter_;
  oxa::intrusive_ptr<oxa::Object<HttpClientInitializer::HttpClientCallbacksAdaptor>> httpCallbacks_;
  oxa::intrusive_ptr<IDnsResolverService> dnsResolver_;  // the locator's, or null
  // The product's services, or null; set at construction, then only read.
  oxa::intrusive_ptr<IProxyService> proxyService_;
  oxa::intrusive_ptr<ILegacyProxyService> legacyProxyService_;  // only without proxyService_
  oxa::intrusive_ptr<IShareCredentialsService> shareCredentials_;
  HttpClientInitializer clients_;
  DownloadingTransports transports_;
};

}  // namespace updater
