// oxa::filesystem::RenameFile: renames only onto a free name.
#pragma once

#include "oxa/result_codes.h"
#include "oxa/types/string.h"

namespace oxa {
namespace filesystem {

// Renames `source` to `target` when `target` does not exist. The rename
// itself never replaces a target that appears after the check
// (renameat2 with RENAME_NOREPLACE; where the file system lacks it, a hard
// link to the new name and removal of the old one).
// Returns 0; kErrPathNotFound when the source is missing or cannot be checked;
// kErrAlreadyExists when the target exists; a conversion failure of either path;
// or the errno translation of the rename.
[[nodiscard]] result_t RenameFile(const types::u16string_t& source, const types::u16string_t& target);

namespace detail {
// The fallback: link(source, target), then unlink(source). Fails with
// kErrAlreadyExists when the target exists; a failed unlink removes the new link
// again. Works for files only.
[[nodiscard]] result_t RenameByLink(const char* source, const char* target) noexcept;
}  // namespace detail

}  // namespace filesystem
}  // namespace oxa
