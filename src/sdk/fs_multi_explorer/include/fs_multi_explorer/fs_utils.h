// File-system layer of the walk: directory listing, object classification,
// the pseudo-file-system test and error objects. Utilities, providers and
// open directories belong to one thread at a time (each producer has its own).
#pragma once

#include <dirent.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fs_multi_explorer/fs_error.h"
#include "fs_multi_explorer/object_type.h"

namespace fs_multi_explorer {
namespace detail {

class IFsUtils {
 public:
  // Type bits (object_type.h) from the entry's d_type when it is known, else
  // from lstat of `path` (0 when lstat fails; the error number is kept).
  virtual uint32_t GetObjectType(const std::string& path, const struct dirent* entry) = 0;
  // As GetObjectType, but a status query goes through fstatat of `name` in
  // the open folder `dir_fd`, so that paths longer than PATH_MAX classify too.
  virtual uint32_t GetObjectTypeAt(int dir_fd, const std::string& name, const struct dirent* entry) = 0;
  // POSIX basename of a copy of the path: "b" for "/a/b/", "/" for "/", "."
  // for "".
  virtual std::string GetFileName(const std::string& path) = 0;
  // Error object of the last failed status query.
  virtual std::shared_ptr<FsError> GetLastError() = 0;
  virtual std::shared_ptr<FsError> MakeError(int32_t code) = 0;
  // False when `name` is one of "sys", "dev", "debug", "debugfs" and the
  // folder does not lie on a disk-like file system (or statfs is refused);
  // true for every other name, without a query. Throws FsException "Failed to
  // get file system type" when statfs fails otherwise.
  virtual bool IsFileSystemAllowed(const std::string& path, const std::string& name) = 0;
  // As IsFileSystemAllowed, with `relative` looked up from the open folder
  // `dir_fd` (AT_FDCWD: from the working folder), so that folders deeper than
  // PATH_MAX are tested too.
  virtual bool IsFileSystemAllowedAt(int dir_fd, const std::string& relative,
                                     const std::string& name) = 0;
  virtual ~IFsUtils() = default;
};

class FsUtilsImpl : public IFsUtils {
 public:
  uint32_t GetObjectType(const std::string& path, const struct dirent* entry) override;
  uint32_t GetObjectTypeAt(int dir_fd, const std::string& name, const struct dirent* entry) override;
  std::string GetFileName(const std::string& path) override;
  std::shared_ptr<FsError> GetLastError() override;
  std::shared_ptr<FsError> MakeError(int32_t code) override;
  bool IsFileSystemAllowed(const std::string& path, const std::string& name) override;
  bool IsFileSystemAllowedAt(int dir_fd, const std::string& relative, const std::string& name) override;

 private:
  int32_t last_error_ = 0;
};

// Whether a statfs f_type magic is a file system worth walking; unknown magics
// are not.
bool IsFileSystemTypeAllowed(uint32_t magic);

class Provider {
 public:
  // An open directory, read entry by entry.
  class Dir {
   public:
    virtual ~Dir() = default;
    // Advances to the next entry; false at the end, on a read error, or when
    // the directory could not be opened.
    virtual bool Next() = 0;
    // The open error, or null.
    virtual std::shared_ptr<FsError> GetError() = 0;
    // Type bits of the current entry. Throws std::runtime_error
    // "GetObjectType on null dirent" without a current entry.
    virtual uint32_t GetObjectType() = 0;
    virtual const std::string& GetName() = 0;
    // Directory path (ending with "/") followed by the entry's name.
    virtual const std::string& GetPath() = 0;
    // False for "." and "..".
    virtual bool IsValid() = 0;
    // Descriptor of the open folder, or -1.
    virtual int GetFd() = 0;
  };

  virtual ~Provider() = default;
  virtual std::shared_ptr<Dir> OpenDir(const std::string& path) = 0;
  // Opens the entry `name` of the open folder `parent`; `path` is its full
  // path. Needs no path lookup beyond the last component, so folders deeper
  // than PATH_MAX open too. Falls back to OpenDir(path) when `parent` is not
  // open.
  virtual std::shared_ptr<Dir> OpenSubDir(Dir& parent, const std::string& name,
                                          const std::string& path) = 0;
  virtual std::string GetFileName(const std::string& path) = 0;
  virtual uint32_t GetObjectType(const std::string& path) = 0;
  virtual bool IsFileSystemAllowed(const std::string& path, const std::string& name) = 0;
  // IsFileSystemAllowed of the entry `name` of the open folder `parent`
  // (full path `path`); a path too long for the system is looked up from the
  // open folder instead (which then needs read access to the entry).
  virtual bool IsSubDirFileSystemAllowed(Dir& parent, const std::string& name,
                                         const std::string& path) = 0;
};

class DirImpl : public Provider::Dir {
 public:
  // Opens `path` (an empty path gives EINVAL); errors are kept, never thrown.
  DirImpl(std::shared_ptr<IFsUtils> utils, const std::string& path);
  // Opens `name` in the folder `parent_fd`; `path` is its full path.
  DirImpl(std::shared_ptr<IFsUtils> utils, int parent_fd, const std::string& name,
          const std::string& path);
  bool Next() override;
  std::shared_ptr<FsError> GetError() override { return error_; }
  uint32_t GetObjectType() override;
  const std::string& GetName() override { return name_; }
  const std::string& GetPath() override { return full_path_; }
  bool IsValid() override;
  int GetFd() override;

 private:
  void Adopt(DIR* dir, int error);

  std::shared_ptr<IFsUtils> utils_;
  std::string path_;
  std::shared_ptr<DIR> stream_;
  std::shared_ptr<FsError> error_;
  struct dirent* entry_ = nullptr;
  std::string full_path_;
  std::string name_;
};

class ProviderImpl : public Provider {
 public:
  ProviderImpl();
  std::shared_ptr<Dir> OpenDir(const std::string& path) override;
  std::shared_ptr<Dir> OpenSubDir(Dir& parent, const std::string& name, const std::string& path) override;
  std::string GetFileName(const std::string& path) override;
  uint32_t GetObjectType(const std::string& path) override;
  bool IsFileSystemAllowed(const std::string& path, const std::string& name) override;
  bool IsSubDirFileSystemAllowed(Dir& parent, const std::string& name, const std::string& path) override;

 private:
  std::shared_ptr<IFsUtils> utils_;
};

}  // namespace detail

struct Utils {
  // Opens a directory; throws FsException "Utils::ListDirectory(): failed to
  // open dir:" + path when it cannot be opened.
  static std::shared_ptr<detail::Provider::Dir> ListDirectory(const std::string& path);
  // Full paths of the directory's entries except "." and "..", in reading
  // order; throws like ListDirectory.
  static std::vector<std::string> ListDirectoryPaths(const std::string& path);
};

}  // namespace fs_multi_explorer
