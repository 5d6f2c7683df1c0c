/*
 * Translates the core updater's numeric result codes into framework result codes through one fixed
 * table indexed by the core code. Core codes past the table's end, and table slots with no
 * specific meaning, yield the unspecified error.
 */
#include "updater/tasks/result_code_map.h"

#include <array>

namespace updater {
namespace {

using oxa::kErrAccessDenied;
using oxa::kErrBasesCorrupted;
using oxa::kErrInvalidSignature;
using oxa::kErrOperationCancelled;
using oxa::kErrOperationTimeout;
using oxa::kErrOutOfRange;
using oxa::kErrOutOfSpace;
using oxa::kErrPathNotFound;
using oxa::kErrUnspecifiedError;
using oxa::kFalse;
using oxa::kOk;
using oxa::result_t;

// Shorthand for the many slots that carry no specific framework meaning; it is also the answer for
// any core code past the table.
constexpr result_t kUnspec = kErrUnspecifiedError;

// Slot i holds the result for core code i, so entries must stay in core-code order and the
// declared size of 55 must match the entry count; inserting or removing one shifts every later
// mapping. Codes 0, 35 and 37 map to kOk, and codes 10 and 36 map to kFalse.
constexpr std::array<result_t, 55> kMap = {
    kOk,                           // 0 success
    kUnspec,                       // 1 folder not created
    kErrAccessDenied,              // 2
    kErrPathNotFound,              // 3
    kErrOutOfSpace,                // 4
    kUnspec,                       // 5
    kUpdaterFileMissingOnSource,   // 6
    kUnspec,                       // 7
    kUnspec,                       // 8
    kUpdaterNoValidSource,         // 9
    kFalse,                        // 10 all up to date
    kUpdaterNotAllUpdated,         // 11
    kUpdaterRejectedByProduct,     // 12
    kUnspec,                       // 13
    kUnspec,                       // 14 black list
    kUnspec,                       // 15 configuration
    kUnspec,                       // 16
    kErrInvalidSignature,          // 17
    kUnspec,                       // 18 file operation
    kErrOperationCancelled,        // 19
    kUnspec,                       // 20
    kUpdaterRollbackFilesDamaged,  // 21
    kErrOutOfRange,                // 22 index damaged
    kUnspec,                       // 23
    kUnspec,                       // 24
    kUnspec,                       // 25
    kUnspec,                       // 26
    kUnspec,                       // 27 logic error
    kUpdaterDownloadError,         // 28
    kUpdaterDownloadError,         // 29 closed by remote
    kErrOperationTimeout,          // 30
    kErrAccessDenied,              // 31 FTP authorization
    kUpdaterProxyAuthorization,    // 32
    kUpdaterNameNotResolved,       // 33
    kUnspec,                       // 34
    kOk,                           // 35 retranslation only
    kFalse,                        // 36 nothing requested
    kOk,                           // 37 update done, retranslation failed
    kUpdaterDownloadError,         // 38 no connection
    kUpdaterAbortedAfterCheck,     // 39
    kErrAccessDenied,              // 40
    kUpdaterNoProxyConnection,     // 41
    kUpdaterNameNotResolved,       // 42 proxy name
    kUpdaterManagementServer,      // 43
    kUpdaterManagementServer,      // 44
    kUpdaterManagementServer,      // 45
    kUpdaterManagementServer,      // 46
    kUpdaterManagementServer,      // 47
    kUpdaterManagementServer,      // 48
    kUpdaterManagementServer,      // 49
    kUpdaterManagementServer,      // 50
    kUpdaterManagementServer,      // 51
    kUnspec,                       // 52
    kErrBasesCorrupted,            // 53
    kUpdaterTlsError,              // 54
};

}  // namespace

// Bounds-checked lookup. For example, core code 30 gives kErrOperationTimeout, while 55 or
// 4000000000 fall outside the table and give kUnspec instead of reading past it.
result_t MapCoreResult(uint32_t coreCode) noexcept {
  return coreCode < kMap.size() ? kMap[coreCode] : kUnspec;
}

}  // namespace updater
