// Files of the core kept in the framework's memory cache: a cached data
// source over the lazily opened backing file, with the operations the
// core's cached-file interface needs and their answers in the core's file
// result codes.
//
// A holder belongs to one task's downloading callbacks; its look-ups and
// insertions are serialised by its own mutex. A cached file is used by one
// thread at a time.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "oxa/intrusive_ptr.h"
#include "oxa/io.h"
#include "oxa/memory_cache/memory_cache.h"
#include "updater/tasks/data_source_adapters.h"
#include "varno/base/nocase_string.h"
#include "varno/base/result_codes.h"
#include "varno/run/callbacks.h"

namespace updater {

// 0 success, 2 access denied, 4 out of space, 3 file or path not found,
// 18 any other failure.
VARNO::UpdateResult CoreFileResult(oxa::result_t code) noexcept;

// The core's cached-file interface over the memory cache, so a copy the
// core keeps or reuses goes through the task's cache.
class OxaCachedFileSource : public VARNO::ICachedFileSource {
 public:
  // REQUIRES: backend and cached are not null; `cached` caches `backend`.
  OxaCachedFileSource(std::string path, LazyBackendSource* backend, oxa::IDataSource* cached);

  // True while the backing file is open, else when the path can be read.
  bool exists() const override;
  VARNO::NoCaseString path() const override { return VARNO::NoCaseString(path_); }
  // 18 when fewer bytes came than the size promised.
  [[nodiscard]] VARNO::UpdateResult read(std::vector<uint8_t>& out) const override;
  uint64_t size() const override;
  int32_t readPriority() const override { return 1; }
  // A stream over the cached content from offset 0.
  oxa::intrusive_ptr<oxa::IIO> openForReading() const override;
  // The installation is done with the copy: its cached pages reach the file.
  [[nodiscard]] VARNO::UpdateResult finish() override { return flush(); }
  [[nodiscard]] VARNO::UpdateResult flush();
  // Replaces the content.
  [[nodiscard]] VARNO::UpdateResult write(const std::vector<uint8_t>& bytes) override;
  // Removes the file (or renames it aside when it cannot be removed); 0
  // without doing anything while the backing file is open.
  [[nodiscard]] VARNO::UpdateResult remove() override;

 private:
  std::string path_;
  oxa::intrusive_ptr<LazyBackendSource> backend_;
  oxa::intrusive_ptr<oxa::IDataSource> cached_;
};

class FileCacheHolder {
 public:
  // With `useCache`, takes the locator's memory cache manager (its absence
  // is traced and leaves the holder without one).
  FileCacheHolder(oxa::IServiceLocator* locator, bool useCache);

  // The shared cached file of `path` (any case), made on first use; null
  // without a cache manager or when it cannot be made.
  std::shared_ptr<OxaCachedFileSource> GetFileSource(const VARNO::NoCaseString& path);
  void FlushAll();
  void Clear();

 private:
  struct Entry {
    VARNO::NoCaseString path;
    std::shared_ptr<OxaCachedFileSource> source;
  };
  std::shared_ptr<OxaCachedFileSource> CreateFileCache(const VARNO::NoCaseString& path);

  oxa::intrusive_ptr<oxa::IServiceLocator> locator_;
  oxa::intrusive_ptr<oxa::IMemoryCacheManager> manager_;
  std::recursive_mutex mutex_;
  std::vector<Entry> entries_;  // sorted by path without regard to case
};

}  // namespace updater
