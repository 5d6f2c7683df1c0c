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
#include "fs_multi_explorer/verified_folder.h"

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
  // PATH_MAX are tested too; a symbolic link as its last component is not
  // followed (the query fails with ENOTDIR).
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

// True for the names whose folders get the file-system test.
bool IsCheckedFileSystemName(const std::string& name);

// Whether a statfs f_type magic is a file system worth walking; unknown magics
// are not.
bool IsFileSystemTypeAllowed(uint32_t magic);

class Provider {
 public:
  // A listed folder, read entry by entry. The entries are read (and those of
  // unknown type classified) when the folder is opened, so no descriptor of
  // it stays open while the walk goes deeper.
  class Dir {
   public:
    virtual ~Dir() = default;
    // Advances to the next entry; false at the end, or when the folder could
    // not be opened or listed.
    virtual bool Next() = 0;
    // The open error, or null.
    virtual std::shared_ptr<FsError> GetError() = 0;
    // Type bits of the current entry. Throws std::runtime_error
    // "GetObjectType on null dirent" without a current entry.
    virtual uint32_t GetObjectType() = 0;
    virtual const std::string& GetName() = 0;
    // The path the folder was opened by (ending with "/") followed by the
    // entry's name; just the name for a folder opened without a path.
    virtual const std::string& GetPath() = 0;
    // False for "." and "..".
    virtual bool IsValid() = 0;
    // The verified folder listed, or null when it could not be opened.
    virtual std::shared_ptr<const VerifiedFolder> GetFolder() = 0;
  };

  virtual ~Provider() = default;
  // Opens and lists a root or an extra path by its path; a symbolic link as
  // its last component is not followed (ELOOP).
  virtual std::shared_ptr<Dir> OpenDir(const std::string& path) = 0;
  // Opens and lists a subfolder recorded by IdentifySubDir, beneath its
  // verified parent (see VerifiedFolder::Open for the errors). The Dir has no
  // path: the walk builds entry paths itself.
  virtual std::shared_ptr<Dir> OpenSubDir(const std::shared_ptr<const VerifiedFolder>& folder) = 0;
  // Records the entry `name` of the listed folder `parent` as the subfolder
  // it is now. Returns 0 with `*folder`, or an error number (see
  // VerifiedFolder::Identify).
  [[nodiscard]] virtual int32_t IdentifySubDir(Dir& parent, const std::string& name,
                                               std::shared_ptr<const VerifiedFolder>* folder) = 0;
  // Opens the configured folder `path` (links followed) as a root folder,
  // for the item of a root that is a file.
  [[nodiscard]] virtual int32_t OpenFolder(const std::string& path,
                                           std::shared_ptr<const VerifiedFolder>* folder) = 0;
  virtual std::string GetFileName(const std::string& path) = 0;
  virtual uint32_t GetObjectType(const std::string& path) = 0;
  virtual bool IsFileSystemAllowed(const std::string& path, const std::string& name) = 0;
  // IsFileSystemAllowed of the entry `name` of the listed folder `parent`
  // (full path `path`), looked up beneath the verified folder: no path is
  // resolved and no link followed.
  virtual bool IsSubDirFileSystemAllowed(Dir& parent, const std::string& name,
                                         const std::string& path) = 0;
};

class DirImpl : public Provider::Dir {
 public:
  // Opens the root or extra path `path` (an empty path gives ENOENT); errors
  // are kept, never thrown.
  DirImpl(std::shared_ptr<IFsUtils> utils, const std::shared_ptr<DescriptorCache>& cache,
          const std::string& path);
  // Opens the verified subfolder `folder` beneath its parent.
  DirImpl(std::shared_ptr<IFsUtils> utils, std::shared_ptr<const VerifiedFolder> folder);
  bool Next() override;
  std::shared_ptr<FsError> GetError() override { return error_; }
  uint32_t GetObjectType() override;
  const std::string& GetName() override { return name_; }
  const std::string& GetPath() override { return full_path_; }
  bool IsValid() override;
  std::shared_ptr<const VerifiedFolder> GetFolder() override { return folder_; }

 private:
  struct Entry {
    std::string name;
    uint32_t type;
  };
  // Reads every entry of the leased folder, or keeps the error.
  void List(const FolderLease& lease);
  void Fail(int32_t error);

  std::shared_ptr<IFsUtils> utils_;
  std::string path_;
  std::shared_ptr<const VerifiedFolder> folder_;
  std::shared_ptr<FsError> error_;
  std::vector<Entry> entries_;
  std::size_t next_ = 0;
  const Entry* entry_ = nullptr;
  std::string full_path_;
  std::string name_;
};

class ProviderImpl : public Provider {
 public:
  ProviderImpl();
  // The cache its folders share (the run's); a provider left without one
  // makes its own.
  void SetDescriptorCache(std::shared_ptr<DescriptorCache> cache) { cache_ = std::move(cache); }
  std::shared_ptr<Dir> OpenDir(const std::string& path) override;
  std::shared_ptr<Dir> OpenSubDir(const std::shared_ptr<const VerifiedFolder>& folder) override;
  int32_t IdentifySubDir(Dir& parent, const std::string& name,
                         std::shared_ptr<const VerifiedFolder>* folder) override;
  int32_t OpenFolder(const std::string& path, std::shared_ptr<const VerifiedFolder>* folder) override;
  std::string GetFileName(const std::string& path) override;
  uint32_t GetObjectType(const std::string& path) override;
  bool IsFileSystemAllowed(const std::string& path, const std::string& name) override;
  bool IsSubDirFileSystemAllowed(Dir& parent, const std::string& name, const std::string& path) override;

 private:
  const std::shared_ptr<DescriptorCache>& GetCache();

  std::shared_ptr<IFsUtils> utils_;
  std::shared_ptr<DescriptorCache> cache_;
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
