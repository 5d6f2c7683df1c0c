// Downloads through the framework HTTP-client service: the transports
// provider that hands out clients, the request options a transport keeps
// for a run, the download of one URL into a framework write I/O and the
// mapping of the service's result codes onto update result codes.
//
// Options and downloads belong to one transport (one thread at a time).
#pragma once

#include <cstdint>
#include <string>

#include "oxa/intrusive_ptr.h"
#include "oxa/io.h"
#include "varno/base/nocase_string.h"
#include "varno/base/progress.h"
#include "varno/base/result_codes.h"
#include "varno/sources/sources.h"
#include "varno/transport/http_client.h"

namespace VARNO {

// A transport for one source that the product supplies instead of the
// built-in clients.
class ICustomTransport : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x7d2e51a1u;
  // kErrNotFound: no such file.
  [[nodiscard]] virtual oxa::result_t DownloadFile(const char* path, uint32_t length, oxa::IIO* io) = 0;

 protected:
  ~ICustomTransport() = default;
};

// What the transport asks the product for (implemented by the task layer).
class ITransportsProvider {
 public:
  virtual ~ITransportsProvider() = default;
  // 0 and a client, or an update result code.
  [[nodiscard]] virtual UpdateResult GetHttpClient(
      uint32_t clientKind, oxa::intrusive_ptr<network_services::http_client::IClient>& client) = 0;
  // The decimal connection label of the next framework download.
  virtual void SetConnectionLabel(const NoCaseString& label) = 0;
  // 0 and a transport (which may be null: use the built-in ways), or an
  // update result code.
  [[nodiscard]] virtual UpdateResult CreateCustomConnection(const Source& source,
                                                            oxa::intrusive_ptr<ICustomTransport>& transport) = 0;
};

// Answers 27 to both requests; shared and stateless.
ITransportsProvider& GetNullTranportProvider();

[[nodiscard]] UpdateResult HttpClientResultToCoreError(oxa::result_t code) noexcept;

class ServiceHttpRequestOptions {
 public:
  ServiceHttpRequestOptions(IDownloadContext& context, ITransportsProvider& provider, int64_t timeoutSeconds,
                            const NoCaseString& userAgent);

  // 0 and the client kept, or the provider's result code.
  [[nodiscard]] UpdateResult acquireClient(uint32_t clientKind);
  void setUserAgent(const NoCaseString& text);
  void setProxy(network_services::http_client::ProxyOptions proxy) { options_.proxy = std::move(proxy); }
  void releaseClient() { client_ = nullptr; }
  const network_services::http_client::RequestOptions& options() const noexcept { return options_; }

 private:
  friend UpdateResult ServiceHttpDownload(ServiceHttpRequestOptions&, const NoCaseString&, uint32_t, oxa::IIO&);

  IDownloadContext& context_;
  ITransportsProvider& provider_;
  oxa::intrusive_ptr<network_services::http_client::IClient> client_;
  network_services::http_client::RequestOptions options_;
};

// GET `url` into `io`; waits in one-second steps, reports progress when the
// byte count grew and cancels the request when the context asks to.
[[nodiscard]] UpdateResult ServiceHttpDownload(ServiceHttpRequestOptions& options, const NoCaseString& url,
                                               uint32_t connectionLabel, oxa::IIO& io);

}  // namespace VARNO
