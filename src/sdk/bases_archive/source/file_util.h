// Small POSIX file helpers of the bases archive. None of them throws; errors
// are errno values (EIO when a call failed without setting errno).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zemsdk {
namespace bases {

// zlib's CRC-32 of the file's whole content, read in 16384-byte chunks.
// Anything but a regular file (a link, a FIFO, a device) gives an error
// without blocking.
[[nodiscard]] int FileCrc32(const std::string& path, uint32_t* crc);

// Writes all `size` bytes (retrying short writes and EINTR).
[[nodiscard]] int WriteAll(int fd, const void* data, size_t size);

// fsync of a folder, so that a rename inside it is durable.
[[nodiscard]] int SyncFolder(const std::string& folder);

// True when something (a file, a folder, a link, dangling or not) has the name.
bool PathPresent(const std::string& path);

// The last path component ("" for a path ending in "/").
std::string LastComponent(const std::string& path);

// errno, or EIO when it is 0.
int LastError();

// The system's text for an error number.
std::string ErrorText(int error);

}  // namespace bases
}  // namespace zemsdk
