// System error numbers as engine result codes.
#include <errno.h>

#include "zemsdk/engine/runtime/runtime_services.h"

namespace zemsdk {
namespace engine {

// Unlisted errors keep their number as kZemSystemErrorBase combined with its low 28 bits.
ZemResult MapSystemError(int error) {
  switch (error) {
    case 0: return kZemOk;
    case EPERM: case EACCES: case EISDIR: case ETXTBSY: case EROFS: return kZemAccessDenied;
    case ENOENT: case ENOTDIR: return kZemNotFound;
    case EBADF: case EINVAL: return kZemInvalidArgument;
    case ENOMEM: return kZemOutOfMemory;
    case EEXIST: return kZemAlreadyExists;
    case ENOSPC: return kZemNoSpace;
    case ETIMEDOUT: return kZemTimedOut;
    default:
      return MakeZemResult(kZemSystemErrorBase | (static_cast<uint32_t>(error) & 0x0FFFFFFFu));
  }
}

// A narrower mapping than MapSystemError; any unlisted error becomes kZemUnspecified and its
// number is lost.
ZemResult MapLoaderErrno(int error) {
  switch (error) {
    case 0: return kZemOk;
    case ENOENT: return kZemNotFound;
    case E2BIG: return kZemBufferTooSmall;
    case EBADF: case EINVAL: return kZemInvalidArgument;
    case ENOMEM: return kZemOutOfMemory;
    case EACCES: return kZemAccessDenied;
    case EEXIST: return kZemAlreadyExists;
    case ECONNABORTED: case ECONNRESET: case ECONNREFUSED: case EHOSTUNREACH:
      return kZemConnectionFailure;
    case ETIMEDOUT: return kZemTimedOut;
    case EALREADY: return kZemAlreadyDone;
    case ECANCELED: return kZemCancelled;
    default: return kZemUnspecified;
  }
}

// Reads errno at call time, so it must come straight after the failing call.
ZemResult MapLoaderError() { return MapLoaderErrno(errno); }

}  // namespace engine
}  // namespace zemsdk
