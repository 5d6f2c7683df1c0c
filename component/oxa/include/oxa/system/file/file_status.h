// Status of a path itself, never of a symbolic link's target.
#pragma once

#include <sys/stat.h>

#include "oxa/result_codes.h"

namespace oxa {
namespace filesystem {

// Large-file status record (64-bit sizes on 32-bit targets too).
using FileStatus = struct ::stat64;

// fstatat(AT_SYMLINK_NOFOLLOW) through the long-path mechanism; 0 or the
// errno translation (kErrFileNotFound missing, kErrPathNotFound a parent is missing or
// not a directory).
// REQUIRES: path != nullptr, status != nullptr.
[[nodiscard]] result_t GetFileStatus(const char* path, FileStatus* status) noexcept;

}  // namespace filesystem
}  // namespace oxa
