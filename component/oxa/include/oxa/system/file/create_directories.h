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
// else meanwhile is success too. Returns 0x80010102 for an empty path,
// 0x80010109 when a leading part exists but is not a folder (or a link to
// one), 0x80010105 when a part turns into a non-folder while it is being
// created, else the errno translation (a part of 4096 bytes or more is not
// created: kErrInvalidSize). The caller's string is never changed.
[[nodiscard]] result_t CreateDirectories(const types::string_t& path,
                                         mode_t mode = kDefaultDirectoryMode);

}  // namespace filesystem
}  // namespace oxa
