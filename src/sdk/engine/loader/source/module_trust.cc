// Trusted opening of module files.
#include "module_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "zemsdk/engine/loader/module_loader.h"
#include "zemsdk/engine/runtime/runtime_services.h"

namespace zemsdk {
namespace engine {
namespace {

// Root counts as ours as well as the effective user, so files and folders owned by root pass this
// test.
bool OwnedByUs(const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

// A folder above the module's own one may be a sticky shared folder (such as
// /tmp): others cannot rename or remove what we own inside it.
const char* FolderProblem(const struct stat& st, bool own) {
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  if (!OwnedByUs(st)) return "folder owned by another user";
  // A folder that no group or other can write always passes, whether it is the module's own folder
  // or one above it.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return nullptr;
  // Example: /tmp with mode 1777 owned by root passes as a folder above the module, but is refused
  // as the module's own folder.
  if (!own && (st.st_mode & S_ISVTX) && st.st_uid == 0) return nullptr;
  return "folder writable by group or others";
}

// Owns one descriptor and closes it when it goes out of scope, so every early return below closes
// the folders and the file it has opened.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Closes the old descriptor before taking the new one, so stepping down through folders keeps
  // just one open.
  void Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  // Hands the descriptor to the caller; the destructor then has nothing to close.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

[[nodiscard]] ZemResult Refuse(std::string* why, const std::string& text) {
  if (why != nullptr) *why = text;
  return kZemModuleLoadFailed;
}

}  // namespace

ZemResult OpenTrustedModule(const char* path, int* fd, std::string* why, std::string* absolute) {
  *fd = -1;
  std::string full = path;
  if (full.empty()) return kZemInvalidArgument;
  if (full[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) return MapSystemError(errno);
    full = std::string(cwd) + "/" + full;
  }
  // Split into components; "." and ".." are refused rather than resolved.
  std::vector<std::string> parts;
  // Empty components from doubled or trailing slashes are skipped. Example: "/a//b/" gives
  // {"a","b"}.
  size_t start = 1;
  while (start <= full.size()) {
    const size_t slash = full.find('/', start);
    const size_t end = slash == std::string::npos ? full.size() : slash;
    if (end > start) parts.push_back(full.substr(start, end - start));
    start = end + 1;
  }
  // The path "/" alone names no file.
  if (parts.empty()) return kZemInvalidArgument;
  for (const std::string& p : parts) {
    if (p == "." || p == "..") return Refuse(why, "dot component in " + full);
  }
  Fd folder(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return MapSystemError(errno);
  std::string where = "/";
  // Index i is the folder being checked: root at 0, then each parent. The last one checked, at i +
  // 1 == parts.size(), is the module's own folder.
  for (size_t i = 0;; ++i) {
    struct stat st;
    if (fstat(folder.get(), &st) != 0) return MapSystemError(errno);
    if (const char* problem = FolderProblem(st, i + 1 == parts.size())) {
      return Refuse(why, std::string(problem) + ": " + where);
    }
    if (i + 1 == parts.size()) break;
    // With O_NOFOLLOW and O_DIRECTORY, a link fails with ELOOP and a non-folder fails with
    // ENOTDIR.
    const int next =
        openat(folder.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      if (errno == ENOENT) return kZemNotFound;
      if (errno == ELOOP || errno == ENOTDIR) {
        return Refuse(why, "link or non-folder on the way: " + where + parts[i]);
      }
      return MapSystemError(errno);
    }
    folder.Reset(next);
    where += parts[i] + "/";
  }
  Fd file(openat(folder.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return kZemNotFound;
    if (errno == ELOOP) return Refuse(why, "module is a link: " + full);
    return MapSystemError(errno);
  }
  struct stat st;
  // The checks use the opened descriptor, not the name, so what was checked is the file returned.
  if (fstat(file.get(), &st) != 0) return MapSystemError(errno);
  if (!S_ISREG(st.st_mode)) return Refuse(why, "not a regular file: " + full);
  if (!OwnedByUs(st)) return Refuse(why, "file owned by another user: " + full);
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    return Refuse(why, "file writable by group or others: " + full);
  }
  *fd = file.Release();
  *absolute = full;
  return kZemOk;
}

// Gives false when either fstat fails.
bool SameFile(int fd, int trusted) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && fstat(trusted, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

}  // namespace engine
}  // namespace zemsdk
