/*
 * Renames without overwriting, taking UTF-16 paths. The source must exist and the target must not,
 * and both are checked first. The rename itself uses RENAME_NOREPLACE, falling back to a hard link
 * plus unlink where that flag is unsupported.
 */
#include "oxa/system/file/rename_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "oxa/system/file/file_exists.h"
#include "oxa/text/convert.h"

namespace oxa {
namespace filesystem {

namespace detail {

result_t RenameByLink(const char* source, const char* target) noexcept {
  // link fails if target already exists, so the fallback also never replaces a file.
  if (::link(source, target) != 0) return posix::LastErrorResult();
  if (::unlink(source) != 0) {
    const result_t r = posix::LastErrorResult();
    // The new name is unlinked again so the file is left only under its source name.
    static_cast<void>(::unlink(target));
    return r;
  }
  return kOk;
}

}  // namespace detail

result_t RenameFile(const types::u16string_t& source, const types::u16string_t& target) {
  types::string_t native_target;
  result_t r = ToNativePath(target, native_target);
  if (Failed(r)) return r;
  // Both a missing source (kFalse) and a failed check map to kErrPathNotFound.
  if (CheckFileExists(source) != kOk) return kErrPathNotFound;
  if (CheckFileExists(target) == kOk) return kErrAlreadyExists;
  types::string_t native_source;
  r = ToNativePath(source, native_source);
  if (Failed(r)) return r;

  if (::renameat2(AT_FDCWD, native_source.c_str(), AT_FDCWD, native_target.c_str(), RENAME_NOREPLACE) == 0) {
    return kOk;
  }
  // File systems without RENAME_NOREPLACE answer EINVAL; old kernels ENOSYS.
  if (errno == EINVAL || errno == ENOSYS) return detail::RenameByLink(native_source.c_str(), native_target.c_str());
  return posix::LastErrorResult();
}

}  // namespace filesystem
}  // namespace oxa
