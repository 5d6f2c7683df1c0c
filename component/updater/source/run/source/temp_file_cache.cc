/*
 * Keeps a file's cached copy in the run's temporary folder, and refuses to write if any existing
 * folder between the temporary root and the file is a symbolic link or not a folder.
 * TemporaryFolderScope tells the callbacks the run finished and removes the temporary folder when
 * the scope ends.
 */
#include "varno/run/temp_file_cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "oxa/system/file/file_io.h"
#include "varno/base/paths.h"

namespace VARNO {

oxa::intrusive_ptr<oxa::IIO> TempFileAsCache::openForReading() const {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. A failed open
  // yields null rather than an error code.
  const int fd = ::open(file_.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  return oxa::detail::CreateFileIO(fd);
}

namespace {

// True when no existing folder below `root` on the way to `path` is a link.
bool NoLinkBeneath(const NoCaseString& root, const NoCaseString& path) {
  // An empty root disables the check; a path outside the root fails it.
  if (root.empty()) return true;
  if (!path.startsWith(root.c_str(), root.size())) return false;
  // Each '/' after the root ends a prefix, which lstat tests without following links.
  for (size_t at = path.find('/', root.size()); at != NoCaseString::npos;
       at = path.find('/', at + 1)) {
    const std::string prefix(path.data(), at);
    struct stat info {};
    if (::lstat(prefix.c_str(), &info) != 0) return true;  // the rest is made anew
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode)) return false;
  }
  return true;
}

}  // namespace

UpdateResult TempFileAsCache::write(const std::vector<uint8_t>& bytes) {
  if (!NoLinkBeneath(root_, file_.path())) return kUpdNoPermission;
  // The copy's folder beneath the temporary folder may not exist yet.
  const NoCaseString folder = GetFolderFromPath(file_.path());
  if (!folder.empty() && !CreateFolderRecursively(folder)) return kUpdFolderCreateFailed;
  // The check is repeated after the folders are made, so a link placed while they were being
  // created is still refused.
  if (!NoLinkBeneath(root_, file_.path())) return kUpdNoPermission;
  return file_.write(bytes, false);
}

TemporaryFolderScope::~TemporaryFolderScope() {
  callbacks_.runFinishedClearTemporary();
  const NoCaseString folder = callbacks_.temporaryFolder();
  if (!folder.empty() && !RemoveFolderTreeOrRenameLocked(folder, log_)) {
    log_.write(NoCaseString("temporary folder not removed: ") + folder);
  }
}

std::shared_ptr<ICachedFileSource> CreateTempFileAsCache(const FileInfo& file,
                                                         CallbackInterface& callbacks, Log& log) {
  const NoCaseString folder = GetFileTemporaryFolder(callbacks, file);
  // The copy sits in the file's temporary folder under its own name, and the run's temporary
  // folder serves as the root for the link check.
  return std::make_shared<TempFileAsCache>(folder + file.fileName,
                                           callbacks.configuration().readPriority, log,
                                           callbacks.temporaryFolder());
}

}  // namespace VARNO
