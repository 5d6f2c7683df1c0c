#include "fs_multi_explorer/verified_folder.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace fs_multi_explorer {
namespace {

// A folder's descriptor serves the *at calls only, so O_PATH: it needs no
// read right on the folder and never blocks.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kFollowingFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

bool OutOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

// ENOTDIR from an O_NOFOLLOW | O_DIRECTORY open also covers a symbolic link:
// tell the two apart for the report.
int32_t NotAFolderError(int dir_fd, const char* name) {
  struct stat st;
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  return ENOTDIR;
}

}  // namespace

FileId FileIdOf(const struct stat& st) {
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool IsSingleComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

namespace detail {

DescriptorCache::DescriptorCache(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

std::size_t DescriptorCache::DefaultCapacity() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 128;
  return std::min<std::size_t>(128, std::max<std::size_t>(8, static_cast<std::size_t>(limit.rlim_cur / 4)));
}

std::size_t DescriptorCache::GetOpenCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

void DescriptorCache::Trim() {
  std::vector<int> closing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const VerifiedFolder* folder : idle_) {
      closing.push_back(folder->fd_);
      folder->fd_ = -1;
      folder->idle_ = false;
    }
    open_ -= idle_.size();
    idle_.clear();
  }
  for (int fd : closing) close(fd);
}

bool DescriptorCache::TryPin(const VerifiedFolder& folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (folder.fd_ < 0) return false;
  if (folder.idle_) {
    idle_.erase(folder.idle_position_);
    folder.idle_ = false;
  }
  ++folder.pins_;
  return true;
}

void DescriptorCache::Install(const VerifiedFolder& folder, int fd) {
  int surplus = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (folder.fd_ >= 0) {
      surplus = fd;
      if (folder.idle_) {
        idle_.erase(folder.idle_position_);
        folder.idle_ = false;
      }
    } else {
      folder.fd_ = fd;
      ++open_;
    }
    ++folder.pins_;
  }
  if (surplus >= 0) close(surplus);
}

void DescriptorCache::Unpin(const VerifiedFolder& folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--folder.pins_ != 0 || folder.fd_ < 0) return;
  idle_.push_front(&folder);
  folder.idle_position_ = idle_.begin();
  folder.idle_ = true;
  EvictLocked();
}

void DescriptorCache::Forget(const VerifiedFolder& folder) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fd = folder.fd_;
    if (fd < 0) return;
    if (folder.idle_) idle_.erase(folder.idle_position_);
    folder.idle_ = false;
    folder.fd_ = -1;
    --open_;
  }
  close(fd);
}

void DescriptorCache::EvictLocked() {
  while (open_ > capacity_ && !idle_.empty()) {
    const VerifiedFolder* oldest = idle_.back();
    idle_.pop_back();
    oldest->idle_ = false;
    // close() never blocks on a folder's O_PATH descriptor.
    close(oldest->fd_);
    oldest->fd_ = -1;
    --open_;
  }
}

}  // namespace detail

FolderLease::FolderLease(FolderLease&& other) noexcept : folder_(std::move(other.folder_)) {}

FolderLease& FolderLease::operator=(FolderLease&& other) noexcept {
  if (this != &other) {
    Reset();
    folder_ = std::move(other.folder_);
  }
  return *this;
}

int FolderLease::Get() const { return folder_ ? folder_->fd_ : -1; }

int32_t FolderLease::OpenAt(const char* name, int flags, int* fd) const {
  if (!folder_) return EBADF;
  int opened = openat(Get(), name, flags);
  if (opened < 0 && OutOfDescriptors(errno)) {
    folder_->cache_->Trim();
    opened = openat(Get(), name, flags);
  }
  if (opened < 0) return errno;
  *fd = opened;
  return 0;
}

void FolderLease::Reset() {
  if (!folder_) return;
  // Unpinned before the reference goes: the last reference's destructor
  // takes the cache's lock.
  folder_->cache_->Unpin(*folder_);
  folder_.reset();
}

VerifiedFolder::VerifiedFolder(Token, std::shared_ptr<detail::DescriptorCache> cache,
                               std::shared_ptr<const VerifiedFolder> parent, std::string name, FileId id,
                               bool follow_last)
    : cache_(std::move(cache)),
      parent_(std::move(parent)),
      name_(std::move(name)),
      id_(id),
      follow_last_(follow_last) {}

VerifiedFolder::~VerifiedFolder() {
  cache_->Forget(*this);
  // Parents released one by one: a chain thousands of folders deep must not
  // unwind through as many nested destructors. A parent nobody else holds
  // cannot gain a holder meanwhile, as no weak references exist.
  std::shared_ptr<const VerifiedFolder> parent = std::move(parent_);
  while (parent && parent.use_count() == 1) {
    std::shared_ptr<const VerifiedFolder> next =
        std::move(const_cast<VerifiedFolder&>(*parent).parent_);
    parent.reset();
    parent = std::move(next);
  }
}

int32_t VerifiedFolder::OpenRoot(const std::shared_ptr<detail::DescriptorCache>& cache,
                                 const std::string& path, bool follow_last,
                                 std::shared_ptr<const VerifiedFolder>* folder, FolderLease* lease) {
  if (path.empty()) return ENOENT;
  const int flags = follow_last ? kFollowingFolderFlags : kFolderFlags;
  int fd = open(path.c_str(), flags);
  if (fd < 0 && OutOfDescriptors(errno)) {
    cache->Trim();
    fd = open(path.c_str(), flags);
  }
  if (fd < 0) return errno == ENOTDIR ? NotAFolderError(AT_FDCWD, path.c_str()) : errno;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int error = errno;
    close(fd);
    return error;
  }
  auto made = std::make_shared<VerifiedFolder>(Token{}, cache, nullptr, path, FileIdOf(st), follow_last);
  cache->Install(*made, fd);
  FolderLease held(made);
  *folder = std::move(made);
  if (lease != nullptr) *lease = std::move(held);
  return 0;
}

int32_t VerifiedFolder::Identify(const FolderLease& parent, const std::string& name,
                                 std::shared_ptr<const VerifiedFolder>* folder) {
  if (!parent || !IsSingleComponent(name)) return EINVAL;
  struct stat st;
  if (fstatat(parent.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return ELOOP;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  const auto& owner = parent.GetFolder();
  *folder = std::make_shared<VerifiedFolder>(Token{}, owner->cache_, owner, name, FileIdOf(st));
  return 0;
}

int32_t VerifiedFolder::OpenOne(int parent_fd, int* fd) const {
  const int at = parent_ ? parent_fd : AT_FDCWD;
  const int flags = follow_last_ ? kFollowingFolderFlags : kFolderFlags;
  int opened = openat(at, name_.c_str(), flags);
  if (opened < 0 && OutOfDescriptors(errno)) {
    cache_->Trim();
    opened = openat(at, name_.c_str(), flags);
  }
  if (opened < 0) return errno == ENOTDIR ? NotAFolderError(at, name_.c_str()) : errno;
  struct stat st;
  int32_t error = 0;
  if (fstat(opened, &st) != 0) {
    error = errno;
  } else if (FileIdOf(st) != id_) {
    error = ESTALE;
  }
  if (error != 0) {
    close(opened);
    return error;
  }
  *fd = opened;
  return 0;
}

int32_t VerifiedFolder::Open(FolderLease* lease) const {
  // The folders to open, innermost first, down from the nearest one whose
  // descriptor is still open (or from a root's path).
  std::vector<const VerifiedFolder*> missing;
  FolderLease base;
  for (const VerifiedFolder* folder = this; folder != nullptr; folder = folder->parent_.get()) {
    if (cache_->TryPin(*folder)) {
      base = FolderLease(folder->shared_from_this());
      break;
    }
    missing.push_back(folder);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    int fd = -1;
    const int32_t error = (*it)->OpenOne(base.Get(), &fd);
    if (error != 0) return error;
    cache_->Install(**it, fd);
    base = FolderLease((*it)->shared_from_this());
  }
  *lease = std::move(base);
  return 0;
}

std::string VerifiedFolder::GetPath() const {
  std::vector<const VerifiedFolder*> chain;
  for (const VerifiedFolder* folder = this; folder != nullptr; folder = folder->parent_.get()) {
    chain.push_back(folder);
  }
  std::string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!path.empty() && path.back() != '/') path += '/';
    path += (*it)->name_;
  }
  return path;
}

}  // namespace fs_multi_explorer
