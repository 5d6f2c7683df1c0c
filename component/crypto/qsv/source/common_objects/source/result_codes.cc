/*
 * Translates between the core library's negative int32 codes and oxa result codes in both
 * directions, and traces an exception chain with a "qsv: " prefix.
 */
#include "crypto/qsv/common_objects/result_codes.h"

#include "oxa/exceptions.h"

namespace crypto {
namespace qsv {
namespace common_objects {

oxa::result_t MapCoreResult(int32_t core) noexcept {
  // A non-negative core code is not an error, so a request to map one yields kErrUnexpected rather
  // than any success value.
  if (core >= 0) return oxa::kErrUnexpected;
  switch (core) {
    case -1:
      return oxa::kErrNotInitialized;
    case -2:
      return oxa::kErrInvalidState;
    case -3:
      return oxa::kErrInvalidArgument;
    case -5:
      return oxa::kErrNotImplemented;
    case -7:
      return oxa::kErrOutOfMemory;
    case -10:
      return oxa::kErrAlreadyExists;
    case -11:
      return oxa::kErrNotFound;
    case -13:
      return oxa::kErrInvalidSignature;
    case -14:
      return oxa::kErrInvalidSize;
    case -17:
      return oxa::kErrObjectIsUntrusted;
    // Any negative core code not listed, for example -4 or -9, becomes kErrUnspecifiedError.
    default:
      return oxa::kErrUnspecifiedError;
  }
}

[[nodiscard]] int32_t MapToCoreResult(oxa::result_t code) noexcept {
  switch (static_cast<uint32_t>(code)) {
    case 0x80000041u:
      return -7;
    case 0x80000043u:
      return -5;
    case 0x80000046u:
      return -3;
    case 0x8000004Cu:
      return -11;
    case 0x8000005Au:
      return -13;
    case 0x8000005Cu:
      return -14;
    case 0x8000006Au:
      return -2;
    case 0x8000006Bu:
      return -1;
    case 0x80000106u:
      return -17;
    case 0x80010105u:
      return -10;
    // Any result not listed, including 0, maps to the core's -8.
    default:
      return -8;
  }
}

oxa::result_t TraceQsvException(oxa::ITracer* tracer) noexcept {
  return oxa::TraceExceptionChain(tracer, "qsv: ");
}

}  // namespace common_objects
}  // namespace qsv
}  // namespace crypto
