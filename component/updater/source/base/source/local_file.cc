/*
 * Wraps POSIX file calls for the updater. Whole-file reads and writes are provided, where a write
 * goes to a temporary file beside the target and is then renamed over it. Copies try
 * copy_file_range in the kernel before falling back to read and write. Folder walks list, remove
 * or clean leftovers without following links. Most changes to the file system first ask
 * FileOpFault, which calls a process-wide hook set by detail::SetFileOpHook; a nonzero answer
 * becomes errno and the operation fails as if the system had refused it. LocalFile holds a path
 * and a log, StdioFile owns the FILE* that LocalFile::open fills, and TextFileStream reads and
 * writes lines through one.
 */
#include "varno/base/local_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "varno/base/paths.h"

namespace VARNO {
namespace {

using detail::FileOp;
using detail::FileOpFault;

// The hook and its context are kept in two separate atomics; SetFileOpHook stores the context
// first and the hook second.
std::atomic<detail::FileOpHook> g_fileOpHook{nullptr};
std::atomic<void*> g_fileOpContext{nullptr};

// The system calls that change the file system, each asking the seam first.
int SysFsync(int fd, const char* path) {
  // When the hook refuses, -1 is returned with errno already set by FileOpFault, and fsync is not
  // called.
  return FileOpFault(FileOp::fsync, path) != 0 ? -1 : ::fsync(fd);
}
int SysRename(const char* from, const char* to) {
  // The seam is asked with the destination path, not the source.
  return FileOpFault(FileOp::rename, to) != 0 ? -1 : ::rename(from, to);
}
// Both names are relative to the same folder descriptor, so the rename stays inside that folder.
int SysRenameAt(int fd, const char* from, const char* to) {
  return FileOpFault(FileOp::rename, to) != 0 ? -1 : ::renameat(fd, from, fd, to);
}
int SysUnlinkAt(int fd, const char* name, int flags) {
  // A removal with AT_REMOVEDIR is reported to the seam as rmdir, and anything else as unlink.
  return FileOpFault(flags & AT_REMOVEDIR ? FileOp::rmdir : FileOp::unlink, name) != 0
             ? -1
             : ::unlinkat(fd, name, flags);
}

// Size of one copy step, used both for copy_file_range and for the read/write fallback buffer.
constexpr size_t kCopyBlock = 32 * 1024;
// Walks deeper than this stop with kTooDeep; the top folder is depth 0, so 129 levels are visited.
constexpr int kMaxDepth = 128;

// Both '/' and '\\' count as separators; an empty path has none.
bool EndsWithSeparator(const NoCaseString& path) {
  return !path.empty() && (path[path.size() - 1] == '/' || path[path.size() - 1] == '\\');
}

// Reads at most 1 MiB, retrying interrupted reads.
ssize_t ReadRetry(int fd, void* buffer, size_t length) {
  // Capping keeps a single read bounded; the callers loop on short reads.
  if (length > (1u << 20)) length = 1u << 20;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, length);
    // Returns on data, on end of file (0) or on any error other than EINTR, with errno holding
    // that error.
    if (n >= 0 || errno != EINTR) return n;
  }
}

// 0, or the errno of the failed write (EIO for a write of 0 bytes).
int WriteAll(int fd, const uint8_t* data, size_t length) {
  // The seam is asked once per call, not once per partial write, and only when there are bytes to
  // write.
  if (length > 0 && FileOpFault(FileOp::write, nullptr) != 0) return errno;
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write that takes nothing would loop forever, so it is turned into EIO.
    if (n == 0) return EIO;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

// 0 or the errno of a failed fsync. A folder this user cannot open for
// reading cannot be synced and is taken as it is.
int SyncFolderPath(const NoCaseString& path) {
  NoCaseString folder = path;
  // An empty folder stands for the current folder.
  if (folder.empty()) folder = NoCaseString(".");
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  // errno is read before close so that close cannot overwrite it.
  const int r = SysFsync(fd, folder.c_str()) == 0 ? 0 : errno;
  ::close(fd);
  return r;
}

// Syncing the folder that holds `path` is what makes a rename into that folder durable.
int SyncFolderOf(const NoCaseString& path) { return SyncFolderPath(GetFolderFromPath(path)); }

// Copies the next block of `in` to `out` inside the kernel (no pass through
// user memory). The bytes copied, 0 at the end, or -1 with `error` the errno
// of a failed write (a read that fails leaves errno); -1 with `error` 0 when
// these files cannot be copied so (nothing was copied by this call).
ssize_t CopyRangeBlock(int in, int out, int& error) {
  error = 0;
  for (;;) {
    // Null offsets make the call use and advance both descriptors' file positions, so the
    // read/write fallback in CopyFileContent continues from where this stopped.
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kCopyBlock, 0);
    // The seam is asked about bytes that were written, as WriteAll does; a
    // refused block fails the copy, whose temporary file then goes.
    if (n > 0 && FileOpFault(FileOp::write, nullptr) != 0) {
      error = errno;
      return -1;
    }
    // n is 0 at the end of the source; a positive n may be less than kCopyBlock.
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    // These errors mean the pair cannot be copied in the kernel, so error stays 0 and the caller
    // switches to read and write.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
        errno == EBADF)
      return -1;
    // Which side failed is not told; a read error of the source is as final.
    error = errno;
    return -1;
  }
}

// A new private file beside `target`, to be renamed over it.
int CreateTempBeside(const NoCaseString& target, std::string& temp_path) {
  // mkostemp replaces the trailing XXXXXX in place, so temp_path holds the real name afterwards.
  temp_path = NameBeside(target, ".tmp.XXXXXX").str();
  // A refusal by the seam returns -1 with errno set before anything is created, so callers treat
  // it like a failed mkostemp.
  if (FileOpFault(FileOp::create, target.c_str()) != 0) return -1;
  return ::mkostemp(&temp_path[0], O_CLOEXEC);
}

// Renames the finished temporary file over the target; 0 or errno.
int Commit(int fd, const std::string& temp_path, const NoCaseString& target, bool sync) {
  // The data is synced before the rename whatever `sync` says, so the rename never exposes content
  // that was not flushed.
  if (SysFsync(fd, temp_path.c_str()) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(temp_path.c_str());
    return e;
  }
  // The result of close is checked as a write error. On that failure or a failed rename, the
  // temporary file is removed and the target keeps its old content.
  if (::close(fd) != 0 || SysRename(temp_path.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp_path.c_str());
    return e;
  }
  // The new content is in place; a failure now means it may not last.
  return sync ? SyncFolderOf(target) : 0;
}

// Maps an fopen-style mode to open flags, looking only at the first letter and at whether '+'
// appears anywhere; 'b' is ignored. Example: "a+b" gives O_RDWR|O_CREAT|O_APPEND|O_NOFOLLOW. Any
// other first letter gives -1.
int OpenFlags(const char* mode) {
  const bool plus = std::strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'r':
      return plus ? O_RDWR : O_RDONLY;
    case 'w':
      // O_NOFOLLOW makes creating or truncating fail when the last part of the path is a symbolic
      // link.
      return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC | O_NOFOLLOW;
    case 'a':
      return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND | O_NOFOLLOW;
    default:
      return -1;
  }
}

// True only for "." and ".."; names such as ".hidden" or "..." are kept.
bool IsDot(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

// Names of a folder's entries (without "." and ".."); takes over `fd`.
bool ReadNames(int fd, std::vector<std::string>& names) {
  // fdopendir takes over fd only on success; on failure fd is closed here, so the caller gives it
  // up either way.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (!IsDot(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return true;
}

int OpenChildFolder(int fd, const std::string& name) {
  // O_DIRECTORY with O_NOFOLLOW makes this fail for a symbolic link or a non-folder, so walks
  // never leave the tree through a link.
  return ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Opens the top of a walk without following a final link: a trailing
// separator would make the system resolve it.
int OpenTopFolder(const NoCaseString& folder) {
  std::string path = folder.str();
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  // A lone "/" is kept because the trimming stops at size 1; AT_FDCWD resolves relative paths
  // against the current folder.
  return OpenChildFolder(AT_FDCWD, path);
}

// Only ListBeneath looks at kTooDeep; the removal walks ignore the result.
enum class Walked { kDone, kUnreadable, kTooDeep };

// Calls visit(fd, name, is_folder) for every entry of the folder open as
// `fd` (taken over and closed), as lstat sees it, until visit answers false.
template <class Visit>
Walked ForEachEntry(int fd, const NoCaseString& where, int depth, Log& log, Visit visit) {
  // The depth check runs before listing, so the too-deep folder is closed and logged once.
  if (depth > kMaxDepth) {
    ::close(fd);
    log.write(NoCaseString("Folder tree too deep: ") + where);
    return Walked::kTooDeep;
  }
  // Names are read through a duplicate because fdopendir and closedir take over their descriptor,
  // while fd must stay open for fstatat and for the visitor's *at calls.
  const int list_fd = ::dup(fd);
  // All names are read first and only then visited, so entries that visit removes or renames do
  // not disturb the folder listing.
  std::vector<std::string> names;
  if (list_fd < 0 || !ReadNames(list_fd, names)) {
    ::close(fd);
    return Walked::kUnreadable;
  }
  for (const std::string& name : names) {
    struct stat st {};
    // Entries that vanish between listing and lstat are skipped. A symbolic link to a folder is
    // seen as a non-folder and is never entered.
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!visit(fd, name, S_ISDIR(st.st_mode))) break;
  }
  ::close(fd);
  return Walked::kDone;
}

// Appends prefix plus name depth-first, with folders given a trailing '/'. Unreadable folders or
// folders that cannot be opened are skipped without failing. False means part of the tree was too
// deep; once a subtree returns false, the rest of this folder is not listed.
bool ListBeneath(int fd, const NoCaseString& prefix, std::vector<NoCaseString>& out, Log& log, bool include_folders,
                 int depth) {
  bool ok = true;
  const Walked walked = ForEachEntry(fd, prefix, depth, log, [&](int dir, const std::string& name, bool is_folder) {
    NoCaseString path = prefix;
    path.append(name);
    if (!is_folder) {
      out.push_back(std::move(path));
      return true;
    }
    path += '/';
    // With include_folders, a folder's path is added before the paths of its entries.
    if (include_folders) out.push_back(path);
    const int child = OpenChildFolder(dir, name);
    // `ok` is overwritten here, but because a false answer ends the walk it never goes from false
    // back to true.
    if (child >= 0) ok = ListBeneath(child, path, out, log, include_folders, depth + 1);
    return ok;
  });
  return walked != Walked::kTooDeep && ok;
}

// Removes an entry beneath `fd`, or renames it to name.UUID.locked when
// `rename_locked` and it cannot be removed.
void RemoveEntry(int fd, const std::string& name, bool is_folder, bool rename_locked) {
  // ENOENT counts as done because the entry is already gone. Without rename_locked, any other
  // failure is left as it is.
  if (SysUnlinkAt(fd, name.c_str(), is_folder ? AT_REMOVEDIR : 0) == 0 || errno == ENOENT ||
      !rename_locked)
    return;
  // A name already ending in .locked is not renamed again, so repeated runs do not pile up
  // suffixes.
  if (NoCaseString(name).endsWith(".locked")) return;
  // The fresh UUID keeps two locked copies of one name apart, and NameBeside shortens the name so
  // the result stays within NAME_MAX.
  const std::string locked =
      NameBeside(NoCaseString(name), "." + RandomUuidText() + ".locked").str();
  // A failed rename is ignored; the entry stays, and the later removal of its folder then fails.
  SysRenameAt(fd, name.c_str(), locked.c_str());
}

// Children first; the results of single removals are not looked at (the
// folder's own removal tells).
void RemoveBeneath(int fd, const NoCaseString& where, Log& log, bool rename_locked, int depth) {
  // Subfolders are opened by name relative to `dir`, so a folder swapped for a link after the
  // lstat is refused by O_NOFOLLOW rather than followed.
  ForEachEntry(fd, where, depth, log, [&](int dir, const std::string& name, bool is_folder) {
    if (is_folder) {
      const int child = OpenChildFolder(dir, name);
      if (child >= 0) RemoveBeneath(child, where + name.c_str() + "/", log, rename_locked, depth + 1);
    }
    RemoveEntry(dir, name, is_folder, rename_locked);
    return true;
  });
}

// The infix that CreateTempBeside puts between the target name and its random part.
constexpr char kTempInfix[] = ".tmp.";
constexpr size_t kTempRandomLength = 6;  // the XXXXXX of mkstemp

// Whether `name` ends, from `at`, with exactly the characters mkstemp puts
// in place of its XXXXXX.
bool IsRandomTail(const std::string& name, size_t at) {
  // The tail must be exactly six characters long, and an `at` past the end fails.
  if (at > name.size() || name.size() - at != kTempRandomLength) return false;
  for (size_t i = at; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// A name is a leftover in two cases: anything, then ".tmp.", then six letters or digits; or a
// state name, then ".", then six letters or digits. Example: "config.tmp.a1B2c3" matches the first
// form. With the state name "state", "state.Xy12Z9" matches the second form, while "state.tmp"
// matches neither.
bool IsLeftoverName(const std::string& name, const std::vector<NoCaseString>& state_names) {
  const size_t infix = sizeof(kTempInfix) - 1;
  // The name must be strictly longer, so ".tmp." plus six characters with nothing in front is not
  // taken.
  if (name.size() > infix + kTempRandomLength) {
    const size_t at = name.size() - kTempRandomLength - infix;
    if (name.compare(at, infix, kTempInfix) == 0 && IsRandomTail(name, at + infix)) return true;
  }
  for (const NoCaseString& state : state_names) {
    const std::string& prefix = state.str();
    // std::string::compare is byte for byte, so case matters in this match.
    if (!prefix.empty() && name.size() > prefix.size() &&
        name.compare(0, prefix.size(), prefix) == 0 && name[prefix.size()] == '.' &&
        IsRandomTail(name, prefix.size() + 1)) {
      return true;
    }
  }
  return false;
}

// Counts only files actually unlinked. Subfolders are entered only when recursive, and their
// counts are added to this one.
size_t RemoveLeftoversBeneath(int fd, const NoCaseString& where,
                              const std::vector<NoCaseString>& state_names, bool recursive,
                              Log& log, int depth) {
  size_t removed = 0;
  ForEachEntry(fd, where, depth, log, [&](int dir, const std::string& name, bool is_folder) {
    if (is_folder) {
      if (!recursive) return true;
      const int child = OpenChildFolder(dir, name);
      if (child >= 0)
        removed += RemoveLeftoversBeneath(child, where + name.c_str() + "/", state_names, true, log,
                                          depth + 1);
      return true;
    }
    if (!IsLeftoverName(name, state_names)) return true;
    struct stat st {};
    // lstat is checked again so that only regular files are removed, never links or special files,
    // even when their names match.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      return true;
    // This calls unlinkat directly, not SysUnlinkAt, so the seam is not asked; a failed unlink is
    // passed over without a log line.
    if (::unlinkat(dir, name.c_str(), 0) == 0) {
      ++removed;
      log.write(NoCaseString("Removed a leftover temporary file: ") + where + name.c_str());
    }
    return true;
  });
  return removed;
}

// A folder that does not exist counts as removed. Any other lstat failure goes on to the open
// attempt.
bool RemoveTree(const NoCaseString& folder, Log& log, bool rename_locked) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT) return true;
  NoCaseString where = folder;
  if (!EndsWithSeparator(where)) where += '/';
  // A link or non-folder at the top makes the open fail, and false is returned before anything is
  // removed.
  const int fd = OpenTopFolder(folder);
  if (fd < 0) return false;
  RemoveBeneath(fd, where, log, rename_locked, 0);
  const LocalFile self(where, log);
  // Only the removal of the top folder decides the result; entries left inside make its rmdir
  // fail.
  return isSuccess(rename_locked ? RemoveFileOrRenameLocked(self) : self.remove());
}

}  // namespace

// The file held so far is closed before the other one is taken over, and self-assignment leaves it
// open.
StdioFile& StdioFile::operator=(StdioFile&& other) noexcept {
  if (this != &other) {
    close();
    file_ = other.file_;
    other.file_ = nullptr;
  }
  return *this;
}

int StdioFile::close() noexcept {
  // A second close finds null and returns 0.
  if (file_ == nullptr) return 0;
  const int r = std::fclose(file_);
  file_ = nullptr;
  // file_ is cleared even when fclose fails, since a FILE may not be used after fclose in either
  // case.
  return r == 0 ? 0 : errno;
}

bool StdioFile::sync() noexcept {
  // fflush moves stdio's buffer into the kernel first, which fsync alone would miss. The seam gets
  // no path here.
  return file_ != nullptr && std::fflush(file_) == 0 && SysFsync(::fileno(file_), nullptr) == 0;
}

// EACCES counts as existing, because the name is there but cannot be read by this user; other
// errors such as ENOENT mean it does not exist.
bool LocalFile::exists() const { return ::access(path_.c_str(), R_OK) == 0 || errno == EACCES; }

bool LocalFile::isUnreadable() const {
  struct stat st {};
  // True when the entry exists but cannot be read; a dangling link passes lstat, so it counts as
  // unreadable.
  return ::lstat(path_.c_str(), &st) == 0 && ::access(path_.c_str(), R_OK) != 0;
}

bool LocalFile::isFolder() const { return IsFolderPath(path_); }

// Measured by seeking to the end of the opened file, so a failed open or seek reports 0, the same
// as an empty file.
uint64_t LocalFile::size() const {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const off_t end = ::lseek(fd, 0, SEEK_END);
  ::close(fd);
  return end < 0 ? 0 : static_cast<uint64_t>(end);
}

UpdateResult LocalFile::remove() const {
  struct stat st {};
  // A missing entry counts as removed.
  if (::lstat(path_.c_str(), &st) != 0) return errno == ENOENT ? kUpdOk : ErrnoToResult(errno);
  // An unreadable regular file is first made 0600; a failing chmod is ignored and the unlink is
  // tried anyway.
  if (S_ISREG(st.st_mode) && isUnreadable()) ::chmod(path_.c_str(), 0600);
  if (S_ISDIR(st.st_mode)) {
    if (FileOpFault(FileOp::rmdir, path_.c_str()) != 0) return ErrnoToResult(errno);
    // rmdir removes only an empty folder.
    return ::rmdir(path_.c_str()) == 0 ? kUpdOk : ErrnoToResult(errno);
  }
  if (FileOpFault(FileOp::unlink, path_.c_str()) != 0) return ErrnoToResult(errno);
  const int unlinked = ::unlink(path_.c_str());
  // errno is saved at once because the lstat below may change it.
  const int error = errno;
  // Success means the name is gone. If it is still there after a successful unlink, EBUSY is
  // returned; if unlink failed but the name is gone anyway, that counts as success.
  if (::lstat(path_.c_str(), &st) == 0) return ErrnoToResult(unlinked == 0 ? EBUSY : error);
  return kUpdOk;
}

UpdateResult LocalFile::rename(const NoCaseString& target) const {
  struct stat st {};
  // rename cannot put a file over a folder, so a folder at the target is removed first. Only an
  // empty folder can be removed this way; for any other, its error is returned.
  if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    const UpdateResult r = LocalFile(target, *log_).remove();
    if (r != kUpdOk) return r;
  }
  return SysRename(path_.c_str(), target.c_str()) == 0 ? kUpdOk : ErrnoToResult(errno);
}

UpdateResult LocalFile::hardLink(const NoCaseString& target, bool sync) const {
  // A folder target is answered with 1 and no link is tried.
  if (IsFolderPath(target)) return 1;
  if (FileOpFault(FileOp::link, target.c_str()) != 0 || ::link(path_.c_str(), target.c_str()) != 0)
    return ErrnoToResult(errno);
  if (sync) {
    // The link is opened only to get a descriptor for fsync. O_APPEND without O_TRUNC leaves the
    // content untouched, and O_NOFOLLOW refuses a link put in its place.
    const int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return ErrnoToResult(errno);
    const int r = SysFsync(fd, target.c_str());
    // errno is kept before close so that the fsync error is the one reported.
    const int e = errno;
    ::close(fd);
    if (r != 0) return ErrnoToResult(e);
  }
  return kUpdOk;
}

UpdateResult LocalFile::open(const char* mode, StdioFile& out) const {
  const int flags = OpenFlags(mode);
  if (flags < 0) return kUpdFileOperationFailure;
  // Before opening for writing, an unreadable file is made 0600 so the open can succeed; a failing
  // chmod is ignored.
  if ((flags & (O_WRONLY | O_RDWR)) && isUnreadable()) ::chmod(path_.c_str(), 0600);
  if ((flags & O_CREAT) && FileOpFault(FileOp::create, path_.c_str()) != 0)
    return ErrnoToResult(errno);
  // The mode 0600 applies only when the file is created; an existing file keeps its mode.
  const int fd = ::open(path_.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoToResult(errno);
  // fdopen takes over fd only on success; on failure fd is closed here.
  FILE* file = ::fdopen(fd, mode);
  if (file == nullptr) {
    const int e = errno;
    ::close(fd);
    return ErrnoToResult(e);
  }
  // The move assignment closes any file `out` already held.
  out = StdioFile(file);
  return kUpdOk;
}

UpdateResult LocalFile::readAll(std::vector<uint8_t>& out) const {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoToResult(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return ErrnoToResult(e);
  }
  // The size from fstat sets the buffer once, so a file that grows while it is read is cut at this
  // size.
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::vector<uint8_t> data;
  try {
    // A size that cannot fit in memory takes the same path as a failed allocation and returns
    // kUpdLogicError.
    if (size > std::numeric_limits<size_t>::max() || size > data.max_size()) throw std::bad_alloc();
    data.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return kUpdLogicError;
  }
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ReadRetry(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return ErrnoToResult(e);
    }
    // An early end of file leaves done short, which is caught below.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (done != data.size()) return kUpdFileOperationFailure;  // shrank while being read
  // `out` is changed only on success.
  out.swap(data);
  return kUpdOk;
}

UpdateResult LocalFile::write(const void* data, size_t length, bool sync) const {
  // A null buffer is accepted only for zero bytes, which gives an empty file.
  if (data == nullptr && length != 0) return kUpdFileOperationFailure;
  std::string temp;
  // The content goes to a temporary file beside the target that Commit renames over it, so readers
  // see either the old content or the whole new content.
  const int fd = CreateTempBeside(path_, temp);
  if (fd < 0) return ErrnoToResult(errno);
  const auto* bytes = static_cast<const uint8_t*>(data);
  int error = WriteAll(fd, bytes, length);
  if (error == EINVAL && length > 1024) {
    // Some file systems refuse large writes; start again in small pieces.
    log_->write(NoCaseString("Write refused, writing in pieces of 1024 bytes: ") + path_);
    // The temporary file is emptied and rewound, so the pass in pieces starts from nothing.
    // Example: 2500 bytes are written as 1024, then 1024, then 452.
    error = (::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0) ? 0 : errno;
    for (size_t done = 0; error == 0 && done < length; done += 1024) {
      error = WriteAll(fd, bytes + done, length - done < 1024 ? length - done : 1024);
    }
  }
  if (error != 0) {
    ::close(fd);
    ::unlink(temp.c_str());
    return ErrnoToResult(error);
  }
  // On failure, Commit closes fd and removes the temporary file itself.
  error = Commit(fd, temp, path_, sync);
  return error == 0 ? kUpdOk : ErrnoToResult(error);
}

UpdateResult LocalFile::copyTo(const NoCaseString& target, bool sync) const {
  if (!exists()) return kUpdNoSuchFile;
  const NoCaseString name = GetFileNameFromPath(path_);
  // A path with no file name, or one ending in a separator, is not copied as a file.
  if (name.empty() || EndsWithSeparator(path_)) return kUpdFileOperationFailure;
  // For a folder target, the source's file name is appended.
  const NoCaseString destination = IsFolderPath(target) ? AppendPathComponent(target, name) : target;
  const oxa::result_t r = CopyFileContent(path_, destination, sync);
  if (r >= 0) return kUpdOk;
  if (r == oxa::kErrOutOfSpace) return kUpdDiskFull;
  // A source that shrank mid-way is not copied again from what is left.
  if (r == oxa::kErrInvalidSize) return kUpdFileOperationFailure;
  // Any other copy failure is tried once more by reading the whole source into memory and writing
  // it through write().
  std::vector<uint8_t> content;
  UpdateResult result = readAll(content);
  if (!isSuccess(result)) return result;
  result = LocalFile(destination, *log_).write(content, sync);
  return isSuccess(result) ? kUpdOk : result;
}

bool LocalFile::getMode(mode_t& out) const {
  struct stat st {};
  // stat follows links, so this is the mode of the final target.
  if (::stat(path_.c_str(), &st) != 0) return false;
  out = st.st_mode;
  return true;
}

bool LocalFile::getAttributes(Attributes& out) const {
  struct stat st {};
  // Only regular files pass; lstat makes a link fail here rather than report its target.
  if (::lstat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Permission, set-id and sticky bits are kept, and the file type bits are dropped.
  out.mode = st.st_mode & 07777;
  out.user = st.st_uid;
  out.group = st.st_gid;
  out.accessed = st.st_atim;
  out.modified = st.st_mtim;
  return true;
}

bool LocalFile::setAttributes(const Attributes& attributes) const {
  // Through a descriptor of the regular file itself: a link put in its place is
  // never followed.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // The owner first (a change of owner clears set-id bits); set-id bits are
  // never given to new content, as a copy never carries them.
  const bool owner_ok = ::fchown(fd, attributes.user, attributes.group) == 0;
  const bool mode_ok = ::fchmod(fd, attributes.mode & 0777) == 0;
  // futimens takes the access time first and then the modification time.
  const struct timespec times[2] = {attributes.accessed, attributes.modified};
  const bool times_ok = ::futimens(fd, times) == 0;
  ::close(fd);
  // All three changes are tried even when one fails, and the result is false if any of them
  // failed.
  return owner_ok && mode_ok && times_ok;
}

bool LocalFile::setModeAndOwner(mode_t mode, uid_t user, gid_t group) const {
  // Both calls follow links, and each is tried whatever the other returned.
  const bool mode_ok = ::chmod(path_.c_str(), mode) == 0;
  const bool owner_ok = ::chown(path_.c_str(), user, group) == 0;
  return mode_ok && owner_ok;
}

UpdateResult RemoveFileOrRenameLocked(const LocalFile& file) {
  const UpdateResult r = file.remove();
  if (r == kUpdOk) return r;
  // Trailing separators are stripped so that the suffix is added to the name, not after a '/'.
  NoCaseString path = file.path();
  while (!path.empty() && (path[path.size() - 1] == '/' || path[path.size() - 1] == '\\')) path.erase(path.size() - 1);
  // A name already ending in .locked is taken as handled and reported as success without a rename.
  if (path.endsWith(".locked")) return kUpdOk;
  const NoCaseString locked = NameBeside(path, "." + RandomUuidText() + ".locked");
  // The entry is moved aside under a unique name within the same folder.
  return SysRename(path.c_str(), locked.c_str()) == 0 ? kUpdOk : ErrnoToResult(errno);
}

oxa::result_t CopyFileContent(const NoCaseString& source, const NoCaseString& target, bool sync) {
  return detail::CopyFileContent(source, target, sync, nullptr);
}

UpdateResult SyncFolder(const NoCaseString& folder) {
  // A folder that cannot be opened reports success, because SyncFolderPath skips it.
  const int e = SyncFolderPath(folder);
  return e == 0 ? kUpdOk : ErrnoToResult(e);
}

namespace detail {

void SetFileOpHook(FileOpHook hook, void* context) noexcept {
  // A null hook turns the seam off, and FileOpFault then returns 0 at once.
  g_fileOpContext.store(context);
  g_fileOpHook.store(hook);
}

int FileOpFault(FileOp op, const char* path) noexcept {
  const FileOpHook hook = g_fileOpHook.load(std::memory_order_relaxed);
  if (hook == nullptr) return 0;
  // The hook returns 0 to let the call go ahead, or an errno value to make it fail.
  const int e = hook(op, path, g_fileOpContext.load());
  // errno is set only on refusal, so callers read errno the same way as after a failing system
  // call.
  if (e != 0) errno = e;
  return e;
}

// Copies a regular file to `target` through a temporary file beside it, which Commit then renames
// into place. When after_block is set, it gets the running byte total after each block.
oxa::result_t CopyFileContent(const NoCaseString& source, const NoCaseString& target, bool sync,
                              const std::function<void(uint64_t)>& after_block) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return oxa::posix::LastErrorResult();
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    const oxa::result_t r = S_ISREG(st.st_mode) ? oxa::posix::LastErrorResult() : oxa::kErrInvalidArgument;
    ::close(in);
    return r;
  }
  std::string temp;
  const int out = CreateTempBeside(target, temp);
  if (out < 0) {
    const oxa::result_t r = oxa::posix::LastErrorResult();
    ::close(in);
    return r;
  }
  // Owner bits only: no set-id bits, nothing for group or others.
  ::fchmod(out, st.st_mode & 0700);
  std::vector<uint8_t> block;
  bool inKernel = true;  // until the file system cannot copy between the two
  uint64_t copied = 0;
  oxa::result_t result = oxa::kOk;
  for (;;) {
    ssize_t n = 0;
    int error = 0;
    if (inKernel) {
      n = CopyRangeBlock(in, out, error);
      // A file system that cannot copy so, or that stops short of the size
      // (reading tells whether the file really shrank).
      if ((n < 0 && error == 0) || (n == 0 && copied < static_cast<uint64_t>(st.st_size))) {
        // Once switched off, the copy stays on read and write for the rest of the file, going on
        // from the file positions that both ways share.
        inKernel = false;
        continue;
      }
    } else {
      if (block.empty()) block.resize(kCopyBlock);
      n = ReadRetry(in, block.data(), block.size());
      // A failed read leaves n below 0 with error 0; a failed write sets error.
      if (n > 0) error = WriteAll(out, block.data(), static_cast<size_t>(n));
    }
    // Only a failed read in the fallback reaches here, and errno is still that read's error.
    if (n < 0 && error == 0) {
      result = oxa::posix::LastErrorResult();
      break;
    }
    if (n == 0) break;
    if (error != 0) {
      // EIO, which WriteAll also uses for a write that took nothing, maps to kErrUnexpected.
      result = error == EIO ? oxa::kErrUnexpected : oxa::ErrnoToResultCode(static_cast<unsigned>(error));
      break;
    }
    copied += static_cast<uint64_t>(n);
    if (after_block) after_block(copied);
  }
  ::close(in);
  // Fewer bytes than fstat reported at the start means the source shrank, giving kErrInvalidSize,
  // which copyTo does not retry. A source that grew is copied to its new end.
  if (result == oxa::kOk && copied < static_cast<uint64_t>(st.st_size)) result = oxa::kErrInvalidSize;
  if (result != oxa::kOk) {
    ::close(out);
    ::unlink(temp.c_str());
    return result;
  }
  const int error = Commit(out, temp, target, sync);
  return error == 0 ? oxa::kOk : oxa::ErrnoToResultCode(static_cast<unsigned>(error));
}

}  // namespace detail

bool ListFolder(const NoCaseString& folder, std::vector<NoCaseString>& out, Log& log, bool include_folders) {
  NoCaseString prefix = folder;
  if (!EndsWithSeparator(prefix)) prefix += '/';
  // The walk starts from a descriptor of the folder itself, so every entry below it is reached
  // relative to that descriptor.
  const int fd = OpenTopFolder(folder);
  if (fd < 0) return ErrnoToResult(errno) != 0;
  return ListBeneath(fd, prefix, out, log, include_folders, 0);
}

size_t RemoveLeftoverTemporaryFiles(const NoCaseString& folder,
                                    const std::vector<NoCaseString>& stateNames, bool recursive,
                                    Log& log) {
  // An empty folder name removes nothing, rather than walking the current folder.
  if (folder.empty()) return 0;
  NoCaseString where = folder;
  if (!EndsWithSeparator(where)) where += '/';
  const int fd = OpenTopFolder(folder);
  // A folder that cannot be opened gives 0, the same as a folder with no leftovers.
  if (fd < 0) return 0;
  return RemoveLeftoversBeneath(fd, where, stateNames, recursive, log, 0);
}

// Appends `tail` to `path`, shortening the last name so that it and the tail fit in NAME_MAX
// bytes. Example: with a NAME_MAX of 255 and the 11-byte tail ".tmp.XXXXXX", a 300-byte name is
// cut to 244 bytes before the tail is added.
NoCaseString NameBeside(const NoCaseString& path, const NoCaseString& tail) {
  const std::string& text = path.str();
  // Only '/' divides the path here; '\\' is part of the name.
  const size_t slash = text.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  // Bytes, not characters: a name within NAME_MAX bytes fits every file
  // system, those that count UTF-16 units too.
  const size_t room = tail.size() < NAME_MAX ? NAME_MAX - tail.size() : 0;
  size_t end = text.size();
  if (end - start > room) {
    // The cut is then moved back past UTF-8 continuation bytes (10xxxxxx), so no character is
    // split.
    end = start + room;
    while (end > start && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  }
  return NoCaseString(text.substr(0, end)) + tail;
}

// Entries that cannot be removed stay where they are and make the result false.
bool RemoveFolderRecursively(const NoCaseString& folder, Log& log) { return RemoveTree(folder, log, false); }

// Entries that cannot be removed, and the top folder too, are renamed aside with a .locked suffix.
bool RemoveFolderTreeOrRenameLocked(const NoCaseString& folder, Log& log) { return RemoveTree(folder, log, true); }

oxa::result_t MakeFolder(const NoCaseString& folder) {
  if (FileOpFault(FileOp::mkdir, folder.c_str()) != 0) return oxa::posix::LastErrorResult();
  // New folders get mode 0700, less the umask.
  return ::mkdir(folder.c_str(), 0700) == 0 ? oxa::kOk : oxa::posix::LastErrorResult();
}

// Tries the folder first and walks up to the parent only when that fails, then tries again.
// Example: for a/b/c with only a present, c fails, b fails and a exists, so b and then c are made.
bool CreateFolderRecursively(const NoCaseString& folder) {
  auto exists = [](const NoCaseString& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  auto made = [&](const NoCaseString& path) {
    const oxa::result_t r = MakeFolder(path);
    // Losing a race to another creator counts as success if the path is now a folder.
    return r == oxa::kOk || (r == oxa::kErrAlreadyExists && exists(path));
  };
  if (exists(folder) || made(folder)) return true;
  size_t cut = folder.rfind('/');
  if (cut == NoCaseString::npos) cut = folder.rfind('\\');
  // A name with no separator, or one directly under "/", has no parent to create, so it fails.
  if (cut == NoCaseString::npos || cut == 0) return false;
  if (!CreateFolderRecursively(folder.substr(0, cut))) return false;
  return exists(folder) || made(folder);
}

UpdateResult WriteBufferToFile(const LocalFile& file, StdioFile& stream, const void* data,
                               size_t length, bool append, [[maybe_unused]] Log& log) {
  // Null data is refused even with zero length.
  if (data == nullptr) return kUpdFileOperationFailure;
  if (!stream.isOpen()) {
    // The stream is opened on first use, either to read and append or to truncate, and later calls
    // reuse it. A zero-length call therefore still opens the file, and truncates it in "wb" mode.
    const UpdateResult r = file.open(append ? "a+b" : "wb", stream);
    if (!isSuccess(r)) return r;
  }
  if (length == 0) return kUpdOk;
  // The bytes stay in stdio's buffer; nothing here flushes or syncs them.
  if (std::fwrite(data, 1, length, stream.get()) != length) return ErrnoToResult(errno);
  return kUpdOk;
}

bool TextFileStream::open(const NoCaseString& path, const char* mode) {
  // Any earlier file is closed first. fresh_ marks a stream that was opened but not yet read or
  // written.
  file_.close();
  const UpdateResult r = LocalFile(path, *log_).open(mode, file_);
  fresh_ = r == kUpdOk;
  return fresh_;
}

bool TextFileStream::readLine(NoCaseString& line) {
  char buffer[2048];
  line.clear();
  // Returns true with an empty line when no file is open, or at end of file, or on an error;
  // failed() tells these apart.
  if (!file_.isOpen() || std::fgets(buffer, sizeof buffer, file_.get()) == nullptr) return true;
  size_t n = std::strlen(buffer);
  // Only the trailing newline is dropped; a longer line comes back in pieces of up to 2047 bytes.
  if (n > 0 && buffer[n - 1] == '\n') --n;
  line.assign(buffer, n);
  if (!line.empty()) fresh_ = false;
  // The result is also true for an empty line in the file, the same as for the end of input.
  return line.empty();
}

void TextFileStream::writeLine(const NoCaseString& text) {
  // Empty text writes nothing, not even a newline.
  if (text.empty() || !file_.isOpen()) return;
  std::fwrite(text.data(), 1, text.size(), file_.get());
  // A newline is added only when the text does not already end with one.
  if (text[text.size() - 1] != '\n') std::fputc('\n', file_.get());
  fresh_ = false;
}

bool TextFileStream::failed() const {
  // End of file counts as failed, as do a read or write error and a stream that is not open.
  return !file_.isOpen() || std::feof(file_.get()) != 0 || std::ferror(file_.get()) != 0;
}

}  // namespace VARNO
