// The bytes of one binary serializer call: a growable output buffer (with
// counting when it may not grow) and the bounded reader of the input.
#pragma once

#include <cstdint>

#include "oxa/io.h"
#include "oxa/object.h"
#include "oxa/serialization/binary_stream_format.h"

namespace services {
namespace detail {

// Output of one call. Owns the buffer it allocated until Release(); a
// borrowed buffer (the caller's) is never freed.
//
// Over a stream, bytes go to the stream in blocks once no length field
// before them is still open; the bytes of an open frame wait in the buffer
// until its field is patched, so no seek is needed and pipes serve too.
class BinaryCodecContext final : public oxa::binary::BinarySink {
 public:
  // `allocator` may be null (the buffer cannot grow); with `count_allowed`
  // a write that does not fit starts counting instead of failing.
  BinaryCodecContext(uint8_t* buffer, uint32_t capacity, oxa::IAllocator* allocator, bool count_allowed) noexcept
      : data_(buffer), capacity_(buffer != nullptr ? capacity : 0), allocator_(allocator),
        borrowed_(buffer != nullptr), count_flags_(count_allowed ? kCountAllowed : 0) {}
  // Writes through `stream`; the pending buffer grows with `allocator`.
  BinaryCodecContext(oxa::IIO* stream, oxa::IAllocator* allocator) noexcept
      : data_(nullptr), capacity_(0), allocator_(allocator), borrowed_(false), count_flags_(0), stream_(stream) {}
  BinaryCodecContext(const BinaryCodecContext&) = delete;
  BinaryCodecContext& operator=(const BinaryCodecContext&) = delete;
  ~BinaryCodecContext();

  [[nodiscard]] oxa::result_t Append(const uint8_t* data, uint32_t size) noexcept override;
  // Writes at `offset`, growing like Append and raising the size when the
  // bytes end beyond it.
  [[nodiscard]] oxa::result_t WriteAt(uint64_t offset, const uint8_t* data, uint32_t size) noexcept;
  // A length field opens at the current end / was patched: over a stream
  // the bytes after an open field are held back.
  void BeginFrame() noexcept { ++open_frames_; }
  [[nodiscard]] oxa::result_t EndFrame() noexcept;
  // Sends what is held back (nothing for memory).
  [[nodiscard]] oxa::result_t Flush() noexcept;

  // Bytes written so far (over a stream: sent and held back).
  uint64_t size() const noexcept { return flushed_ + size_; }
  uint8_t* data() const noexcept { return data_; }
  bool counting() const noexcept { return (count_flags_ & kCountStarted) != 0; }
  // Hands the buffer to the caller; the context no longer frees it.
  uint8_t* Release() noexcept {
    // Only memory output is handed out.
    borrowed_ = true;
    return data_;
  }

 private:
  static constexpr uint8_t kCountAllowed = 1;
  static constexpr uint8_t kCountStarted = 2;

  [[nodiscard]] oxa::result_t Grow(uint64_t end) noexcept;

  uint8_t* data_;
  uint32_t capacity_;
  uint32_t size_ = 0;
  oxa::IAllocator* allocator_;
  bool borrowed_;
  uint8_t count_flags_;
  oxa::IIO* stream_ = nullptr;
  uint64_t flushed_ = 0;  // bytes already in the stream
  uint32_t open_frames_ = 0;
};

}  // namespace detail
}  // namespace services
