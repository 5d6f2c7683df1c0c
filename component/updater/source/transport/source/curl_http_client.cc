// The framework HTTP-client service over libcurl. Every request runs one
// easy handle on a thread of its own; the caller waits on it in steps,
// samples its byte count and may cancel it (seen by the transfer callback
// within about a second, including while connecting).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "oxa/exceptions.h"
#include "varno/transport/http_client.h"

namespace network_services {
namespace http_client {
namespace {

// Runs curl_global_init at most once per process, however many NetworkServices objects are built;
// the NetworkServices constructor calls it, so it runs before any easy handle exists.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Replaces the contents of out with the file's bytes. It returns false when the file cannot be
// opened or a read fails hard; an empty file gives true with out empty.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Lives on the request thread's stack for the callback only.
class Response : public IResponse {
 public:
  // The reference-count methods always return 1 and never free the object, because it lives on
  // Run's stack, so any pointer kept after OnComplete returns would dangle.
  explicit Response(uint16_t status) : status_(status) {}
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  // Both iid 0 and IResponse's id give this object; any other id sets out to null and returns
  // kErrInterfaceNotSupported.
  [[nodiscard]] oxa::result_t QueryInterface(oxa::iid_t iid, void** out) override {
    *out = (iid == 0 || iid == IResponse::kIid) ? static_cast<IResponse*>(this) : nullptr;
    return *out != nullptr ? 0 : oxa::kErrInterfaceNotSupported;
  }
  uint16_t GetStatus() override { return status_; }

 private:
  uint16_t status_;
};

// Every Request of one client shares this state read-only through a shared_ptr to const;
// CreateClient fills it once, before the Client exists.
struct ClientState {
  ClientSettings settings;
  std::vector<uint8_t> caBlob;  // the certificate sets, concatenated
};

// One transfer. Start launches Run on thread_. Run calls Perform, reports to callback_, then sets
// done_ under mutex_ and notifies cv_, which WaitFor and WaitCompletion wait on. The caller's
// thread and libcurl's callbacks share cancelled_ and received_ as atomics.
class Request : public oxa::object::Ifaces<IRequest> {
 public:
  Request(std::shared_ptr<const ClientState> client, std::string url, RequestOptions options,
          IRequestCallback* callback, oxa::IIO* io)
      : client_(std::move(client)), url_(std::move(url)), options_(std::move(options)), callback_(callback), io_(io) {}

  // Raising the cancel flag before joining makes destruction block only until the progress
  // callback aborts the transfer, not until the download ends. The thread captures this, so it
  // must not outlive the object.
  ~Request() {
    Cancel();
    if (thread_.joinable()) thread_.join();
    // The proxy password leaves memory with the request.
    if (!options_.proxy.password.empty())
      std::memset(&options_.proxy.password[0], 0, options_.proxy.password.size());
  }

  // Must be called exactly once, right after construction; the destructor joins the thread it
  // starts.
  void Start() { thread_ = std::thread([this] { Run(); }); }

  // Returns 0 as soon as done_ is set, at once if it already is, or kErrWaitTimeout when the
  // period runs out first. done_ is set only after callback_ has returned, so a 0 also means the
  // callback has finished.
  [[nodiscard]] oxa::result_t WaitFor(uint32_t milliseconds) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (cv_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return done_; })) return 0;
    return kErrWaitTimeout;
  }
  // Counts only bytes that io_ has accepted, which means only the body of an answer with a 2xx
  // status.
  uint64_t GetReceivedSize() override { return received_.load(); }
  // Only raises the flag. The transfer stops at the next progress callback; call WaitCompletion to
  // know it has ended.
  void Cancel() override { cancelled_.store(true); }
  void WaitCompletion() override {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return done_; });
  }

 private:
  // libcurl's write callback. If it returns anything other than total (0 here), libcurl aborts
  // with CURLE_WRITE_ERROR, and Perform turns that into writeError_.
  static size_t OnWrite(char* data, size_t size, size_t count, void* self) {
    auto* r = static_cast<Request*>(self);
    const size_t total = size * count;
    // Only a successful answer's body is the file; an error page is dropped
    // unseen (the status tells the caller what happened).
    long httpCode = 0;
    // The code is read each time a block arrives. The body of each intermediate 3xx answer in a
    // redirect chain therefore also falls outside 200..299 and is skipped.
    curl_easy_getinfo(r->easy_, CURLINFO_RESPONSE_CODE, &httpCode);
    if (httpCode < 200 || httpCode > 299) return total;
    size_t offset = 0;
    while (offset < total) {
      // Each piece is capped at 0x40000000 bytes so its length fits IIO::Write's uint32_t. For
      // example, a block of 0x50000000 bytes goes out as 0x40000000 and then 0x10000000.
      const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(total - offset, 0x40000000u));
      uint32_t written = 0;
      const oxa::result_t rc = r->io_->Write(reinterpret_cast<const uint8_t*>(data) + offset, chunk, &written);
      // A short write counts as out of space. The failing code is kept for Perform, and returning
      // 0 stops the transfer.
      if (oxa::Failed(rc) || written != chunk) {
        r->writeError_ = oxa::Failed(rc) ? rc : oxa::kErrOutOfSpace;
        return 0;
      }
      offset += chunk;
    }
    // The counter grows only after the whole block has been written, so GetReceivedSize never
    // counts bytes that were not stored.
    r->received_.fetch_add(total);
    return total;
  }

  // libcurl calls this during the transfer, including while connecting. A nonzero return aborts it
  // with CURLE_ABORTED_BY_CALLBACK; without this, Cancel would have no effect.
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Request*>(self)->cancelled_.load() ? 1 : 0;
  }

  // Only sockets for the main connection (CURLSOCKTYPE_IPCXN) are reported to the observer, and
  // only when one is set. Through a proxy the address is the proxy's. The observer's result is
  // ignored, and the socket is created the same way in every case.
  static curl_socket_t OnOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address) {
    auto* r = static_cast<Request*>(self);
    if (purpose == CURLSOCKTYPE_IPCXN && r->client_->settings.observer) {
      ConnectionInfo info;
      info.viaProxy = !r->options_.proxy.host.empty();
      info.proxyHost = r->options_.proxy.host;
      info.proxyPort = r->options_.proxy.port;
      if (address->family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
        // kind 4 or 6 marks the address family; ports are converted from network byte order.
        info.kind = 4;
        std::memcpy(info.address, &in->sin_addr, 4);
        info.port = ntohs(in->sin_port);
      } else if (address->family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
        info.kind = 6;
        std::memcpy(info.address, &in6->sin6_addr, 16);
        info.port = ntohs(in6->sin6_port);
        info.scope = in6->sin6_scope_id;
      }
      static_cast<void>(r->client_->settings.observer->HandleConnectionEvent(0, info));
    }
    return socket(address->family, address->socktype, address->protocol);
  }

  // Replaces OpenSSL's chain verification. Only the leaf certificate, encoded as DER, goes to the
  // handler. 1 accepts the peer when the handler returns 0; no certificate, a failed encoding or
  // any nonzero result rejects it.
  static int OnVerify(X509_STORE_CTX* store, void* handler) {
    X509* certificate = X509_STORE_CTX_get0_cert(store);
    if (certificate == nullptr) return 0;
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself, which is why it is released with
    // OPENSSL_free.
    const int length = i2d_X509(certificate, &der);
    if (length <= 0) return 0;
    const oxa::result_t rc =
        static_cast<ICertificateHandler*>(handler)->CheckCertificate(der, static_cast<uint32_t>(length));
    OPENSSL_free(der);
    return rc == 0 ? 1 : 0;
  }

  // libcurl calls this with the TLS context before the handshake. The context is cast to OpenSSL's
  // SSL_CTX, and the verify callback installed there receives the handler given as
  // CURLOPT_SSL_CTX_DATA.
  static CURLcode OnSslContext(CURL*, void* context, void* handler) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(context), &Request::OnVerify, handler);
    return CURLE_OK;
  }

  // CURLOPT_RESOLVE entry from the custom resolver; false when it fails.
  bool CustomResolve(CURL* easy, curl_slist** resolveList) {
    // The host and port come from libcurl's URL parser; CURLU_DEFAULT_PORT fills in the scheme's
    // port when the URL gives none.
    CURLU* parsed = curl_url();
    if (parsed == nullptr) return true;
    char* host = nullptr;
    char* port = nullptr;
    bool ok = true;
    if (curl_url_set(parsed, CURLUPART_URL, url_.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      std::string name = host;
      in6_addr probe;
      // A bracketed IPv6 literal or a dotted IPv4 address is left to libcurl; only names go to the
      // custom resolver.
      const bool numeric = name.front() == '[' || inet_pton(AF_INET, name.c_str(), &probe) == 1;
      if (!numeric) {
        std::vector<ResolvedAddress> addresses;
        ok = oxa::Succeeded(client_->settings.resolver->ResolveDomainName(name, addresses));
        std::string entry = name + ":" + port + ":";
        bool any = false;
        for (const ResolvedAddress& a : addresses) {
          char text[INET6_ADDRSTRLEN] = {};
          if (a.kind == 4) inet_ntop(AF_INET, a.bytes, text, sizeof text);
          else if (a.kind == 6) inet_ntop(AF_INET6, a.bytes, text, sizeof text);
          else continue;
          if (any) entry += ",";
          entry += a.kind == 6 ? "[" + std::string(text) + "]" : std::string(text);
          any = true;
        }
        // The entry is installed only if the resolver succeeded and returned at least one IPv4 or
        // IPv6 address; otherwise Perform reports kErrHostResolve without connecting.
        if (ok && any) {
          *resolveList = curl_slist_append(*resolveList, entry.c_str());
          curl_easy_setopt(easy, CURLOPT_RESOLVE, *resolveList);
        }
        ok = ok && any;
      }
    }
    // curl_free and curl_url_cleanup accept null, so this cleanup runs whether or not parsing
    // succeeded.
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(parsed);
    return ok;
  }

  // Configures one easy handle, runs it synchronously on the request thread and maps the outcome
  // to a result code. status is written only when libcurl returns CURLE_OK. easy_ is visible to
  // OnWrite only while the handle exists.
  [[nodiscard]] oxa::result_t Perform(uint16_t& status) {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return oxa::kErrOutOfMemory;
    easy_ = easy;
    curl_slist* headers = nullptr;
    curl_slist* resolveList = nullptr;
    // Each option header is sent as "Name: value".
    for (const Header& h : options_.headers) headers = curl_slist_append(headers, (h.name + ": " + h.value).c_str());
    const ClientSettings& settings = client_->settings;
    const bool viaProxy = !options_.proxy.host.empty();
    curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    // The transfer runs off the main thread, so libcurl must not use signals for its timeouts.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // An https source is never redirected to plain http.
    const bool secure = url_.size() >= 8 && strncasecmp(url_.c_str(), "https://", 8) == 0;
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(options_.maxRedirects));
    // A zero timeout sets nothing and leaves libcurl's default in place.
    if (options_.connectTimeoutMs != 0)
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeoutMs));
    // The transfer timeout acts as a stall limit: the transfer fails if it moves under 1 byte per
    // second for that many whole seconds. The value is rounded down with a floor of 1, so 30000 ms
    // gives 30 s and 500 ms gives 1 s. The failure comes back as CURLE_OPERATION_TIMEDOUT.
    if (options_.transferTimeoutMs != 0) {
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(options_.transferTimeoutMs / 1000)));
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Request::OnWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    // Progress callbacks are off by default; without this, OnProgress never runs and cancellation
    // cannot take effect.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Request::OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Request::OnOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    if (viaProxy) {
      curl_easy_setopt(easy, CURLOPT_PROXY, options_.proxy.host.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYPORT, static_cast<long>(options_.proxy.port));
      curl_easy_setopt(easy, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
      // Basic proxy authentication is set only when a user name is given.
      if (!options_.proxy.user.empty()) {
        curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, options_.proxy.user.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, options_.proxy.password.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      }
    } else {
      curl_easy_setopt(easy, CURLOPT_PROXY, "");  // never the environment's proxy
    }
    // With a handler, OnVerify makes the decision and host-name checking is off. Otherwise a
    // non-empty caBlob replaces the default CA file and path. With CURL_BLOB_NOCOPY, libcurl reads
    // the shared ClientState's bytes, which client_ keeps alive while the request exists.
    if (settings.certificateHandler) {
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Request::OnSslContext);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, settings.certificateHandler.get());
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);  // the handler decides
    } else if (!client_->caBlob.empty()) {
      curl_blob blob{const_cast<uint8_t*>(client_->caBlob.data()), client_->caBlob.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    }
    oxa::result_t result = 0;
    // Through a proxy the custom resolver is skipped, because the proxy resolves the target host
    // itself.
    if (settings.resolver && !viaProxy && !CustomResolve(easy, &resolveList)) {
      result = kErrHostResolve;
    } else {
      const CURLcode code = curl_easy_perform(easy);
      long httpCode = 0;
      long connectCode = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &httpCode);
      curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
      // CURLE_OK covers every HTTP status, 404 included, and the caller reads that status. Only a
      // 407 through a proxy becomes an error here.
      if (code == CURLE_OK) {
        if (viaProxy && httpCode == 407) result = kErrProxyAuthentication;
        status = static_cast<uint16_t>(httpCode);
      } else if (cancelled_.load()) {
        result = oxa::kErrOperationCancelled;
      } else if (connectCode == 407) {
        result = kErrProxyAuthentication;
      } else {
        switch (code) {
          // A write error caused by io_ keeps io_'s own code; any other write error becomes
          // kErrTransfer.
          case CURLE_WRITE_ERROR: result = writeError_ != 0 ? writeError_ : kErrTransfer; break;
          case CURLE_COULDNT_RESOLVE_PROXY: result = kErrProxyResolve; break;
          case CURLE_COULDNT_RESOLVE_HOST: result = kErrHostResolve; break;
          case CURLE_COULDNT_CONNECT: result = viaProxy ? kErrProxyConnect : kErrConnect; break;
          case CURLE_OPERATION_TIMEDOUT: result = kErrWaitTimeout; break;
          case CURLE_PEER_FAILED_VERIFICATION: result = kErrCertificateUntrusted; break;
          case CURLE_SSL_CACERT_BADFILE:
          case CURLE_SSL_CERTPROBLEM: result = kErrTlsCertificateFormat; break;
          case CURLE_SSL_CONNECT_ERROR: result = kErrTlsHandshake; break;
          default: result = kErrTransfer; break;
        }
      }
    }
    easy_ = nullptr;
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolveList);
    return result;
  }

  // The thread body. It turns any exception from Perform into a result code so none escapes the
  // thread. The callback gets a Response only on success. done_ is set last, so waiters wake only
  // after the callback has returned.
  void Run() {
    uint16_t status = 0;
    oxa::result_t result = kErrTransfer;
    try {
      result = Perform(status);
    } catch (...) {
      result = oxa::CurrentExceptionToResultCode();
    }
    // With no callback, done_ is the only sign of completion, and the status is lost.
    if (callback_ != nullptr) {
      if (oxa::Failed(result)) {
        callback_->OnComplete(result, nullptr);
      } else {
        Response response(status);
        callback_->OnComplete(result, &response);
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    cv_.notify_all();
  }

  std::shared_ptr<const ClientState> client_;
  std::string url_;
  RequestOptions options_;
  IRequestCallback* callback_;
  oxa::IIO* io_;
  std::atomic<uint64_t> received_{0};
  std::atomic<bool> cancelled_{false};
  // Only the request thread writes and reads this, inside OnWrite and then Perform, so it needs no
  // atomic.
  oxa::result_t writeError_ = 0;
  CURL* easy_ = nullptr;  // the transfer in progress, for the write callback
  std::mutex mutex_;
  std::condition_variable cv_;
  // Guarded by mutex_; it changes from false to true once, at the end of Run.
  bool done_ = false;
  std::thread thread_;
};

// Each SendRequest builds and starts one independent Request over the same shared state.
class Client : public oxa::object::Ifaces<IClient> {
 public:
  explicit Client(std::shared_ptr<const ClientState> state) : state_(std::move(state)) {}

  [[nodiscard]] oxa::result_t SendRequest(const char* url, uint32_t urlLength,
                                          const RequestOptions& options, IRequestCallback* callback,
                                          oxa::IIO* io, IRequest** request) override {
    if (url == nullptr || io == nullptr || request == nullptr) return oxa::kErrInvalidArgument;
    try {
      // The URL is copied as urlLength bytes, so it needs no terminator. If starting the thread
      // throws, the catch returns the code and created drops its reference.
      auto created = oxa::MakeObject<Request>(state_, std::string(url, urlLength), options, callback, io);
      created->Start();
      *request = created.Detach();
      return 0;
    } catch (...) {
      return oxa::CurrentExceptionToResultCode();
    }
  }

 private:
  std::shared_ptr<const ClientState> state_;
};

// Serves certificate files from fixed paths and builds clients whose CA material comes from the
// settings or from the default roots file.
class NetworkServices : public oxa::object::Ifaces<INetworkServices, IClientFactory> {
 public:
  NetworkServices(std::string makerCaFile, std::vector<std::pair<uint32_t, std::string>> stores,
                  std::string defaultRootsFile)
      : makerCaFile_(std::move(makerCaFile)),
        stores_(std::move(stores)),
        defaultRootsFile_(std::move(defaultRootsFile)) {
    GlobalInit();
  }

  [[nodiscard]] oxa::result_t GetClientCertificates(std::vector<uint8_t>& pem) override {
    return ReadWholeFile(makerCaFile_, pem) ? 0 : oxa::kErrNotFound;
  }
  [[nodiscard]] oxa::result_t GetStoreCertificates(uint32_t storeId,
                                                   std::vector<uint8_t>& pem) override {
    // The first store with a matching id wins. An unknown id and an unreadable file both give
    // kErrNotFound.
    for (const auto& s : stores_)
      if (s.first == storeId) return ReadWholeFile(s.second, pem) ? 0 : oxa::kErrNotFound;
    return oxa::kErrNotFound;
  }
  [[nodiscard]] oxa::result_t CreateClient(const ClientSettings& settings,
                                           IClient** client) override {
    try {
      auto state = std::make_shared<ClientState>();
      state->settings = settings;
      // Each set is followed by a newline so adjacent PEM blocks stay apart; sets "A" and "B" give
      // "A\nB\n".
      for (const auto& set : settings.certificateSets) {
        state->caBlob.insert(state->caBlob.end(), set.begin(), set.end());
        state->caBlob.push_back('\n');
      }
      // The default roots file is read only when there are neither sets nor a handler. If its path
      // is empty, caBlob stays empty and Perform keeps libcurl's own CA settings. A read failure
      // creates no client.
      if (settings.certificateSets.empty() && !settings.certificateHandler &&
          !defaultRootsFile_.empty() && !ReadWholeFile(defaultRootsFile_, state->caBlob)) {
        return oxa::kErrNotFound;
      }
      *client = oxa::MakeObject<Client>(std::move(state)).Detach();
      return 0;
    } catch (...) {
      return oxa::CurrentExceptionToResultCode();
    }
  }

 private:
  std::string makerCaFile_;
  std::vector<std::pair<uint32_t, std::string>> stores_;
  std::string defaultRootsFile_;
};

}  // namespace

// Building NetworkServices runs GlobalInit, so libcurl is set up before any client can exist.
oxa::intrusive_ptr<INetworkServices> CreateCurlNetworkServices(
    std::string makerCaFile, std::vector<std::pair<uint32_t, std::string>> stores,
    std::string defaultRootsFile) {
  return oxa::intrusive_ptr<INetworkServices>(
      oxa::MakeObject<NetworkServices>(std::move(makerCaFile), std::move(stores),
                                       std::move(defaultRootsFile))
          .get());
}

}  // namespace http_client
}  // namespace network_services
