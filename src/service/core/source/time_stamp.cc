#include "service/core/time_stamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

namespace service {
namespace {

constexpr int kOpenFlags = O_CLOEXEC | O_NOFOLLOW;

}  // namespace

void TimeStamp::Write(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | kOpenFlags, 0600);
  if (fd < 0) return;
  // A stamp left by an earlier version may be wider open; it is ours alone.
  static_cast<void>(::fchmod(fd, 0600));
  const int32_t now = static_cast<int32_t>(::time(nullptr));
  // A short write leaves a stamp that Read ignores: the next start then only
  // records its own start.
  static_cast<void>(::write(fd, &now, sizeof(now)));
  ::close(fd);
}

void TimeStamp::Read(const std::string& path, int32_t& seconds) {
  const int fd = ::open(path.c_str(), O_RDONLY | kOpenFlags);
  if (fd < 0) return;
  int32_t value = 0;
  if (::read(fd, &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value))) seconds = value;
  ::close(fd);
}

}  // namespace service
