// A fresh mkdtemp folder under $TMPDIR (or /tmp) for one test, removed with everything in
// it when the object goes, unreadable folders and paths beyond PATH_MAX included. Also
// builds directory chains whose paths exceed PATH_MAX. Not copyable; not shared between
// threads.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace fakes {

class TempDir {
 public:
  // Under `base`, or $TMPDIR (else /tmp) when empty; the folder gets `mode` (0755 lets
  // an unprivileged user walk it). Throws std::runtime_error when it cannot be made.
  explicit TempDir(const std::string& base = std::string(), mode_t mode = 0700) {
    const char* env = getenv("TMPDIR");
    const std::string folder =
        !base.empty() ? base : env != nullptr && *env != '\0' ? env : "/tmp";
    std::string tmpl = folder + "/vyl_test_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
    if (chmod(m_path.c_str(), mode) != 0) {
      RemoveTree(AT_FDCWD, m_path.c_str());
      throw std::runtime_error("chmod failed");
    }
  }
  ~TempDir() { RemoveTree(AT_FDCWD, m_path.c_str()); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string operator/(const std::string& name) const { return m_path + "/" + name; }
  const std::string& path() const { return m_path; }

  // Creates directories `root`/N/N/... (N = `name_length` copies of `fill`)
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
    const bool ok =
        ::write(f, content.data(), content.size()) == static_cast<ssize_t>(content.size());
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
  // Removes `name` in `parent_fd` and everything below it, relative to open folders so
  // that paths beyond PATH_MAX go too; unreadable folders are opened up first (for
  // non-root runs).
  static void RemoveTree(int parent_fd, const char* name) {
    struct stat st;
    if (fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
      unlinkat(parent_fd, name, 0);
      return;
    }
    fchmodat(parent_fd, name, 0700, 0);
    const int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      DIR* dir = fdopendir(fd);
      if (dir == nullptr) {
        close(fd);
      } else {
        std::vector<std::string> names;
        while (const struct dirent* entry = readdir(dir)) {
          if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.push_back(entry->d_name);
          }
        }
        for (const auto& child : names) RemoveTree(dirfd(dir), child.c_str());
        closedir(dir);
      }
    }
    unlinkat(parent_fd, name, AT_REMOVEDIR);
  }

  std::string m_path;
};

}  // namespace fakes
