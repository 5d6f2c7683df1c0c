// Update result codes: what every operation of the updater core answers.
//
// 0 is success; 1 to 56 are failures and warnings; 100 to 120 are journal
// event codes that share the text table. Texts are static and ASCII.
// Thread-safe (constant data only).
#pragma once

#include <cstdint>
#include <stdexcept>

#include "varno/base/nocase_string.h"

namespace VARNO {

using UpdateResult = int32_t;

enum : UpdateResult {
  kUpdOk = 0,
  kUpdFolderCreateFailed = 1,
  kUpdNoPermission = 2,
  kUpdNoSuchFile = 3,
  kUpdDiskFull = 4,
  kUpdFileNotOnSource = 6,
  kUpdNoValidSource = 9,
  kUpdAllUpToDate = 10,
  kUpdNotAllComponentsUpdated = 11,
  kUpdComponentRejected = 12,
  kUpdBlackListFailed = 14,
  kUpdBadConfiguration = 15,
  kUpdInvalidSignature = 17,
  kUpdFileOperationFailure = 18,
  kUpdCancelled = 19,
  kUpdRollbackFilesAbsent = 21,
  kUpdIndexDamaged = 22,
  kUpdLogicError = 27,
  kUpdDownloadError = 28,
  kUpdConnectionClosed = 29,
  kUpdTimeout = 30,
  kUpdFtpAuthFailed = 31,
  kUpdProxyAuthFailed = 32,
  kUpdDnsFailed = 33,
  kUpdAdminServerConnectFailed = 34,
  kUpdRetranslationOnly = 35,
  kUpdNothingRequested = 36,
  kUpdRetranslationFailed = 37,
  kUpdCannotConnect = 38,
  kUpdAbortedAfterCheck = 39,
  kUpdSourceAuthFailed = 40,
  kUpdProxyConnectFailed = 41,
  kUpdProxyDnsFailed = 42,
  kUpdAdminInvalidTransportId = 43,
  kUpdAdminBusy = 44,
  kUpdAdminPhysical = 45,
  kUpdAgentPhysical = 46,
  kUpdMasterPhysical = 47,
  kUpdAdminUnknown = 48,
  kUpdAdminBadArguments = 49,
  kUpdAdminReceiveError = 50,
  kUpdAdminReceiveUnknown = 51,
  kUpdBasesInconsistent = 53,
  kUpdTlsError = 54,
  // The source's index is older than the installed one (refused: the bases
  // are never taken back by a source).
  kUpdIndexOlder = 55,
  // The source's index is dated more than a day ahead of the device's clock
  // (refused: one mis-dated release must not keep later ones out).
  kUpdIndexInFuture = 56,
};

// The static text of a result or journal event code; "Unknown" otherwise.
const char* ResultCodeText(UpdateResult code) noexcept;
// 0, 10, 11, 12, 35 and 37: the run did what it could.
bool isSuccess(UpdateResult code) noexcept;
// 28-30, 32-34, 38, 40-51 and 54.
bool isNetworkError(UpdateResult code) noexcept;
// 2, 3 and 6.
bool isFileAccessError(UpdateResult code) noexcept;
// EPERM, EACCES, EROFS: 2; ENOENT: 3; ENOSPC: 4; anything else 18.
[[nodiscard]] UpdateResult ErrnoToResult(int error) noexcept;
// strerror text followed by " (N)".
NoCaseString SystemErrorText(int error);
// Whether a source reaches the network: for the maker's source types 2 to 4
// an empty, "/" or "\" URL; any source with a URL containing "http://" or
// "ftp://".
bool IsNetworkSourceUrl(int32_t source_type, const NoCaseString& url) noexcept;
// Throws std::runtime_error with the message unless the condition holds.
inline void RequireOrThrow(bool condition, const char* message) {
  if (!condition) throw std::runtime_error(message);
}

}  // namespace VARNO
