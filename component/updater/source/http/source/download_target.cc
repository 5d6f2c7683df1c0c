#include "varno/http/download_target.h"

#include <new>
#include <stdexcept>

namespace VARNO {

UpdateResult BufferDownloadTarget::write(const uint8_t* data, size_t length) {
  try {
    buffer_.insert(buffer_.end(), data, data + length);
  } catch (const std::bad_alloc&) {
    return kUpdLogicError;
  } catch (const std::length_error&) {
    return kUpdLogicError;
  }
  return kUpdOk;
}

UpdateResult LimitedBufferDownloadTarget::write(const uint8_t* data, size_t length) {
  if (length > limit_ || buffer_.size() > limit_ - length) return kUpdDownloadError;
  return BufferDownloadTarget::write(data, length);
}

}  // namespace VARNO
