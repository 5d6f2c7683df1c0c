// Engine result codes: the signed 32-bit codes every engine-side object, the
// runtime layer and the engine host return (0 success, negative failure), and
// the narrowing the host applies before a result reaches its caller.
// Header-only; no state.
#pragma once

#include <cstdint>

using ZemResult = int32_t;

namespace zemsdk {
namespace engine {

[[nodiscard]] constexpr ZemResult MakeZemResult(uint32_t code) {
  return static_cast<ZemResult>(code);
}

constexpr ZemResult kZemOk = 0;
// A read that returned fewer bytes than asked.
constexpr ZemResult kZemPartialRead = 65;
// 0x41: a success code some engine operations return; narrowed to 0.
constexpr ZemResult kZemFalse = 0x41;
constexpr ZemResult kZemUnexpected = MakeZemResult(0x80000040);
constexpr ZemResult kZemOutOfMemory = MakeZemResult(0x80000041);
constexpr ZemResult kZemNotImplemented = MakeZemResult(0x80000043);
constexpr ZemResult kZemBufferTooSmall = MakeZemResult(0x80000044);
constexpr ZemResult kZemAccessDenied = MakeZemResult(0x80000045);
constexpr ZemResult kZemInvalidArgument = MakeZemResult(0x80000046);
constexpr ZemResult kZemUnspecified = MakeZemResult(0x8000004B);
constexpr ZemResult kZemNotFound = MakeZemResult(0x8000004C);
constexpr ZemResult kZemAlreadyExists = MakeZemResult(0x8000004D);
constexpr ZemResult kZemLocked = MakeZemResult(0x8000004F);
constexpr ZemResult kZemCancelled = MakeZemResult(0x80000051);
constexpr ZemResult kZemNoSpace = MakeZemResult(0x80000062);
constexpr ZemResult kZemAlreadyDone = MakeZemResult(0x80000067);
constexpr ZemResult kZemNotReady = MakeZemResult(0x800000C2);
constexpr ZemResult kZemEndOfFile = MakeZemResult(0x800000CA);
constexpr ZemResult kZemTimedOut = MakeZemResult(0x80000221);
constexpr ZemResult kZemConnectionFailure = MakeZemResult(0x9ABE0004);
// A system error without an engine equivalent: this base OR the error number.
constexpr uint32_t kZemSystemErrorBase = 0xA0000000u;

constexpr bool ZemSucceeded(ZemResult r) { return r >= 0; }
constexpr bool ZemFailed(ZemResult r) { return r < 0; }

// The host's narrowing: a fixed set of codes passes, every other failure (and
// every positive code but 0x41) becomes "Unspecified error".
[[nodiscard]] constexpr ZemResult NormalizeResult(ZemResult result) {
  if (result == 0 || result == kZemFalse) return 0;
  const uint32_t code = static_cast<uint32_t>(result);
  if (code == 0x1ABE0001u || code == 0x1ABE0002u) return result;
  if (result > 0) return kZemUnspecified;
  switch (code) {
    case 0x80000040u: case 0x80000041u: case 0x80000043u: case 0x80000045u:
    case 0x80000046u: case 0x8000004Bu: case 0x8000004Cu: case 0x8000004Du:
    case 0x8000004Fu: case 0x80000051u: case 0x80000058u: case 0x80000062u:
    case 0x80000067u: case 0x800000C2u: case 0x800000CAu: case 0x800000CBu:
    case 0x800000D8u:
      return result;
    default:
      break;
  }
  if (code >= 0x9ABF0001u && code <= 0x9ABF0005u) return result;
  return kZemUnspecified;
}

}  // namespace engine
}  // namespace zemsdk
