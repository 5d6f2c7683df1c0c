/*
 * Copies from one IIO to another through a single 32 KiB heap buffer, reading at most one chunk
 * (or what is left of the limit) and writing it out before the next read. The loop ends on a
 * zero-byte or failed read, a failed or short write, or a reached limit. The bytes fully written
 * are reported through copied.
 */
#include "io/copy_stream.h"

#include <memory>
#include <new>

namespace oxa {
namespace detail {

namespace {
constexpr uint32_t kCopyChunk = 0x8000;
}  // namespace

result_t CopyStream(IIO* source, IIO* target, const uint64_t* limit, uint64_t* copied) noexcept {
  // Allocated with nothrow so that a failed allocation becomes kErrOutOfMemory in this noexcept
  // function.
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kCopyChunk]);
  if (!buffer) return kErrOutOfMemory;
  uint64_t total = 0;
  result_t result = kOk;
  for (;;) {
    uint32_t chunk = kCopyChunk;
    if (limit != nullptr) {
      // A limit of 0 ends the loop before any read, returning kOk with 0 copied.
      const uint64_t left = *limit - total;
      if (left == 0) break;
      if (left < chunk) chunk = static_cast<uint32_t>(left);
    }
    uint32_t read = 0;
    result = source->Read(buffer.get(), chunk, &read);
    // A zero-byte read ends the copy, and its own result is returned.
    if (Failed(result) || read == 0) break;
    uint32_t written = 0;
    result = target->Write(buffer.get(), read, &written);
    if (Failed(result)) break;
    // A short write ends the copy without counting that chunk.
    if (written != read) {
      result = kErrUnspecifiedError;
      break;
    }
    total += read;
  }
  if (copied != nullptr) *copied = total;
  return result;
}

}  // namespace detail
}  // namespace oxa
