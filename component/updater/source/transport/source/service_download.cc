/*
 * Runs a single download through the framework HTTP client and maps its outcome to an
 * UpdateResult. ServiceHttpRequestOptions keeps the request options and a client obtained from an
 * ITransportsProvider through acquireClient. ServiceHttpDownload sends the request with a
 * CallbackImpl on its own stack, then polls once a second. Each poll feeds byte counts to
 * IDownloadContext through ProgressSampler and checks the context for cancellation. It returns
 * only after the request has completed. NullTransportsProvider is a provider that refuses every
 * client.
 */
#include "varno/transport/service_download.h"

#include <chrono>
#include <string>

#include "varno/http/messages.h"

namespace VARNO {
namespace {

namespace hc = network_services::http_client;

// Every request for a client or a custom connection gets kUpdLogicError, and labels are ignored;
// GetNullTranportProvider hands out a single shared instance.
class NullTransportsProvider : public ITransportsProvider {
 public:
  [[nodiscard]] UpdateResult GetHttpClient(uint32_t, oxa::intrusive_ptr<hc::IClient>&) override {
    return kUpdLogicError;
  }
  void SetConnectionLabel(const NoCaseString&) override {}
  [[nodiscard]] UpdateResult CreateCustomConnection(
      const Source&, oxa::intrusive_ptr<ICustomTransport>&) override {
    return kUpdLogicError;
  }
};

// Lives on the downloading thread's stack for the whole request; the
// service calls it on its own thread before the request counts as done.
class CallbackImpl : public hc::IRequestCallback {
 public:
  // Reference counting does nothing, because the object's life is the caller's stack frame.
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  [[nodiscard]] oxa::result_t QueryInterface(oxa::iid_t iid, void** out) override {
    if (iid == 0 || iid == hc::IRequestCallback::kIid) {
      *out = static_cast<hc::IRequestCallback*>(this);
      return 0;
    }
    *out = nullptr;
    return oxa::kErrInterfaceNotSupported;
  }
  // A failure is recorded instead of the status. A success with no response leaves the status at
  // its initial value.
  void OnComplete(oxa::result_t result, hc::IResponse* response) override {
    if (oxa::Failed(result)) {
      failure_ = result;
    } else if (response != nullptr) {
      status_ = response->GetStatus();
    }
  }
  // A recorded failure goes through HttpClientResultToCoreError; otherwise the HTTP status
  // decides, through HttpStatusToResult.
  [[nodiscard]] UpdateResult result() const {
    if (failure_ != 0) return HttpClientResultToCoreError(failure_);
    return HttpStatusToResult(status_);
  }

 private:
  oxa::result_t failure_ = 0;
  uint16_t status_ = 107;  // no answer
};

// Reports only growth since the previous sample, together with the microseconds since then. For
// example, a count going from 0 to 65536 after one second reports (65536, 1000000). When nothing
// is new, nothing is reported, and the next interval keeps running from the last report.
class ProgressSampler {
 public:
  ProgressSampler(hc::IRequest& request, IDownloadContext& context)
      : request_(request), context_(context), last_(std::chrono::steady_clock::now()) {}
  void sample() {
    const uint64_t now = request_.GetReceivedSize();
    if (now <= bytes_) return;
    const auto time = std::chrono::steady_clock::now();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time - last_).count();
    context_.bytesTransferred(static_cast<uint32_t>(now - bytes_), static_cast<uint64_t>(micros));
    bytes_ = now;
    last_ = time;
  }

 private:
  hc::IRequest& request_;
  IDownloadContext& context_;
  uint64_t bytes_ = 0;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace

ITransportsProvider& GetNullTranportProvider() {
  static NullTransportsProvider provider;
  return provider;
}

// Non-negative codes are success. Negative codes are compared as unsigned values, and any code not
// listed becomes kUpdDownloadError.
UpdateResult HttpClientResultToCoreError(oxa::result_t code) noexcept {
  if (code >= 0) return kUpdOk;
  switch (static_cast<uint32_t>(code)) {
    case 0x80000051u: return kUpdCancelled;
    case 0x80000221u: return kUpdTimeout;
    case 0xA0010001u:
    case 0xA0010002u:
    case 0xA0010008u: return kUpdTlsError;
    case 0xA0010003u: return kUpdProxyConnectFailed;
    case 0xA0010004u: return kUpdProxyDnsFailed;
    case 0xA0010005u: return kUpdDnsFailed;
    case 0xA0010009u:
    case 0xA001000Au: return kUpdProxyAuthFailed;
    default: return kUpdDownloadError;
  }
}

ServiceHttpRequestOptions::ServiceHttpRequestOptions(IDownloadContext& context, ITransportsProvider& provider,
                                                     int64_t timeoutSeconds, const NoCaseString& userAgent)
    : context_(context), provider_(provider) {
  // User-Agent must stay the last header, because setUserAgent overwrites whichever header is
  // last.
  options_.headers = {{"Accept", "application/octet-stream"}, {"Cache-Control", "no-cache"},
                      {"User-Agent", userAgent.str()}};
  // Seconds become milliseconds, clamped to 0..UINT32_MAX; 60 gives 60000, and zero or a negative
  // value gives 0, which the client treats as no limit. The same value serves as the connect
  // timeout and the stall limit.
  const int64_t ms = timeoutSeconds * 1000;
  const uint32_t timeout = ms <= 0 ? 0 : (ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms));
  options_.connectTimeoutMs = timeout;
  options_.transferTimeoutMs = timeout;
  options_.maxRedirects = 30;
}

// On failure, client_ keeps whatever it held before; a provider that reports success with no
// client counts as a logic error.
UpdateResult ServiceHttpRequestOptions::acquireClient(uint32_t clientKind) {
  oxa::intrusive_ptr<hc::IClient> client;
  const UpdateResult rc = provider_.GetHttpClient(clientKind, client);
  if (rc != kUpdOk) return rc;
  if (!client) return kUpdLogicError;
  client_ = std::move(client);
  return kUpdOk;
}

void ServiceHttpRequestOptions::setUserAgent(const NoCaseString& text) { options_.headers.back().value = text.str(); }

UpdateResult ServiceHttpDownload(ServiceHttpRequestOptions& options, const NoCaseString& url,
                                 uint32_t connectionLabel, oxa::IIO& io) {
  if (!options.client_) return kUpdLogicError;
  // The label is handed to the provider before the request starts.
  options.provider_.SetConnectionLabel(NoCaseString(std::to_string(connectionLabel)));
  CallbackImpl callback;
  oxa::intrusive_ptr<hc::IRequest> request;
  const oxa::result_t sent = options.client_->SendRequest(url.data(), static_cast<uint32_t>(url.size()),
                                                          options.options_, &callback, &io, request.Ref());
  // If sending fails, no request exists, so there is nothing to wait for.
  if (oxa::Failed(sent)) return HttpClientResultToCoreError(sent);
  ProgressSampler sampler(*request, options.context_);
  for (;;) {
    // Waiting one second at a time bounds how late a cancel from the context is noticed and how
    // often progress is reported.
    const oxa::result_t waited = request->WaitFor(1000);
    // Sampling before the result check means the final bytes are reported even on the pass that
    // sees completion.
    sampler.sample();
    if (waited == 0) return callback.result();
    if (waited == hc::kErrWaitTimeout) {
      if (options.context_.isCancelled()) {
        request->Cancel();
        request->WaitCompletion();
        sampler.sample();
        return kUpdCancelled;
      }
      continue;
    }
    // The request still writes into `io` and calls `callback`, both on this
    // stack: end it before leaving.
    request->Cancel();
    request->WaitCompletion();
    // Any other result from WaitFor becomes a download error, but only after the request has
    // ended.
    return kUpdDownloadError;
  }
}

}  // namespace VARNO
