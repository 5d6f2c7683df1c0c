#include "oxa/system/file/remove_all.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "oxa/system/file/directory_enumerator.h"
#include "oxa/system/file/file_status.h"
#include "oxa/system/file/long_path.h"
#include "oxa/system/file/path.h"

namespace oxa {
namespace filesystem {

namespace {

[[nodiscard]] result_t UnlinkPath(const char* path, int flags) noexcept {
  LongPath target(path);
  if (Failed(target.result())) return target.result();
  if (::unlinkat(target.dir_fd(), target.path(), flags) != 0) return posix::LastErrorResult();
  return kOk;
}

}  // namespace

result_t RemoveAll(const types::string_t& input) {
  // An empty path would name the current directory; never empty that.
  if (input.empty()) return kErrFileNotFound;
  // A trailing '/' makes the system follow a final symbolic link (even with
  // O_NOFOLLOW), which would empty the link's target: the path without it
  // names the link itself.
  types::string_t path(input);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // "x/." and "x/.." name a folder that could never be removed by that name
  // (rmdir refuses them) while its contents, or a parent's, would go.
  const char* const end = path.data() + path.size();
  const char* const slash = FindLastSeparator(path.data(), end);
  const std::string_view last(slash != nullptr ? slash + 1 : path.data(),
                              static_cast<size_t>(end - (slash != nullptr ? slash + 1 : path.data())));
  if (last == "." || last == "..") return kErrInvalidArgument;

  FileStatus st;
  if (Succeeded(GetFileStatus(path.c_str(), &st)) && S_ISLNK(st.st_mode)) {
    return UnlinkPath(path.c_str(), 0);
  }

  DirectoryEnumerator walk;
  const result_t opened = walk.Start(path, /*no_follow=*/true);
  if (Failed(opened)) return opened;

  for (;;) {
    // The current entry, taken relative to its folder.
    const int dir_fd = walk.DeepestFd();
    const char* name = walk.CurrentName();
    if (::fstatat64(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return posix::LastErrorResult();
    if (!S_ISDIR(st.st_mode))
      static_cast<void>(::unlinkat(dir_fd, name, 0));  // a failure shows at the root

    for (;;) {
      DirectoryEnumerator::Level finished;
      result_t failure = kOk;
      const DirectoryEnumerator::Step step = walk.AdvanceStep(&finished, &failure);
      if (step == DirectoryEnumerator::Step::kEntry) break;
      if (step == DirectoryEnumerator::Step::kFailed) return failure;
      if (step == DirectoryEnumerator::Step::kEnd) return UnlinkPath(path.c_str(), AT_REMOVEDIR);
      // An inner folder is done: remove it through its parent, whose
      // current entry is still the folder's own entry.
      static_cast<void>(::unlinkat(walk.DeepestFd(), walk.CurrentName(), AT_REMOVEDIR));
    }
  }
}

}  // namespace filesystem
}  // namespace oxa
