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
    while (!idle_.empty()) closing.push_back(DropLocked(*idle_.back()));
  }
  for (int fd : closing) close(fd);
}

void DescriptorCache::SetLocked(const VerifiedFolder& folder, int fd) {
  folder.fd_ = fd;
  ++open_;
  open_children_.emplace(folder.parent_.get(), &folder);
}

int DescriptorCache::DropLocked(const VerifiedFolder& folder) {
  const int fd = folder.fd_;
  if (folder.idle_) idle_.erase(folder.idle_position_);
  folder.idle_ = false;
  folder.fd_ = -1;
  --open_;
  auto range = open_children_.equal_range(folder.parent_.get());
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == &folder) {
      open_children_.erase(it);
      break;
    }
  }
  return fd;
}

void DescriptorCache::PinLocked(const VerifiedFolder& folder) {
  if (folder.idle_) {
    idle_.erase(folder.idle_position_);
    folder.idle_ = false;
  }
  ++folder.pins_;
}

void DescriptorCache::IdleLocked(const VerifiedFolder& folder) {
  idle_.push_front(&folder);
  folder.idle_position_ = idle_.begin();
  folder.idle_ = true;
  // close() never blocks on a folder's O_PATH descriptor.
  while (open_ > capacity_ && !idle_.empty()) close(DropLocked(*idle_.back()));
}

bool DescriptorCache::TryPin(const VerifiedFolder& folder) {
  // A pinned folder keeps its descriptor and stays off the idle list: one
  // more pin needs no lock. Consumers open the files of one folder at once,
  // and took turns at the lock for every file.
  uint32_t pins = folder.pins_.load();
  while (pins > 0) {
    if (folder.pins_.compare_exchange_weak(pins, pins + 1)) return true;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (folder.fd_ < 0) return false;
  PinLocked(folder);
  return true;
}

std::shared_ptr<const VerifiedFolder> DescriptorCache::TryPinDescendant(const VerifiedFolder& folder,
                                                                      std::size_t* distance) {
  // Declared before the lock: should the walk drop its last other reference
  // meanwhile, this one's destructor takes the lock, so it must go after it.
  std::shared_ptr<VerifiedFolder> descendant;
  std::lock_guard<std::mutex> lock(mutex_);
  const VerifiedFolder* best = nullptr;
  std::size_t best_distance = kMaxClimb + 1;
  for (const auto& entry : open_children_) {
    std::size_t steps = 1;
    for (const VerifiedFolder* up = entry.first; up != nullptr && steps < best_distance; up = up->parent_.get()) {
      if (up == &folder) {
        best = entry.second;
        best_distance = steps;
        break;
      }
      ++steps;
    }
    if (best_distance == 1) break;
  }
  if (best == nullptr) return nullptr;
  // A folder whose last reference just went is on its way out. The weak
  // reference is taken as the non-const type: converting it to a const one
  // locks a temporary, whose release here could run the destructor under
  // the lock.
  descendant = const_cast<VerifiedFolder*>(best)->weak_from_this().lock();
  if (!descendant) return nullptr;
  PinLocked(*descendant);
  *distance = best_distance;
  return descendant;
}

void DescriptorCache::Install(const VerifiedFolder& folder, int fd) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (folder.fd_ < 0) {
      SetLocked(folder, fd);
      fd = -1;
    }
    PinLocked(folder);
  }
  if (fd >= 0) close(fd);
}

void DescriptorCache::Unpin(const VerifiedFolder& folder) {
  // Other pins left: the folder stays busy.
  uint32_t pins = folder.pins_.load();
  while (pins > 1) {
    if (folder.pins_.compare_exchange_weak(pins, pins - 1)) return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (folder.pins_.fetch_sub(1) == 1 && folder.fd_ >= 0) IdleLocked(folder);
}

void DescriptorCache::Adopt(const VerifiedFolder& folder, int fd) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (folder.fd_ < 0) {
      SetLocked(folder, fd);
      if (folder.pins_ == 0) IdleLocked(folder);
      return;
    }
  }
  close(fd);
}

bool DescriptorCache::HasDescriptor(const VerifiedFolder& folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  return folder.fd_ >= 0;
}

int DescriptorCache::Release(const VerifiedFolder& folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  return folder.fd_ < 0 ? -1 : DropLocked(folder);
}

bool DescriptorCache::ReleaseIfSole(const std::shared_ptr<const VerifiedFolder>& folder, int* fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (folder.use_count() != 1) return false;
  *fd = folder->fd_ < 0 ? -1 : DropLocked(*folder);
  return true;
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
  ReleaseDescriptor();
  // Parents released one by one: a chain thousands of folders deep must not
  // unwind through as many nested destructors. Whether a parent has another
  // holder is decided in the same locked step that takes it out of the
  // cache: weak references are locked only there, under that lock, so a
  // parent found sole and taken out can gain no holder, and nobody walks
  // through it while its parent is taken. (Checked apart, a descendant
  // search could pin the parent in between and use a descriptor this loop
  // closes.)
  std::shared_ptr<const VerifiedFolder> parent = std::move(parent_);
  int fd = -1;
  while (parent && cache_->ReleaseIfSole(parent, &fd)) {
    VerifiedFolder& going = const_cast<VerifiedFolder&>(*parent);
    going.HandOverDescriptor(fd);
    std::shared_ptr<const VerifiedFolder> next = std::move(going.parent_);
    parent.reset();
    parent = std::move(next);
  }
}

void VerifiedFolder::ReleaseDescriptor() const { HandOverDescriptor(cache_->Release(*this)); }

void VerifiedFolder::HandOverDescriptor(int fd) const {
  if (fd < 0) return;
  // Walking back up a deep tree, the parent's descriptor is often gone while
  // this one is open: hand the parent one, reached as "..".
  int parent_fd = -1;
  if (parent_ && !cache_->HasDescriptor(*parent_) && parent_->OpenFromChild(fd, &parent_fd)) {
    cache_->Adopt(*parent_, parent_fd);
  }
  close(fd);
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
  const int32_t error = Check(opened);
  if (error == 0) *fd = opened;
  return error;
}

int32_t VerifiedFolder::Check(int fd) const {
  struct stat st;
  int32_t error = 0;
  if (fstat(fd, &st) != 0) {
    error = errno;
  } else if (FileIdOf(st) != id_) {
    error = ESTALE;
  }
  if (error != 0) close(fd);
  return error;
}

bool VerifiedFolder::OpenFromChild(int child_fd, int* fd) const {
  const int opened = openat(child_fd, "..", kFolderFlags);
  if (opened < 0 || Check(opened) != 0) return false;
  *fd = opened;
  return true;
}

int32_t VerifiedFolder::Open(FolderLease* lease) const {
  if (cache_->TryPin(*this)) {
    *lease = FolderLease(shared_from_this());
    return 0;
  }
  if (ClimbFromDescendant(lease)) return 0;
  // The folders to open, innermost first, down from the nearest one whose
  // descriptor is still open (or from a root's path).
  std::vector<const VerifiedFolder*> missing{this};
  FolderLease base;
  for (const VerifiedFolder* folder = parent_.get(); folder != nullptr; folder = folder->parent_.get()) {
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

bool VerifiedFolder::ClimbFromDescendant(FolderLease* lease) const {
  std::size_t distance = 0;
  auto descendant = cache_->TryPinDescendant(*this, &distance);
  if (!descendant) return false;
  FolderLease base(std::move(descendant));
  // The folders from the descendant's parent up to this one, each reached as
  // ".." of the one below it.
  std::vector<const VerifiedFolder*> steps;
  for (const VerifiedFolder* up = base.GetFolder()->parent_.get(); steps.size() < distance; up = up->parent_.get()) {
    steps.push_back(up);
  }
  for (const VerifiedFolder* step : steps) {
    if (!cache_->TryPin(*step)) {
      int fd = -1;
      if (!step->OpenFromChild(base.Get(), &fd)) return false;
      cache_->Install(*step, fd);
    }
    base = FolderLease(step->shared_from_this());
  }
  *lease = std::move(base);
  return true;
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
