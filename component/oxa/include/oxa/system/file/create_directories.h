// oxa::filesystem::CreateDirectories: a folder and every missing parent.
#pragma once

#include <sys/types.h>

#include "oxa/result_codes.h"
#include "oxa/types/string.h"

namespace oxa {
namespace filesystem {

// Mode of folders created by the framework when the caller names none:
// private to the owner (the creation mask may narrow it further).
constexpr mode_t kDefaultDirectoryMode = 0700;

// Creates `path` and every missing parent, in order from the top, each with
// `mode` (less the creation mask). An existing folder, or a symbolic link to
// one, is success, so the call is idempotent; a folder created by someone
// else meanwhile is success too. Returns kErrFileNotFound for an empty path,
// kErrInvalidPathName when a leading part exists but is not a folder (or a link to
// one), kErrAlreadyExists when a part turns into a non-folder while it is being
// created, else the errno translation (a part of 4096 bytes or more is not
// created: kErrInvalidSize). The caller's string is never changed.
[[nodiscard]] result_t CreateDirectories(const types::string_t& path,
                                         mode_t mode = kDefaultDirectoryMode);

}  // namespace filesystem
}  // namespace oxa
