// oxa::IIO: the framework's random-access byte stream.
//
// Files, memory buffers and adapters all present themselves through it.
// Positions and sizes are unsigned 64-bit byte counts; the position may lie
// beyond the end of the data. A stream is used by one thread at a time; only
// its reference count may be touched from any thread.
#pragma once

#include <cstdint>

#include "oxa/object.h"

namespace oxa {

// Seek origins: the same numbers as the POSIX whence values.
constexpr int32_t kSeekBegin = 0;
constexpr int32_t kSeekCurrent = 1;
constexpr int32_t kSeekEnd = 2;

// Like every framework interface, no operation lets an exception escape.
class IIO : public IObject {
 public:
  static constexpr iid_t kIid = 0xAu;

  // Copies up to `size` bytes from the position into `buffer`, advances the
  // position and stores the count. A short count is no failure; at or past
  // the end the count is 0, which is how callers detect the end.
  // REQUIRES: read != nullptr; buffer holds `size` bytes.
  [[nodiscard]] virtual result_t Read(uint8_t* buffer, uint32_t size, uint32_t* read) = 0;
  // Stores the count actually written; a smaller count with a success code
  // means the stream could hold no more.
  // REQUIRES: written != nullptr.
  [[nodiscard]] virtual result_t Write(const uint8_t* data, uint32_t size,
                                       uint32_t* written) = 0;
  // `origin` is kSeekBegin, kSeekCurrent or kSeekEnd; `new_position` may be
  // null. A failure leaves the position untouched.
  [[nodiscard]] virtual result_t Seek(int32_t origin, int64_t offset,
                                      uint64_t* new_position) = 0;
  // REQUIRES: position != nullptr.
  [[nodiscard]] virtual result_t GetPosition(uint64_t* position) = 0;
  // REQUIRES: size != nullptr.
  [[nodiscard]] virtual result_t GetSize(uint64_t* size) = 0;
  // Changes the length of the data; kErrNotSupported when the stream cannot.
  [[nodiscard]] virtual result_t SetSize(uint64_t size) = 0;
  // Makes written data durable where that means anything.
  [[nodiscard]] virtual result_t Flush() = 0;

 protected:
  ~IIO() = default;
};

}  // namespace oxa
