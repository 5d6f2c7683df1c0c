#include "service/core/service_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace service {
namespace {

pid_t ReadHolder(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  return static_cast<pid_t>(std::strtol(text, nullptr, 10));
}

}  // namespace

ServiceLockResult TakeServiceLock(const std::string& path, pid_t& holder) {
  holder = 0;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return ServiceLockResult::kFailed;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    if (error == EWOULDBLOCK) holder = ReadHolder(fd);
    ::close(fd);
    errno = error;
    return error == EWOULDBLOCK ? ServiceLockResult::kHeldByAnother : ServiceLockResult::kFailed;
  }
  // Kept open, and so locked, until the process ends. The process id is only
  // for the message of a second start.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    static_cast<void>(::pwrite(fd, pid.data(), pid.size(), 0));  // the lock holds without it
  }
  return ServiceLockResult::kTaken;
}

}  // namespace service
