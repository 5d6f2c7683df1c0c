// The SDK's client identity provider: turns the identity block of the run's
// request into the record the updater task layer asks for. Construct runs
// once per run before the task starts; later calls only read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "oxa/object.h"
#include "oxa/object/service_strategy.h"
#include "zemsdk/interfaces/update_request.h"
#include "zemsdk/updater/identity.h"

namespace zemsdk {

class IUpdateClientIdentityProviderConstruct : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x8607EA66u;
  // Builds the identity from the request's productCode, sessionId,
  // installationId and productVersion. kErrUnspecifiedError when the version
  // has fewer than four numbers (those read are kept); the parser's failure
  // code for a bad installation id.
  [[nodiscard]] virtual oxa::result_t Construct(const UpdateRequest& request) = 0;

 protected:
  ~IUpdateClientIdentityProviderConstruct() = default;
};

class UpdateClientIdentityProvider
    : public oxa::ObjectRootEx<oxa::AllocatorTracerLocatorStrategy>,
      public oxa::object::Ifaces<updater::IUpdateClientIdentityProvider,
                                 IUpdateClientIdentityProviderConstruct> {
 public:
  explicit UpdateClientIdentityProvider(oxa::IServiceLocator* locator) : ObjectRootEx(locator) {}
  [[nodiscard]] oxa::result_t GetIdentityInfo(
      updater::IdentityDataHolder* holder) noexcept override;
  [[nodiscard]] oxa::result_t Construct(const UpdateRequest& request) noexcept override;

 protected:
  ~UpdateClientIdentityProvider() = default;

 private:
  std::unique_ptr<updater::IdentityData> identity_;
};

[[nodiscard]] oxa::result_t CreateUpdateClientIdentityProvider(oxa::IServiceLocator* locator,
                                                               oxa::iid_t iid, void** out) noexcept;

// Reads the hexadecimal digits of `text` in pairs into 16 bytes (all cleared
// first); other characters are skipped. Throws std::runtime_error "Invalid
// GUID. Not enough hexes" (empty text, fewer than 16 pairs), "Invalid GUID.
// Too much hexes" (a 17th pair). One digit left after the 16th pair is
// ignored.
void ParseGuid(const std::string& text, uint8_t (&out)[16]);

}  // namespace zemsdk
