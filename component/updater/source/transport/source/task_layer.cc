/*
 * DownloadingTransports supplies the updater's HTTP clients, connection labels and custom
 * connections by forwarding to an HttpClientInitializer, an adaptor and a custom factory.
 */
#include "varno/transport/task_layer.h"

#include "oxa/exceptions.h"

namespace updater {

VARNO::UpdateResult DownloadingTransports::GetHttpClient(
    uint32_t clientKind, oxa::intrusive_ptr<network_services::http_client::IClient>& client) {
  const HttpClientInitializer::Result result =
      initializer_.GetClient(clientKind, locator_, adaptor_, userSettings_, flags_);
  // The initializer's result holds either an error code, which is mapped to an UpdateResult, or
  // the client.
  if (const auto* code = std::get_if<oxa::result_t>(&result)) return VARNO::HttpClientResultToCoreError(*code);
  client = std::get<oxa::intrusive_ptr<network_services::http_client::IClient>>(result);
  return VARNO::kUpdOk;
}

void DownloadingTransports::SetConnectionLabel(const VARNO::NoCaseString& label) {
  if (adaptor_ != nullptr) adaptor_->SetConnectionLabel(label);
}

VARNO::UpdateResult DownloadingTransports::CreateCustomConnection(
    const VARNO::Source& source, oxa::intrusive_ptr<VARNO::ICustomTransport>& transport) {
  transport = nullptr;
  // No factory, or a factory answering kErrNotSupported, gives kUpdOk with a null transport, so
  // the caller uses its built-in transports.
  if (!customFactory_) return VARNO::kUpdOk;
  try {
    oxa::intrusive_ptr<VARNO::ICustomTransport> created;
    const oxa::result_t rc = customFactory_->CreateConnection(
        source.url.data(), static_cast<uint32_t>(source.url.size()), created.Ref());
    if (rc == oxa::kErrNotSupported) return VARNO::kUpdOk;
    if (oxa::Failed(rc)) return VARNO::kUpdDownloadError;
    transport = std::move(created);
    return VARNO::kUpdOk;
  } catch (...) {
    // An exception is traced and reported as a download error.
    static_cast<void>(oxa::TraceCurrentException(locator_, "CreateCustomConnection"));
    return VARNO::kUpdDownloadError;
  }
}

}  // namespace updater
