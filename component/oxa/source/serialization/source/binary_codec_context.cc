/*
 * Holds the output bytes of one binary serializer call. Append and WriteAt put bytes at absolute
 * offsets, and Grow makes room by doubling through the allocator. Without an allocator, Grow
 * either fails or, when counting is allowed, switches to counting: sizes are still tracked but
 * nothing is copied. Over a stream, flushed_ counts bytes already sent and size_ counts bytes held
 * in the buffer. BeginFrame and EndFrame count open length fields, and Append and EndFrame flush
 * only when none is open. The destructor frees the buffer unless it was borrowed or handed out by
 * Release.
 */
#include "binary_codec_context.h"

#include <cstring>

namespace services {
namespace detail {
namespace {

// Over a stream, bytes are handed on in blocks of about this size.
constexpr uint32_t kStreamBlock = 64 * 1024;

}  // namespace

BinaryCodecContext::~BinaryCodecContext() {
  // Release sets borrowed_, so a handed-out buffer is skipped here just like the caller's own.
  if (!borrowed_ && data_ != nullptr && allocator_ != nullptr) allocator_->Free(data_);
}

oxa::result_t BinaryCodecContext::Grow(uint64_t end) noexcept {
  // `end` is relative to the held buffer, not the whole output; a write that already fits needs
  // nothing.
  if (end <= capacity_) return oxa::kOk;
  // Capacity is 32-bit. A counting context only tracks sizes, so it lets larger ends pass.
  if (end >= 0xFFFFFFFFu) return counting() ? oxa::kOk : oxa::kErrOutOfMemory;
  if (counting()) return oxa::kOk;
  // Doubling, at least 32 bytes, and room for the write.
  uint64_t candidate = uint64_t{capacity_} * 2;
  if (candidate > 0xFFFFFFFFu) candidate = 0xFFFFFFFFu;
  if (candidate < 32) candidate = 32;
  // The new size is the larger of the doubled capacity and one past the end. With capacity 40 and
  // end 100, the doubled 80 is too small, so the buffer becomes 101; with capacity 100 and end 101
  // it becomes 200.
  const uint32_t grown = static_cast<uint32_t>(candidate > end + 1 ? candidate : end + 1);
  if (allocator_ == nullptr) {
    // Without an allocator the buffer cannot move. Counting starts only if the constructor allowed
    // it, and later calls return early above.
    if ((count_flags_ & kCountAllowed) == 0) return oxa::kErrBufferTooSmall;
    count_flags_ |= kCountStarted;
    capacity_ = grown;
    return oxa::kOk;
  }
  uint8_t* block = static_cast<uint8_t*>(allocator_->Allocate(grown));
  if (block == nullptr) return oxa::kErrOutOfMemory;
  // Only the size_ bytes in use are copied; the rest of the old capacity holds nothing.
  if (size_ != 0) std::memcpy(block, data_, size_);
  // A borrowed buffer belongs to the caller and stays. From here on the context owns the new
  // block.
  if (!borrowed_ && data_ != nullptr) allocator_->Free(data_);
  borrowed_ = false;
  data_ = block;
  capacity_ = grown;
  return oxa::kOk;
}

oxa::result_t BinaryCodecContext::Append(const uint8_t* data, uint32_t size) noexcept {
  // A flush is considered only over a stream, with no length field open, and when the held and new
  // bytes together pass one block.
  if (stream_ != nullptr && open_frames_ == 0 && uint64_t{size_} + size > kStreamBlock) {
    // Nothing waits for a patch: the held bytes go, and a long run with them.
    oxa::result_t r = Flush();
    if (oxa::Failed(r)) return r;
    // A run of at least a block skips the buffer. flushed_ advances so later absolute offsets
    // still line up.
    if (size >= kStreamBlock) {
      r = oxa::binary::WriteAll(stream_, data, size);
      if (oxa::Succeeded(r)) flushed_ += size;
      return r;
    }
  }
  // Otherwise the bytes go at the absolute end of the output, which is the sent bytes plus the
  // held bytes.
  return WriteAt(flushed_ + size_, data, size);
}

oxa::result_t BinaryCodecContext::EndFrame() noexcept {
  if (open_frames_ != 0) --open_frames_;
  // Only closing the outermost frame can release bytes, and only once a block has gathered.
  return open_frames_ == 0 && size_ >= kStreamBlock ? Flush() : oxa::kOk;
}

oxa::result_t BinaryCodecContext::Flush() noexcept {
  // Memory output has no stream, so its bytes simply stay in the buffer.
  if (stream_ == nullptr || size_ == 0) return oxa::kOk;
  const oxa::result_t r = oxa::binary::WriteAll(stream_, data_, size_);
  if (oxa::Failed(r)) return r;
  flushed_ += size_;
  size_ = 0;
  return oxa::kOk;
}

oxa::result_t BinaryCodecContext::WriteAt(uint64_t absolute, const uint8_t* data, uint32_t size) noexcept {
  // Over a stream only held-back bytes can be patched.
  if (absolute < flushed_) return oxa::kErrUnexpected;
  // The offset becomes relative to the buffer, whose first byte sits at absolute position
  // flushed_.
  const uint64_t offset = absolute - flushed_;
  const uint64_t end = offset + size;
  const oxa::result_t r = Grow(end);
  if (oxa::Failed(r)) return r;
  // While counting there may be no buffer, so only the size moves.
  if (!counting() && size != 0) std::memcpy(data_ + offset, data, size);
  // The size is clamped to 32 bits; an end that large can only pass Grow while counting.
  if (end > size_) size_ = end > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(end);
  return oxa::kOk;
}

}  // namespace detail
}  // namespace services
