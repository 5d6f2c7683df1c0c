// Replaces a file atomically: the new content goes to a temporary file in the
// same folder, which is synced and renamed over the target; the folder is
// synced after the rename. A target reached through symbolic links is
// replaced where the links lead, so that they keep pointing to it. A reader (or a crash) sees the old file or the new
// one, never a mix. Not thread-safe; one writer per target at a time.
#pragma once

#include <string>

namespace hux {

class AtomicFileWriter {
 public:
  // Creates "<resolved target>.tmp.XXXXXX" with mode 0600. Throws
  // std::system_error.
  explicit AtomicFileWriter(const std::string& target);
  // Removes the temporary file unless Commit succeeded.
  ~AtomicFileWriter();

  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  // The temporary file, open for reading and writing.
  int fd() const { return fd_; }
  const std::string& temp_path() const { return temp_path_; }

  // fsync, close, rename over the target, fsync the folder.
  // Throws std::system_error; the target is then unchanged.
  void Commit();

  // The prefix of this writer's temporary names for `target`.
  static std::string TempPrefix(const std::string& target);

 private:
  std::string target_;
  std::string temp_path_;
  int fd_ = -1;
  bool committed_ = false;
};

// `path` with symbolic links at its end followed (relative ones from the
// link's folder), also to a target that does not exist yet; `path` itself
// when it is no link or the links loop.
std::string ResolveSymlinks(const std::string& path);

// The folder part of `path` ("." when it has none, "/" for the root).
std::string ParentFolder(const std::string& path);

// fsync of the folder that holds `path` (after a rename or unlink in it).
// Returns false when the folder cannot be opened or synced.
bool SyncParentFolder(const std::string& path);

// Copies `from` to `to` through an AtomicFileWriter. Throws std::system_error.
void CopyFileAtomically(const std::string& from, const std::string& to);

}  // namespace hux
