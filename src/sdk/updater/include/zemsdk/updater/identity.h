// The client identity of an update run as the updater task layer asks for it
// (updater::IUpdateClientIdentityProvider through the run's locator); the
// SDK's provider (zemsdk/updater/identity_provider.h) builds it from the
// identity block of the run's request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "oxa/metainfo/type_descriptor.h"
#include "oxa/object.h"
#include "zemsdk/interfaces/update_request.h"

namespace updater {

struct IdentityData {
  static constexpr oxa::type_id_t kTypeId = 0x236C2371u;
  uint32_t appId = 0;
  uint8_t sessionId = 0;
  uint8_t installationId[16] = {};
  int32_t buildNumber[4] = {};
};

// What GetIdentityInfo fills: a copy of the provider's record, or none.
struct IdentityDataHolder {
  std::unique_ptr<IdentityData> record;
};

class IUpdateClientIdentityProvider : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x9C1CC97Eu;
  // Replaces `holder`'s record with a copy of the identity; empties it when
  // no identity was constructed. 0, or the failure's code.
  [[nodiscard]] virtual oxa::result_t GetIdentityInfo(IdentityDataHolder* holder) = 0;
  [[nodiscard]] virtual oxa::result_t Construct(const zemsdk::UpdateRequest& request) = 0;

 protected:
  ~IUpdateClientIdentityProvider() = default;
};

}  // namespace updater
