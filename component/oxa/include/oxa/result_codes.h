// Result codes: the outcome of every framework operation.
//
// A code is a signed 32-bit value; it is a failure exactly when negative.
// Bits 16-30 hold the facility (0 general, 1 platform, 6 errno carried
// through), bits 0-15 the number. Texts are plain ASCII and constant.
#pragma once

#include <cstddef>
#include <cstdint>

namespace oxa {

using result_t = int32_t;

[[nodiscard]] constexpr result_t MakeResult(uint32_t code) { return static_cast<result_t>(code); }
constexpr bool Succeeded(result_t r) { return r >= 0; }
constexpr bool Failed(result_t r) { return r < 0; }
constexpr uint32_t ResultFacility(result_t r) { return (static_cast<uint32_t>(r) >> 16) & 0x7FFF; }

constexpr uint32_t kFacilityGeneral = 0;
constexpr uint32_t kFacilityPlatform = 1;
constexpr uint32_t kFacilityErrno = 6;

constexpr result_t kOk = MakeResult(0x00000000u);  // "No error"
constexpr result_t kFalse = MakeResult(0x00000001u);  // "False"
constexpr result_t kErrInterfaceNotSupported = MakeResult(0x80000001u);  // "Interface not supported"
constexpr result_t kErrUnexpected = MakeResult(0x80000040u);  // "Unexpected"
constexpr result_t kErrOutOfMemory = MakeResult(0x80000041u);  // "Out of memory"
constexpr result_t kErrNotSupported = MakeResult(0x80000042u);  // "Not supported"
constexpr result_t kErrNotImplemented = MakeResult(0x80000043u);  // "Not implemented"
constexpr result_t kErrBufferTooSmall = MakeResult(0x80000044u);  // "Buffer too small"
constexpr result_t kErrAccessDenied = MakeResult(0x80000045u);  // "Access denied"
constexpr result_t kErrInvalidArgument = MakeResult(0x80000046u);  // "Invalid argument"
constexpr result_t kErrBadCast = MakeResult(0x80000047u);  // "Bad cast"
constexpr result_t kErrNotMatched = MakeResult(0x8000004Au);  // "Not matched"
constexpr result_t kErrUnspecifiedError = MakeResult(0x8000004Bu);  // "Unspecified error"
constexpr result_t kErrNotFound = MakeResult(0x8000004Cu);  // "Not found"
constexpr result_t kErrFound = MakeResult(0x8000004Du);  // "Found"
constexpr result_t kErrLocked = MakeResult(0x8000004Fu);  // "Locked"
constexpr result_t kErrNotLocked = MakeResult(0x80000050u);  // "Not locked"
constexpr result_t kErrOperationCancelled = MakeResult(0x80000051u);  // "Operation cancelled"
constexpr result_t kErrMethodNotFound = MakeResult(0x80000057u);  // "Method not found"
constexpr result_t kErrStackIsEmpty = MakeResult(0x80000058u);  // "Stack is empty"
constexpr result_t kErrMediaError = MakeResult(0x80000059u);  // "Media error"
constexpr result_t kErrInvalidSignature = MakeResult(0x8000005Au);  // "Invalid signature"
constexpr result_t kErrInvalidVersion = MakeResult(0x8000005Bu);  // "Invalid version"
constexpr result_t kErrInvalidSize = MakeResult(0x8000005Cu);  // "Invalid size"
constexpr result_t kErrInvalidType = MakeResult(0x8000005Du);  // "Invalid type"
constexpr result_t kErrOutOfRange = MakeResult(0x8000005Eu);  // "Out of range"
constexpr result_t kErrOutOfSpace = MakeResult(0x80000062u);  // "Out of space"
constexpr result_t kErrNotReady = MakeResult(0x80000063u);  // "Not ready"
constexpr result_t kErrLessThan = MakeResult(0x80000064u);  // "Less than"
constexpr result_t kErrMoreThan = MakeResult(0x80000065u);  // "More than"
constexpr result_t kErrProhibited = MakeResult(0x80000066u);  // "Prohibited"
constexpr result_t kErrAlreadyDone = MakeResult(0x80000067u);  // "Already done"
constexpr result_t kErrNeedReboot = MakeResult(0x80000068u);  // "Need reboot"
constexpr result_t kErrBasesCorrupted = MakeResult(0x80000069u);  // "Bases corrupted"
constexpr result_t kErrInvalidState = MakeResult(0x8000006Au);  // "Invalid state"
constexpr result_t kErrNotInitialized = MakeResult(0x8000006Bu);  // "Not initialized"
constexpr result_t kErrInsufficientResources = MakeResult(0x8000006Cu);  // "Insufficient resources"
constexpr result_t kErrInvalidResult = MakeResult(0x80000071u);  // "Invalid result"
constexpr result_t kErrUnknownException = MakeResult(0x80000072u);  // "Unknown exception"
constexpr result_t kErrMetaInformationNotFound = MakeResult(0x80000076u);  // "Meta information not found"
constexpr result_t kErrNumericalTypeOverflow = MakeResult(0x80000077u);  // "Numerical type overflow"
constexpr result_t kErrFileIsTooBig = MakeResult(0x80000078u);  // "File is too big"
constexpr result_t kErrTraceLevelOk = MakeResult(0x80000079u);  // "Trace level ok"
constexpr result_t kErrTraceLevelProhibited = MakeResult(0x8000007Au);  // "Trace level prohibited"
constexpr result_t kErrClassNotFound = MakeResult(0x80000100u);  // "Class not found"
constexpr result_t kErrSettingsAreRequired = MakeResult(0x80000101u);  // "Settings are required"
constexpr result_t kErrUnexpectedSettings = MakeResult(0x80000102u);  // "Unexpected settings"
constexpr result_t kErrWrongSettingsType = MakeResult(0x80000103u);  // "Wrong settings type"
constexpr result_t kErrWrongSettingsRevision = MakeResult(0x80000104u);  // "Wrong settings revision"
constexpr result_t kErrSettingsNotFound = MakeResult(0x80000105u);  // "Settings not found"
constexpr result_t kErrObjectIsUntrusted = MakeResult(0x80000106u);  // "Object is untrusted"
constexpr result_t kErrNoCurrentException = MakeResult(0x80000150u);  // "No current exception"
constexpr result_t kErrExceptionHasNoResultCode = MakeResult(0x80000151u);  // "Exception has no result code"
constexpr result_t kErrExceptionWithSuccessfulResultCode = MakeResult(0x80000152u);  // "Exception with successful result code"
constexpr result_t kErrPropertyNotFound = MakeResult(0x80000180u);  // "Property not found"
constexpr result_t kErrOperationTimeout = MakeResult(0x80000221u);  // "Operation timeout"
constexpr result_t kErrInvalidSymbol = MakeResult(0x80000300u);  // "Invalid symbol"
constexpr result_t kErrNonDecSymbol = MakeResult(0x80000301u);  // "Non dec symbol"
constexpr result_t kErrNonHexSymbol = MakeResult(0x80000302u);  // "Non hex symbol"
constexpr result_t kErrNonBase64Symbol = MakeResult(0x80000303u);  // "Non base64 symbol"
constexpr result_t kErrSyntaxError = MakeResult(0x80000310u);  // "Syntax error"
constexpr result_t kErrGUIDSyntaxError = MakeResult(0x80000311u);  // "GUID syntax error"
constexpr result_t kErrOIDSyntaxError = MakeResult(0x80000312u);  // "OID syntax error"
constexpr result_t kErrDateTimeSyntaxError = MakeResult(0x80000313u);  // "DateTime syntax error"
constexpr result_t kErrUnspecifiedPlatformError = MakeResult(0x80010100u);  // "Unspecified platform error"
constexpr result_t kErrInvalidHandle = MakeResult(0x80010101u);  // "Invalid handle"
constexpr result_t kErrFileNotFound = MakeResult(0x80010102u);  // "File not found"
constexpr result_t kErrPathNotFound = MakeResult(0x80010103u);  // "Path not found"
constexpr result_t kErrSharingViolation = MakeResult(0x80010104u);  // "Sharing violation"
constexpr result_t kErrAlreadyExists = MakeResult(0x80010105u);  // "Already exists"
constexpr result_t kErrWaitAbandoned = MakeResult(0x80010106u);  // "Wait abandoned"
constexpr result_t kErrSymbolNotFound = MakeResult(0x80010107u);  // "Symbol not found"
constexpr result_t kErrSxsIsIncorrect = MakeResult(0x80010108u);  // "Sxs is incorrect"
constexpr result_t kErrInvalidPathName = MakeResult(0x80010109u);  // "Invalid path name"
constexpr result_t kErrCannotOpenAnAnonymousLevelSecurityToken = MakeResult(0x80010110u);  // "Cannot open an anonymous level security token"
constexpr result_t kErrPasswordIsInvalid = MakeResult(0x80010111u);  // "Password is invalid"
constexpr result_t kErrModuleNotFound = MakeResult(0x80010112u);  // "Module not found"
constexpr result_t kErrSystemImageBadSignature = MakeResult(0x80010113u);  // "System image bad signature"
constexpr result_t kErrCloudFileRequestAborted = MakeResult(0x80010114u);  // "Cloud file request aborted"
constexpr result_t kErrMemoryMappingFailed = MakeResult(0x80010115u);  // "Memory mapping failed"
constexpr result_t kErrNetworkError = MakeResult(0x80010116u);  // "Network error"

// A name as a (text, length) pair from a constant table.
struct ResultCodeText {
  const char* text;
  size_t length;
};

// Name of a general-facility code; "Unknown result code" for any other value.
ResultCodeText GetResultCodeName(result_t code);
// Name of a platform-facility code; "Unknown result code" for any other value.
ResultCodeText GetPlatformResultCodeName(result_t code);
// Dispatches on the facility: general, platform, else "Unknown result code".
ResultCodeText GetResultCodeMessage(result_t code);

// Maps a Linux errno value to a result code.
[[nodiscard]] result_t ErrnoToResultCode(unsigned errno_value);

namespace posix {
// ErrnoToResultCode of the calling thread's current errno.
[[nodiscard]] result_t LastErrorResult();
}  // namespace posix

}  // namespace oxa
