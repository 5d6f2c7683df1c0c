// VARNO::TempFileAsCache: the default cached copy of a downloaded file, a
// file in the updater's temporary folder beneath the file's relative path.
// Copies are created 0600 without following a final link (LocalFile's
// rules); the run removes the whole temporary folder when it ends.
#pragma once

#include <memory>

#include "varno/run/callbacks.h"

namespace VARNO {

class TempFileAsCache : public ICachedFileSource {
 public:
  TempFileAsCache(const NoCaseString& path, int32_t readPriority, Log& log)
      : file_(path, log), priority_(readPriority) {}

  bool exists() const override { return file_.exists(); }
  NoCaseString path() const override { return file_.path(); }
  [[nodiscard]] UpdateResult read(std::vector<uint8_t>& out) const override { return file_.readAll(out); }
  uint64_t size() const override { return file_.size(); }
  int32_t readPriority() const override { return priority_; }
  oxa::intrusive_ptr<oxa::IIO> openForReading() const override;
  [[nodiscard]] UpdateResult finish() override { return kUpdOk; }
  [[nodiscard]] UpdateResult write(const std::vector<uint8_t>& bytes) override;
  [[nodiscard]] UpdateResult remove() override { return RemoveFileOrRenameLocked(file_); }

 private:
  LocalFile file_;
  int32_t priority_;
};

// The copy of `file` in its temporary folder (GetFileTemporaryFolder).
std::shared_ptr<ICachedFileSource> CreateTempFileAsCache(const FileInfo& file, CallbackInterface& callbacks, Log& log);

}  // namespace VARNO
