/*
 * Supplies the download-time callbacks of the updater core on top of StatisticsUpdaterCallbacks.
 * The constructor looks up optional services: a DNS resolver, a proxy or legacy proxy service,
 * share credentials and a custom connection factory. The methods use each one when it exists and
 * otherwise fall back to the base class or return nothing. The class also writes client identity
 * data into the configuration, reports the selected source, lets base and patch filters withdraw
 * files, hands out HTTP clients through transports_, and builds the default site lists. Callbacks
 * catch and trace exceptions and return a failure or fallback value instead of throwing.
 */
#include "updater/tasks/downloading_callbacks.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "oxa/exceptions.h"
#include "oxa/object/factory.h"
#include "text_forms.h"
#include "trace_text.h"
#include "updater/tasks/identity_encoder.h"
#include "updater/tasks/observer_records.h"
#include "varno/base/paths.h"
#include "varno/http/address.h"
#include "zemsdk/updater/identity.h"

namespace updater {
namespace {

using VARNO::NoCaseString;

uint32_t TimeSeed() noexcept {
  // The low 32 bits of the clock count only seed random_, which shuffles the site lists.
  return static_cast<uint32_t>(std::chrono::system_clock::now().time_since_epoch().count() &
                               0xFFFFFFFFu);
}

oxa::intrusive_ptr<ICustomConnectionFactory> OptionalFactory(oxa::IServiceLocator* locator) {
  oxa::intrusive_ptr<ICustomConnectionFactory> factory;
  // A failed lookup gives a null factory, and transports_ then gets null.
  if (oxa::Failed(locator->GetInterface(ICustomConnectionFactory::kIid, 0, factory.Ref()))) {
    factory.reset();
  }
  return factory;
}

}  // namespace

NoCaseString InstallationIdText(const uint8_t (&id)[16]) {
  char text[37];
  // 16 bytes give 32 upper-case hex digits plus 4 dashes, 36 characters and a NUL in the 37-byte
  // buffer; for example bytes 00..0F give "00010203-0405-0607-0809-0A0B0C0D0E0F".
  std::snprintf(text, sizeof(text),
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", id[0],
                id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11],
                id[12], id[13], id[14], id[15]);
  return NoCaseString(text);
}

void ApplyIdentityData(const IdentityData& data, VARNO::UpdaterConfiguration& configuration) {
  configuration.applicationId = static_cast<int32_t>(data.appId);
  // A sessionId of 0 keeps the session identifier already in the configuration.
  if (data.sessionId != 0) configuration.sessionIdentifier = data.sessionId;
  configuration.installationIdentifier = InstallationIdText(data.installationId);
  configuration.buildIdentifier = NoCaseString(
      (std::to_string(data.buildNumber[0]) + "." + std::to_string(data.buildNumber[1]) + "." +
       std::to_string(data.buildNumber[2]) + "." + std::to_string(data.buildNumber[3]))
          .c_str());
}

uint32_t SettingsSourceKindOf(const UpdaterSettings& settings, const NoCaseString& url) {
  uint32_t kind = 0;
  for (const UpdaterSettings::Source& source : settings.sources) {
    // The last matching source wins, and 0 means that no configured source has this URL.
    if (detail::ToCoreText(source.url) == url) kind = source.type;
  }
  return kind;
}

DownloadingUpdaterTaskCallbacks::DownloadingUpdaterTaskCallbacks(
    oxa::IServiceLocator* locator, const UpdaterSettings& settings,
    const ExtendedTaskSettings& extended, oxa::IObject* observer, uint32_t flags, uint32_t extra)
    : StatisticsUpdaterCallbacks(locator, settings, extended, observer, flags, extra),
      random_(MakeRandomSequence(TimeSeed())),
      cacheAdapter_(locator, (flags & 2u) != 0),
      httpCallbacks_(oxa::MakeObject<HttpClientInitializer::HttpClientCallbacksAdaptor>(
          locator, static_cast<VARNO::RunJournal&>(*this),
          static_cast<VARNO::IHostResolver&>(*this))),
      transports_(clients_, locator, httpCallbacks_.get(), UserClientSettings(), 0,
                  OptionalFactory(locator).get()) {
  if (oxa::Failed(locator->GetInterface(IDnsResolverService::kIid, 0, dnsResolver_.Ref()))) {
    dnsResolver_.reset();
  }
  // A proxy service from the locator takes precedence. Without it, a legacy proxy service is
  // looked up and then created by class id. If both fail, both stay null and resolveProxy returns
  // 0.
  if (oxa::Failed(locator->GetInterface(IProxyService::kIid, 0, proxyService_.Ref()))) {
    proxyService_.reset();
    if (oxa::Failed(
            locator->GetInterface(ILegacyProxyService::kIid, 0, legacyProxyService_.Ref())) &&
        oxa::Failed(
            oxa::CreateObjectInstance(locator, ILegacyProxyService::kClsid, legacyProxyService_))) {
      legacyProxyService_.reset();
    }
  }
  if (oxa::Failed(
          locator->GetInterface(IShareCredentialsService::kIid, 0, shareCredentials_.Ref()))) {
    shareCredentials_.reset();
  }
}

int32_t DownloadingUpdaterTaskCallbacks::resolveProxy(const NoCaseString& url,
                                                      std::vector<VARNO::ProxySettings>& proxies) {
  // Returning 0 leaves proxies untouched, and so does every path other than the one that returns
  // 1.
  if (!proxyService_ && !legacyProxyService_) return 0;
  try {
    const VARNO::Address address(url, nullptr);
    const oxa::types::u16string_t host = detail::ToWideText(address.host);
    const uint16_t port = PortOfAddress(address.protocol, address.service);
    std::vector<ProxyEntry> entries;
    const oxa::result_t asked = proxyService_
                                    ? proxyService_->GetProxies(host, port, &entries)
                                    : legacyProxyService_->GetProxies(host, port, &entries);
    if (oxa::Failed(asked)) throw oxa::SystemException(__FILE__, __LINE__, asked);
    std::vector<VARNO::ProxySettings> found;
    for (const ProxyEntry& entry : entries) {
      // Entries without a host are dropped; if none remain, the result is 0 instead of an empty
      // list.
      if (entry.host.empty()) continue;
      VARNO::ProxySettings proxy;
      proxy.host = detail::ToCoreText(entry.host);
      proxy.port = entry.port;
      try {
        proxy.credentials = CoreCredentialsOf(entry.credentials, nullptr);
      } catch (const oxa::CheckResultFailedException&) {
        // Asked again, and refused, when the proxy wants them.
        static_cast<void>(detail::TraceCurrentFailure(locator(), tracer(), "resolveProxy"));
      }
      found.push_back(std::move(proxy));
    }
    if (found.empty()) return 0;
    proxies = std::move(found);
    return 1;
  } catch (...) {
    static_cast<void>(detail::TraceCurrentFailure(locator(), tracer(), "resolveProxy"));
  }
  return 0;
}

bool DownloadingUpdaterTaskCallbacks::requestProxyCredentials(const NoCaseString& host,
                                                              uint16_t port,
                                                              VARNO::Credentials& credentials) {
  try {
    const oxa::types::u16string_t wideHost = detail::ToWideText(host);
    if (proxyService_) {
      StoredCredentials stored;
      if (oxa::Failed(proxyService_->GetProxyCredentials(wideHost, port, &stored))) return false;
      // The new credentials keep the crypto object of the caller's existing password.
      credentials = CoreCredentialsOf(stored, credentials.password().crypto());
      return true;
    }
    // The legacy service returns a plain password, which is protected here with the same crypto as
    // the caller's.
    if (!legacyProxyService_) return false;
    oxa::types::u16string_t user;
    oxa::sensitive_data::SecureU16String password;
    if (oxa::Failed(legacyProxyService_->GetCredentials(wideHost, port, &user, &password))) {
      return false;
    }
    credentials = VARNO::Credentials(
        detail::ToCoreText(user),
        VARNO::ProtectedPassword::fromPlainText(password, credentials.password().crypto()));
    return true;
  } catch (...) {
    static_cast<void>(detail::TraceCurrentFailure(locator(), tracer(), "requestProxyCredentials"));
  }
  return false;
}

bool DownloadingUpdaterTaskCallbacks::getShareCredentials(const VARNO::Source& source,
                                                          VARNO::Credentials& credentials) {
  if (!shareCredentials_) return false;
  try {
    for (const UpdaterSettings::Source& entry : settings().sources) {
      // Only the first configured source whose URL matches is asked, and only kOk counts as
      // success.
      if (!(detail::ToCoreText(entry.url) == source.url)) continue;
      return shareCredentials_->GetShareCredentials(entry.url, &credentials) == oxa::kOk;
    }
  } catch (...) {
    static_cast<void>(detail::TraceCurrentFailure(locator(), tracer(), "getShareCredentials"));
  }
  return false;
}

bool DownloadingUpdaterTaskCallbacks::resolve(const VARNO::Address& address,
                                              VARNO::SockAddrList& out) {
  std::vector<std::string> texts;
  // Without a resolver, or when it fails, the base class resolves the original address.
  if (!dnsResolver_ ||
      oxa::Failed(dnsResolver_->ResolveHost(address.host.str().c_str(), &texts))) {
    return StatisticsUpdaterCallbacks::resolve(address, out);
  }
  bool any = false;
  // Each resolved text is resolved again by the base class, and the results are appended to out,
  // which is not cleared. The call succeeds if at least one text resolved.
  for (const std::string& text : texts) {
    VARNO::Address one = address;
    one.host = NoCaseString(text.c_str());
    VARNO::SockAddrList found;
    if (!StatisticsUpdaterCallbacks::resolve(one, found)) continue;
    out.insert(out.end(), found.begin(), found.end());
    any = true;
  }
  return any;
}

DownloadingUpdaterTaskCallbacks::~DownloadingUpdaterTaskCallbacks() = default;

void DownloadingUpdaterTaskCallbacks::SetDownloadTaskSettings() {
  try {
    if (auto observer = Face<IMultipleConectionsObserver>()) {
      bool allowed = false;
      if (oxa::Succeeded(observer->AllowMultipleConnections(&allowed))) {
        // Allowing multiple connections sets simultaneousConnections to 1, and forbidding them
        // sets it to 0. If the observer is missing or fails, the setting is unchanged.
        mutableConfiguration().simultaneousConnections = allowed ? 1 : 0;
      }
    }
    oxa::intrusive_ptr<IUpdateClientIdentityProvider> provider;
    if (oxa::Succeeded(
            locator()->GetInterface(IUpdateClientIdentityProvider::kIid, 0, provider.Ref())) &&
        provider) {
      IdentityDataHolder holder;
      const oxa::result_t got = provider->GetIdentityInfo(&holder);
      // A failing identity provider throws to the catch, which skips the identity string and
      // encoding below as well.
      if (oxa::Failed(got)) throw oxa::SystemException(__FILE__, __LINE__, got);
      if (holder.record) ApplyIdentityData(*holder.record, mutableConfiguration());
    }
    // The identity string is built after the identity data is applied, so it reflects that data.
    identity_.identity = configuration().updaterIdentityString();
    oxa::intrusive_ptr<IUpdateClientIdentityStringEncoder2> encoder;
    if (oxa::Succeeded(
            locator()->GetInterface(IUpdateClientIdentityStringEncoder2::kIid, 0, encoder.Ref())) &&
        encoder) {
      const std::string plain = identity_.identity.str();
      EncodedIdentityInfo encoded;
      // If the encoder is missing or fails, identity_.second and identity_.third keep their
      // previous values.
      if (oxa::Succeeded(encoder->EncodeIdentityInfo(reinterpret_cast<const uint8_t*>(plain.data()),
                                                     static_cast<uint32_t>(plain.size()),
                                                     &encoded))) {
        identity_.second = NoCaseString(
            std::string(encoded.encodedIdentity.data(), encoded.encodedIdentity.size()).c_str());
        identity_.third = NoCaseString(
            std::string(encoded.identityCheck.data(), encoded.identityCheck.size()).c_str());
      }
    }
  } catch (...) {
    static_cast<void>(detail::TraceCurrentFailure(
        locator(), tracer(), "DownloadingUpdaterTaskCallbacks::SetUpdateTaskSettings"));
  }
}

void DownloadingUpdaterTaskCallbacks::sourceSelected(const NoCaseString& url, bool withProxies) {
  auto observer = Face<ISourceSelectedObserver>();
  if (!observer) return;
  try {
    // The URL's password is masked before it reaches the observer.
    Answer(observer->OnSourceSelected(
        SettingsSourceKindOf(settings(), url), detail::ToWideText(VARNO::MaskUrlPassword(url)),
        detail::ToWideText(configuration().localRegion), withProxies));
  } catch (...) {
    static_cast<void>(detail::TraceCurrentFailure(locator(), tracer(), "publishSourceSelected"));
  }
}

VARNO::UpdateResult DownloadingUpdaterTaskCallbacks::checkFilesToDownload(
    VARNO::FileList& files, const VARNO::FileList&, ILocalIndexSignatureChecker&, bool&,
    uint8_t) {
  try {
    auto bases = Face<IBaseFileDownloadFilter>();
    auto patches = Face<IPatchFileDownloadFilter>();
    // Without either filter, every file is kept.
    if (!bases && !patches) return VARNO::kUpdOk;
    const FileInfoPathChoice choice{false, true};
    for (VARNO::FileInfo& file : files) {
      // Only base and patch files are offered; each goes only to the filter for its own type, and
      // is kept when that filter is missing.
      if (file.fileType != VARNO::base && file.fileType != VARNO::patch) continue;
      FileInfo record;
      if (!FillFileInfo(file, choice, NoCaseString(), record, tracer())) {
        return VARNO::kUpdLogicError;
      }
      FilePropertiesImpl properties(file);
      oxa::result_t answer = oxa::kOk;
      if (file.fileType == VARNO::base) {
        if (!bases) continue;
        answer = bases->CheckFile(record, &properties);
      } else {
        if (!patches) continue;
        answer = patches->CheckFile(record, &properties);
      }
      Answer(answer);
      // A negative answer fails the whole check. Answer 1 withdraws only this file, and any other
      // answer keeps it.
      if (answer < 0) return VARNO::kUpdLogicError;
      if (answer == 1) file.transaction.changeStatus = VARNO::unchanged;
    }
    return VARNO::kUpdOk;
  } catch (...) {
    static_cast<void>(detail::TraceCurrentFailure(
        locator(), tracer(), "DownloadingUpdaterTaskCallbacks::checkFilesToDownload"));
    return VARNO::kUpdLogicError;
  }
}

VARNO::UpdateResult DownloadingUpdaterTaskCallbacks::GetHttpClient(
    uint32_t clientKind, oxa::intrusive_ptr<network_services::http_client::IClient>& client) {
  return transports_.GetHttpClient(clientKind, client);
}

void DownloadingUpdaterTaskCallbacks::SetConnectionLabel(const NoCaseString& label) {
  transports_.SetConnectionLabel(label);
}

VARNO::UpdateResult DownloadingUpdaterTaskCallbacks::CreateCustomConnection(
    const VARNO::Source& source, oxa::intrusive_ptr<VARNO::ICustomTransport>& transport) {
  return transports_.CreateCustomConnection(source, transport);
}

VARNO::SiteLists DownloadingUpdaterTaskCallbacks::GetDefaultSiteLists() {
  try {
    oxa::intrusive_ptr<IUpdateSourceProvider> provider;
    std::vector<oxa::types::u16string_t> secure, insecure;
    // An IUpdateSourceProvider takes precedence; if it is missing or fails, the anti-blocking
    // service is used. If both fail, or an exception is thrown, the built-in default list is used.
    if (oxa::Succeeded(
            locator()->GetInterface(IUpdateSourceProvider::kIid, 0, provider.Ref())) &&
        provider && oxa::Succeeded(provider->GetSourceAddresses(&secure, &insecure))) {
      std::vector<NoCaseString> secureUrls, insecureUrls;
      for (const auto& address : secure) secureUrls.push_back(detail::ToCoreText(address));
      for (const auto& address : insecure) insecureUrls.push_back(detail::ToCoreText(address));
      return VARNO::MakeSiteListFromUrls(*random_, secureUrls, insecureUrls);
    }
    oxa::intrusive_ptr<IAntiBlockingSourceService> antiBlocking;
    std::vector<VARNO::Source> sources;
    if (oxa::Succeeded(
            locator()->GetInterface(IAntiBlockingSourceService::kIid, 0, antiBlocking.Ref())) &&
        antiBlocking && oxa::Succeeded(antiBlocking->GetSources(&sources))) {
      return VARNO::MakeSiteListFromSources(*random_, sources);
    }
  } catch (...) {
    static_cast<void>(
        detail::TraceCurrentFailure(locator(), tracer(), "GetHardcodedSources"));
  }
  return VARNO::MakeDefaultSiteList(*random_);
}

}  // namespace updater
