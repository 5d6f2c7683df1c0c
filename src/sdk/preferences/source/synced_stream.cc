/*
 * Opens POSIX descriptors and wraps them in boost iostreams file_descriptor streams. A descriptor
 * opened from a path is owned and closed by the stream; a borrowed one is left open for its
 * caller. SyncedOStream's destructor flushes, fdatasyncs and closes, swallowing errors so that
 * destruction never throws.
 */
#include "synced_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace hux {
namespace {

int OpenOrThrow(const std::string& path, std::ios_base::openmode mode) {
  // O_CLOEXEC keeps the descriptor out of programs started by exec.
  int flags = O_CLOEXEC;
  if ((mode & std::ios_base::out) != 0) {
    flags |= O_WRONLY | O_CREAT;
    // Without trunc an out-mode open keeps the existing bytes, and writes start at offset 0.
    if ((mode & std::ios_base::trunc) != 0) flags |= O_TRUNC;
  } else {
    flags |= O_RDONLY;
  }
  int fd;
  // An open interrupted by a signal is retried rather than reported.
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // errno is saved at once, before the exception is built, since building it can change errno.
    const int error = errno;
    // The error code appends ": " and the system's text.
    throw std::ios_base::failure("failed opening file",
                                 std::error_code(error, std::system_category()));
  }
  return fd;
}

}  // namespace

SyncedIoStreamBase::SyncedIoStreamBase(const std::string& path, std::ios_base::openmode mode)
    : descriptor_(OpenOrThrow(path, mode), boost::iostreams::close_handle) {}

SyncedIoStreamBase::SyncedIoStreamBase(int borrowed_fd)
    : descriptor_(borrowed_fd, boost::iostreams::never_close_handle) {}

SyncedIoStreamBase::~SyncedIoStreamBase() = default;

SyncedIStream::SyncedIStream(const std::string& path) : SyncedIoStreamBase(path, std::ios_base::in) {
  // SyncedIoStreamBase is listed as the first base, so descriptor_ is already set when the stream
  // base opens over it.
  open(descriptor_);
}

SyncedIStream::~SyncedIStream() {
  try {
    if (is_open()) close();
  } catch (...) {
  }
}

SyncedOStream::SyncedOStream(const std::string& path)
    : SyncedIoStreamBase(path, std::ios_base::out | std::ios_base::trunc) {
  open(descriptor_);
}

SyncedOStream::SyncedOStream(int borrowed_fd) : SyncedIoStreamBase(borrowed_fd) {
  open(descriptor_);
}

SyncedOStream::~SyncedOStream() {
  // Flush before the sync so that buffered bytes are covered by it.
  try {
    if (is_open()) flush();
  } catch (...) {
  }
  // This also syncs a borrowed descriptor, since the durability promise covers both constructors.
  if (descriptor_.is_open()) ::fdatasync(descriptor_.handle());
  try {
    if (is_open()) close();
  } catch (...) {
  }
}

}  // namespace hux
