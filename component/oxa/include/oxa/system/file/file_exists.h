// oxa::filesystem::CheckFileExists: whether a path names anything.
#pragma once

#include "oxa/result_codes.h"
#include "oxa/types/string.h"

namespace oxa {
namespace filesystem {

// 0 when `path` exists (a dangling symbolic link counts: links are not
// followed); 1 ("False") when it or a folder on its way is missing; any
// other failure as it stands (e.g. kErrAccessDenied, kErrInvalidArgument for a path that
// is not valid UTF-16).
[[nodiscard]] result_t CheckFileExists(const types::u16string_t& path);

}  // namespace filesystem
}  // namespace oxa
