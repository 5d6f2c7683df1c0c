// Folders the walk has verified, and the descriptors that reach them.
//
// A VerifiedFolder names one folder by the way the walk reached it: its parent
// folder (none for a root), its name in that parent and the (device, inode)
// identity the walk recorded for it. It owns no descriptor: the run's
// DescriptorCache keeps a bounded number of folder descriptors open, and a
// folder whose descriptor was closed is opened again beneath its parent, one
// component at a time with O_NOFOLLOW | O_DIRECTORY, its identity checked at
// every step. So a folder is never reached through a full path or a symbolic
// link, however deep it lies and however many folders are in flight, and a
// folder that was swapped after the walk recorded it is refused (ESTALE)
// instead of being entered.
//
// Only roots are opened by path (the configured path; symbolic links in its
// leading components are followed, in its last component never).
//
// Folders are immutable and shared between threads through shared pointers;
// a folder keeps its parent chain and its cache alive, so items may outlive
// the run that listed them. The cache and leases are thread-safe; a lease
// belongs to one thread at a time.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace fs_multi_explorer {

// The (device, inode) identity of a file-system object.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileId& other) const { return device == other.device && inode == other.inode; }
  bool operator!=(const FileId& other) const { return !(*this == other); }
};

FileId FileIdOf(const struct stat& st);

class VerifiedFolder;
class FolderLease;

namespace detail {

// Keeps at most `capacity` descriptors of idle folders open (least recently
// used closed first); descriptors held by leases are never closed, so the
// number open stays below capacity plus the leases held at once.
class DescriptorCache : public std::enable_shared_from_this<DescriptorCache> {
 public:
  explicit DescriptorCache(std::size_t capacity);
  DescriptorCache(const DescriptorCache&) = delete;
  DescriptorCache& operator=(const DescriptorCache&) = delete;

  // A quarter of the soft RLIMIT_NOFILE, between 8 and 128.
  static std::size_t DefaultCapacity();

  // Folder descriptors open now (idle and leased).
  std::size_t GetOpenCount();
  // Closes every idle descriptor (used when the process runs out of them).
  void Trim();

 private:
  friend class fs_multi_explorer::VerifiedFolder;
  friend class fs_multi_explorer::FolderLease;

  // Pins the folder's descriptor when it has one. REQUIRES: mutex_ not held.
  bool TryPin(const VerifiedFolder& folder);
  // Pins the nearest folder below `folder` (at most kMaxClimb levels) that
  // has a descriptor, if there is one, with its distance.
  std::shared_ptr<const VerifiedFolder> TryPinDescendant(const VerifiedFolder& folder, std::size_t* distance);
  static constexpr std::size_t kMaxClimb = 64;
  // Gives `fd` to the folder (or closes it when another thread was first) and
  // pins the folder's descriptor.
  void Install(const VerifiedFolder& folder, int fd);
  void Unpin(const VerifiedFolder& folder);
  // Gives `fd` to the idle folder (or closes it when it has one already).
  void Adopt(const VerifiedFolder& folder, int fd);
  bool HasDescriptor(const VerifiedFolder& folder);
  // The folder is going: takes its descriptor out (-1 if none); the caller
  // closes it.
  int Release(const VerifiedFolder& folder);
  // When `folder` is the only reference left to its folder, takes its
  // descriptor out like Release (`*fd` is -1 if it had none) and returns
  // true; false otherwise. Checked under the lock TryPinDescendant locks
  // weak references under, so no holder can appear once it is taken out.
  bool ReleaseIfSole(const std::shared_ptr<const VerifiedFolder>& folder, int* fd);
  // REQUIRES for the *Locked members: mutex_ held.
  void SetLocked(const VerifiedFolder& folder, int fd);
  // Takes the descriptor away from the folder and returns it.
  int DropLocked(const VerifiedFolder& folder);
  void PinLocked(const VerifiedFolder& folder);
  // Makes the unpinned folder the most recently used idle one and closes the
  // least recently used ones beyond the capacity.
  void IdleLocked(const VerifiedFolder& folder);

  const std::size_t capacity_;
  std::mutex mutex_;
  // Idle folders with an open descriptor, most recently used first.
  std::list<const VerifiedFolder*> idle_;
  // Every folder with an open descriptor, by its parent.
  std::unordered_multimap<const VerifiedFolder*, const VerifiedFolder*> open_children_;
  std::size_t open_ = 0;
};

}  // namespace detail

// A pinned descriptor of a verified folder (an O_PATH descriptor: usable as
// the folder of the *at calls, not for reading). Valid while the lease lives;
// the caller must not close it. Move-only.
class FolderLease {
 public:
  FolderLease() = default;
  FolderLease(FolderLease&& other) noexcept;
  FolderLease& operator=(FolderLease&& other) noexcept;
  FolderLease(const FolderLease&) = delete;
  FolderLease& operator=(const FolderLease&) = delete;
  ~FolderLease() { Reset(); }

  // The descriptor, or -1 for an empty lease.
  int Get() const;
  const std::shared_ptr<const VerifiedFolder>& GetFolder() const { return folder_; }
  explicit operator bool() const { return folder_ != nullptr; }
  // openat(Get(), name, flags), tried once more after closing the idle
  // folder descriptors when the process has none left. Returns 0 with `*fd`
  // (owned by the caller), or the error number.
  [[nodiscard]] int32_t OpenAt(const char* name, int flags, int* fd) const;
  void Reset();

 private:
  friend class VerifiedFolder;
  explicit FolderLease(std::shared_ptr<const VerifiedFolder> folder) : folder_(std::move(folder)) {}

  std::shared_ptr<const VerifiedFolder> folder_;
};

class VerifiedFolder : public std::enable_shared_from_this<VerifiedFolder> {
 public:
  // Opens the root folder `path` and records the identity found. Returns 0
  // with `*folder` set and `*lease` (when given) holding its descriptor, or
  // an error number: ENOTDIR for an object that is not a folder, ELOOP for a
  // symbolic link, else the open error. `follow_last`: a symbolic link as the
  // last component is followed (the configured folder of a root file).
  [[nodiscard]] static int32_t OpenRoot(const std::shared_ptr<detail::DescriptorCache>& cache,
                                        const std::string& path, bool follow_last,
                                        std::shared_ptr<const VerifiedFolder>* folder, FolderLease* lease);
  // Records the entry `name` of the leased folder as the subfolder it is now
  // (a status query that follows no link). Returns 0 with `*folder` set, or
  // an error number: ENOTDIR when it is no folder, ELOOP for a symbolic link,
  // EINVAL for a name that is not a single component, else the query's error.
  [[nodiscard]] static int32_t Identify(const FolderLease& parent, const std::string& name,
                                        std::shared_ptr<const VerifiedFolder>* folder);

  VerifiedFolder(const VerifiedFolder&) = delete;
  VerifiedFolder& operator=(const VerifiedFolder&) = delete;
  ~VerifiedFolder();

  // A descriptor of this folder, reached beneath its root. Returns 0 with the
  // lease, or an error number: ESTALE when a folder on the way is no longer
  // the one recorded, ELOOP when one was replaced by a symbolic link, ENOTDIR
  // when by something else, ENOENT when it vanished, else the open error.
  [[nodiscard]] int32_t Open(FolderLease* lease) const;

  // Name in the parent; the configured path for a root.
  const std::string& GetName() const { return name_; }
  // Null for a root.
  const std::shared_ptr<const VerifiedFolder>& GetParent() const { return parent_; }
  const FileId& GetId() const { return id_; }
  // The path the walk knows the folder by (the root's path and the names
  // below it). For display and matching only: never opened as a path.
  std::string GetPath() const;

 private:
  friend class detail::DescriptorCache;
  friend class FolderLease;
  struct Token {};

 public:
  VerifiedFolder(Token, std::shared_ptr<detail::DescriptorCache> cache,
                 std::shared_ptr<const VerifiedFolder> parent, std::string name, FileId id,
                 bool follow_last = false);

 private:
  // Opens this folder beneath `parent_fd` (by path for a root) and checks it.
  int32_t OpenOne(int parent_fd, int* fd) const;
  // Takes the descriptor out of the cache (the folder is going), handing the
  // parent a descriptor through it when the parent has none.
  void ReleaseDescriptor() const;
  // Hands `fd`, just taken out of the cache, to the parent when that has
  // none (as ".."), then closes it.
  void HandOverDescriptor(int fd) const;
  // Reaches this folder as ".." of ".." ... of an open descendant, each step
  // checked; false when there is none or a step fails.
  bool ClimbFromDescendant(FolderLease* lease) const;
  // Opens this folder as ".." of an open child and checks it.
  bool OpenFromChild(int child_fd, int* fd) const;
  // REQUIRES: the opened descriptor `fd`; closes it unless it is this folder.
  int32_t Check(int fd) const;

  const std::shared_ptr<detail::DescriptorCache> cache_;
  std::shared_ptr<const VerifiedFolder> parent_;
  const std::string name_;
  const FileId id_;
  const bool follow_last_;
  // Guarded by the cache's mutex; fd_ also stays put while pins_ > 0.
  mutable int fd_ = -1;
  // Changed under the cache's mutex, except from one pin up and back down
  // again (DescriptorCache::TryPin, Unpin), which never makes a folder idle
  // or busy.
  mutable std::atomic<uint32_t> pins_{0};
  mutable bool idle_ = false;
  mutable std::list<const VerifiedFolder*>::iterator idle_position_;
};

// True for a name that stays in its folder: not empty, not "." or "..", no '/'.
bool IsSingleComponent(const std::string& name);

}  // namespace fs_multi_explorer
