#include "oxa/system/file/long_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "oxa/system/file/file_handle.h"

namespace oxa {
namespace filesystem {

namespace detail {

result_t OpenLongPathPrefix(LongPathRecord* record, const char* path) noexcept {
  record->dir_fd = AT_FDCWD;
  record->name = nullptr;
  record->buffer = nullptr;
  const size_t length = std::strlen(path);
  if (length < kLongPathLimit) {
    record->name = path;
    return kOk;
  }
  char* buffer = static_cast<char*>(std::malloc(kLongPathLimit));
  if (buffer == nullptr) return kErrOutOfMemory;

  size_t offset = 0;
  while (length - offset >= kLongPathLimit) {
    std::memcpy(buffer, path + offset, kLongPathLimit);
    const void* slash = memrchr(buffer, '/', kLongPathLimit);
    if (slash == nullptr) {
      std::free(buffer);
      if (record->dir_fd != AT_FDCWD)
        static_cast<void>(oxa::detail::CloseFileDescriptor(record->dir_fd));
      record->dir_fd = AT_FDCWD;
      return kErrFileNotFound;
    }
    const size_t cut = static_cast<size_t>(static_cast<const char*>(slash) - buffer);
    buffer[cut] = '\0';
    // An absolute path's root has nothing before its '/' (later windows
    // never start with one, see below).
    const char* part = cut == 0 ? "/" : buffer;
    const int fd = ::openat(record->dir_fd, part, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      const result_t r = posix::LastErrorResult();
      std::free(buffer);
      if (record->dir_fd != AT_FDCWD)
        static_cast<void>(oxa::detail::CloseFileDescriptor(record->dir_fd));
      record->dir_fd = AT_FDCWD;
      return r;
    }
    if (record->dir_fd != AT_FDCWD)
      static_cast<void>(oxa::detail::CloseFileDescriptor(record->dir_fd));
    record->dir_fd = fd;
    offset += cut + 1;
    // A run of '/' cut here must not start the next part: openat would take
    // it as an absolute path and leave the opened folder.
    while (path[offset] == '/') ++offset;
  }
  std::memcpy(buffer, path + offset, length - offset + 1);
  // A trailing '/' right at a cut leaves no tail: the directory itself.
  if (buffer[0] == '\0') std::memcpy(buffer, ".", 2);
  record->buffer = buffer;
  return kOk;
}

}  // namespace detail

void ReleaseDirFd(LongPathRecord* record) noexcept {
  if (record->dir_fd != -1 && record->dir_fd != AT_FDCWD) {
    static_cast<void>(oxa::detail::CloseFileDescriptor(record->dir_fd));
  }
  record->dir_fd = -1;
  std::free(record->buffer);
  record->buffer = nullptr;
  record->name = nullptr;
}

}  // namespace filesystem
}  // namespace oxa
