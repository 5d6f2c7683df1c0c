// Beneath-the-root resolution with O_NOFOLLOW at every step.
#include "zemsdk/engine/runtime/confined_path.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "zemsdk/engine/runtime/runtime_services.h"

namespace zemsdk {
namespace engine {

// Used to refuse "." and ".." as path components, so a walk can never step out of its root.
bool IsDotComponent(const char* name, size_t length) {
  return (length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.');
}

ResolvedPath::~ResolvedPath() { Reset(); }

// Closes any held folder and returns to plain mode with no leaf.
void ResolvedPath::Reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  plain_ = true;
  leaf_ = nullptr;
}

// In plain mode the leaf is the whole caller path resolved against the working folder; otherwise
// it is relative to the descriptor opened by Resolve.
int ResolvedPath::folder() const { return plain_ ? AT_FDCWD : fd_; }

// The pointer is stored, not the text, so the caller's string must outlive this object.
void ResolvedPath::SetPlain(const char* path) {
  Reset();
  leaf_ = path;
}

// On an error the folder opened so far stays in fd_ until Reset or the destructor closes it.
ZemResult ResolvedPath::Resolve(const char* root, const char* relative) {
  Reset();
  plain_ = false;
  if (root == nullptr || relative == nullptr || relative[0] == '/') return kZemInvalidArgument;
  // An empty root means the current folder.
  fd_ = open(*root != '\0' ? root : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return MapSystemError(errno);
  const char* p = relative;
  for (;;) {
    while (*p == '/') ++p;
    const char* end = strchr(p, '/');
    const size_t length = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
    // Empty components occur only at the end, after all the slashes, and go to the final branch
    // rather than here.
    if (IsDotComponent(p, length)) return kZemInvalidArgument;
    const char* rest = end;
    while (rest != nullptr && *rest == '/') ++rest;
    // Reached when no slash follows, or only slashes do; e.g. "a/b//" treats "b" as final with end
    // set.
    if (end == nullptr || *rest == '\0') {
      // Final component (a trailing "/" names the folder itself).
      leaf_ = length == 0 ? "." : p;
      if (end != nullptr && length != 0) {
        // "name/" : the name must itself be a folder; step into it.
        char component[NAME_MAX + 1];
        if (length > NAME_MAX) return MapSystemError(ENAMETOOLONG);
        memcpy(component, p, length);
        component[length] = '\0';
        const int next = openat(fd_, component, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // O_NOFOLLOW fails with ELOOP when the final name is a link, which is refused as an
        // argument error.
        if (next < 0) return errno == ELOOP ? kZemInvalidArgument : MapSystemError(errno);
        close(fd_);
        fd_ = next;
        leaf_ = ".";
      }
      return kZemOk;
    }
    if (length > NAME_MAX) return MapSystemError(ENAMETOOLONG);
    char component[NAME_MAX + 1];
    memcpy(component, p, length);
    component[length] = '\0';
    // Each step opens the next folder relative to the current one, without following links, so the
    // walk stays beneath the root.
    const int next = openat(fd_, component, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // A link on the way (or a link to a folder) is refused outright.
      struct stat st;
      if (fstatat(fd_, component, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return kZemInvalidArgument;
      }
      return MapSystemError(errno);
    }
    struct stat st;
    // Checked again on the open descriptor; anything that is not a folder is refused.
    if (fstat(next, &st) != 0 || !S_ISDIR(st.st_mode)) {
      close(next);
      return kZemInvalidArgument;
    }
    close(fd_);
    fd_ = next;
    p = end;
  }
}

}  // namespace engine
}  // namespace zemsdk
