/*
 * Provides POSIX helpers that replace a file by writing a temporary sibling, syncing it and
 * renaming it into place, and that read a regular file whole into memory. Fd closes its descriptor
 * on scope exit unless release() closed it already, so no return path in either function leaves a
 * descriptor open.
 */
#include "durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace updater {
namespace detail {
namespace {

// Must be called right after the failing call, before anything else can overwrite errno.
oxa::result_t LastError() noexcept { return oxa::ErrnoToResultCode(static_cast<unsigned>(errno)); }

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) static_cast<void>(::close(fd_));  // nothing left to report
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }
  // close(2)'s answer; the descriptor is gone either way.
  int release() noexcept {
    const int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// Loops because write(2) may store fewer bytes than asked. An EINTR retries the same span, and a
// zero-byte request returns kOk without calling write at all.
oxa::result_t WriteAll(int fd, const uint8_t* data, size_t size) noexcept {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return oxa::kOk;
}

// Gives the directory to fsync after the rename: "a/b" gives "a", "/b" gives "/", and a bare "b"
// gives ".".
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

oxa::result_t WriteFileDurably(const std::string& path, const std::vector<uint8_t>& bytes,
                               unsigned mode) noexcept {
  try {
    // mkstemp replaces the six X characters in place, so temp holds the real name afterwards. It
    // sits in the same directory as path, so the rename never crosses file systems.
    std::string temp = path + ".XXXXXX";
    Fd fd(::mkstemp(&temp[0]));
    if (fd.get() < 0) return LastError();
    oxa::result_t r = ::fchmod(fd.get(), static_cast<mode_t>(mode)) == 0 ? oxa::kOk : LastError();
    if (oxa::Succeeded(r)) r = WriteAll(fd.get(), bytes.data(), bytes.size());
    if (oxa::Succeeded(r) && ::fsync(fd.get()) != 0) r = LastError();
    // The descriptor is closed before the rename. Its close error is kept only when no earlier
    // step failed, so the first failure is the one returned.
    if (fd.release() != 0 && oxa::Succeeded(r)) r = LastError();
    if (oxa::Succeeded(r) && ::rename(temp.c_str(), path.c_str()) != 0) r = LastError();
    if (oxa::Failed(r)) {
      static_cast<void>(::unlink(temp.c_str()));  // the failure above is what counts
      return r;
    }
    // Syncing the directory makes the rename itself durable. A failure here still returns an
    // error, although path already holds the new bytes.
    Fd folder(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0 || ::fsync(folder.get()) != 0) return LastError();
    return oxa::kOk;
  } catch (...) {
    // The steps that can throw are the string operations, so any exception is reported as out of
    // memory.
    return oxa::kErrOutOfMemory;
  }
}

oxa::result_t ReadWholeFile(const std::string& path, std::vector<uint8_t>& out) noexcept {
  // Cleared first and again on each later failure, so every failing return leaves out empty rather
  // than partly filled.
  out.clear();
  // Non-blocking: a FIFO or device put in the file's place must not hold
  // the reader in open(2); it is refused below as no regular file.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return LastError();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return LastError();
  if (!S_ISREG(st.st_mode)) return oxa::kErrInvalidType;
  // Sizes above UINT32_MAX are refused before any buffer is allocated.
  if (static_cast<unsigned long long>(st.st_size) > UINT32_MAX) return oxa::kErrFileIsTooBig;
  try {
    out.resize(static_cast<size_t>(st.st_size));
  } catch (...) {
    return oxa::kErrOutOfMemory;
  }
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return LastError();
    }
    if (n == 0) {
      out.clear();
      return oxa::kErrUnspecifiedError;
    }
    done += static_cast<size_t>(n);
  }
  return oxa::kOk;
}

}  // namespace detail
}  // namespace updater
