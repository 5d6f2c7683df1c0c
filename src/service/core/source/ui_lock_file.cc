#include "ui_lock_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>

namespace service {
namespace {

std::mutex& LockPathsMutex() {
  static std::mutex mutex;
  return mutex;
}

// Never destroyed: the exit handler reads it after static destructors may
// have run.
std::set<std::string>& LockPaths() {
  static auto* paths = new std::set<std::string>();
  return *paths;
}

void UnlinkLockPaths() {
  std::lock_guard<std::mutex> lock(LockPathsMutex());
  for (const std::string& path : LockPaths()) ::unlink(path.c_str());
}

void RegisterLockPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(LockPathsMutex());
  if (LockPaths().empty()) std::atexit(UnlinkLockPaths);
  LockPaths().insert(path);
}

struct flock WholeFileWriteLock() {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

}  // namespace

int OpenUiLockFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    const int error = errno;
    throw std::runtime_error("Failed to create/open lock file: " +
                             std::string(std::strerror(error)) + "[" + std::to_string(error) + "]");
  }
  return fd;
}

bool TakeUiLock(int fd, const std::string& path) {
  // F_SETLK itself refuses a lock another process holds; only a file this
  // process holds is removed at exit.
  struct flock lock = WholeFileWriteLock();
  if (::fcntl(fd, F_SETLK, &lock) != 0) return false;
  RegisterLockPath(path);
  return true;
}

}  // namespace service
