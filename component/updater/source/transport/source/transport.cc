/*
 * Downloads update files from one source at a time. setSource picks the path: a custom transport
 * from the provider, the framework HTTPS client, its own HTTP or FTP client, the management server
 * or the local file system. dispatch sends each file down that path, and download wraps dispatch
 * with journal messages. For HTTP, the proxies are tried in order once, when the source is set.
 * For HTTPS they are tried on every download, starting from the one that worked last.
 * downloadToBuffer and recycle pass one spare buffer between downloads.
 */
#include "varno/transport/transport.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "oxa/text/convert.h"
#include "varno/base/paths.h"

namespace VARNO {
namespace {

namespace hc = network_services::http_client;

int32_t FtpModeOf(const UpdaterConfiguration& configuration) {
  if (!configuration.ftpPassive) return kFtpActive;
  return configuration.ftpTryActive ? kFtpPassive2 : kFtpPassive;
}

// kSourceMakerSpecial gives client kind 1, the other two maker types give 0, and every other type
// gives 2.
uint32_t ClientKindOf(uint32_t sourceType) {
  if (sourceType == kSourceMakerSpecial) return 1;
  if (sourceType == kSourceMaker || sourceType == kSourceMakerSecure) return 0;
  return 2;
}

bool IsMakerServer(uint32_t type) {
  return type == kSourceMaker || type == kSourceMakerSecure || type == kSourceMakerSpecial;
}

Address ProxyAddressOf(const ProxySettings& proxy) {
  Address address;
  address.protocol = Address::kHttp;
  address.host = proxy.host;
  address.service = NoCaseString(std::to_string(proxy.port));
  return address;
}

// The proxy for one framework request; the password is plain only inside
// the request options.
hc::ProxyOptions ServiceProxyOf(const ProxySettings& proxy) {
  // The password is decrypted, converted to UTF-8 and copied into the options, and the temporary
  // UTF-8 copy is zeroed. An empty password or a failed conversion leaves the password empty.
  hc::ProxyOptions out;
  out.host = HostForResolver(proxy.host).str();
  out.port = proxy.port;
  out.user = proxy.credentials.userName().str();
  const SecureU16String password = proxy.credentials.password().decrypt();
  oxa::types::string_t utf8;
  if (password.size() != 0 &&
      oxa::Succeeded(oxa::text::AppendUtf16AsUtf8(password.data(), password.data() + password.size(), utf8, 0))) {
    out.password.assign(utf8.data(), utf8.length());
    std::memset(utf8.data(), 0, utf8.length());
  }
  return out;
}

// Only an unreachable or unresolvable proxy moves the loop on to the next one; a proxy
// authentication failure does not.
bool IsProxyFailure(UpdateResult code) {
  return code == kUpdProxyConnectFailed || code == kUpdProxyDnsFailed;
}

}  // namespace

// Backslashes become slashes, and a lone "/" becomes empty; "a\b\" gives "a/b/".
NoCaseString UrlFormFolder(const NoCaseString& folder) {
  NoCaseString out = folder;
  for (size_t i = 0; i < out.size(); ++i)
    if (out[i] == '\\') out.data()[i] = '/';
  if (out == "/") return NoCaseString();
  return out;
}

Transport::Transport(const UpdaterConfiguration& configuration, IDownloadContext& context, JournalInterface& journal,
                     ICredit& credit, IHostResolver& resolver, ITransportsProvider& provider,
                     UserAgentHolder& userAgent, ICryptoObject* crypto)
    : context_(context),
      journal_(journal),
      http_(configuration.networkTimeout, this, this, &resolver, crypto, configuration.authorizationMethods),
      ftp_(configuration.networkTimeout, FtpModeOf(configuration), this, this, &resolver),
      management_(configuration.managementTransport.get(), configuration.networkTimeout, *this, credit),
      local_(*this, credit),
      serviceOptions_(*this, provider, configuration.networkTimeout, userAgent.inUse()),
      custom_(provider, credit),
      allowedSchemes_(configuration.authorizationMethods),
      userAgent_(userAgent),
      provider_(provider),
      crypto_(crypto) {
  source_.differenceFolder = "diffs/";
}

Transport::~Transport() { closeAll(); }

UpdateResult Transport::setSource(const Source& source, const std::vector<ProxySettings>& proxies) {
  // A product transport of an earlier source never serves this one.
  custom_.release();
  // Trusted local sources never go to the provider for a custom transport.
  if (source.type != kSourceLocalTrusted) {
    oxa::intrusive_ptr<ICustomTransport> transport;
    const UpdateResult rc = provider_.CreateCustomConnection(source, transport);
    if (rc != kUpdOk) return rc;
    if (transport) {
      custom_.set(std::move(transport));
      source_ = source;
      return kUpdOk;
    }
  }
  Address address;
  // Running out of memory propagates; any other parse failure rejects the source.
  try {
    address = Address(source.url, crypto_.get());
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    return kUpdDownloadError;
  }
  const bool withProxies = source.useProxy && !proxies.empty();
  TransportKind kind = Address::kNone;
  if (source.type == kSourceManagement || source.type == kSourceManagementMaster) {
    kind = Address::kManagementServer;
  } else {
    switch (address.protocol) {
      // FTP through proxies is fetched with the HTTP client by way of the proxy.
      case Address::kFtp: kind = withProxies ? Address::kHttp : Address::kFtp; break;
      case Address::kHttp: kind = Address::kHttp; break;
      case Address::kHttps: kind = Address::kHttps; break;
      case Address::kLocalFile: kind = Address::kLocalFile; break;
      default: return kUpdDownloadError;
    }
  }
  userAgent_.first = IsMakerServer(source.type) && kind == Address::kHttps;
  serviceOptions_.setUserAgent(userAgent_.inUse());
  // Per-source proxy state is cleared before any setup. If setup fails afterwards, source_,
  // address_ and kind_ still describe the previous source.
  proxyAddress_.clear();
  serviceProxies_.clear();
  serviceProxy_ = 0;
  serviceOptions_.setProxy(hc::ProxyOptions());
  if (kind == Address::kHttps) {
    // The client is acquired before the proxies are stored, so a refused client leaves none
    // configured.
    const UpdateResult rc = serviceOptions_.acquireClient(ClientKindOf(source.type));
    if (rc != kUpdOk) return rc;
    // https sources go through the configured proxies as http ones do.
    if (withProxies) serviceProxies_ = proxies;
  } else if (kind == Address::kFtp) {
    const UpdateResult rc = ftp_.setAddress(address);
    if (rc != kUpdOk) return rc;
  } else if (kind == Address::kHttp) {
    const UpdateResult rc = setupOwnHttp(source, address, withProxies, proxies);
    if (rc != kUpdOk) return rc;
  }
  source_ = source;
  address_ = address;
  kind_ = kind;
  isMasterServer_ = source.type == kSourceManagementMaster;
  return kUpdOk;
}

// Without proxies there is a single attempt, and its failure is journaled. With proxies, each is
// journaled as selected and then tried in order, and the first success is recorded. If all fail,
// the last failure is returned.
UpdateResult Transport::setupOwnHttp(const Source& source, const Address& address, bool withProxies,
                                     const std::vector<ProxySettings>& proxies) {
  const NoCaseString label(std::to_string(source.connectionLabel));
  if (!withProxies) {
    const UpdateResult rc = http_.setupConnection(address, Address(), Credentials(), label);
    if (rc != kUpdOk) journal_.publishMessage(rc, address.toString(), NoCaseString());
    return rc;
  }
  UpdateResult last = kUpdDownloadError;
  for (const ProxySettings& proxy : proxies) {
    const Address proxyAddress = ProxyAddressOf(proxy);
    journal_.publishMessage(kEventProxySelected, proxyAddress.toString(), NoCaseString());
    last = http_.setupConnection(address, proxyAddress, proxy.credentials, label);
    if (last == kUpdOk) {
      proxyAddress_ = proxyAddress;
      return kUpdOk;
    }
    journal_.publishMessage(last, proxyAddress.toString(), NoCaseString());
  }
  return last;
}

NoCaseString Transport::localPath(const NoCaseString& fileName, const NoCaseString& folder) const {
  NoCaseString path = address_.path;
  NoCaseString tail = UrlFormFolder(folder);
  tail += fileName;
  // A slash is added only when neither side has one, so the path "/pub" with folder "a\" and file
  // "f" gives "/pub/a/f".
  if (!path.empty() && path[path.size() - 1] != '/' && !tail.empty() && tail[0] != '/') path += "/";
  path += tail;
  return path;
}

UpdateResult Transport::serviceDownload(const NoCaseString& fileName, const NoCaseString& folder, oxa::IIO& io) {
  NoCaseString url = source_.url;
  url += "/";
  NoCaseString tail = UrlFormFolder(folder);
  // The folder loses its leading slash because a "/" has just been appended to the URL.
  if (!tail.empty() && tail[0] == '/') tail = NoCaseString(tail.data() + 1, tail.size() - 1);
  url += tail;
  if (!CanonizeFolderPath(url)) return kUpdDownloadError;
  url += fileName;
  const uint32_t label = source_.connectionLabel;
  if (serviceProxies_.empty()) return ServiceHttpDownload(serviceOptions_, url, label, io);
  // From the proxy that worked last, each in turn while the proxy itself
  // cannot be reached.
  UpdateResult rc = kUpdDownloadError;
  for (size_t tried = 0; tried < serviceProxies_.size(); ++tried) {
    // The rotation starts at the last proxy that worked; with 3 proxies and serviceProxy_ 2, the
    // order is 2, 0, 1.
    const size_t index = (serviceProxy_ + tried) % serviceProxies_.size();
    serviceOptions_.setProxy(ServiceProxyOf(serviceProxies_[index]));
    rc = ServiceHttpDownload(serviceOptions_, url, label, io);
    // The proxy is cleared after each try so the options never keep a plain password between
    // downloads.
    serviceOptions_.setProxy(hc::ProxyOptions());
    // Any result other than an unreachable proxy ends the loop, errors included, and marks this
    // proxy as the one to start from next time.
    if (!IsProxyFailure(rc)) {
      serviceProxy_ = index;
      proxyAddress_ = ProxyAddressOf(serviceProxies_[index]);
      return rc;
    }
    journal_.publishMessage(rc, ProxyAddressOf(serviceProxies_[index]).toString(), NoCaseString());
  }
  return rc;
}

UpdateResult Transport::dispatch(const NoCaseString& fileName, const NoCaseString& folder, IDownloadTarget& target,
                                 oxa::IIO& io, bool mayRetryRefused) {
  // A cancelled context stops the download before any transport is touched.
  if (context_.isCancelled()) return kUpdCancelled;
  if (custom_.held()) {
    NoCaseString path = UrlFormFolder(folder);
    path += fileName;
    return custom_.download(path, io);
  }
  switch (kind_) {
    case Address::kFtp: return ftp_.getFile(localPath(fileName, folder), target);
    case Address::kHttp: {
      const UpdateResult rc =
          http_.getFile(fileName, target, folder, userAgent_.inUse(), allowedSchemes_, mayRetryRefused);
      if (rc == kUpdOk && !userAgent_.first) userAgent_.second = false;
      return rc;
    }
    case Address::kHttps: {
      const UpdateResult rc = serviceDownload(fileName, folder, io);
      // serviceOptions_ keeps its headers between downloads, so the changed user agent has to be
      // written into them; the HTTP path receives the user agent on every call instead.
      if (rc == kUpdOk && !userAgent_.first && userAgent_.second) {
        userAgent_.second = false;
        serviceOptions_.setUserAgent(userAgent_.inUse());
      }
      return rc;
    }
    case Address::kManagementServer: return management_.getFile(fileName, target, folder, isMasterServer_);
    case Address::kLocalFile: return local_.download(localPath(fileName, folder), target);
    default: return kUpdDownloadError;
  }
}

UpdateResult Transport::download(const NoCaseString& fileName, const NoCaseString& folder, IDownloadTarget& target,
                                 oxa::IIO& io, bool mayRetryRefused) {
  NoCaseString path = folder;
  path += fileName;
  journal_.publishMessage(kEventDownloadStarted, path, NoCaseString());
  const UpdateResult rc = dispatch(fileName, folder, target, io, mayRetryRefused);
  // Missing-file results are journaled as missing, not as errors. For network errors, the proxy
  // address is attached only when the code is about the proxy.
  if (rc == kUpdOk || isSuccess(rc)) {
    journal_.publishMessage(kEventFileDownloaded, path, NoCaseString());
    journal_.fileDownloaded(path, target.size());
  } else if (rc == kUpdFileNotOnSource || rc == kUpdNoPermission || rc == kUpdNoSuchFile) {
    journal_.fileMissing(path);
  } else if (isNetworkError(rc)) {
    const bool proxyCode = rc == kUpdProxyAuthFailed || rc == kUpdProxyConnectFailed || rc == kUpdProxyDnsFailed;
    journal_.publishMessage(rc, localPath(fileName, folder), proxyCode ? proxyAddress_.toString() : NoCaseString());
  }
  return rc;
}

UpdateResult Transport::downloadToBuffer(const NoCaseString& fileName, const NoCaseString& folder,
                                         std::vector<uint8_t>& bytes, uint64_t limit, bool mayRetryRefused,
                                         uint64_t expected) {
  // The spare room is taken only when bytes is empty and has less capacity.
  if (bytes.empty() && bytes.capacity() < spareRoom_.capacity()) bytes.swap(spareRoom_);
  // A limit of 0 means no limit. Otherwise the expected size is clamped to the limit, so an
  // expected 10 MiB with a 1 MiB limit expects 1 MiB.
  if (limit == 0) {
    BufferDownloadTarget target(bytes);
    target.expect(expected);
    detail::WriteIoAdapterHelper io(bytes);
    return download(fileName, folder, target, io, mayRetryRefused);
  }
  LimitedBufferDownloadTarget target(bytes, limit);
  target.expect(std::min(expected, limit));
  LimitedWriteIoAdapter io(bytes, limit);
  return download(fileName, folder, target, io, mayRetryRefused);
}

void Transport::recycle(std::vector<uint8_t>& bytes) {
  // A larger room is let go: one big file must not hold its size for the run.
  constexpr size_t kKeptRoom = 4u << 20;
  // A buffer of 1 MiB replaces a 512 KiB spare; an 8 MiB buffer is freed. Either way, bytes ends
  // with no capacity.
  if (bytes.capacity() <= kKeptRoom && bytes.capacity() > spareRoom_.capacity()) {
    bytes.clear();
    spareRoom_.swap(bytes);
  }
  std::vector<uint8_t>().swap(bytes);
}

void Transport::closeAll() {
  // The destructor also calls this, so every connection and client is released when the Transport
  // goes.
  ftp_.quit();
  http_.closeConnection();
  management_.disconnect();
  serviceOptions_.releaseClient();
  custom_.release();
}

}  // namespace VARNO
