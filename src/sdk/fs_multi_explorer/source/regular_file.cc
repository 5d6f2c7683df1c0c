#include "fs_multi_explorer/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace fs_multi_explorer {
namespace {

// Never follows a final link and never blocks on a FIFO or device.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// Keeps the just opened descriptor only for a regular file, in the
// `blocking` mode.
int32_t KeepRegular(int opened, int* fd, FileId* id, uint64_t* size, Blocking blocking) {
  struct stat st;
  int32_t failure = 0;
  if (fstat(opened, &st) != 0) {
    failure = errno;
  } else if (!S_ISREG(st.st_mode)) {
    failure = EINVAL;
  } else if (blocking == Blocking::kRestored &&
             fcntl(opened, F_SETFL, kFileFlags & ~O_NONBLOCK) != 0) {
    // The status flags are the ones it was opened with (F_SETFL changes only
    // O_NONBLOCK of them), so they need not be read back first.
    failure = errno;
  }
  if (failure != 0) {
    close(opened);
    return failure;
  }
  if (id != nullptr) *id = FileIdOf(st);
  if (size != nullptr) *size = static_cast<uint64_t>(st.st_size);
  *fd = opened;
  return 0;
}

// The folder of an entry, for the *at() calls on its single-component name.
int32_t LeaseForEntry(const VerifiedFolder& folder, const std::string& name, FolderLease* lease) {
  if (!IsSingleComponent(name)) return EINVAL;
  return folder.Open(lease);
}

}  // namespace

int32_t OpenRegularFileAt(const VerifiedFolder& folder, const std::string& name, int* fd,
                          FileId* id, uint64_t* size, Blocking blocking) {
  FolderLease lease;
  int32_t error = LeaseForEntry(folder, name, &lease);
  if (error != 0) return error;
  int opened = -1;
  error = lease.OpenAt(name.c_str(), kFileFlags, &opened);
  if (error != 0) return error;
  return KeepRegular(opened, fd, id, size, blocking);
}

int32_t OpenLinkTargetAt(const VerifiedFolder& folder, const std::string& name, int* fd, FileId* id,
                         uint64_t* size, Blocking blocking) {
  FolderLease lease;
  int32_t error = LeaseForEntry(folder, name, &lease);
  if (error != 0) return error;
  struct stat link;
  if (fstatat(lease.Get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISLNK(link.st_mode)) return ESTALE;
  int opened = -1;
  // Follows the link itself, but still never blocks on a FIFO or device.
  error = lease.OpenAt(name.c_str(), kFileFlags & ~O_NOFOLLOW, &opened);
  if (error != 0) return error;
  error = KeepRegular(opened, fd, nullptr, size, blocking);
  if (error != 0) return error;
  // The identity is the link's: deleting by it removes the link, never its target.
  if (id != nullptr) *id = FileIdOf(link);
  return 0;
}

int32_t DeleteFileAt(const VerifiedFolder& folder, const std::string& name,
                     const FileId& expected) {
  FolderLease lease;
  const int32_t error = LeaseForEntry(folder, name, &lease);
  if (error != 0) return error;
  struct stat st;
  if (fstatat(lease.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (FileIdOf(st) != expected) return ESTALE;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  return unlinkat(lease.Get(), name.c_str(), 0) == 0 ? 0 : errno;
}

int32_t OpenItemFile(const IFsExplorer::IFsItem& item, int* fd, FileId* id, uint64_t* size,
                     Blocking blocking) {
  const auto folder = item.GetFolder();
  if (!folder) return EINVAL;
  if (item.GetType() & Link) return OpenLinkTargetAt(*folder, item.GetName(), fd, id, size, blocking);
  return OpenRegularFileAt(*folder, item.GetName(), fd, id, size, blocking);
}

int32_t DeleteItemFile(const IFsExplorer::IFsItem& item, const FileId& expected) {
  const auto folder = item.GetFolder();
  if (!folder) return EINVAL;
  return DeleteFileAt(*folder, item.GetName(), expected);
}

bool RestoreBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) != 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

int OpenRegularFile(const std::string& path, int32_t* error) {
  int fd = -1;
  const int opened = open(path.c_str(), kFileFlags);
  const int32_t failure =
      opened < 0 ? errno : KeepRegular(opened, &fd, nullptr, nullptr, Blocking::kRestored);
  if (failure != 0) {
    if (error != nullptr) *error = failure;
    return -1;
  }
  return fd;
}

}  // namespace fs_multi_explorer
