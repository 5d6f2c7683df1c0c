/*
 * Implements the walk's file-system layer. Entries are classified from d_type, or else by fstatat
 * without following links. Folders named sys, dev, debug or debugfs pass only when statfs reports
 * a magic the table allows. DirImpl opens a verified folder and reads every entry with its type
 * into a vector at construction, then iterates over that copy. ProviderImpl pairs its own
 * FsUtilsImpl with a descriptor cache that it creates lazily when none was set. Utils lists a
 * folder in one call and throws when it cannot be opened.
 */
#include "fs_utils.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace fs_multi_explorer {
namespace detail {
namespace {

// Names under which kernel pseudo file systems are usually mounted.
const std::unordered_set<std::string> kCheckedNames = {"sys", "dev", "debug", "debugfs"};

// Maps a statfs f_type magic to whether it may be walked; a magic absent from the map counts as
// not allowed (see IsFileSystemTypeAllowed).
const std::unordered_map<uint32_t, bool> kFileSystemTypes = {
    // Disk, flash and read-only image file systems.
    {0xADF5u, true}, {0xADFFu, true}, {0x42465331u, true}, {0x9123683Eu, true},
    {0x28CD3D45u, true}, {0x00414A53u, true}, {0x137Du, true}, {0xEF51u, true},
    {0xEF53u, true}, {0xF2F52010u, true}, {0x65735546u, true}, {0x4244u, true},
    {0xF995E849u, true}, {0x9660u, true}, {0x72B6u, true}, {0x3153464Au, true},
    {0x137Fu, true}, {0x138Fu, true}, {0x2468u, true}, {0x2478u, true},
    {0x4D5Au, true}, {0x4D44u, true}, {0x3434u, true}, {0x5346544Eu, true},
    {0x7461636Fu, true}, {0x002Fu, true}, {0x68191122u, true}, {0x52654973u, true},
    {0x00000004u, true}, {0x7275u, true}, {0x73717368u, true}, {0x15013346u, true},
    {0x00011954u, true}, {0xA501FCF5u, true}, {0x012FF7B4u, true}, {0x58465342u, true},
    {0x5941FF53u, true}, {0xB550CA10u, true},
    // Network, kernel pseudo and memory file systems.
    {0x5346414Fu, false}, {0x62646576u, false}, {0x1BADFACEu, false}, {0x42494E4Du, false},
    {0x0027E0EBu, false}, {0xFF534D42u, false}, {0x73757245u, false}, {0x012FF7B7u, false},
    {0x64626720u, false}, {0x1373u, false}, {0x1CD1u, false}, {0xDE5E81E4u, false},
    {0x0BAD1DEAu, false}, {0x00C0FFEEu, false}, {0x958458F6u, false}, {0x19800202u, false},
    {0x564Cu, false}, {0x6969u, false}, {0x9FA1u, false}, {0x50495045u, false},
    {0x9FA0u, false}, {0x6165676Cu, false}, {0x858458F6u, false}, {0xF97CFF8Cu, false},
    {0x43415D53u, false}, {0x517Bu, false}, {0x534F434Bu, false}, {0x62656572u, false},
    {0x012FF7B6u, false}, {0x012FF7B5u, false}, {0x01021994u, false}, {0x74726163u, false},
    {0x9FA2u, false}, {0x01021997u, false}, {0xABBA1974u, false}, {0x012FD16Du, false},
};

}  // namespace

bool IsCheckedFileSystemName(const std::string& name) { return kCheckedNames.count(name) != 0; }

// False both for a magic mapped to false and for one not in the map.
bool IsFileSystemTypeAllowed(uint32_t magic) {
  auto it = kFileSystemTypes.find(magic);
  return it != kFileSystemTypes.end() && it->second;
}

uint32_t FsUtilsImpl::GetObjectType(const std::string& path, const struct dirent* entry) {
  return GetObjectTypeAt(AT_FDCWD, path, entry);
}

uint32_t FsUtilsImpl::GetObjectTypeAt(int dir_fd, const std::string& name,
                                      const struct dirent* entry) {
  // A known d_type avoids a status query altogether.
  if (entry != nullptr && entry->d_type != DT_UNKNOWN) return ClassifyDirEntryType(entry->d_type);
  struct stat st;
  // AT_SYMLINK_NOFOLLOW classifies a link as a link, never as its target.
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only failures set last_error_, so GetLastError keeps reporting the latest failure even after
    // later successful queries.
    last_error_ = errno;
    return StatFailed;
  }
  // Only the S_IFMT file-type bits of st_mode are classified.
  return ClassifyFileTypeField(static_cast<uint32_t>(st.st_mode) & 0xF000u);
}

// Example "x/yz/": last is 3, the slash found before it is at 1, begin is 2, and the result is
// substr(2, 2) = "yz"; "///" has no non-slash character and gives "/".
std::string FsUtilsImpl::GetFileName(const std::string& path) {
  // POSIX basename: trailing slashes do not count.
  if (path.empty()) return ".";
  const std::size_t last = path.find_last_not_of('/');
  if (last == std::string::npos) return "/";
  const std::size_t slash = path.rfind('/', last);
  const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(begin, last + 1 - begin);
}

// A fresh error object each call; with no failure so far its code is 0.
std::shared_ptr<FsError> FsUtilsImpl::GetLastError() { return MakeError(last_error_); }

std::shared_ptr<FsError> FsUtilsImpl::MakeError(int32_t code) { return MakeFsError(code); }

bool FsUtilsImpl::IsFileSystemAllowed(const std::string& path, const std::string& name) {
  return IsFileSystemAllowedAt(AT_FDCWD, path, name);
}

bool FsUtilsImpl::IsFileSystemAllowedAt(int dir_fd, const std::string& relative,
                                        const std::string& name) {
  // Names outside the checked set are allowed without any query.
  if (kCheckedNames.count(name) == 0) return true;
  struct statfs fs;
  int result;
  // AT_FDCWD resolves `relative` as an ordinary path through statfs.
  if (dir_fd == AT_FDCWD) {
    result = statfs(relative.c_str(), &fs);
  } else {
    // An O_PATH descriptor needs no right on the folder; kernels older than
    // 3.12 refuse fstatfs on it, and then the folder itself is opened (only a
    // folder, never a link, device or FIFO put in its place).
    int fd = openat(dir_fd, relative.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    result = fd < 0 ? -1 : fstatfs(fd, &fs);
    // The read-only fallback is tried only when fstatfs failed with EBADF on the O_PATH
    // descriptor.
    if (result != 0 && fd >= 0 && errno == EBADF) {
      close(fd);
      fd = openat(dir_fd, relative.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      result = fd < 0 ? -1 : fstatfs(fd, &fs);
    }
    // close may overwrite errno, so it is saved and restored for the check below.
    if (fd >= 0) {
      const int error = errno;
      close(fd);
      errno = error;
    }
  }
  if (result != 0) {
    const int error = errno;
    // A refused query counts as a file system not to walk, not as an error.
    if (error == EPERM || error == EACCES) return false;
    // Any other failure, such as ENOENT, or ENOTDIR for a link, is thrown.
    throw FsException("Failed to get file system type", MakeError(error));
  }
  return IsFileSystemTypeAllowed(static_cast<uint32_t>(fs.f_type));
}

DirImpl::DirImpl(std::shared_ptr<IFsUtils> utils, const std::shared_ptr<DescriptorCache>& cache,
                 const std::string& path)
    : utils_(std::move(utils)), path_(path) {
  // path_ gains a trailing slash so that entry paths are path_ plus the name; OpenRoot still gets
  // the unmodified `path`.
  if (path_.empty() || path_.back() != '/') path_ += '/';
  FolderLease lease;
  // follow_last false leaves a final link unfollowed; the lease supplies the descriptor that List
  // reads through.
  const int32_t error = VerifiedFolder::OpenRoot(cache, path, /*follow_last=*/false, &folder_, &lease);
  if (error != 0) {
    // After Fail, GetFolder returns null and Next returns false at once.
    Fail(error);
    return;
  }
  List(lease);
}

// path_ stays empty here, so GetPath yields just the entry name.
DirImpl::DirImpl(std::shared_ptr<IFsUtils> utils, std::shared_ptr<const VerifiedFolder> folder)
    : utils_(std::move(utils)), folder_(std::move(folder)) {
  FolderLease lease;
  const int32_t error = folder_->Open(&lease);
  if (error != 0) {
    Fail(error);
    return;
  }
  List(lease);
}

// entries_ stays empty and the folder is dropped; the error object keeps the nonzero code.
void DirImpl::Fail(int32_t error) {
  folder_.reset();
  error_ = utils_->MakeError(error);
}

void DirImpl::List(const FolderLease& lease) {
  // A stream of its own: the folder's descriptor is an O_PATH one, shared
  // with every other user of the folder. The flags opendir uses.
  constexpr int kListFlags = O_RDONLY | O_NDELAY | O_DIRECTORY | O_LARGEFILE | O_CLOEXEC;
  int fd = -1;
  // Opening "." relative to the leased descriptor gives a separate, readable descriptor for the
  // stream.
  int32_t error = lease.OpenAt(".", kListFlags, &fd);
  if (error == EACCES) {
    // Looking "." up inside the folder needs search permission; reopening its
    // own descriptor needs only the read permission that listing needs. An
    // absolute path: the lease's descriptor is not used as the base.
    const std::string self = "/proc/self/fd/" + std::to_string(lease.Get());
    // Only a successful reopen clears the error; otherwise the original EACCES is kept.
    if (lease.OpenAt(self.c_str(), kListFlags, &fd) == 0) error = 0;
  }
  if (error != 0) {
    Fail(error);
    return;
  }
  // On success the DIR owns fd and closedir closes it; on failure fd is closed by hand.
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    // errno is captured before close can change it.
    error = errno;
    close(fd);
    Fail(error);
    return;
  }
  // A read error ends the listing like its end does.
  while (const struct dirent* entry = readdir(dir)) {
    // Entries of unknown d_type are classified through the leased descriptor, so deep paths need
    // no resolving; "." and ".." are kept here and filtered by IsValid.
    entries_.push_back(Entry{entry->d_name, utils_->GetObjectTypeAt(lease.Get(), entry->d_name, entry)});
  }
  closedir(dir);
}

bool DirImpl::Next() {
  // A listing error makes the Dir yield no entries.
  if (error_ && error_->GetCode() != 0) return false;
  if (next_ >= entries_.size()) {
    // Clearing entry_ at the end makes a later GetObjectType throw.
    entry_ = nullptr;
    return false;
  }
  // entries_ does not change after construction, so this pointer stays valid.
  entry_ = &entries_[next_++];
  name_ = entry_->name;
  full_path_.assign(path_).append(name_);
  return true;
}

uint32_t DirImpl::GetObjectType() {
  if (entry_ == nullptr) throw std::runtime_error("GetObjectType on null dirent");
  return entry_->type;
}

// Decided by name only; before the first Next, name_ is empty and this returns true.
bool DirImpl::IsValid() { return name_ != "." && name_ != ".."; }

// Each provider has its own utilities object, so last_error_ is per provider.
ProviderImpl::ProviderImpl() : utils_(std::make_shared<FsUtilsImpl>()) {}

const std::shared_ptr<DescriptorCache>& ProviderImpl::GetCache() {
  // The lazily made cache lives in the member, so the returned reference stays valid.
  if (!cache_) cache_ = std::make_shared<DescriptorCache>(DescriptorCache::DefaultCapacity());
  return cache_;
}

std::shared_ptr<Provider::Dir> ProviderImpl::OpenDir(const std::string& path) {
  return std::make_shared<DirImpl>(utils_, GetCache(), path);
}

std::shared_ptr<Provider::Dir> ProviderImpl::OpenSubDir(const std::shared_ptr<const VerifiedFolder>& folder) {
  return std::make_shared<DirImpl>(utils_, folder);
}

// EBADF when the parent could not be opened; otherwise the parent is reopened through a lease and
// the entry is identified beneath it.
int32_t ProviderImpl::IdentifySubDir(Dir& parent, const std::string& name,
                                     std::shared_ptr<const VerifiedFolder>* folder) {
  const auto listed = parent.GetFolder();
  if (!listed) return EBADF;
  FolderLease lease;
  const int32_t error = listed->Open(&lease);
  if (error != 0) return error;
  return VerifiedFolder::Identify(lease, name, folder);
}

int32_t ProviderImpl::OpenFolder(const std::string& path, std::shared_ptr<const VerifiedFolder>* folder) {
  // Unlike OpenDir, the final link is followed and no lease is requested.
  return VerifiedFolder::OpenRoot(GetCache(), path, /*follow_last=*/true, folder, nullptr);
}

std::string ProviderImpl::GetFileName(const std::string& path) { return utils_->GetFileName(path); }

uint32_t ProviderImpl::GetObjectType(const std::string& path) {
  return utils_->GetObjectType(path, nullptr);
}

bool ProviderImpl::IsFileSystemAllowed(const std::string& path, const std::string& name) {
  return utils_->IsFileSystemAllowed(path, name);
}

bool ProviderImpl::IsSubDirFileSystemAllowed(Dir& parent, const std::string& name, const std::string&) {
  // Unchecked names return before the parent is touched, even when the parent failed to open.
  if (!IsCheckedFileSystemName(name)) return true;
  const auto listed = parent.GetFolder();
  FolderLease lease;
  const int32_t error = listed ? listed->Open(&lease) : EBADF;
  // A parent without a folder throws rather than returning false.
  if (error != 0) throw FsException("Failed to get file system type", utils_->MakeError(error));
  // `name` serves as both the relative lookup from the parent's descriptor and the name checked
  // against the set.
  return utils_->IsFileSystemAllowedAt(lease.Get(), name, name);
}

}  // namespace detail

// The provider is temporary; the Dir it returns already holds every entry and its own reference to
// the utilities.
std::shared_ptr<detail::Provider::Dir> Utils::ListDirectory(const std::string& path) {
  detail::ProviderImpl provider;
  auto dir = provider.OpenDir(path);
  auto error = dir->GetError();
  // The message is the path appended directly after the colon.
  if (error && error->GetCode() != 0) {
    throw FsException("Utils::ListDirectory(): failed to open dir:" + path, error);
  }
  return dir;
}

std::vector<std::string> Utils::ListDirectoryPaths(const std::string& path) {
  std::vector<std::string> paths;
  auto dir = ListDirectory(path);
  while (dir->Next()) {
    // Each path is the given path with a trailing slash plus the entry name, in readdir order.
    if (dir->IsValid()) paths.push_back(dir->GetPath());
  }
  return paths;
}

}  // namespace fs_multi_explorer
