/*
 * Maps result codes to their English names and errno values to result codes. Lookup dispatches on
 * the code's facility to one of two tables of code and text pairs, and codes found in neither give
 * a fixed unknown text. Errno values without their own entry are packed into one code range, and
 * values too large for that range collapse to the unspecified platform error.
 */
#include "oxa/result_codes.h"

#include <cerrno>

namespace oxa {
namespace {

constexpr char kUnknown[] = "Unknown result code";

// Takes the length from the array size, minus the terminating zero, so no strlen runs and the
// table can be constexpr.
template <size_t N>
constexpr ResultCodeText T(const char (&s)[N]) {
  return {s, N - 1};
}

// A code compared as uint32_t, so the sign of result_t never affects matching.
struct Entry {
  uint32_t code;
  ResultCodeText text;
};

// Order has no meaning because lookup is a linear scan; if a code were listed twice, the first
// entry would win.
constexpr Entry kGeneral[] = {
    {0x00000000u, T("No error")},
    {0x00000001u, T("False")},
    {0x80000001u, T("Interface not supported")},
    {0x80000040u, T("Unexpected")},
    {0x80000041u, T("Out of memory")},
    {0x80000042u, T("Not supported")},
    {0x80000043u, T("Not implemented")},
    {0x80000044u, T("Buffer too small")},
    {0x80000045u, T("Access denied")},
    {0x80000046u, T("Invalid argument")},
    {0x80000047u, T("Bad cast")},
    {0x8000004Au, T("Not matched")},
    {0x8000004Bu, T("Unspecified error")},
    {0x8000004Cu, T("Not found")},
    {0x8000004Du, T("Found")},
    {0x8000004Fu, T("Locked")},
    {0x80000050u, T("Not locked")},
    {0x80000051u, T("Operation cancelled")},
    {0x80000057u, T("Method not found")},
    {0x80000058u, T("Stack is empty")},
    {0x80000059u, T("Media error")},
    {0x8000005Au, T("Invalid signature")},
    {0x8000005Bu, T("Invalid version")},
    {0x8000005Cu, T("Invalid size")},
    {0x8000005Du, T("Invalid type")},
    {0x8000005Eu, T("Out of range")},
    {0x80000062u, T("Out of space")},
    {0x80000063u, T("Not ready")},
    {0x80000064u, T("Less than")},
    {0x80000065u, T("More than")},
    {0x80000066u, T("Prohibited")},
    {0x80000067u, T("Already done")},
    {0x80000068u, T("Need reboot")},
    {0x80000069u, T("Bases corrupted")},
    {0x8000006Au, T("Invalid state")},
    {0x8000006Bu, T("Not initialized")},
    {0x8000006Cu, T("Insufficient resources")},
    {0x80000071u, T("Invalid result")},
    {0x80000072u, T("Unknown exception")},
    {0x80000076u, T("Meta information not found")},
    {0x80000077u, T("Numerical type overflow")},
    {0x80000078u, T("File is too big")},
    {0x80000079u, T("Trace level ok")},
    {0x8000007Au, T("Trace level prohibited")},
    {0x80000100u, T("Class not found")},
    {0x80000101u, T("Settings are required")},
    {0x80000102u, T("Unexpected settings")},
    {0x80000103u, T("Wrong settings type")},
    {0x80000104u, T("Wrong settings revision")},
    {0x80000105u, T("Settings not found")},
    {0x80000106u, T("Object is untrusted")},
    {0x80000150u, T("No current exception")},
    {0x80000151u, T("Exception has no result code")},
    {0x80000152u, T("Exception with successful result code")},
    {0x80000180u, T("Property not found")},
    {0x80000221u, T("Operation timeout")},
    {0x80000300u, T("Invalid symbol")},
    {0x80000301u, T("Non dec symbol")},
    {0x80000302u, T("Non hex symbol")},
    {0x80000303u, T("Non base64 symbol")},
    {0x80000310u, T("Syntax error")},
    {0x80000311u, T("GUID syntax error")},
    {0x80000312u, T("OID syntax error")},
    {0x80000313u, T("DateTime syntax error")},
};

// Codes of the platform facility, found only when ResultFacility reports kFacilityPlatform.
constexpr Entry kPlatform[] = {
    {0x80010100u, T("Unspecified platform error")},
    {0x80010101u, T("Invalid handle")},
    {0x80010102u, T("File not found")},
    {0x80010103u, T("Path not found")},
    {0x80010104u, T("Sharing violation")},
    {0x80010105u, T("Already exists")},
    {0x80010106u, T("Wait abandoned")},
    {0x80010107u, T("Symbol not found")},
    {0x80010108u, T("Sxs is incorrect")},
    {0x80010109u, T("Invalid path name")},
    {0x80010110u, T("Cannot open an anonymous level security token")},
    {0x80010111u, T("Password is invalid")},
    {0x80010112u, T("Module not found")},
    {0x80010113u, T("System image bad signature")},
    {0x80010114u, T("Cloud file request aborted")},
    {0x80010115u, T("Memory mapping failed")},
    {0x80010116u, T("Network error")},
};

// Returns the first entry whose code equals the unsigned form of code. Codes in no entry get the
// fixed unknown text, never an empty one.
template <size_t N>
ResultCodeText Find(const Entry (&table)[N], result_t code) {
  for (const Entry& e : table) {
    if (e.code == static_cast<uint32_t>(code)) return e.text;
  }
  return T(kUnknown);
}

}  // namespace

ResultCodeText GetResultCodeName(result_t code) { return Find(kGeneral, code); }

ResultCodeText GetPlatformResultCodeName(result_t code) { return Find(kPlatform, code); }

// A code listed in a table whose facility is not the one that table serves still comes back as
// unknown.
ResultCodeText GetResultCodeMessage(result_t code) {
  switch (ResultFacility(code)) {
    case kFacilityGeneral:
      return GetResultCodeName(code);
    case kFacilityPlatform:
      return GetPlatformResultCodeName(code);
    default:
      return T(kUnknown);
  }
}

// Several errno values may share one result, as EPERM and EACCES both give access denied.
result_t ErrnoToResultCode(unsigned errno_value) {
  switch (errno_value) {
    case 0:
      return kOk;
    case EPERM:
    case EACCES:
      return kErrAccessDenied;
    case ENOENT:
      return kErrFileNotFound;
    case EIO:
      return kErrMediaError;
    case EBADF:
      return kErrInvalidHandle;
    case ENOMEM:
      return kErrOutOfMemory;
    case EBUSY:
    case ETXTBSY:
      return kErrLocked;
    case EEXIST:
      return kErrAlreadyExists;
    case ENOTDIR:
      return kErrPathNotFound;
    case EINVAL:
      return kErrInvalidArgument;
    case ENOSPC:
      return kErrOutOfSpace;
    case ENAMETOOLONG:
      return kErrInvalidSize;
    case ELOOP:
      return kErrInvalidState;
    case EOVERFLOW:
      return kErrBufferTooSmall;
    default:
      break;
  }
  // Unmapped values are packed into the low 16 bits of a fixed range, for example errno 110 gives
  // 0x8006006E. Larger values would spill into the range's own bits, so they collapse to one code.
  if (errno_value > 0xFFFF) return kErrUnspecifiedPlatformError;
  return MakeResult(0x80060000u | errno_value);
}

namespace posix {
// Must run before any other call can change errno.
result_t LastErrorResult() { return ErrnoToResultCode(static_cast<unsigned>(errno)); }
}  // namespace posix

}  // namespace oxa
