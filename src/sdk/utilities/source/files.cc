/*
 * Linux helpers for file existence and size, directories, path joining, symlink targets and the
 * identity of the executable a process runs. Executables are compared by device and inode from
 * /proc/<pid>/exe rather than by path, with this process's own path read once at start-up. A
 * Unix-socket peer can be mapped to its pid and executable path, and process liveness and start
 * time come from /proc/<pid>/stat.
 */
#include "zemsdk/utils/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace zemsdk {
namespace utils {

// Checks with the effective user and group ids; a null path is false.
bool FileExists(const char* path) { return path && eaccess(path, F_OK) == 0; }

bool FileExists(const std::string& path) { return FileExists(path.c_str()); }

// A path that cannot be stat'ed counts as empty, with size 0.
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
  // An existing non-directory at path makes mkdir fail, so the result is false.
  if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return true;
  return mkdir(path, 0700) == 0;
}

bool EnsureFileExists(const std::string& path) {
  if (FileExists(path)) return true;
  // Creates an empty file with mode 0600 (before umask); without O_TRUNC, a file that appeared
  // meanwhile keeps its contents.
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
    // readlink adds no NUL, so n bounds the copy; the buffer grows 100, 200, 400 bytes and so on.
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

bool GetFileId(const std::string& path, FileId& file) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  file.device = st.st_dev;
  file.inode = st.st_ino;
  return true;
}

bool GetExecutableFile(pid_t pid, FileId& file) {
  if (pid < 0) return false;
  // pid 0 means this process and a negative pid is false; stat follows the link, so the identity
  // is that of the executable file itself.
  return GetFileId(
      pid == 0 ? std::string("/proc/self/exe") : "/proc/" + std::to_string(pid) + "/exe", file);
}

namespace {

// The path "/proc/self/exe" names, while it still names this process's own
// file (not an executable that was deleted or replaced before start-up).
std::string ReadOwnExecutablePath() {
  std::string path;
  FileId own;
  FileId there;
  if (!ReadSymlink("/proc/self/exe", path) || !GetExecutableFile(0, own) ||
      !GetFileId(path, there) || own != there)
    return std::string();
  return path;
}

// Read as the program starts (statics are set up before main).
[[maybe_unused]] const bool g_ownExecutablePathRead = !OwnExecutablePath().empty();

}  // namespace

const std::string& OwnExecutablePath() {
  // The function-local static is built once even under concurrent first calls; it is empty when
  // the check in ReadOwnExecutablePath fails.
  static const std::string path = ReadOwnExecutablePath();
  return path;
}

// True when pid's executable is the file identified by started, or the file that path names now,
// e.g. a process running a file put at path after started was taken.
bool RunsExecutable(pid_t pid, const FileId& started, const std::string& path) {
  FileId theirs;
  if (pid <= 0 || !GetExecutableFile(pid, theirs)) return false;
  if (theirs == started) return true;
  FileId now;
  return !path.empty() && GetFileId(path, now) && now == theirs;
}

bool RunsOwnExecutable(pid_t pid) {
  FileId own;
  return GetExecutableFile(0, own) && RunsExecutable(pid, own, OwnExecutablePath());
}

ProcessState GetProcessStartTime(pid_t pid, uint64_t& start) {
  if (pid <= 0) return ProcessState::kEnded;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return errno == ENOENT || errno == ESRCH ? ProcessState::kEnded : ProcessState::kUnknown;
  // The name may hold spaces and parentheses; the fields follow its last ')'.
  char text[1024];
  ssize_t n;
  do {
    n = read(fd, text, sizeof text - 1);
  } while (n < 0 && errno == EINTR);
  // errno is saved before close can change it; it only matters when the read failed.
  const int readError = errno;
  close(fd);
  if (n < 0) return readError == ESRCH ? ProcessState::kEnded : ProcessState::kUnknown;
  text[n] = '\0';
  const char* at = strrchr(text, ')');
  if (at == nullptr) return ProcessState::kUnknown;
  // Skipping ") " lands on field 3; zombie and dead states count as ended.
  at += 2;  // field 3, the state
  if (*at == 'Z' || *at == 'X' || *at == 'x') return ProcessState::kEnded;
  // Each step passes one space, so after 19 steps at points to field 22, the start time; start is
  // written only when the result is kRunning.
  for (int field = 3; field < 22; ++field) {
    at = strchr(at, ' ');
    if (at == nullptr) return ProcessState::kUnknown;
    ++at;
  }
  char* end = nullptr;
  const unsigned long long value = strtoull(at, &end, 10);
  if (end == at || (*end != ' ' && *end != '\n' && *end != '\0')) return ProcessState::kUnknown;
  start = value;
  return ProcessState::kRunning;
}

bool GetPeerProcessId(int socket_fd, pid_t& pid) {
  struct ucred cred {};
  socklen_t length = sizeof(cred);
  // SO_PEERCRED returns the credentials the kernel recorded for the socket's peer.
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
