/*
 * Replaces a file atomically. The constructor resolves the target through symbolic links and
 * creates a unique temporary file beside it. Callers write through fd(), then Commit syncs, closes
 * and renames the temporary over the target before syncing the folder. Whenever Commit does not
 * reach the rename, the destructor unlinks the temporary, so a failure leaves only the old target.
 * CopyFileAtomically drives this whole path for one file.
 */
#include "atomic_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace hux {
namespace {

// Reads errno at the throw, so it must be called right after the failing system call, before
// anything else can change errno.
[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::system_category(), what);
}

}  // namespace

// Examples: "a/b/c" gives "a/b", "c" gives ".", "/c" gives "/"; a trailing slash is kept out, so
// "a/b/" gives "a/b".
std::string ParentFolder(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string ResolveSymlinks(const std::string& path) {
  std::string current = path;
  // As many hops as the kernel follows (MAXSYMLINKS); a loop stays unresolved
  // and the rename replaces the link itself.
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    // A missing path or a non-link ends the walk there, which lets the last link lead to a file
    // not created yet.
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    // A link's st_size is its target length; when it is zero, 255 is used instead. The extra byte
    // lets a truncated readlink be detected when n fills the buffer.
    std::vector<char> buffer(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = ::readlink(current.c_str(), buffer.data(), buffer.size());
    if (n < 0 || static_cast<size_t>(n) >= buffer.size()) return current;
    std::string target(buffer.data(), static_cast<size_t>(n));
    if (target.empty()) return current;
    // A relative target is joined to the link's folder; a link named without any slash is already
    // relative to the working folder.
    if (target[0] != '/' && current.find('/') != std::string::npos)
      target = ParentFolder(current) + "/" + target;
    current = target;
  }
  // After 40 hops the caller's own path is returned, not the last hop reached.
  return path;
}

std::string AtomicFileWriter::TempPrefix(const std::string& target) { return target + ".tmp."; }

AtomicFileWriter::AtomicFileWriter(const std::string& target) : target_(ResolveSymlinks(target)) {
  std::string pattern = TempPrefix(target_) + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkostemp rewrites the XXXXXX in place, so the vector holds the chosen name afterwards; the
  // temporary sits in the resolved target's folder, as the rename requires.
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) ThrowErrno("cannot create a temporary file for " + target_);
  temp_path_.assign(name.data());
}

AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(temp_path_.c_str());
}

void AtomicFileWriter::Commit() {
  if (::fsync(fd_) != 0) ThrowErrno("fsync failed for " + temp_path_);
  const int fd = fd_;
  // fd_ is cleared before close, so the destructor never closes the descriptor again, even when
  // close fails.
  fd_ = -1;
  if (::close(fd) != 0) ThrowErrno("close failed for " + temp_path_);
  if (::rename(temp_path_.c_str(), target_.c_str()) != 0) ThrowErrno("rename failed for " + target_);
  committed_ = true;
  // The folder sync's result is ignored: the rename is already done, so Commit cannot fail from
  // here on.
  SyncParentFolder(target_);
}

bool SyncParentFolder(const std::string& path) {
  const int dir = ::open(ParentFolder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool ok = ::fsync(dir) == 0;
  ::close(dir);
  return ok;
}

void CopyFileAtomically(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) ThrowErrno("cannot open " + from);
  try {
    AtomicFileWriter out(to);
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(in, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) {
        // On an interrupted read the loop retries; any other error throws, and the writer's
        // destructor then removes the temporary.
        if (errno == EINTR) continue;
        ThrowErrno("cannot read " + from);
      }
      ssize_t done = 0;
      while (done < n) {
        const ssize_t w = ::write(out.fd(), buffer + done, static_cast<size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          ThrowErrno("cannot write " + out.temp_path());
        }
        done += w;
      }
    }
    out.Commit();
  } catch (...) {
    ::close(in);
    throw;
  }
  ::close(in);
}

}  // namespace hux
