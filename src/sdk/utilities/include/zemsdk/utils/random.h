// Random values and the stored password of an encrypted store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zemsdk {
namespace utils {

// `size` bytes from getrandom(2), which needs no descriptor (a process out of
// descriptors still gets them); /dev/urandom only on kernels without it.
// False when no bytes could be had; the buffer's contents are then undefined.
[[nodiscard]] bool FillRandom(void* buffer, size_t size);

// 4 random bytes; throws std::system_error when FillRandom fails.
uint32_t GetRandomUint32();

// n characters of the 76-character password alphabet, each equally likely,
// from one FillRandom call in the usual case. Empty when no random bytes
// could be had: the caller fails that one request.
std::string MakeRandomPassword(unsigned n);

// prefix + n alphanumeric characters from rand() reseeded with the current
// second: not unique within a second and not secret.
std::string MakeRandomString(const std::string& prefix, unsigned n);

// The 8-character password kept scrambled in the side file `path` (a store's
// name + "-crypto"). A missing file is created and written, a short or
// unreadable one yields a fresh password that is not stored; throws
// std::system_error only when no random bytes can be had.
std::string GetOrCreateStoredPassword(const std::string& path);

}  // namespace utils
}  // namespace zemsdk
