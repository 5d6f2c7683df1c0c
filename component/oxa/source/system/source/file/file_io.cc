/*
 * Wraps an owned file descriptor as a reference-counted IIO object. Read and Write clamp each
 * request to kMaxTransfer, so one call may move fewer bytes than asked and callers must loop. Seek
 * accepts only offsets that fit in int32_t, and SetSize only sizes below 0x80000000. CreateFileIO
 * hands the descriptor over to the new object, whose destructor closes it.
 */
#include "oxa/system/file/file_io.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <new>

#include "oxa/system/file/file_handle.h"

namespace oxa {
namespace detail {

namespace {
// read(2)/write(2) counts above SSIZE_MAX are not portable on 32-bit targets.
constexpr uint32_t kMaxTransfer = 0x7FFFF000u;
}  // namespace

FileIO::~FileIO() {
  if (fd_ != -1) static_cast<void>(CloseFileDescriptor(fd_));
}

result_t FileIO::Read(uint8_t* buffer, uint32_t size, uint32_t* read) noexcept {
  *read = 0;
  // A result of 0 means end of file; the count is zeroed first so a failure reports nothing read.
  const ssize_t n = ::read(fd_, buffer, size < kMaxTransfer ? size : kMaxTransfer);
  if (n < 0) return posix::LastErrorResult();
  *read = static_cast<uint32_t>(n);
  return kOk;
}

result_t FileIO::Write(const uint8_t* data, uint32_t size, uint32_t* written) noexcept {
  *written = 0;
  const ssize_t n = ::write(fd_, data, size < kMaxTransfer ? size : kMaxTransfer);
  if (n < 0) return posix::LastErrorResult();
  *written = static_cast<uint32_t>(n);
  return kOk;
}

result_t FileIO::Seek(int32_t origin, int64_t offset, uint64_t* new_position) noexcept {
  // Offsets outside the int32_t range are refused before lseek64, e.g. 0x80000000 gives
  // kErrInvalidArgument even though off64_t could hold it.
  if (offset < std::numeric_limits<int32_t>::min() || offset > std::numeric_limits<int32_t>::max()) {
    return kErrInvalidArgument;
  }
  const off64_t position = ::lseek64(fd_, static_cast<off64_t>(offset), origin);
  // EINVAL, from a bad origin or a negative resulting position, maps to kErrInvalidArgument.
  if (position < 0) return errno == EINVAL ? kErrInvalidArgument : posix::LastErrorResult();
  if (new_position != nullptr) *new_position = static_cast<uint64_t>(position);
  return kOk;
}

result_t FileIO::GetPosition(uint64_t* position) noexcept {
  const off64_t p = ::lseek64(fd_, 0, SEEK_CUR);
  if (p < 0) return posix::LastErrorResult();
  *position = static_cast<uint64_t>(p);
  return kOk;
}

result_t FileIO::GetSize(uint64_t* size) noexcept {
  struct ::stat64 status;
  if (::fstat64(fd_, &status) != 0) return posix::LastErrorResult();
  *size = static_cast<uint64_t>(status.st_size);
  return kOk;
}

result_t FileIO::SetSize(uint64_t size) noexcept {
  // Sizes of 0x80000000 and up are refused.
  if (size >= 0x80000000u) return kErrInvalidArgument;
  if (::ftruncate64(fd_, static_cast<off64_t>(size)) != 0) return posix::LastErrorResult();
  return kOk;
}

result_t FileIO::Flush() noexcept {
  if (::fsync(fd_) != 0) return posix::LastErrorResult();
  return kOk;
}

intrusive_ptr<IIO> CreateFileIO(int32_t fd) {
  // The guard closes fd if allocating or constructing the object throws; after Release, FileIO
  // alone closes it.
  posix::FileHandle guard(fd);
  intrusive_ptr<IIO> io(new Object<FileIO>(fd));
  guard.Release();
  return io;
}

}  // namespace detail
}  // namespace oxa
