#include "updater/tasks/result_code_map.h"

#include <array>

namespace updater {
namespace {

using namespace oxa;

constexpr result_t kUnspec = kErrUnspecifiedError;

constexpr std::array<result_t, 55> kMap = {
    kOk,                       // 0 success
    kUnspec,                   // 1 folder not created
    kErrAccessDenied,          // 2
    kErrPathNotFound,          // 3
    kErrOutOfSpace,            // 4
    kUnspec,                   // 5
    kUpdFileMissingOnSource,   // 6
    kUnspec,                   // 7
    kUnspec,                   // 8
    kUpdNoValidSource,         // 9
    kFalse,                    // 10 all up to date
    kUpdNotAllUpdated,         // 11
    kUpdRejectedByProduct,     // 12
    kUnspec,                   // 13
    kUnspec,                   // 14 black list
    kUnspec,                   // 15 configuration
    kUnspec,                   // 16
    kErrInvalidSignature,      // 17
    kUnspec,                   // 18 file operation
    kErrOperationCancelled,    // 19
    kUnspec,                   // 20
    kUpdRollbackFilesDamaged,  // 21
    kErrOutOfRange,            // 22 index damaged
    kUnspec,                   // 23
    kUnspec,                   // 24
    kUnspec,                   // 25
    kUnspec,                   // 26
    kUnspec,                   // 27 logic error
    kUpdDownloadError,         // 28
    kUpdDownloadError,         // 29 closed by remote
    kErrOperationTimeout,      // 30
    kErrAccessDenied,          // 31 FTP authorization
    kUpdProxyAuthorization,    // 32
    kUpdNameNotResolved,       // 33
    kUnspec,                   // 34
    kOk,                       // 35 retranslation only
    kFalse,                    // 36 nothing requested
    kOk,                       // 37 update done, retranslation failed
    kUpdDownloadError,         // 38 no connection
    kUpdAbortedAfterCheck,     // 39
    kErrAccessDenied,          // 40
    kUpdNoProxyConnection,     // 41
    kUpdNameNotResolved,       // 42 proxy name
    kUpdManagementServer,      // 43
    kUpdManagementServer,      // 44
    kUpdManagementServer,      // 45
    kUpdManagementServer,      // 46
    kUpdManagementServer,      // 47
    kUpdManagementServer,      // 48
    kUpdManagementServer,      // 49
    kUpdManagementServer,      // 50
    kUpdManagementServer,      // 51
    kUnspec,                   // 52
    kErrBasesCorrupted,        // 53
    kUpdTlsError,              // 54
};

}  // namespace

result_t MapCoreResult(uint32_t coreCode) noexcept {
  return coreCode < kMap.size() ? kMap[coreCode] : kUnspec;
}

}  // namespace updater
