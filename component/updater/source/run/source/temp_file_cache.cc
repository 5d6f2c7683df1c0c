#include "varno/run/temp_file_cache.h"

#include <fcntl.h>

#include "oxa/system/file/file_io.h"
#include "varno/base/paths.h"

namespace VARNO {

oxa::intrusive_ptr<oxa::IIO> TempFileAsCache::openForReading() const {
  const int fd = ::open(file_.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  return oxa::detail::CreateFileIO(fd);
}

UpdateResult TempFileAsCache::write(const std::vector<uint8_t>& bytes) {
  // The copy's folder beneath the temporary folder may not exist yet.
  const NoCaseString folder = GetFolderFromPath(file_.path());
  if (!folder.empty() && !CreateFolderRecursively(folder)) return kUpdFolderCreateFailed;
  return file_.write(bytes, false);
}

std::shared_ptr<ICachedFileSource> CreateTempFileAsCache(const FileInfo& file, CallbackInterface& callbacks,
                                                         Log& log) {
  const NoCaseString folder = GetFileTemporaryFolder(callbacks, file);
  return std::make_shared<TempFileAsCache>(folder + file.fileName, callbacks.configuration().readPriority, log);
}

}  // namespace VARNO
