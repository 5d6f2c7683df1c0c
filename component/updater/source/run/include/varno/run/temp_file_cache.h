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
  // `root` is the run's folder the copy lives beneath (empty: no check).
  TempFileAsCache(const NoCaseString& path, int32_t readPriority, Log& log,
                  NoCaseString root = NoCaseString())
      : file_(path, log), priority_(readPriority), root_(std::move(root)) {}

  bool exists() const override { return file_.exists(); }
  NoCaseString path() const override { return file_.path(); }
  [[nodiscard]] UpdateResult read(std::vector<uint8_t>& out) const override {
    return file_.readAll(out);
  }
  uint64_t size() const override { return file_.size(); }
  int32_t readPriority() const override { return priority_; }
  oxa::intrusive_ptr<oxa::IIO> openForReading() const override;
  [[nodiscard]] UpdateResult finish() override { return kUpdOk; }
  // Refused (kUpdNoPermission) when a folder between the run's folder and
  // the copy is a symbolic link, so a copy never lands outside it.
  [[nodiscard]] UpdateResult write(const std::vector<uint8_t>& bytes) override;
  [[nodiscard]] UpdateResult remove() override { return RemoveFileOrRenameLocked(file_); }

 private:
  LocalFile file_;
  int32_t priority_;
  NoCaseString root_;
};

// Empties the run's temporary folder when the run ends, whether it ended
// well or not; the product hears of it first.
class TemporaryFolderScope {
 public:
  TemporaryFolderScope(CallbackInterface& callbacks, Log& log) : callbacks_(callbacks), log_(log) {}
  ~TemporaryFolderScope();
  TemporaryFolderScope(const TemporaryFolderScope&) = delete;
  TemporaryFolderScope& operator=(const TemporaryFolderScope&) = delete;

 private:
  CallbackInterface& callbacks_;
  Log& log_;
};

// The copy of `file` in its temporary folder (GetFileTemporaryFolder).
std::shared_ptr<ICachedFileSource> CreateTempFileAsCache(const FileInfo& file,
                                                         CallbackInterface& callbacks, Log& log);

}  // namespace VARNO
