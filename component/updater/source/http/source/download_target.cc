#include "varno/http/download_target.h"

#include <cstring>
#include <limits>
#include <new>

#include "oxa/result_codes.h"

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

namespace detail {

oxa::result_t WriteIoAdapterHelper::QueryInterface(oxa::iid_t iid, void** out) {
  if (iid == oxa::IObject::kIid || iid == oxa::IIO::kIid) {
    *out = static_cast<oxa::IIO*>(this);
    return 0;
  }
  *out = nullptr;
  return oxa::MakeResult(0x80000001u);
}

oxa::result_t WriteIoAdapterHelper::Read(uint8_t* buffer, uint32_t size, uint32_t* read) {
  *read = 0;
  if (position_ >= 0x100000000ULL || position_ >= buffer_.size()) return 0;
  const uint64_t left = buffer_.size() - position_;
  const uint32_t count = static_cast<uint32_t>(left < size ? left : size);
  if (count != 0) std::memcpy(buffer, buffer_.data() + position_, count);
  position_ += count;
  *read = count;
  return 0;
}

oxa::result_t WriteIoAdapterHelper::Write(const uint8_t* data, uint32_t size, uint32_t* written) {
  *written = 0;
  uint64_t count = size;
  const bool overflow = position_ > std::numeric_limits<uint64_t>::max() - size;
  if (overflow || position_ + size > buffer_.size()) {
    const oxa::result_t grown = SetSize(overflow ? std::numeric_limits<uint64_t>::max() : position_ + size);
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

oxa::result_t WriteIoAdapterHelper::Seek(int32_t origin, int64_t offset, uint64_t* newPosition) {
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
      if (base > std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(offset)) return oxa::kErrInvalidArgument;
      position = base + static_cast<uint64_t>(offset);
    }
  }
  position_ = position;
  if (newPosition != nullptr) *newPosition = position_;
  return 0;
}

oxa::result_t WriteIoAdapterHelper::GetPosition(uint64_t* position) {
  *position = position_;
  return 0;
}

oxa::result_t WriteIoAdapterHelper::GetSize(uint64_t* size) {
  *size = buffer_.size();
  return 0;
}

oxa::result_t WriteIoAdapterHelper::SetSize(uint64_t size) {
  if (size >= 0x100000000ULL) return oxa::kErrOutOfMemory;
  try {
    buffer_.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return oxa::kErrOutOfMemory;
  } catch (const std::length_error&) {
    return oxa::kErrOutOfMemory;
  }
  return 0;
}

}  // namespace detail

oxa::result_t LimitedWriteIoAdapter::SetSize(uint64_t size) {
  if (size > limit_) return oxa::kErrMoreThan;
  return WriteIoAdapterHelper::SetSize(size);
}

}  // namespace VARNO
