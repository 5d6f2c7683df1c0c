// VARNO::Transport: what the updater core downloads through. Set to a
// source, it picks one way to fetch that source's files (a product
// transport, the FTP client, the own HTTP client with the configured
// proxies, the framework HTTP-client service, the management server or a
// local file), builds the user-agent text and journals every download.
//
// One transport per run or download worker; one thread at a time. The
// context, journal, credit, resolver, provider and user-agent holder are
// borrowed and outlive it.
#pragma once

#include <cstdint>
#include <vector>

#include "varno/base/progress.h"
#include "varno/http/address.h"
#include "varno/http/download_target.h"
#include "varno/http/ftp_protocol.h"
#include "varno/http/http_protocol.h"
#include "varno/http/journal.h"
#include "varno/http/socket.h"
#include "varno/index/configuration.h"
#include "varno/sources/sources.h"
#include "varno/transport/service_download.h"
#include "varno/transport/transports.h"

namespace VARNO {

using TransportKind = int32_t;  // the values of Address::Protocol

// Three user-agent texts: the first while `first` is set or the second is
// empty, else the second while `second` is set or the third is empty, else
// the third.
struct UserAgentHolder {
  NoCaseString texts[3];
  bool first = false;
  bool second = false;
  const NoCaseString& inUse() const {
    if (first || texts[1].empty()) return texts[0];
    if (second || texts[2].empty()) return texts[1];
    return texts[2];
  }
};

// "" for a single "/" or "\", else the folder with "/" separators.
NoCaseString UrlFormFolder(const NoCaseString& folder);

class Transport : public IDownloadContext, public JournalInterface {
 public:
  Transport(const UpdaterConfiguration& configuration, IDownloadContext& context, JournalInterface& journal,
            ICredit& credit, IHostResolver& resolver, ITransportsProvider& provider, UserAgentHolder& userAgent,
            ICryptoObject* crypto);
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  [[nodiscard]] UpdateResult setSource(const Source& source, const std::vector<ProxySettings>& proxies);
  [[nodiscard]] UpdateResult download(const NoCaseString& fileName, const NoCaseString& folder,
                                      IDownloadTarget& target, oxa::IIO& io, bool mayRetryRefused);
  // limit 0: no limit. `expected`: the size the index declares (0 unknown),
  // only a hint for the room taken (BufferDownloadTarget::expect). An empty
  // `bytes` is given the room a caller handed back with recycle.
  [[nodiscard]] UpdateResult downloadToBuffer(const NoCaseString& fileName, const NoCaseString& folder,
                                              std::vector<uint8_t>& bytes, uint64_t limit, bool mayRetryRefused,
                                              uint64_t expected = 0);
  // Keeps the room of a buffer whose bytes are no longer needed for the next
  // download (up to a few MiB), so files in a row are received into memory
  // already mapped. `bytes` is left empty.
  void recycle(std::vector<uint8_t>& bytes);
  void closeAll();

  TransportKind kind() const noexcept { return kind_; }
  JournalInterface& journal() noexcept { return *this; }
  const Source& source() const noexcept { return source_; }
  const Address& proxyAddress() const noexcept { return proxyAddress_; }

  // IDownloadContext and JournalInterface: forwarded unchanged.
  void transferStarted() override { context_.transferStarted(); }
  void transferStopped() override { context_.transferStopped(); }
  bool requestProxyCredentials(const NoCaseString& host, uint16_t port, Credentials& credentials) override {
    return context_.requestProxyCredentials(host, port, credentials);
  }
  int32_t resolveProxy(const NoCaseString& url, std::vector<ProxySettings>& proxies) override {
    return context_.resolveProxy(url, proxies);
  }
  void registerShutdownHandler(oxa::IObject* handler) override { context_.registerShutdownHandler(handler); }
  bool isCancelled() override { return context_.isCancelled(); }
  void bytesTransferred(uint32_t bytes) override { context_.bytesTransferred(bytes); }
  void bytesTransferred(uint32_t bytes, uint64_t microseconds) override {
    context_.bytesTransferred(bytes, microseconds);
  }
  void publishMessage(UpdateResult code, const NoCaseString& text1, const NoCaseString& text2) override {
    journal_.publishMessage(code, text1, text2);
  }
  void fileDownloaded(const NoCaseString& path, uint32_t size) override { journal_.fileDownloaded(path, size); }
  void fileMissing(const NoCaseString& path) override { journal_.fileMissing(path); }

 private:
  [[nodiscard]] UpdateResult dispatch(const NoCaseString& fileName, const NoCaseString& folder,
                                      IDownloadTarget& target, oxa::IIO& io, bool mayRetryRefused);
  [[nodiscard]] UpdateResult serviceDownload(const NoCaseString& fileName,
                                             const NoCaseString& folder, oxa::IIO& io);
  [[nodiscard]] UpdateResult setupOwnHttp(const Source& source, const Address& address,
                                          bool withProxies,
                                          const std::vector<ProxySettings>& proxies);
  NoCaseString localPath(const NoCaseString& fileName, const NoCaseString& folder) const;

  IDownloadContext& context_;
  JournalInterface& journal_;
  HttpProtocolTargetImplementation http_;
  FtpProtocol ftp_;
  ManagementServerTransport management_;
  LocalFileTransport local_;
  ServiceHttpRequestOptions serviceOptions_;
  CustomTransportHolder custom_;
  bool isMasterServer_ = false;
  TransportKind kind_ = Address::kNone;
  Address address_;
  Address proxyAddress_;
  Source source_;
  std::vector<int32_t> allowedSchemes_;
  std::vector<ProxySettings> serviceProxies_;  // https through the configured proxies
  std::vector<uint8_t> spareRoom_;  // see recycle
  size_t serviceProxy_ = 0;                    // the proxy that worked last
  UserAgentHolder& userAgent_;
  ITransportsProvider& provider_;
  oxa::intrusive_ptr<ICryptoObject> crypto_;
};

}  // namespace VARNO
