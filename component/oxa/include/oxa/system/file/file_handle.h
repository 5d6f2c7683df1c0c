// Owning holder of one POSIX file descriptor, and the checked close.
//
// A handle is not synchronised; one thread at a time uses it.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>

#include "oxa/result_codes.h"

namespace oxa {

namespace detail {
// close(2); 0 or the errno translation.
[[nodiscard]] result_t CloseFileDescriptor(int32_t fd) noexcept;
}  // namespace detail

namespace posix {

// Mode of files created by the framework when the caller names none: no
// access for group and others.
constexpr mode_t kDefaultFileMode = 0600;

class FileHandle {
 public:
  FileHandle() noexcept = default;
  // Takes over `fd` (-1 for none).
  explicit FileHandle(int32_t fd) noexcept : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.Release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  // Closes the descriptor unless it is -1; the result is ignored.
  ~FileHandle();

  // Opens `path` with the large-file open call. A descriptor held before is
  // closed (its failure ignored) and replaced by the new one, -1 on failure.
  // REQUIRES: path != nullptr.
  [[nodiscard]] result_t Open(const char* path, int flags, mode_t mode = kDefaultFileMode) noexcept;
  // Closes the descriptor now; 0 when there was none.
  [[nodiscard]] result_t Close() noexcept;

  int32_t Get() const noexcept { return fd_; }
  bool IsValid() const noexcept { return fd_ != -1; }
  // Hands the descriptor to the caller; the handle holds -1 afterwards.
  int32_t Release() noexcept {
    const int32_t fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int32_t fd_ = -1;
};

}  // namespace posix
}  // namespace oxa
