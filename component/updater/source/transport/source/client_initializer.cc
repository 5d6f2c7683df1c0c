/*
 * Builds and stores the three framework HTTP clients of HttpClientInitializer, and implements the
 * callbacks adaptor. GetClient runs one Init function per kind, once. Each Init finds the network
 * services in the locator, gets a client factory, fills the shared settings and adds the trust for
 * its kind: the maker's certificate set, a handler that accepts every certificate, or store
 * certificates plus a file read from disk. Any throw inside an Init is caught and turned into a
 * result code, which is then stored just as a client would be. The adaptor resolves names through
 * the product resolver and journals resolutions and connection attempts, tagged with the label
 * that SetConnectionLabel keeps under its mutex.
 */
#include "varno/transport/client_initializer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "oxa/exceptions.h"
#include "oxa/text/convert.h"
#include "varno/http/address.h"

namespace updater {
namespace {

using VARNO::NoCaseString;

// Turns a failed result into an exception, so an Init stops at its first failing step and its
// catch turns the exception back into a result code.
void Check(oxa::result_t rc) {
  if (oxa::Failed(rc)) throw oxa::SystemException(__FILE__, __LINE__, rc);
}

// The framework client factory of the network services in the locator.
oxa::intrusive_ptr<hc::IClientFactory> Factory(oxa::IServiceLocator* locator,
                                               oxa::intrusive_ptr<hc::INetworkServices>& services) {
  // A null locator is reported as "interface not supported". `services` is filled for the caller,
  // which needs it later for certificate queries.
  if (locator == nullptr) throw oxa::SystemException(__FILE__, __LINE__, oxa::kErrInterfaceNotSupported);
  Check(locator->GetInterface(hc::INetworkServices::kIid, 0, services.Ref()));
  oxa::intrusive_ptr<hc::IClientFactory> factory;
  // When the newer factory interface is missing, the older V1 one is asked for; only a failure of
  // that second query throws.
  if (oxa::Failed(services->QueryInterface(hc::IClientFactory::kIid, factory.Ref())))
    Check(services->QueryInterface(hc::IClientFactoryV1::kIid, factory.Ref()));
  return factory;
}

// Only the low three bits of `flags` reach the client: for example, 0x0F becomes 7. Without
// callbacks, the client gets neither an observer nor a resolver.
hc::ClientSettings CommonSettings(HttpClientInitializer::HttpClientCallbacksAdaptor* callbacks, uint32_t flags) {
  hc::ClientSettings settings;
  settings.maxConnections = 10;
  settings.switches[0] = 1;
  settings.switches[1] = 1;
  settings.switches[2] = 0;
  settings.flags = flags & 7u;
  if (callbacks != nullptr) {
    // The adaptor fills both roles, so the observer and resolver pointers refer to the same
    // object.
    settings.observer = oxa::intrusive_ptr<hc::IConnectionObserver>(callbacks);
    settings.resolver = oxa::intrusive_ptr<hc::ICustomDnsResolver>(callbacks);
  }
  return settings;
}

HttpClientInitializer::Result Create(hc::IClientFactory& factory, const hc::ClientSettings& settings) {
  oxa::intrusive_ptr<hc::IClient> client;
  Check(factory.CreateClient(settings, client.Ref()));
  return client;
}

// The whole certificate file at a UTF-16 path.
std::vector<uint8_t> ReadCertificateFile(const std::u16string& path) {
  oxa::types::string_t utf8;
  // open needs a UTF-8 path, so a failed conversion throws before any file is touched.
  Check(oxa::text::AppendUtf16AsUtf8(path.data(), path.data() + path.size(), utf8, 0));
  const int fd = open(utf8.data(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw oxa::SystemException(__FILE__, __LINE__, oxa::ErrnoToResultCode(static_cast<unsigned>(errno)));
  std::vector<uint8_t> bytes;
  uint8_t buffer[16384];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // An interrupted read is retried. Any other read error closes the descriptor and throws, and
    // end of file ends the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      const int error = errno;
      close(fd);
      throw oxa::SystemException(__FILE__, __LINE__, oxa::ErrnoToResultCode(static_cast<unsigned>(error)));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  close(fd);
  return bytes;
}

HttpClientInitializer::Result InitXjClient(oxa::IServiceLocator* locator,
                                           HttpClientInitializer::HttpClientCallbacksAdaptor* callbacks,
                                           uint32_t flags) {
  try {
    oxa::intrusive_ptr<hc::INetworkServices> services;
    auto factory = Factory(locator, services);
    hc::ClientSettings settings = CommonSettings(callbacks, flags);
    std::vector<uint8_t> pem;
    Check(services->GetClientCertificates(pem));
    // The maker's trust set is the only certificate set, so the client trusts nothing else.
    settings.certificateSets.push_back(std::move(pem));
    return Create(*factory, settings);
  } catch (...) {
    return oxa::TraceCurrentException(locator, "InitXjClient");
  }
}

HttpClientInitializer::Result InitAntiblockingClient(oxa::IServiceLocator* locator,
                                                     HttpClientInitializer::HttpClientCallbacksAdaptor* callbacks,
                                                     uint32_t flags) {
  try {
    oxa::intrusive_ptr<hc::INetworkServices> services;
    auto factory = Factory(locator, services);
    hc::ClientSettings settings = CommonSettings(callbacks, flags);
    // The handler's CheckCertificate returns 0 for any certificate, so every server certificate is
    // accepted.
    settings.certificateHandler = oxa::intrusive_ptr<hc::ICertificateHandler>(
        oxa::MakeObject<AllowingCertificateHandler>().get());
    return Create(*factory, settings);
  } catch (...) {
    return oxa::TraceCurrentException(locator, "InitAntiblockingClient");
  }
}

HttpClientInitializer::Result InitUserClient(oxa::IServiceLocator* locator,
                                             HttpClientInitializer::HttpClientCallbacksAdaptor* callbacks,
                                             const UserClientSettings& user, uint32_t flags) {
  try {
    oxa::intrusive_ptr<hc::INetworkServices> services;
    auto factory = Factory(locator, services);
    hc::ClientSettings settings = CommonSettings(callbacks, flags);
    // The store and the file each add one set. With neither, certificateSets stays empty and the
    // client trusts the system's default roots. An unknown store or an unreadable file makes the
    // whole kind fail.
    if (user.addStoreCertificates) {
      std::vector<uint8_t> pem;
      Check(services->GetStoreCertificates(user.storeId, pem));
      settings.certificateSets.push_back(std::move(pem));
    }
    if (!user.certificateFile.empty()) settings.certificateSets.push_back(ReadCertificateFile(user.certificateFile));
    return Create(*factory, settings);
  } catch (...) {
    return oxa::TraceCurrentException(locator, "InitUserClient");
  }
}

// Port 0 leaves the port out of the text. Kind 0 entries, and IPv6 addresses that fail to format,
// give an empty string.
NoCaseString AddressText(const hc::ResolvedAddress& a) {
  if (a.kind == 4) return VARNO::FormatIpv4Address(a.bytes, 0);
  NoCaseString out;
  if (a.kind == 6 && oxa::Succeeded(VARNO::FormatIpv6Address(a.bytes, a.scope, 0, out))) return out;
  return NoCaseString();
}

}  // namespace

HttpClientInitializer::Result HttpClientInitializer::GetClient(uint32_t kind, oxa::IServiceLocator* locator,
                                                               HttpClientCallbacksAdaptor* callbacks,
                                                               const UserClientSettings& userSettings,
                                                               uint32_t flags) {
  // Kinds above 2 answer "invalid argument" without touching any slot.
  if (kind >= slots_.size()) return oxa::kErrInvalidArgument;
  Slot& slot = slots_[kind];
  // The first call for a kind runs its Init with that call's arguments. Later calls get the stored
  // result even when they pass a different locator, callbacks or settings, and a stored failure is
  // never retried.
  std::call_once(slot.once, [&] {
    if (kind == kClientMaker) slot.result = InitXjClient(locator, callbacks, flags);
    else if (kind == kClientAntiBlocking) slot.result = InitAntiblockingClient(locator, callbacks, flags);
    else slot.result = InitUserClient(locator, callbacks, userSettings, flags);
  });
  return slot.result;
}

void HttpClientInitializer::HttpClientCallbacksAdaptor::SetConnectionLabel(const NoCaseString& label) {
  std::lock_guard<std::mutex> lock(mutex_);
  label_ = label;
}

NoCaseString HttpClientInitializer::HttpClientCallbacksAdaptor::label() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return label_;
}

oxa::result_t HttpClientInitializer::HttpClientCallbacksAdaptor::ResolveDomainName(
    const std::string& host, std::vector<hc::ResolvedAddress>& addresses) {
  try {
    // The host is wrapped in an http URL so that Address can parse it. When the resolver fails,
    // the result is "unspecified error" and `addresses` is left as it was.
    VARNO::Address address(NoCaseString("http://" + host + "/"), nullptr);
    VARNO::SockAddrList resolved;
    if (!resolver_.resolve(address, resolved)) return oxa::kErrUnspecifiedError;
    std::vector<hc::ResolvedAddress> entries;
    for (const VARNO::SockAddr& s : resolved) {
      hc::ResolvedAddress entry;
      if (s.family() == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&s.storage);
        entry.kind = 4;
        std::memcpy(entry.bytes, &in->sin_addr, 4);
        entry.port = s.port();
      } else if (s.family() == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&s.storage);
        entry.kind = 6;
        std::memcpy(entry.bytes, &in6->sin6_addr, 16);
        entry.port = s.port();
        entry.scope = in6->sin6_scope_id;
      }
      // An entry of any other family is still appended, as an empty kind 0 entry.
      entries.push_back(entry);
    }
    const NoCaseString currentLabel = label();
    NoCaseString text;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!currentLabel.empty() && i > 0) break;  // a labelled connection names the address it uses
      if (i != 0) text += ";";
      text += AddressText(entries[i]);
    }
    journal_.publishMessage(VARNO::kEventDnsResolved, NoCaseString(host), text);
    // `addresses` is replaced only after the journal message succeeds, so if an exception is
    // thrown it keeps its earlier contents.
    addresses = std::move(entries);
    return 0;
  } catch (...) {
    return oxa::TraceCurrentException(locator_, "ResolveDomainName");
  }
}

oxa::result_t HttpClientInitializer::HttpClientCallbacksAdaptor::HandleConnectionEvent(
    int32_t eventKind, const hc::ConnectionInfo& info) {
  // Only event kind 0, a connection attempt, is journaled; any other kind returns success without
  // doing anything.
  if (eventKind != 0) return 0;
  try {
    // A proxy is journaled as "host:port", for example "proxy:3128", before the connecting
    // message.
    if (info.viaProxy) {
      journal_.publishMessage(VARNO::kEventProxySelected,
                              NoCaseString(info.proxyHost + ":" + std::to_string(info.proxyPort)), NoCaseString());
    }
    NoCaseString text;
    // An unknown address kind leaves the text empty. The connecting message always carries the
    // current label as its second text.
    if (info.kind == 4) {
      text = VARNO::FormatIpv4Address(info.address, info.port);
    } else if (info.kind == 6) {
      if (oxa::Failed(VARNO::FormatIpv6Address(info.address, info.scope, info.port, text))) text = NoCaseString();
    }
    journal_.publishMessage(VARNO::kEventConnecting, text, label());
    return 0;
  } catch (...) {
    return oxa::TraceCurrentException(locator_, "HandleConnectionEvent");
  }
}

}  // namespace updater
