// Where downloads end: VARNO::IDownloadTarget for the own clients, and
// framework write I/O adapters over a byte vector for clients that write
// through oxa::IIO. The limited variants refuse to grow past a byte limit,
// so that a hostile source cannot make the updater hold an unbounded file.
// The adapters live on the caller's stack (AddRef/Release do nothing); all of
// them borrow the vector. Not synchronised.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "oxa/io.h"
#include "oxa/result_codes.h"
#include "oxa/types/vector.h"
#include "varno/base/result_codes.h"

namespace VARNO {

class IDownloadTarget {
 public:
  virtual uint32_t resumeOffset() = 0;
  virtual uint32_t size() = 0;
  [[nodiscard]] virtual UpdateResult write(const uint8_t* data, size_t length) = 0;

 protected:
  ~IDownloadTarget() = default;
};

class BufferDownloadTarget : public IDownloadTarget {
 public:
  explicit BufferDownloadTarget(std::vector<uint8_t>& buffer) : buffer_(buffer) {}
  virtual ~BufferDownloadTarget() = default;
  uint32_t resumeOffset() override { return 0; }
  uint32_t size() override { return static_cast<uint32_t>(buffer_.size()); }
  // 0, or 27 when memory runs out.
  [[nodiscard]] UpdateResult write(const uint8_t* data, size_t length) override;
  // The size the body is said to have (0: unknown). Room for it is taken in
  // steps that at most double what arrived, so a size that lies costs no
  // more memory than growing with the bytes would; a true one is received
  // without the buffer being moved.
  void expect(uint64_t size) noexcept { expected_ = size; }

 protected:
  std::vector<uint8_t>& buffer_;
  uint64_t expected_ = 0;
};

class Limitter {
 public:
  explicit Limitter(uint64_t limit) : limit_(limit) {}
  uint64_t limit() const noexcept { return limit_; }

 protected:
  uint64_t limit_;
};

class LimitedBufferDownloadTarget : public BufferDownloadTarget, public Limitter {
 public:
  LimitedBufferDownloadTarget(std::vector<uint8_t>& buffer, uint64_t limit)
      : BufferDownloadTarget(buffer), Limitter(limit) {}
  // 28 and nothing appended when the data would pass the limit.
  [[nodiscard]] UpdateResult write(const uint8_t* data, size_t length) override;
};

namespace detail {

// Memory I/O over a byte vector: std::vector or the framework's own vector.
template <class Vector>
class BasicWriteIoAdapter : public oxa::IIO {
 public:
  explicit BasicWriteIoAdapter(Vector& buffer) : buffer_(buffer) {}
  virtual ~BasicWriteIoAdapter() = default;

  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  [[nodiscard]] oxa::result_t QueryInterface(oxa::iid_t iid, void** out) override {
    if (iid == oxa::IObject::kIid || iid == oxa::IIO::kIid) {
      *out = static_cast<oxa::IIO*>(this);
      return 0;
    }
    *out = nullptr;
    return oxa::MakeResult(0x80000001u);
  }
  [[nodiscard]] oxa::result_t Read(uint8_t* buffer, uint32_t size, uint32_t* read) override {
    *read = 0;
    if (position_ >= 0x100000000ULL || position_ >= buffer_.size()) return 0;
    const uint64_t left = buffer_.size() - position_;
    const uint32_t count = static_cast<uint32_t>(left < size ? left : size);
    if (count != 0) std::memcpy(buffer, buffer_.data() + position_, count);
    position_ += count;
    *read = count;
    return 0;
  }
  [[nodiscard]] oxa::result_t Write(const uint8_t* data, uint32_t size, uint32_t* written) override {
    *written = 0;
    uint64_t count = size;
    const bool overflow = position_ > UINT64_MAX - size;
    if (overflow || position_ + size > buffer_.size()) {
      const oxa::result_t grown = SetSize(overflow ? UINT64_MAX : position_ + size);
      if (grown == oxa::kErrNotSupported) {
        count = position_ >= buffer_.size() ? 0 : buffer_.size() - position_;
        if (count > size) count = size;
      } else if (grown != 0) {
        return grown;
      }
    }
    if (count != 0) std::memcpy(buffer_.data() + position_, data, static_cast<size_t>(count));
    position_ += count;
    *written = static_cast<uint32_t>(count);
    return 0;
  }
  [[nodiscard]] oxa::result_t Seek(int32_t origin, int64_t offset, uint64_t* newPosition) override {
    uint64_t position = 0;
    if (origin == oxa::kSeekBegin) {
      position = static_cast<uint64_t>(offset);
    } else if (origin == oxa::kSeekCurrent || origin == oxa::kSeekEnd) {
      const uint64_t base = origin == oxa::kSeekCurrent ? position_ : buffer_.size();
      if (offset < 0) {
        const uint64_t back = static_cast<uint64_t>(-(offset + 1)) + 1;
        if (back > base) return oxa::kErrInvalidArgument;
        position = base - back;
      } else {
        if (base > UINT64_MAX - static_cast<uint64_t>(offset)) return oxa::kErrInvalidArgument;
        position = base + static_cast<uint64_t>(offset);
      }
    }
    position_ = position;
    if (newPosition != nullptr) *newPosition = position_;
    return 0;
  }
  [[nodiscard]] oxa::result_t GetPosition(uint64_t* position) override {
    *position = position_;
    return 0;
  }
  [[nodiscard]] oxa::result_t GetSize(uint64_t* size) override {
    *size = buffer_.size();
    return 0;
  }
  // kErrOutOfMemory for 4 GiB or more, or when memory runs out.
  [[nodiscard]] oxa::result_t SetSize(uint64_t size) override {
    if (size >= 0x100000000ULL) return oxa::kErrOutOfMemory;
    try {
      buffer_.resize(static_cast<typename Vector::size_type>(size));
    } catch (const std::bad_alloc&) {
      return oxa::kErrOutOfMemory;
    } catch (const std::length_error&) {
      return oxa::kErrOutOfMemory;
    }
    return 0;
  }
  [[nodiscard]] oxa::result_t Flush() override { return 0; }

 protected:
  Vector& buffer_;
  uint64_t position_ = 0;
};

using WriteIoAdapterHelper = BasicWriteIoAdapter<std::vector<uint8_t>>;

}  // namespace detail

// The same adapter over the framework's vector (files read into memory).
using FrameworkWriteIoAdapter = detail::BasicWriteIoAdapter<oxa::types::vector_t<uint8_t>>;

class LimitedWriteIoAdapter : public detail::WriteIoAdapterHelper, public Limitter {
 public:
  LimitedWriteIoAdapter(std::vector<uint8_t>& buffer, uint64_t limit)
      : detail::WriteIoAdapterHelper(buffer), Limitter(limit) {}
  // kErrMoreThan above the limit.
  [[nodiscard]] oxa::result_t SetSize(uint64_t size) override {
    if (size > limit_) return oxa::kErrMoreThan;
    return detail::WriteIoAdapterHelper::SetSize(size);
  }
};

}  // namespace VARNO
