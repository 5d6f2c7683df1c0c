/*
 * Owns a POSIX descriptor, with -1 meaning none; every close goes through CloseFileDescriptor,
 * whose result is dropped everywhere except in Close.
 */
#include "oxa/system/file/file_handle.h"

#include <fcntl.h>
#include <unistd.h>

namespace oxa {

namespace detail {
result_t CloseFileDescriptor(int32_t fd) noexcept {
  if (::close(fd) != 0) return posix::LastErrorResult();
  return kOk;
}
}  // namespace detail

namespace posix {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // The self check keeps a self-move from closing the descriptor it is about to keep.
  if (this != &other) {
    if (fd_ != -1) static_cast<void>(detail::CloseFileDescriptor(fd_));
    fd_ = other.Release();
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ != -1) static_cast<void>(detail::CloseFileDescriptor(fd_));
}

result_t FileHandle::Open(const char* path, int flags, mode_t mode) noexcept {
  // A descriptor already held is closed first, so a failed open leaves the handle empty.
  if (fd_ != -1) {
    static_cast<void>(detail::CloseFileDescriptor(fd_));
    fd_ = -1;
  }
  const int fd = ::open64(path, flags, mode);
  if (fd < 0) return LastErrorResult();
  fd_ = fd;
  return kOk;
}

result_t FileHandle::Close() noexcept {
  // Closing an empty handle succeeds; otherwise the result of the real close is returned.
  if (fd_ == -1) return kOk;
  return detail::CloseFileDescriptor(Release());
}

}  // namespace posix
}  // namespace oxa
