// VARNO::HttpProtocol: the updater's own HTTP/1.0 client. One instance keeps
// at most one connection (to the source or the proxy) and reuses it between
// files while both sides allow keep-alive. getFile sends a GET, follows up to
// two redirects, answers proxy authentication challenges and a server's
// Basic challenge (once, with the user name and password of the source's
// address, only to the source's origin), resumes from the bytes a target
// holds and streams the body into an IDownloadTarget.
//
// Journal, download context and resolver are borrowed and must outlive the
// client. One thread at a time; cancellation comes through the context.
#pragma once

#include <cstdint>
#include <vector>

#include "varno/base/progress.h"
#include "varno/http/address.h"
#include "varno/http/authorization.h"
#include "varno/http/download_target.h"
#include "varno/http/journal.h"
#include "varno/http/messages.h"
#include "varno/http/socket.h"

namespace VARNO {

class HttpProtocol {
 public:
  HttpProtocol(int64_t timeoutSeconds, JournalInterface* journal, IDownloadContext* context, IHostResolver* resolver,
               ICryptoObject* crypto, std::vector<int32_t> allowedSchemes = {});
  virtual ~HttpProtocol();
  HttpProtocol(const HttpProtocol&) = delete;
  HttpProtocol& operator=(const HttpProtocol&) = delete;

  // `proxy` empty: no proxy. `credentials` are the proxy's.
  [[nodiscard]] UpdateResult setupConnection(const Address& server, const Address& proxy,
                                             const Credentials& credentials, const NoCaseString& connectionLabel);
  void closeConnection();
  bool connected() const noexcept { return connected_; }
  uint32_t bytesReceived() const noexcept { return bytesReceived_; }

 protected:
  [[nodiscard]] virtual UpdateResult writeBody(const uint8_t* data, size_t length) = 0;
  virtual bool mayRetryRefusedProxy() { return !retryRefusedFlag_; }
  virtual void reportAuthorizationFailure(const NoCaseString& url, const NoCaseString& proxyText);
  virtual void reportResolved(const NoCaseString& host, const NoCaseString& addressesText);
  virtual int finalHook() { return 0; }

  [[nodiscard]] UpdateResult runWithReconnect(const NoCaseString& fileName,
                                              const NoCaseString& folder,
                                              const NoCaseString& userAgent,
                                              const std::vector<int32_t>& allowedSchemes,
                                              uint32_t offset);

  int32_t method_ = HttpRequestBuffer::kGet;
  std::vector<uint8_t> postBody_;
  bool retryRefusedFlag_ = false;
  JournalInterface* journal_;

 private:
  struct ExchangeState;

  bool viaProxy() const { return !proxy_.isEmpty(); }
  [[nodiscard]] UpdateResult connect(bool viaProxy, SockAddrList& addresses,
                                     const std::vector<int32_t>& allowedSchemes);
  [[nodiscard]] UpdateResult exchange(const NoCaseString& fileName, const NoCaseString& folder,
                                      const NoCaseString& userAgent,
                                      const std::vector<int32_t>& allowedSchemes, uint32_t offset);
  bool authorizeStep(ExchangeState& state, const NoCaseString& url);
  // The source's credentials may answer the server of this exchange.
  bool mayAuthorizeServer(const ExchangeState& state) const;
  [[nodiscard]] UpdateResult receiveResponse(HttpResponseHeader& header);
  [[nodiscard]] UpdateResult handleBodyChunk(const HttpResponseHeader& header, const uint8_t* data,
                                             size_t length);
  [[nodiscard]] UpdateResult followRedirect(ExchangeState& state, const NoCaseString& location);

  Socket socket_;
  uint32_t bytesReceived_ = 0;
  HttpAuthorizationDriver driver_;
  std::vector<int32_t> allowedSchemes_;
  SockAddrList resolvedAddresses_;
  bool connected_ = false;
  SockAddr connectedAddress_;
  Address server_;
  Address proxy_;
  // The source's server took its Basic credentials: later requests to the
  // same origin carry them at once.
  bool serverBasic_ = false;
  NoCaseString connectionLabel_;
  IDownloadContext* context_;
  IHostResolver* resolver_;
  ICryptoObject* crypto_;
  std::vector<uint8_t> receiveBuffer_;
};

// Writes bodies into the IDownloadTarget of the current getFile.
class HttpProtocolTargetImplementation : public HttpProtocol {
 public:
  using HttpProtocol::HttpProtocol;

  [[nodiscard]] UpdateResult getFile(const NoCaseString& fileName, IDownloadTarget& target,
                                     const NoCaseString& folder, const NoCaseString& userAgent,
                                     const std::vector<int32_t>& allowedSchemes, bool mayRetryRefused);
  [[nodiscard]] UpdateResult headFile(const NoCaseString& fileName, const NoCaseString& folder,
                                      const NoCaseString& userAgent, const std::vector<int32_t>& allowedSchemes);
  [[nodiscard]] UpdateResult postFile(const std::vector<uint8_t>& body, const NoCaseString& fileName,
                                      const NoCaseString& folder, const NoCaseString& userAgent,
                                      const std::vector<int32_t>& allowedSchemes);

 protected:
  [[nodiscard]] UpdateResult writeBody(const uint8_t* data, size_t length) override;

 private:
  IDownloadTarget* target_ = nullptr;
};

// Writes bodies into a local file, continuing after the bytes it already
// holds (created with mode 0600; a failed download keeps its part for the
// next attempt).
class HttpProtocolFileImplementation : public HttpProtocol {
 public:
  using HttpProtocol::HttpProtocol;

  // 18 when the file cannot be opened or written.
  [[nodiscard]] UpdateResult getFile(const NoCaseString& fileName, const NoCaseString& localPath,
                                     const NoCaseString& folder, const NoCaseString& userAgent,
                                     const std::vector<int32_t>& allowedSchemes, bool mayRetryRefused);

 protected:
  [[nodiscard]] UpdateResult writeBody(const uint8_t* data, size_t length) override;

 private:
  int descriptor_ = -1;
};

}  // namespace VARNO
