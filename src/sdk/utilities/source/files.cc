#include "zemsdk/utils/files.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace zemsdk {
namespace utils {

bool FileExists(const char* path) { return path && eaccess(path, F_OK) == 0; }

bool FileExists(const std::string& path) { return FileExists(path.c_str()); }

bool IsFileEmpty(const std::string& path, uint64_t* size) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (size) *size = 0;
    return true;
  }
  if (size) *size = static_cast<uint64_t>(st.st_size);
  return st.st_size == 0;
}

uint64_t GetFileSize(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

bool CreateDirectoryIfMissing(const char* path) {
  struct stat st {};
  if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return true;
  return mkdir(path, 0700) == 0;
}

bool EnsureFileExists(const std::string& path) {
  if (FileExists(path)) return true;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

bool ReadSymlink(const std::string& link, std::string& target) {
  std::vector<char> buffer(100);
  for (;;) {
    ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return false;
    // A full buffer may mean the target was cut: grow and try again.
    if (static_cast<size_t>(n) < buffer.size()) {
      target.assign(buffer.data(), static_cast<size_t>(n));
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool GetExecutablePath(pid_t pid, std::string& path) {
  return ReadSymlink("/proc/" + std::to_string(pid) + "/exe", path);
}

bool GetPeerProcessId(int socket_fd, pid_t& pid) {
  struct ucred cred {};
  socklen_t length = sizeof(cred);
  if (getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
  pid = cred.pid;
  return true;
}

bool GetPeerExecutablePath(int socket_fd, std::string& path) {
  pid_t pid = 0;
  return GetPeerProcessId(socket_fd, pid) && GetExecutablePath(pid, path);
}

}  // namespace utils
}  // namespace zemsdk
