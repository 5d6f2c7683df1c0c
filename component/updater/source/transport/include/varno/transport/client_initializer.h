// The framework HTTP clients of the updater, one per client kind, created on
// first use and kept for the life of the initializer: 0 the maker's update
// servers (the network services' trust set), 1 anti-blocking sources (every
// certificate accepted), 2 user-defined sources (the default trust, or the
// configured store and certificate file).
//
// The callbacks adaptor resolves host names for the clients with the
// product's resolver and journals their connection attempts. GetClient is
// safe from several threads (one once-flag per kind).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <variant>

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "varno/base/nocase_string.h"
#include "varno/http/journal.h"
#include "varno/http/socket.h"
#include "varno/transport/http_client.h"

namespace updater {

namespace hc = network_services::http_client;

enum : uint32_t { kClientMaker = 0, kClientAntiBlocking = 1, kClientUser = 2 };

struct UserClientSettings {
  bool addStoreCertificates = false;
  uint32_t storeId = 0;
  std::u16string certificateFile;
};

class AllowingCertificateHandler : public oxa::object::Ifaces<hc::ICertificateHandler> {
 public:
  [[nodiscard]] oxa::result_t CheckCertificate(const uint8_t*, uint32_t) override { return 0; }
};

class HttpClientInitializer {
 public:
  class HttpClientCallbacksAdaptor
      : public oxa::object::Ifaces<hc::IConnectionObserver, hc::ICustomDnsResolver> {
   public:
    HttpClientCallbacksAdaptor(oxa::IServiceLocator* locator, VARNO::JournalInterface& journal,
                               VARNO::IHostResolver& resolver)
        : locator_(locator), journal_(journal), resolver_(resolver) {}

    [[nodiscard]] oxa::result_t HandleConnectionEvent(int32_t eventKind,
                                                      const hc::ConnectionInfo& info) override;
    [[nodiscard]] oxa::result_t ResolveDomainName(
        const std::string& host, std::vector<hc::ResolvedAddress>& addresses) override;
    void SetConnectionLabel(const VARNO::NoCaseString& label);

   private:
    VARNO::NoCaseString label() const;

    oxa::IServiceLocator* locator_;
    VARNO::JournalInterface& journal_;
    VARNO::IHostResolver& resolver_;
    mutable std::mutex mutex_;
    VARNO::NoCaseString label_;
  };

  using Result = std::variant<oxa::result_t, oxa::intrusive_ptr<hc::IClient>>;

  // The stored result of `kind`, created on the first call; a failure is
  // kept like a client. Throws std::system_error when the once-flag fails.
  Result GetClient(uint32_t kind, oxa::IServiceLocator* locator, HttpClientCallbacksAdaptor* callbacks,
                   const UserClientSettings& userSettings, uint32_t flags);

 private:
  struct Slot {
    std::once_flag once;
    Result result{oxa::kErrNotInitialized};
  };
  std::array<Slot, 3> slots_;
};


}  // namespace updater
