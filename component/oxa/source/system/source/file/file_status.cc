/*
 * Stats a path through LongPath so over-long paths resolve relative to a directory descriptor; a
 * final link is described, not its target.
 */
#include "oxa/system/file/file_status.h"

#include <fcntl.h>

#include "oxa/system/file/long_path.h"

namespace oxa {
namespace filesystem {

result_t GetFileStatus(const char* path, FileStatus* status) noexcept {
  LongPath target(path);
  if (Failed(target.result())) return target.result();
  if (::fstatat64(target.dir_fd(), target.path(), status, AT_SYMLINK_NOFOLLOW) != 0) {
    return posix::LastErrorResult();
  }
  return kOk;
}

}  // namespace filesystem
}  // namespace oxa
