// File and path helpers. None of them throws; failure is false / 0 and
// out-parameters stay unchanged.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace zemsdk {
namespace utils {

// True when the path exists for this process (eaccess F_OK; follows links).
bool FileExists(const char* path);
bool FileExists(const std::string& path);

// True when stat fails or the size is 0; `size` (if given) receives the size.
bool IsFileEmpty(const std::string& path, uint64_t* size = nullptr);

// Size from stat, 0 when stat fails.
uint64_t GetFileSize(const std::string& path);

// True when the path is a directory or mkdir(path, 0700) succeeds.
// REQUIRES: the parent exists.
bool CreateDirectoryIfMissing(const char* path);

// True when the file exists or can be created (O_RDWR|O_CREAT). New files get
// mode 0600: the files made this way hold secrets (stored passwords).
bool EnsureFileExists(const std::string& path);

// directory + "/" + name; no separator added when the directory is empty or
// already ends with "/".
std::string JoinPath(const std::string& directory, const std::string& name);

// The whole link target in `target`; false (target unchanged) when the path is
// not a symbolic link or cannot be read.
bool ReadSymlink(const std::string& link, std::string& target);

// ReadSymlink of "/proc/<pid>/exe". Names, never identifies: a process in a
// mount namespace of its own can run any file under any path.
bool GetExecutablePath(pid_t pid, std::string& path);

// A file as the kernel knows it: every name of one file (a hard link, a bind
// mount) has the same, a copy another.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId& other) const {
    return device == other.device && inode == other.inode;
  }
  bool operator!=(const FileId& other) const { return !(*this == other); }
};

// The file at `path` (stat, following links); false when it cannot be told.
bool GetFileId(const std::string& path, FileId& file);

// The file process `pid` runs (stat of "/proc/<pid>/exe"; for 0 "/proc/self/exe").
bool GetExecutableFile(pid_t pid, FileId& file);

// The path this process's executable was started from, read while the
// program starts up (before a package upgrade can have renamed a new file
// over it); empty when it could not be told then.
const std::string& OwnExecutablePath();

// Whether process `pid` runs the file `started` or the file now at `path`
// (stat in this process's mount namespace), judged by the file (device and
// inode) and never by the link's text. False when it cannot be told.
bool RunsExecutable(pid_t pid, const FileId& started, const std::string& path);

// Whether process `pid` runs this process's own executable: the file this
// process runs, or the one now at the path it was started from, so that the
// executable of an upgrade renamed over that path counts too. A copy
// elsewhere does not, nor does another file a process runs under that path
// in a mount namespace of its own. False when it cannot be told.
bool RunsOwnExecutable(pid_t pid);

// Whether process `pid` runs, and since when ("/proc/<pid>/stat" field 22,
// clock ticks after boot): a pid taken again by a later process has a later
// start. A zombie has ended. kUnknown when it cannot be told (no descriptor
// free, no /proc); `start` is set only for kRunning.
enum class ProcessState { kRunning, kEnded, kUnknown };
ProcessState GetProcessStartTime(pid_t pid, uint64_t& start);

// The peer process of a connected UNIX socket (SO_PEERCRED).
bool GetPeerProcessId(int socket_fd, pid_t& pid);
bool GetPeerExecutablePath(int socket_fd, std::string& path);

}  // namespace utils
}  // namespace zemsdk
