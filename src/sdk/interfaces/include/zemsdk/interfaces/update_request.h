// The complete request of one update or recovery run, as the updater facade
// hands it to the run's locator, the appliers and the identity provider.
// A plain value; every owner keeps its own copy.
#pragma once

#include <cstdint>
#include <string>

namespace zemsdk {

struct UpdateRequest {
  static constexpr int32_t kRunUpdate = 0;
  static constexpr int32_t kRunRecovery = 1;

  std::string customSource;  // empty: the default sources
  bool customSourceFromShell = false;
  int32_t updateIndex = 0;
  std::string dataRoot;
  std::string identity;  // the task's product-set string
  std::string wqtData1;
  std::string wqtData2;
  std::string wqtData3;
  // The identity block, productCode to reservedString.
  int32_t productCode = 0;
  int32_t sessionId = 0;
  std::string installationId;
  std::string productVersion;
  std::string reservedString;
  int32_t runKind = kRunUpdate;
};

constexpr int32_t kRunKindUpdate = UpdateRequest::kRunUpdate;
constexpr int32_t kRunKindRecovery = UpdateRequest::kRunRecovery;

}  // namespace zemsdk
