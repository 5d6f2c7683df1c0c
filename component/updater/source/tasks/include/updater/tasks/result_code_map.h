// The one table that turns the updater core's pass result (0 to 54) into
// the framework result code a task answers. Pure: no state, no tracing.
#pragma once

#include <cstdint>

#include "oxa/result_codes.h"

namespace updater {

// Successes with a remark and failures of the updater's own facility.
constexpr oxa::result_t kUpdaterRejectedByProduct = oxa::MakeResult(0x20420001u);
constexpr oxa::result_t kUpdaterNotAllUpdated = oxa::MakeResult(0x20420002u);
constexpr oxa::result_t kUpdaterAbortedAfterCheck = oxa::MakeResult(0xA0420001u);
constexpr oxa::result_t kUpdaterFileMissingOnSource = oxa::MakeResult(0xA0420002u);
constexpr oxa::result_t kUpdaterRollbackFilesDamaged = oxa::MakeResult(0xA0420003u);
constexpr oxa::result_t kUpdaterDownloadError = oxa::MakeResult(0xA0420004u);
constexpr oxa::result_t kUpdaterNameNotResolved = oxa::MakeResult(0xA0420005u);
constexpr oxa::result_t kUpdaterNoProxyConnection = oxa::MakeResult(0xA0420006u);
constexpr oxa::result_t kUpdaterManagementServer = oxa::MakeResult(0xA0420007u);
constexpr oxa::result_t kUpdaterNoValidSource = oxa::MakeResult(0xA0420008u);
constexpr oxa::result_t kUpdaterProxyAuthorization = oxa::MakeResult(0xA0420009u);
constexpr oxa::result_t kUpdaterTlsError = oxa::MakeResult(0xA042000Au);
constexpr oxa::result_t kUpdaterComponentRejected = oxa::MakeResult(0xA042000Du);

// Core codes above 54 give kErrUnspecifiedError.
oxa::result_t MapCoreResult(uint32_t coreCode) noexcept;

}  // namespace updater
