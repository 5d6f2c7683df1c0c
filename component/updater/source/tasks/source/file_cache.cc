/*
 * Wraps files in memory caches from the locator's cache manager and exposes each as an update file
 * source. FileCacheHolder keeps one source per path in a sorted vector; it creates a source on
 * first request and flushes or drops all of them on demand. Each OxaCachedFileSource reads and
 * writes through its cache, while the state of the lazily opened backend decides whether existence
 * checks and removal touch the disk. CoreFileResult translates core result codes into update
 * results.
 */
#include "updater/tasks/file_cache.h"

#include <algorithm>

#include "trace_text.h"
#include "varno/base/local_file.h"
#include "varno/base/log.h"

namespace updater {
namespace {

// The page size, minimum pages and flags the task's caches are made with.
constexpr oxa::CacheCreationSettings kCacheSettings{65536, 1, 1, 128};

// One log shared by every LocalFile built here, created on first use.
VARNO::Log& QuietLog() {
  static VARNO::Log log;
  return log;
}

// Traces only when a tracer is found; failing to get one is ignored.
void TraceFailure(oxa::IServiceLocator* locator, const char* text) noexcept {
  oxa::intrusive_ptr<oxa::ITracer> tracer;
  if (locator != nullptr &&
      oxa::Succeeded(locator->GetInterface(oxa::ITracer::kIid, 0, tracer.Ref())))
    detail::TraceText(tracer.get(), oxa::kTraceLevelError, text);
}

}  // namespace

// Example: kErrPathNotFound gives kUpdNoSuchFile, and any unlisted failure gives
// kUpdFileOperationFailure.
VARNO::UpdateResult CoreFileResult(oxa::result_t code) noexcept {
  if (oxa::Succeeded(code)) return VARNO::kUpdOk;
  if (code == oxa::kErrAccessDenied) return VARNO::kUpdNoPermission;
  if (code == oxa::kErrOutOfSpace) return VARNO::kUpdDiskFull;
  if (code == oxa::kErrFileNotFound || code == oxa::kErrPathNotFound) return VARNO::kUpdNoSuchFile;
  return VARNO::kUpdFileOperationFailure;
}

OxaCachedFileSource::OxaCachedFileSource(std::string path, LazyBackendSource* backend,
                                         oxa::IDataSource* cached)
    : path_(std::move(path)), backend_(backend), cached_(cached) {}

bool OxaCachedFileSource::exists() const {
  // An open backend counts as existing without the disk being checked.
  return backend_->isOpen() || VARNO::LocalFile(VARNO::NoCaseString(path_), QuietLog()).exists();
}

VARNO::UpdateResult OxaCachedFileSource::read(std::vector<uint8_t>& out) const {
  uint64_t size = 0;
  oxa::result_t r = cached_->GetSize(&size);
  if (oxa::Failed(r)) return CoreFileResult(r);
  out.resize(static_cast<size_t>(size));
  oxa::DataRange range{out.data(), out.data() + out.size()};
  r = cached_->Read(0, &range);
  if (oxa::Failed(r)) return CoreFileResult(r);
  // A read that returns less than the cached size leaves range.end before the buffer end and is
  // reported as a failure.
  return range.end == out.data() + out.size() ? VARNO::kUpdOk : VARNO::kUpdFileOperationFailure;
}

uint64_t OxaCachedFileSource::size() const {
  uint64_t size = 0;
  // A failed size query reads as 0, the same as an empty file.
  return oxa::Succeeded(cached_->GetSize(&size)) ? size : 0;
}

oxa::intrusive_ptr<oxa::IIO> OxaCachedFileSource::openForReading() const {
  return oxa::intrusive_ptr<oxa::IIO>(oxa::MakeObject<DataSourceToIoAdapter>(cached_.get()));
}

VARNO::UpdateResult OxaCachedFileSource::flush() { return CoreFileResult(cached_->Flush()); }

VARNO::UpdateResult OxaCachedFileSource::write(const std::vector<uint8_t>& bytes) {
  // The size is set first, so writing shorter content truncates the old data instead of leaving
  // its tail.
  oxa::result_t r = cached_->SetSize(bytes.size());
  if (oxa::Failed(r)) return CoreFileResult(r);
  const oxa::ConstDataRange range{bytes.data(), bytes.data() + bytes.size()};
  r = cached_->Write(0, &range);
  return CoreFileResult(r);
}

VARNO::UpdateResult OxaCachedFileSource::remove() {
  // While the backend is open, removal does nothing and still reports success.
  if (backend_->isOpen()) return VARNO::kUpdOk;
  return VARNO::RemoveFileOrRenameLocked(VARNO::LocalFile(VARNO::NoCaseString(path_), QuietLog()));
}

FileCacheHolder::FileCacheHolder(oxa::IServiceLocator* locator, bool useCache) : locator_(locator) {
  // Without caching or without a locator, manager_ stays empty and GetFileSource returns null for
  // every path.
  if (!useCache || locator == nullptr) return;
  if (oxa::Failed(locator->GetInterface(oxa::IMemoryCacheManager::kIid, 0, manager_.Ref()))) {
    manager_.reset();
    TraceFailure(locator, "FileCacheHolder: no memory cache manager");
  }
}

std::shared_ptr<OxaCachedFileSource> FileCacheHolder::CreateFileCache(
    const VARNO::NoCaseString& path) {
  try {
    auto backend = oxa::MakeObject<LazyBackendSource>(path.str());
    oxa::intrusive_ptr<oxa::IDataSource> cached;
    const oxa::result_t r = manager_->CreateCache(&kCacheSettings, backend.get(), cached.Ref());
    if (oxa::Failed(r) || cached.get() == nullptr) {
      TraceFailure(locator_.get(), "CreateFileCache");
      return nullptr;
    }
    return std::make_shared<OxaCachedFileSource>(path.str(), backend.get(), cached.get());
  } catch (...) {
    TraceFailure(locator_.get(), "CreateFileCache");
    return nullptr;
  }
}

std::shared_ptr<OxaCachedFileSource> FileCacheHolder::GetFileSource(
    const VARNO::NoCaseString& path) {
  // Without a manager, no cache can be made, so this returns before taking the lock.
  if (manager_.get() == nullptr) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto less = [](const Entry& entry, const VARNO::NoCaseString& key) {
    return entry.path < key;
  };
  // entries_ stays sorted by path because each new entry is inserted at its lower_bound position.
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), path, less);
  if (at != entries_.end() && at->path == path) return at->source;
  std::shared_ptr<OxaCachedFileSource> made = CreateFileCache(path);
  // A failed creation is not remembered, so the next request for the same path tries again.
  if (made) entries_.insert(at, Entry{path, made});
  return made;
}

void FileCacheHolder::FlushAll() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (const Entry& entry : entries_)
    static_cast<void>(entry.source->flush());  // the flush slot answers nothing
}

void FileCacheHolder::Clear() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Only the holder's references are dropped; sources still held by callers stay alive.
  entries_.clear();
}

}  // namespace updater
