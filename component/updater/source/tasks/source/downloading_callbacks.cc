#include "updater/tasks/downloading_callbacks.h"

#include <chrono>
#include <string>

#include "oxa/exceptions.h"
#include "text_forms.h"
#include "trace_text.h"
#include "updater/tasks/identity_encoder.h"
#include "updater/tasks/observer_records.h"

namespace updater {
namespace {

using VARNO::NoCaseString;

uint32_t TimeSeed() noexcept {
  return static_cast<uint32_t>(std::chrono::system_clock::now().time_since_epoch().count() &
                               0xFFFFFFFFu);
}

oxa::intrusive_ptr<ICustomConnectionFactory> OptionalFactory(oxa::IServiceLocator* locator) {
  oxa::intrusive_ptr<ICustomConnectionFactory> factory;
  if (oxa::Failed(locator->GetInterface(ICustomConnectionFactory::kIid, 0, factory.Ref()))) {
    factory.reset();
  }
  return factory;
}

}  // namespace

DownloadingUpdaterTaskCallbacks::DownloadingUpdaterTaskCallbacks(
    oxa::IServiceLocator* locator, const UpdaterSettings& settings,
    const ExtendedTaskSettings& extended, oxa::IObject* observer, uint32_t flags, uint32_t extra)
    : StatisticsUpdaterCallbacks(locator, settings, extended, observer, flags, extra),
      random_(MakeRandomSequence(TimeSeed())),
      httpCallbacks_(oxa::MakeObject<HttpClientInitializer::HttpClientCallbacksAdaptor>(
          locator, static_cast<VARNO::RunJournal&>(*this),
          static_cast<VARNO::IHostResolver&>(*this))),
      transports_(clients_, locator, httpCallbacks_.get(), UserClientSettings(), 0,
                  OptionalFactory(locator).get()) {}

DownloadingUpdaterTaskCallbacks::~DownloadingUpdaterTaskCallbacks() = default;

void DownloadingUpdaterTaskCallbacks::SetDownloadTaskSettings() {
  try {
    if (auto observer = Face<IMultipleConectionsObserver>()) {
      bool allowed = false;
      if (oxa::Succeeded(observer->AllowMultipleConnections(&allowed))) {
        mutableConfiguration().simultaneousConnections = allowed ? 1 : 0;
      }
    }
    identity_.identity = configuration().updaterIdentityString();
    oxa::intrusive_ptr<IUpdateClientIdentityStringEncoder2> encoder;
    if (oxa::Succeeded(
            locator()->GetInterface(IUpdateClientIdentityStringEncoder2::kIid, 0, encoder.Ref())) &&
        encoder) {
      const std::string plain = identity_.identity.str();
      EncodedIdentityInfo encoded;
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

VARNO::UpdateResult DownloadingUpdaterTaskCallbacks::checkFilesToDownload(
    VARNO::FileList& files, const VARNO::FileList&, ILocalIndexSignatureChecker&, bool&,
    uint8_t passKind) {
  try {
    auto bases = Face<IBaseFileDownloadFilter>();
    auto patches = Face<IPatchFileDownloadFilter>();
    if (!bases && !patches) return VARNO::kUpdOk;
    const FileInfoPathChoice choice{false, true};
    for (VARNO::FileInfo& file : files) {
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
      if (answer < 0) return VARNO::kUpdLogicError;
      if (answer == 1) file.transaction.changeStatus = VARNO::unchanged;
    }
    return VARNO::kUpdOk;
  } catch (...) {
    static_cast<void>(detail::TraceCurrentFailure(
        locator(), tracer(), "DownloadingUpdaterTaskCallbacks::checkFilesToDownload"));
    return VARNO::kUpdLogicError;
  }
  static_cast<void>(passKind);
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
  return VARNO::MakeDefaultSiteList(*random_);
}

}  // namespace updater
