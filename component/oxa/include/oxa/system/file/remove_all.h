// oxa::filesystem::RemoveAll: deletes a whole file-system tree.
#pragma once

#include "oxa/result_codes.h"
#include "oxa/types/string.h"

namespace oxa {
namespace filesystem {

// Removes everything below `path`, depth first, then `path` itself.
// Symbolic links are removed as links and never followed: the walk opens
// each folder relative to its parent with O_NOFOLLOW and deletes entries
// with unlinkat relative to their folder's descriptor, so a folder swapped
// for a link during the removal cannot lead it outside the tree; trailing
// '/' characters are ignored, so "link/" removes the link alone. Paths of
// any length work.
//
// Returns 0, or: kErrFileNotFound for a missing or empty path; kErrInvalidArgument when the
// last component is "." or ".." (nothing is removed); kErrPathNotFound when
// `path` is not a folder (nothing is removed); kErrNotFound when the root
// yields no entry; the failure of an entry's status or of a folder read,
// which stops the removal at once; otherwise the result of removing the
// root, where inner removals that failed show as the code of ENOTEMPTY (not empty).
// Memory failures for paths throw after every folder is closed.
[[nodiscard]] result_t RemoveAll(const types::string_t& path);

}  // namespace filesystem
}  // namespace oxa
