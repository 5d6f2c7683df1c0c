// oxa::detail::FileIO: the framework's file stream, an oxa::IIO over one
// POSIX file descriptor that it owns.
//
// The descriptor is closed when the last reference goes. Reads and writes
// use the descriptor's own offset. Offsets and sizes are limited to signed
// 32-bit values (kErrInvalidArgument beyond). One thread at a time uses a stream.
#pragma once

#include <cstdint>

#include "oxa/intrusive_ptr.h"
#include "oxa/io.h"
#include "oxa/object.h"

namespace oxa {
namespace detail {

class FileIO : public ObjectRootEx<NoServiceStrategy>, public object::Ifaces<IIO> {
 public:
  // Takes over `fd`.
  explicit FileIO(int32_t fd) noexcept : fd_(fd) {}
  FileIO(const FileIO&) = delete;
  FileIO& operator=(const FileIO&) = delete;

  [[nodiscard]] result_t Read(uint8_t* buffer, uint32_t size, uint32_t* read) noexcept override;
  [[nodiscard]] result_t Write(const uint8_t* data, uint32_t size,
                               uint32_t* written) noexcept override;
  [[nodiscard]] result_t Seek(int32_t origin, int64_t offset,
                              uint64_t* new_position) noexcept override;
  [[nodiscard]] result_t GetPosition(uint64_t* position) noexcept override;
  [[nodiscard]] result_t GetSize(uint64_t* size) noexcept override;
  [[nodiscard]] result_t SetSize(uint64_t size) noexcept override;
  [[nodiscard]] result_t Flush() noexcept override;

  int32_t fd() const noexcept { return fd_; }

 protected:
  ~FileIO();

 private:
  int32_t fd_;
};

// A new file stream holding the only reference; it owns `fd` from now on.
// Throws std::bad_alloc (the descriptor is then closed).
intrusive_ptr<IIO> CreateFileIO(int32_t fd);

}  // namespace detail
}  // namespace oxa
