/*
 * Small file helpers for update tasks: one turns a descriptor into a stream, one copies a stream
 * into a descriptor, and one checks whether any file's change status is set.
 */
#include "updater/tasks/file_helpers.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "oxa/system/file/file_io.h"

namespace updater {

oxa::intrusive_ptr<oxa::IIO> OpenFileStream(int& fd) {
  // Ownership moves to the stream; the caller's fd is set to -1, so the caller no longer holds it.
  const int32_t owned = fd;
  fd = -1;
  return oxa::detail::CreateFileIO(owned);
}

oxa::result_t CopyStreamToDescriptor(oxa::IIO* source, int fd, const uint64_t* limit,
                                     uint64_t* copied) noexcept {
  uint64_t total = 0;
  // Every return goes through finish, so copied reports the bytes written even when the copy
  // fails.
  const auto finish = [&](oxa::result_t r) {
    if (copied != nullptr) *copied = total;
    return r;
  };
  if (source == nullptr || fd < 0) return finish(oxa::kErrInvalidArgument);
  std::vector<uint8_t> buffer;
  try {
    buffer.resize(kCopyChunkSize);
  } catch (...) {
    return finish(oxa::kErrOutOfMemory);
  }
  for (;;) {
    uint32_t want = kCopyChunkSize;
    if (limit != nullptr) {
      if (total >= *limit) break;
      // Example: with a limit of 100 and a larger chunk size, the first pass asks for 100 bytes,
      // and the next pass stops once total reaches 100.
      if (*limit - total < want) want = static_cast<uint32_t>(*limit - total);
    }
    uint32_t got = 0;
    const oxa::result_t r = source->Read(buffer.data(), want, &got);
    if (oxa::Failed(r)) return finish(r);
    if (got == 0) break;
    ssize_t written = -1;
    do {
      written = ::write(fd, buffer.data(), got);
    } while (written < 0 && errno == EINTR);
    if (written < 0) return finish(oxa::ErrnoToResultCode(static_cast<unsigned>(errno)));
    total += static_cast<uint64_t>(written);
    // A short write is not retried. It ends the copy with an error after the bytes that did go out
    // are counted.
    if (static_cast<uint32_t>(written) != got) return finish(oxa::kErrUnspecifiedError);
  }
  return finish(oxa::kOk);
}

bool AnyFileChanged(const std::vector<VARNO::FileInfo>& files) noexcept {
  for (const VARNO::FileInfo& file : files)
    if (file.transaction.changeStatus != 0) return true;
  return false;
}

}  // namespace updater
