// The one table that turns the updater core's pass result (0 to 54) into
// the framework result code a task answers. Pure: no state, no tracing.
#pragma once

#include <cstdint>

#include "oxa/result_codes.h"

namespace updater {

// Successes with a remark and failures of the updater's own facility.
constexpr oxa::result_t kUpdRejectedByProduct = oxa::MakeResult(0x20420001u);
constexpr oxa::result_t kUpdNotAllUpdated = oxa::MakeResult(0x20420002u);
constexpr oxa::result_t kUpdAbortedAfterCheck = oxa::MakeResult(0xA0420001u);
constexpr oxa::result_t kUpdFileMissingOnSource = oxa::MakeResult(0xA0420002u);
constexpr oxa::result_t kUpdRollbackFilesDamaged = oxa::MakeResult(0xA0420003u);
constexpr oxa::result_t kUpdDownloadError = oxa::MakeResult(0xA0420004u);
constexpr oxa::result_t kUpdNameNotResolved = oxa::MakeResult(0xA0420005u);
constexpr oxa::result_t kUpdNoProxyConnection = oxa::MakeResult(0xA0420006u);
constexpr oxa::result_t kUpdManagementServer = oxa::MakeResult(0xA0420007u);
constexpr oxa::result_t kUpdNoValidSource = oxa::MakeResult(0xA0420008u);
constexpr oxa::result_t kUpdProxyAuthorization = oxa::MakeResult(0xA0420009u);
constexpr oxa::result_t kUpdTlsError = oxa::MakeResult(0xA042000Au);
constexpr oxa::result_t kUpdComponentRejected = oxa::MakeResult(0xA042000Du);

// Core codes above 54 give kErrUnspecifiedError.
oxa::result_t MapCoreResult(uint32_t coreCode) noexcept;

}  // namespace updater
