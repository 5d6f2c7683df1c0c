/*
 * Appends downloaded bytes to an in-memory buffer, reserving room ahead when the expected size is
 * known. The limited variant refuses writes past its byte limit before passing them on.
 */
#include "varno/http/download_target.h"

#include <algorithm>
#include <new>
#include <stdexcept>

namespace VARNO {
namespace {

// The first room taken for an expected body before anything proves its size.
constexpr size_t kFirstRoom = 1u << 20;

}  // namespace

// Reserves the smaller of the expected size and twice the capacity (at least kFirstRoom), but only
// when that covers the current need: capacity 0 and 5 MiB expected reserves 1 MiB on the first
// write. Otherwise insert grows the buffer itself. Allocation and length failures become
// kUpdLogicError.
UpdateResult BufferDownloadTarget::write(const uint8_t* data, size_t length) {
  try {
    const size_t need = buffer_.size() + length;
    if (need > buffer_.capacity() && expected_ > buffer_.capacity()) {
      const uint64_t step = std::max<uint64_t>(uint64_t(buffer_.capacity()) * 2, kFirstRoom);
      const uint64_t room = std::min(expected_, step);
      if (room >= need && room <= buffer_.max_size()) buffer_.reserve(static_cast<size_t>(room));
    }
    buffer_.insert(buffer_.end(), data, data + length);
  } catch (const std::bad_alloc&) {
    return kUpdLogicError;
  } catch (const std::length_error&) {
    return kUpdLogicError;
  }
  return kUpdOk;
}

UpdateResult LimitedBufferDownloadTarget::write(const uint8_t* data, size_t length) {
  // Comparing against limit_ - length after checking length <= limit_ keeps the sum from
  // overflowing. A write that reaches exactly limit_ is allowed.
  if (length > limit_ || buffer_.size() > limit_ - length) return kUpdDownloadError;
  return BufferDownloadTarget::write(data, length);
}

}  // namespace VARNO
