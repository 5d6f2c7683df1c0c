// A fresh mkdtemp folder for one test, removed with everything in it at the
// end. Also builds directory chains whose paths exceed PATH_MAX.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace oxa_test {

class TempDir {
 public:
  TempDir() {
    char templ[] = "/tmp/oxa_files_XXXXXX";
    const char* p = ::mkdtemp(templ);
    if (p != nullptr) path_ = p;
  }
  // GNU chmod and rm cope with unreadable folders and chains beyond PATH_MAX.
  ~TempDir() {
    if (path_.empty()) return;
    const std::string command =
        "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
    if (std::system(command.c_str()) != 0) {
      // Nothing more to do; the folder lives under /tmp.
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Creates directories `root`/N/N/... (N = `name_length` copies of 'd')
  // until the path is at least `min_length` bytes long; returns that path.
  // Works through descriptors, so the chain may exceed PATH_MAX.
  static std::string MakeDeepChain(const std::string& root, size_t min_length,
                                   size_t name_length = 200, char fill = 'd') {
    const std::string name(name_length, fill);
    std::string path = root;
    int fd = OpenDirChain(root);
    while (path.size() < min_length && fd >= 0) {
      ::mkdirat(fd, name.c_str(), 0700);
      const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = next;
      path += "/" + name;
    }
    if (fd >= 0) ::close(fd);
    return path;
  }

  // Creates an empty file (or writes `content`) at a path of any length.
  static bool WriteFileAt(const std::string& dir_path, const std::string& name,
                          const std::string& content = "") {
    int fd = OpenDirChain(dir_path);
    if (fd < 0) return false;
    const int f = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::close(fd);
    if (f < 0) return false;
    const bool ok = ::write(f, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(f);
    return ok;
  }

  // Opens a directory of any path length component by component.
  static int OpenDirChain(const std::string& path) {
    int fd = ::open(path[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY);
    size_t start = 0;
    while (fd >= 0 && start < path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      if (end > start) {
        const std::string part = path.substr(start, end - start);
        const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
      }
      start = end + 1;
    }
    return fd;
  }

 private:
  std::string path_;
};

}  // namespace oxa_test
