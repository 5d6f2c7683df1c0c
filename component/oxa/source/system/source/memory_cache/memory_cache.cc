// Cached data sources and the memory cache manager.
//
// Lock order: a source's pool mutex, then the manager's mutex. The manager
// asks sources to give pages back under its own mutex using only atomics
// (or a try-lock when it must look at a page table), and evictions of other
// sources' pages run after it is released, with a try-lock on their pool
// mutex: a source that is busy keeps its pages and the request falls back to
// the backend, so two sources reclaiming from each other cannot deadlock.
#include "oxa/memory_cache/memory_cache.h"

#include <sys/mman.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "oxa/exceptions.h"
#include "oxa/object/factory.h"
#include "oxa/object/service_strategy.h"
#include "oxa/system/datetime/posix/datetime.h"

namespace oxa {
namespace services {
namespace {

constexpr int64_t kNeverUsed = static_cast<int64_t>(0xFE624E212AC17FFFull);
// Set on pages whose current bytes are in the backend: all pages present at setup, and pages after
// a write-back or a direct write. GetPage loads such a page when memory is attached.
constexpr uint32_t kHeldByBackend = 1;
// Set on pages whose memory holds bytes newer than the backend; WriteBack clears it.
constexpr uint32_t kDirty = 2;

class CachedSource;
class MemoryCacheManagerImpl;

// Shared by its source and any eviction orders, so an order can still lock the pool after the
// source is gone, with owner then null.
struct PagePool {
  std::recursive_mutex mutex;
  CachedSource* owner = nullptr;  // cleared when the source closes
  // Pages promised to the manager (already taken off the source's mapped count) that Evict has not
  // yet unmapped.
  std::atomic<uint32_t> evicting{0};
  uint32_t pageSize = 0;
};
using PoolRef = std::shared_ptr<PagePool>;

struct EvictionOrder {
  PoolRef pool;
  uint32_t count;
};

// A null memory pointer means no page is attached. GetPage updates uses and lastUse on each
// access, and GiveBackOlderThan compares lastUse with a cutoff.
struct PageEntry {
  int64_t lastUse = kNeverUsed;
  uint8_t* memory = nullptr;
  uint32_t uses = 0;
  uint32_t state = 0;
};

uint8_t* MapPage(uint32_t size) {
  // An anonymous private mapping starts zero-filled; failure is reported as null.
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

void UnmapPage(uint8_t* page, uint32_t size) { munmap(page, size); }

class CachedSource : public ObjectRootEx<AllocatorTracerLocatorStrategy>, public object::Ifaces<IDataSource> {
 public:
  explicit CachedSource(IServiceLocator* locator) : ObjectRootEx(locator) {}

  // Must succeed before any other member is used: it creates the pool and reads the backend's size
  // into the page table.
  [[nodiscard]] result_t Setup(MemoryCacheManagerImpl* manager, IDataSource* backend,
                               IDiskQuota* quota, const CacheCreationSettings& settings,
                               uint8_t priority) noexcept;

  [[nodiscard]] result_t Read(uint64_t position, DataRange* range) noexcept override;
  [[nodiscard]] result_t Write(uint64_t position, const ConstDataRange* range) noexcept override;
  [[nodiscard]] result_t Flush() noexcept override;
  [[nodiscard]] result_t GetSize(uint64_t* size) noexcept override;
  [[nodiscard]] result_t SetSize(uint64_t size) noexcept override;

  // Manager side, under the manager's mutex.
  uint32_t GiveBackBytes(uint32_t* bytes);
  // Called under the manager's mutex; it try-locks the pool, so a busy source gives back nothing.
  uint32_t GiveBackOlderThan(int64_t cutoff);
  uint8_t priority() const { return priority_; }
  const PoolRef& pool() const { return pool_; }
  // Atomic because the manager reads and lowers it without holding the pool mutex.
  uint32_t mappedPages() const { return mapped_.load(); }
  uint32_t minimumPages() const { return minimumPages_; }
  uint32_t pageSize() const { return pageSize_; }
  std::vector<EvictionOrder>& orders() { return orders_; }

  // Carries out an order of pages owed by the pool's source; the bytes freed.
  static uint64_t Evict(const EvictionOrder& order, bool mayBlock);

 protected:
  ~CachedSource();

 private:
  uint8_t* GetPage(uint64_t index, bool forWrite, bool* fresh);
  bool TakeMemory(PageEntry& entry, bool insist);
  PageEntry* StealableEntry();
  [[nodiscard]] result_t WriteBack(uint64_t index);
  void DropPage(PageEntry& entry);
  uint64_t UsedQuota() const { return size_ > baseSize_ ? size_ - baseSize_ : 0; }
  [[nodiscard]] result_t WriteLocked(uint64_t position, const uint8_t* data, uint64_t length);

  // The raw manager_ pointer is what the calls use; this reference keeps it valid for the source's
  // whole life.
  intrusive_ptr<IMemoryCacheManager> managerRef_;  // keeps the manager alive
  MemoryCacheManagerImpl* manager_ = nullptr;
  intrusive_ptr<IDataSource> backend_;
  intrusive_ptr<IDiskQuota> quota_;
  PoolRef pool_;
  // Replaced by Setup with the page size from the settings.
  uint32_t pageSize_ = 0x10000;
  uint32_t minimumPages_ = 0;
  uint32_t flags_ = 0;
  uint8_t priority_ = 128;
  std::atomic<uint32_t> mapped_{0};
  std::vector<PageEntry> pages_;
  uint64_t size_ = 0;
  uint64_t baseSize_ = 0;
  std::vector<EvictionOrder> orders_;
  // Set only when the page table cannot grow and never cleared, after which a missing page fails
  // with kErrOutOfMemory and no direct backend I/O is tried.
  bool outOfMemory_ = false;
  // Lets the destructor unregister only a source the manager accepted.
  bool registered_ = false;
};

// The two CreateCache operations share one signature; each face gives its
// own slot a distinct name.
class PlainCacheFace : public IMemoryCacheManager {
 public:
  [[nodiscard]] result_t CreateCache(const CacheCreationSettings* settings, IDataSource* backend,
                                     IDataSource** out) noexcept override {
    return CreatePlainCache(settings, backend, out);
  }
  [[nodiscard]] virtual result_t CreatePlainCache(const CacheCreationSettings* settings,
                                                  IDataSource* backend,
                                                  IDataSource** out) noexcept = 0;

 protected:
  ~PlainCacheFace() = default;
};

class PriorityCacheFace : public IPriorityMemoryCacheManager {
 public:
  [[nodiscard]] result_t CreateCache(const CacheCreationSettings* settings, IDataSource* backend,
                                     IDataSource** out) noexcept override {
    return CreatePriorityCache(settings, backend, out);
  }
  [[nodiscard]] virtual result_t CreatePriorityCache(const CacheCreationSettings* settings,
                                                     IDataSource* backend,
                                                     IDataSource** out) noexcept = 0;

 protected:
  ~PriorityCacheFace() = default;
};

class MemoryCacheManagerImpl : public ObjectRootEx<AllocatorTracerLocatorStrategy>,
                               public PlainCacheFace,
                               public PriorityCacheFace,
                               public IMemoryCacheManagerConstructor,
                               public IMemoryCacheManagerSettings,
                               public IMemoryCacheManagerConstructor2,
                               public IMemoryCacheManagerSettings2,
                               public IMemoryCacheManagerConstructor3 {
 public:
  using interfaces = InterfaceList<IMemoryCacheManager, IPriorityMemoryCacheManager, IMemoryCacheManagerConstructor,
                                   IMemoryCacheManagerSettings, IMemoryCacheManagerConstructor2,
                                   IMemoryCacheManagerSettings2, IMemoryCacheManagerConstructor3>;

  explicit MemoryCacheManagerImpl(IServiceLocator* locator) : ObjectRootEx(locator) {
    // The quota service is optional: its result is ignored, and a null diskQuota_ gives caches no
    // quota.
    static_cast<void>(locator->GetInterface(IDiskQuota::kIid, 0, diskQuota_.Ref()));  // optional
  }

  [[nodiscard]] result_t CreatePlainCache(const CacheCreationSettings* settings,
                                          IDataSource* backend,
                                          IDataSource** out) noexcept override {
    // Plain caches get priority 128, the same as a source's default.
    return Create(settings, backend, 128, out);
  }
  [[nodiscard]] result_t CreatePriorityCache(const CacheCreationSettings* settings,
                                             IDataSource* backend,
                                             IDataSource** out) noexcept override {
    if (settings == nullptr) return kErrInvalidArgument;
    // Only the low eight bits of the requested priority are used.
    return Create(settings, backend, static_cast<uint8_t>(settings->priority & 0xFFu), out);
  }
  [[nodiscard]] result_t Trim() noexcept override;
  [[nodiscard]] result_t Construct(const MemoryCacheSettings* s) noexcept override {
    return SetSettings(s);
  }
  [[nodiscard]] result_t SetSettings(const MemoryCacheSettings* s) noexcept override {
    if (s == nullptr) return kErrInvalidArgument;
    // In this settings form the shrink age is stored as given.
    shrinkAge_ = s->shrinkAgeLimit;
    return SetLimits(s->minimumCacheSize, s->maximumCacheSize);
  }
  [[nodiscard]] result_t GetSettings(MemoryCacheSettings* s) noexcept override {
    if (s == nullptr) return kErrInvalidArgument;
    *s = MemoryCacheSettings{minimum_, maximum_, shrinkAge_};
    return kOk;
  }
  [[nodiscard]] result_t Construct(const MemoryCacheSettings2* s) noexcept override {
    return SetSettings(s);
  }
  [[nodiscard]] result_t SetSettings(const MemoryCacheSettings2* s) noexcept override {
    if (s == nullptr) return kErrInvalidArgument;
    // Sizes that do not fit in 32 bits are refused.
    if ((s->minimumCacheSize >> 32) != 0 || (s->maximumCacheSize >> 32) != 0) return kErrOutOfMemory;
    // The age is scaled by 10000 on set and divided back on get; e.g. 3 is stored as 30000 and
    // read back as 3.
    shrinkAge_ = static_cast<uint64_t>(s->shrinkAgeLimit) * 10000;
    return SetLimits(static_cast<uint32_t>(s->minimumCacheSize), static_cast<uint32_t>(s->maximumCacheSize));
  }
  [[nodiscard]] result_t GetSettings(MemoryCacheSettings2* s) noexcept override {
    if (s == nullptr) return kErrInvalidArgument;
    s->minimumCacheSize = minimum_;
    s->maximumCacheSize = maximum_;
    s->shrinkAgeLimit = static_cast<uint32_t>(shrinkAge_ / 10000);
    return kOk;
  }
  [[nodiscard]] result_t Construct(const MemoryCacheSettings3* s) noexcept override;

  [[nodiscard]] result_t RegisterSource(CachedSource* source);
  [[nodiscard]] result_t UnregisterSource(CachedSource* source);
  [[nodiscard]] result_t ReserveMemory(CachedSource* source, uint32_t bytes, bool guaranteed);
  void Unaccount(uint32_t bytes) { inUse_.fetch_sub(bytes); }
  uint32_t bytesInUse() const { return inUse_.load(); }

 protected:
  ~MemoryCacheManagerImpl() = default;

 private:
  [[nodiscard]] result_t Create(const CacheCreationSettings* settings, IDataSource* backend,
                                uint8_t priority, IDataSource** out) noexcept;
  [[nodiscard]] result_t SetLimits(uint32_t minimum, uint32_t maximum) {
    minimum_ = minimum;
    maximum_ = maximum;
    // Lowering the maximum below current use trims old pages at once.
    if (maximum_ < inUse_.load()) return Trim();
    return kOk;
  }
  [[nodiscard]] result_t ReclaimBytes(CachedSource* requester, uint32_t* need);

  // Bytes charged for mapped pages across all sources. They are charged before mmap and given back
  // if it fails.
  std::atomic<uint32_t> inUse_{0};
  // Bytes reserved with a guarantee (below a source's minimum pages, or insisted on).
  // ReserveMemory refuses any request that could not fit beside them.
  std::atomic<uint32_t> guaranteed_{0};
  std::atomic<uint64_t> shrinkAge_{0};
  std::atomic<uint32_t> minimum_{0};
  std::atomic<uint32_t> maximum_{0};
  std::recursive_mutex mutex_;
  // Scan order for ReclaimBytes, which moves the sources it visits to the front.
  std::vector<CachedSource*> sources_;
  intrusive_ptr<IDiskQuota> diskQuota_;
};

// ------------------------------------------------------------------ source

result_t CachedSource::Setup(MemoryCacheManagerImpl* manager, IDataSource* backend, IDiskQuota* quota,
                             const CacheCreationSettings& settings, uint8_t priority) noexcept {
  // A missing manager or backend, or a zero page size, is rejected before anything is set up.
  if (manager == nullptr || backend == nullptr) return kErrInvalidArgument;
  if (settings.pageSize == 0) return kErrInvalidArgument;
  try {
    pool_ = std::make_shared<PagePool>();
  } catch (...) {
    return kErrOutOfMemory;
  }
  pool_->owner = this;
  pool_->pageSize = settings.pageSize;
  // The cast picks the PlainCacheFace base as the IMemoryCacheManager that is held;
  // MemoryCacheBytesInUse casts back the same way.
  managerRef_ = static_cast<PlainCacheFace*>(manager);
  manager_ = manager;
  backend_ = backend;
  quota_ = quota;
  pageSize_ = settings.pageSize;
  minimumPages_ = settings.minimumPages;
  flags_ = settings.flags;
  priority_ = priority;
  // The backend's size at setup becomes both the current size and the quota baseline, so only
  // growth above it uses quota.
  result_t r = backend_->GetSize(&size_);
  if (Failed(r)) return r;
  baseSize_ = size_;
  if (size_ != 0) {
    try {
      // One entry per started page; e.g. size 0x18000 with 0x10000-byte pages gives 2 entries.
      pages_.resize((size_ - 1) / pageSize_ + 1);
    } catch (...) {
      return kErrUnspecifiedError;
    }
    // Every existing page starts out held by the backend, so its first access loads it.
    for (PageEntry& e : pages_) e.state = kHeldByBackend;
  }
  r = manager_->RegisterSource(this);
  registered_ = Succeeded(r);
  return r;
}

CachedSource::~CachedSource() {
  // Setup failed before the pool existed, so there is nothing to undo.
  if (pool_ == nullptr) return;
  if ((flags_ & kCacheNoFlushOnClose) == 0 && backend_) static_cast<void>(Flush());
  if (quota_ && UsedQuota() != 0) quota_->Unreserve(0, UsedQuota());
  {
    // Cleared under the pool mutex: an Evict that holds the lock sees either a live source or
    // null, never one being destroyed.
    std::lock_guard<std::recursive_mutex> lock(pool_->mutex);
    pool_->owner = nullptr;
  }
  // The manager subtracts the pages this source still counts as mapped.
  if (registered_) static_cast<void>(manager_->UnregisterSource(this));
  for (PageEntry& e : pages_) {
    // Unmapped without Unaccount, since UnregisterSource has already subtracted these bytes.
    if (e.memory != nullptr) UnmapPage(e.memory, pageSize_);
    e.memory = nullptr;
  }
}

bool CachedSource::TakeMemory(PageEntry& entry, bool insist) {
  // A request is guaranteed when insisted on or while the source is below its minimum pages.
  const bool guaranteed = insist || mapped_.load() < minimumPages_;
  if (Failed(manager_->ReserveMemory(this, pageSize_, guaranteed))) return false;
  uint8_t* page = MapPage(pageSize_);
  if (page == nullptr) {
    // The reservation is given back when the mapping fails.
    manager_->Unaccount(pageSize_);
    return false;
  }
  entry.memory = page;
  mapped_.fetch_add(1);
  return true;
}

// The entry with memory nearest the middle of the page table.
PageEntry* CachedSource::StealableEntry() {
  // Searches outward from the middle; e.g. with 5 entries it checks 2, then 1 and 3, then 0 and 4.
  const int64_t n = static_cast<int64_t>(pages_.size());
  const int64_t mid = n / 2;
  for (int64_t d = 0; d <= n; ++d) {
    for (int64_t i : {mid - d, mid + d}) {
      if (i >= 0 && i < n && pages_[static_cast<size_t>(i)].memory != nullptr) return &pages_[static_cast<size_t>(i)];
      if (d == 0) break;
    }
  }
  return nullptr;
}

uint8_t* CachedSource::GetPage(uint64_t index, bool forWrite, bool* fresh) {
  *fresh = false;
  // The page table grows to cover the index; if it cannot, the out-of-memory flag is set for good.
  if (index >= pages_.size()) {
    try {
      pages_.resize(index + 1);
    } catch (...) {
      outOfMemory_ = true;
      return nullptr;
    }
  }
  bool attached = false;
  // First try for new memory within the manager's limit.
  if (pages_[index].memory == nullptr) attached = TakeMemory(pages_[index], false);
  if (pages_[index].memory == nullptr) {
    // Otherwise one of this source's own pages is reused, after writing it back if dirty. The
    // accounting does not change, since the memory only moves between entries.
    PageEntry* victim = StealableEntry();
    if (victim != nullptr) {
      const uint64_t victimIndex = static_cast<uint64_t>(victim - pages_.data());
      // If the write-back fails, the request fails and the victim keeps its page.
      if ((victim->state & kDirty) != 0 && Failed(WriteBack(victimIndex))) return nullptr;
      pages_[index].memory = victim->memory;
      victim->memory = nullptr;
      attached = true;
    } else if (!TakeMemory(pages_[index], true)) {
      return nullptr;
    } else {
      attached = true;
    }
  }
  PageEntry& e = pages_[index];
  // An entry with neither flag has never held data. The caller must zero what it uses, because
  // reused memory may still hold another page's bytes.
  if ((e.state & (kHeldByBackend | kDirty)) == 0) {
    *fresh = true;
  } else if (attached) {
    DataRange range{e.memory, e.memory + pageSize_};
    const result_t r = backend_->Read(index * pageSize_, &range);
    if (Failed(r)) {
      range.end = range.begin;
    }
    // Without strict pages, the bytes past a short backend read (e.g. the tail of the last page)
    // are zeroed.
    if ((flags_ & kCacheStrictPages) == 0) std::fill(range.end, e.memory + pageSize_, uint8_t{0});
    e.state &= ~kDirty;
    if (Failed(r)) {
      // Keep nothing half-loaded: the page goes back to being absent.
      DropPage(e);
      e.state |= kHeldByBackend;
      return nullptr;
    }
  }
  if (forWrite) e.state |= kDirty;
  ++e.uses;
  // Recorded for GiveBackOlderThan's age cutoff.
  e.lastUse = datetime::Now();
  return e.memory;
}

// Returns the page's bytes to the manager's budget. With state 0, the next access treats the entry
// as fresh.
void CachedSource::DropPage(PageEntry& e) {
  if (e.memory != nullptr) {
    UnmapPage(e.memory, pageSize_);
    e.memory = nullptr;
    mapped_.fetch_sub(1);
    manager_->Unaccount(pageSize_);
  }
  e.state = 0;
}

result_t CachedSource::WriteBack(uint64_t index) {
  PageEntry& e = pages_[index];
  const uint64_t start = index * pageSize_;
  // A page wholly past the end has nothing to write, and its flags are cleared so it reads as
  // zeros.
  if (start >= size_) {
    e.state &= ~(kHeldByBackend | kDirty);
    return kOk;
  }
  // The last partial page is written only up to the size unless pages are strict; e.g. with
  // 0x10000-byte pages and size 0x18000, page 1 writes 0x8000 bytes.
  const uint64_t length =
      (start + pageSize_ <= size_ || (flags_ & kCacheStrictPages) != 0) ? pageSize_ : size_ - start;
  const ConstDataRange range{e.memory, e.memory + length};
  const result_t r = backend_->Write(start, &range);
  if (Failed(r)) return r;
  e.state = (e.state | kHeldByBackend) & ~kDirty;
  return kOk;
}

result_t CachedSource::Read(uint64_t position, DataRange* range) noexcept {
  if (range == nullptr || range->end < range->begin) return kErrInvalidArgument;
  // A null begin is accepted only as an empty range.
  if (range->begin == nullptr) return range->end == nullptr ? kOk : kErrInvalidArgument;
  uint8_t* const out = range->begin;
  const uint64_t wanted = static_cast<uint64_t>(range->end - range->begin);
  // The range's end is reset here and set at the end to the bytes delivered, so a partial read
  // still reports its progress.
  range->end = range->begin;
  try {
    std::lock_guard<std::recursive_mutex> lock(pool_->mutex);
    // Reads at or past the end succeed with 0 bytes.
    if (wanted == 0 || position >= size_) return kOk;
    const uint64_t total = std::min(wanted, size_ - position);
    uint64_t done = 0;
    result_t r = kOk;
    while (done < total) {
      const uint64_t at = position + done;
      const uint64_t index = at / pageSize_;
      const uint64_t offset = at % pageSize_;
      // Pieces never cross a page; e.g. 0x1000-byte pages, position 0xF00 and 0x300 wanted give
      // pieces of 0x100 and 0x200.
      const uint64_t piece = std::min<uint64_t>(pageSize_ - offset, total - done);
      bool fresh = false;
      uint8_t* page = GetPage(index, false, &fresh);
      if (page != nullptr) {
        if (fresh) {
          std::memset(out + done, 0, piece);
        } else {
          std::memcpy(out + done, page + offset, piece);
        }
      } else {
        // After a page-table failure, or with strict pages, the read fails instead of going to the
        // backend directly.
        if (outOfMemory_ || (flags_ & kCacheStrictPages) != 0) {
          r = kErrOutOfMemory;
          break;
        }
        DataRange direct{out + done, out + done + piece};
        r = backend_->Read(at, &direct);
        if (Failed(r)) break;
        // Bytes the direct read did not fill are zeroed.
        std::fill(direct.end, out + done + piece, uint8_t{0});
      }
      done += piece;
    }
    range->end = out + done;
    return r;
  } catch (...) {
    return GetCurrentExceptionResult();
  }
}

result_t CachedSource::WriteLocked(uint64_t position, const uint8_t* data, uint64_t length) {
  // Writing past the end leaves a gap that must read as zeros.
  if (position > size_) {
    // Zero the gap inside the page that holds the old end of the data.
    if (size_ % pageSize_ != 0) {
      bool fresh = false;
      const uint64_t index = size_ / pageSize_;
      uint8_t* page = GetPage(index, true, &fresh);
      if (page != nullptr) {
        // A fresh page holds no data yet: all of it up to the gap's end is zero.
        const uint64_t from = fresh ? 0 : size_ % pageSize_;
        // Example with 0x1000-byte pages: size 0x1800 and position 0x2100 zero page 1 from 0x800
        // to min(0x1000, 0x800 + 0x900) = 0x1000.
        const uint64_t to = std::min<uint64_t>(pageSize_, size_ % pageSize_ + (position - size_));
        std::memset(page + from, 0, to - from);
      }
    }
    // Pages wholly inside the gap have no state and are therefore fresh, so they read as zeros.
    size_ = position;
  }
  uint64_t done = 0;
  while (done < length) {
    const uint64_t at = position + done;
    const uint64_t index = at / pageSize_;
    const uint64_t offset = at % pageSize_;
    const uint64_t piece = std::min<uint64_t>(pageSize_ - offset, length - done);
    bool fresh = false;
    uint8_t* page = GetPage(index, true, &fresh);
    if (page != nullptr) {
      if (fresh) {
        // A fresh page is zeroed before the write and after it up to the old end within the page,
        // since reused memory may hold another page's bytes.
        std::memset(page, 0, offset);
        const uint64_t pageStart = index * pageSize_;
        const uint64_t oldEnd = size_ > pageStart ? std::min<uint64_t>(size_ - pageStart, pageSize_) : 0;
        if (offset + piece < oldEnd) std::memset(page + offset + piece, 0, oldEnd - offset - piece);
      }
      std::memcpy(page + offset, data + done, piece);
    } else {
      // With no page and no permission to bypass the cache, the write fails.
      if (outOfMemory_ || (flags_ & kCacheStrictPages) != 0) return kErrOutOfMemory;
      const ConstDataRange direct{data + done, data + done + piece};
      const result_t r = backend_->Write(at, &direct);
      if (Failed(r)) return r;
      // After a direct write the backend holds the page's bytes, so a later GetPage loads them.
      if (index < pages_.size()) pages_[index].state = (pages_[index].state | kHeldByBackend) & ~kDirty;
    }
    done += piece;
    // The size grows as each piece lands, so a failure midway leaves it covering the bytes
    // written.
    size_ = std::max(size_, at + piece);
  }
  return kOk;
}

result_t CachedSource::Write(uint64_t position, const ConstDataRange* range) noexcept {
  if (range == nullptr || (range->begin == nullptr && range->end != nullptr) || range->end < range->begin) {
    return kErrInvalidArgument;
  }
  const uint64_t length = static_cast<uint64_t>(range->end - range->begin);
  if (length == 0) return kOk;
  // Rejects a position whose end would wrap past 64 bits.
  if (position > UINT64_MAX - length) return kErrInvalidArgument;
  try {
    std::lock_guard<std::recursive_mutex> lock(pool_->mutex);
    uint64_t reserved = 0;
    const uint64_t end = position + length;
    // Only growth above both the current size and the baseline needs quota; e.g. size and baseline
    // 100 with a write of 20 at 90 reserves 10.
    const uint64_t covered = std::max(size_, baseSize_);
    if (quota_ && end > covered) {
      reserved = end - covered;
      if (!quota_->Reserve(UsedQuota(), reserved)) return kErrOutOfSpace;
    }
    const uint64_t usedBefore = UsedQuota();
    const result_t r = WriteLocked(position, range->begin, length);
    if (quota_ && reserved != 0) {
      const uint64_t used = UsedQuota() - usedBefore;
      // Quota reserved but not used (e.g. the write stopped at 105 of 110) is returned starting at
      // the used amount.
      if (used < reserved) quota_->Unreserve(usedBefore + used, reserved - used);
    }
    return r;
  } catch (...) {
    return GetCurrentExceptionResult();
  }
}

result_t CachedSource::Flush() noexcept {
  try {
    std::lock_guard<std::recursive_mutex> lock(pool_->mutex);
    // Dirty pages are written in index order, stopping at the first failure.
    for (uint64_t i = 0; i < pages_.size(); ++i) {
      if (pages_[i].memory != nullptr && (pages_[i].state & kDirty) != 0) {
        const result_t r = WriteBack(i);
        if (Failed(r)) return r;
      }
    }
    // Growth by SetSize dirties no page: the backend must still reach the size.
    uint64_t backendSize = 0;
    result_t r = backend_->GetSize(&backendSize);
    // This only grows the backend; shrinking happens in SetSize.
    if (Succeeded(r) && backendSize < size_) r = backend_->SetSize(size_);
    if (Failed(r)) return r;
    return backend_->Flush();
  } catch (...) {
    return GetCurrentExceptionResult();
  }
}

result_t CachedSource::GetSize(uint64_t* size) noexcept {
  if (size == nullptr) return kErrInvalidArgument;
  std::lock_guard<std::recursive_mutex> lock(pool_->mutex);
  *size = size_;
  return kOk;
}

result_t CachedSource::SetSize(uint64_t size) noexcept {
  try {
    std::lock_guard<std::recursive_mutex> lock(pool_->mutex);
    if (size > size_) {
      const uint64_t covered = std::max(size_, baseSize_);
      // Growth above both the size and the baseline must first get quota.
      if (quota_ && size > covered && !quota_->Reserve(UsedQuota(), size - covered)) return kErrOutOfSpace;
      // The tail of the page holding the old end reads as zeros.
      const uint64_t index = size_ / pageSize_;
      if (size_ % pageSize_ != 0 && index < pages_.size() && pages_[index].memory != nullptr) {
        std::memset(pages_[index].memory + size_ % pageSize_, 0, pageSize_ - size_ % pageSize_);
      }
      size_ = size;
      return kOk;
    }
    // Shrinking drops the pages past the end and zeroes the rest of the last
    // one, and cuts the backend, so growing again never shows old bytes.
    const uint64_t usedBefore = UsedQuota();
    // Pages that still hold data; e.g. size 0x18000 with 0x10000-byte pages keeps 2, and the
    // second is zeroed from 0x8000.
    const uint64_t keep = size == 0 ? 0 : (size - 1) / pageSize_ + 1;
    for (uint64_t i = keep; i < pages_.size(); ++i) DropPage(pages_[i]);
    if (keep < pages_.size()) pages_.resize(keep);
    if (size % pageSize_ != 0 && keep > 0 && pages_[keep - 1].memory != nullptr) {
      std::memset(pages_[keep - 1].memory + size % pageSize_, 0, pageSize_ - size % pageSize_);
    }
    size_ = size;
    uint64_t backendSize = 0;
    // The backend is cut only when it is longer than the new size, and a failure there is ignored.
    if (Succeeded(backend_->GetSize(&backendSize)) && backendSize > size)
      static_cast<void>(backend_->SetSize(size));
    // Quota released by the shrink is handed back.
    if (quota_ && usedBefore > UsedQuota()) quota_->Unreserve(UsedQuota(), usedBefore - UsedQuota());
    return kOk;
  } catch (...) {
    return GetCurrentExceptionResult();
  }
}

uint32_t CachedSource::GiveBackBytes(uint32_t* bytes) {
  const uint32_t mapped = mapped_.load();
  // Nothing is given when nothing is owed or the source is at its minimum pages.
  if (*bytes == 0 || mapped <= minimumPages_) return 0;
  const uint32_t wanted = (*bytes + pageSize_ - 1) / pageSize_;
  // Rounds up to whole pages, keeping the minimum; e.g. 0x18000 owed with 0x10000-byte pages, 5
  // mapped and a minimum of 1 gives min(4, 2) = 2 pages, and 0 still owed.
  const uint32_t count = std::min(mapped - minimumPages_, wanted);
  // The pages leave the mapped count now and wait in evicting until Evict unmaps them.
  mapped_.fetch_sub(count);
  pool_->evicting.fetch_add(count);
  const uint64_t freed = static_cast<uint64_t>(count) * pageSize_;
  *bytes = freed >= *bytes ? 0 : *bytes - static_cast<uint32_t>(freed);
  return count;
}

uint32_t CachedSource::GiveBackOlderThan(int64_t cutoff) {
  std::unique_lock<std::recursive_mutex> lock(pool_->mutex, std::try_to_lock);
  if (!lock.owns_lock()) return 0;  // busy: its pages are in use anyway
  uint32_t old = 0;
  for (const PageEntry& e : pages_) {
    if (e.memory != nullptr && e.lastUse < cutoff) ++old;
  }
  const uint32_t mapped = mapped_.load();
  // Never gives back below the minimum pages.
  const uint32_t count = std::min(old, mapped > minimumPages_ ? mapped - minimumPages_ : 0);
  if (count == 0) return 0;
  mapped_.fetch_sub(count);
  pool_->evicting.fetch_add(count);
  return count;
}

uint64_t CachedSource::Evict(const EvictionOrder& order, bool mayBlock) {
  PagePool& pool = *order.pool;
  std::unique_lock<std::recursive_mutex> lock(pool.mutex, std::defer_lock);
  if (mayBlock) {
    lock.lock();
  } else if (!lock.try_lock()) {
    // The source is busy: it keeps the pages it promised.
    pool.evicting.fetch_sub(order.count);
    // A busy source that is still alive gets the promised pages back on its mapped count.
    if (pool.owner != nullptr) pool.owner->mapped_.fetch_add(order.count);
    return 0;
  }
  CachedSource* source = pool.owner;
  // The destructor has already unmapped a closed source's pages. The promised ones were off its
  // mapped count, so UnregisterSource did not subtract them and they count as freed here.
  if (source == nullptr) {
    pool.evicting.fetch_sub(order.count);
    return static_cast<uint64_t>(order.count) * pool.pageSize;
  }
  uint64_t freed = 0;
  uint32_t left = order.count;
  // Also stops once the pool's pending count runs out.
  while (left > 0 && pool.evicting.load() > 0) {
    PageEntry* victim = source->StealableEntry();
    if (victim == nullptr) break;
    if ((victim->state & kDirty) != 0 &&
        Failed(source->WriteBack(static_cast<uint64_t>(victim - source->pages_.data())))) {
      break;
    }
    // Unmapped directly rather than through DropPage: the mapped count was already lowered, and
    // the caller takes freed off the manager's use.
    UnmapPage(victim->memory, source->pageSize_);
    victim->memory = nullptr;
    freed += source->pageSize_;
    pool.evicting.fetch_sub(1);
    --left;
  }
  // Pages that could not be evicted go back on the mapped count.
  if (left > 0) {
    pool.evicting.fetch_sub(left);
    source->mapped_.fetch_add(left);
  }
  return freed;
}

// ----------------------------------------------------------------- manager

result_t MemoryCacheManagerImpl::Construct(const MemoryCacheSettings3* s) noexcept {
  if (s == nullptr) return kErrInvalidArgument;
  // Sizes above 32 bits and percentages above 100 are refused.
  if ((s->minimumCacheSize >> 32) != 0 || (s->absoluteCacheLimit >> 32) != 0 ||
      s->physicalMemoryPercentageLimit > 100) {
    return kErrOutOfMemory;
  }
  uint64_t fromPercent = 0;
  if (s->physicalMemoryPercentageLimit != 0) {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return kErrUnspecifiedError;
    const uint64_t total = static_cast<uint64_t>(info.totalram) * info.mem_unit;
    // Split so the product cannot overflow; e.g. 1050 bytes at 50% gives 10 * 50 + 50 * 50 / 100 =
    // 525.
    fromPercent = total / 100 * s->physicalMemoryPercentageLimit + total % 100 * s->physicalMemoryPercentageLimit / 100;
  }
  shrinkAge_ = static_cast<uint64_t>(s->shrinkAgeLimit) * 10000;
  return SetLimits(static_cast<uint32_t>(s->minimumCacheSize),
                   static_cast<uint32_t>(std::min<uint64_t>(fromPercent, s->absoluteCacheLimit)));
}

result_t MemoryCacheManagerImpl::Create(const CacheCreationSettings* settings, IDataSource* backend,
                                        uint8_t priority, IDataSource** out) noexcept {
  if (settings == nullptr || out == nullptr) return kErrInvalidArgument;
  Object<CachedSource, LocatorObjectFactory>* source = nullptr;
  result_t r = LocatorObjectFactory::CreateObject<CachedSource>(GetServiceLocator(), &source);
  if (Failed(r)) return r;
  // Takes the factory's reference without adding one, so a failed Setup releases the source.
  intrusive_ptr<IDataSource> held(static_cast<IDataSource*>(source), false);
  r = source->Setup(this, backend, diskQuota_.get(), *settings, priority);
  if (Failed(r)) return r;
  *out = held.Detach();
  return kOk;
}

result_t MemoryCacheManagerImpl::RegisterSource(CachedSource* source) {
  if (source == nullptr) return kErrUnspecifiedError;
  try {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sources_.push_back(source);
    return kOk;
  } catch (...) {
    return kErrOutOfMemory;
  }
}

result_t MemoryCacheManagerImpl::UnregisterSource(CachedSource* source) {
  if (source == nullptr) return kErrUnspecifiedError;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const uint32_t mapped = source->mappedPages();
  // Removes the source's remaining pages and its guaranteed share from the totals.
  inUse_.fetch_sub(mapped * source->pageSize());
  guaranteed_.fetch_sub(std::min(mapped, source->minimumPages()) * source->pageSize());
  sources_.erase(std::remove(sources_.begin(), sources_.end(), source), sources_.end());
  return kOk;
}

result_t MemoryCacheManagerImpl::ReserveMemory(CachedSource* source, uint32_t bytes, bool guaranteed) {
  if (source == nullptr) return kErrUnspecifiedError;
  if (bytes == 0) return kOk;
  uint32_t current = inUse_.load();
  bool granted = false;
  while (static_cast<uint64_t>(current) + bytes <= maximum_.load()) {
    // On failure the weak exchange reloads current, and the loop rechecks it against the maximum.
    if (inUse_.compare_exchange_weak(current, current + bytes)) {
      granted = true;
      break;
    }
  }
  if (!granted) {
    // When even the guaranteed bytes leave no room, the request fails without reclaiming.
    if (static_cast<uint64_t>(guaranteed_.load()) + bytes > maximum_.load()) return kErrOutOfMemory;
    uint32_t freed = bytes;
    const result_t r = ReclaimBytes(source, &freed);
    if (Failed(r) || freed < bytes) {
      inUse_.fetch_sub(freed);
      return kErrOutOfMemory;
    }
    // Keeps the requested bytes charged and returns the rest; e.g. 0x10000 needed and 0x20000
    // freed lowers use by 0x10000.
    inUse_.fetch_sub(freed - bytes);
  }
  if (guaranteed) guaranteed_.fetch_add(bytes);
  return kOk;
}

result_t MemoryCacheManagerImpl::ReclaimBytes(CachedSource* requester, uint32_t* need) {
  requester->orders().clear();
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // While the requester's own pool still has pages pending eviction, it fails with 0 freed, so
    // ReserveMemory subtracts nothing.
    if (requester->pool()->evicting.load() > 0) {
      *need = 0;
      return kErrOutOfMemory;
    }
    std::vector<CachedSource*> visited;
    // Three passes: lower priorities first, then equal, then higher. Each stops as soon as nothing
    // more is needed.
    for (int pass = 0; pass < 3 && *need > 0; ++pass) {
      for (size_t i = 0; i < sources_.size() && *need > 0;) {
        CachedSource* s = sources_[i];
        const bool match = pass == 0   ? s->priority() < requester->priority()
                           : pass == 1 ? s->priority() == requester->priority()
                                       : s->priority() > requester->priority();
        if (!match) {
          ++i;
          continue;
        }
        // Each visited source is removed without advancing i. All of them are put back at the
        // front afterwards in visit order, the requester included, though it is never asked.
        sources_.erase(sources_.begin() + static_cast<std::ptrdiff_t>(i));
        visited.push_back(s);
        if (s == requester) continue;
        const uint32_t count = s->GiveBackBytes(need);
        if (count > 0) requester->orders().push_back({s->pool(), count});
      }
    }
    sources_.insert(sources_.begin(), visited.begin(), visited.end());
  }
  uint64_t freed = 0;
  for (const EvictionOrder& order : requester->orders()) {
    // Blocking is allowed only on the requester's own pool, whose recursive mutex a call through
    // GetPage already holds; other pools are only try-locked.
    freed += CachedSource::Evict(order, order.pool == requester->pool());
  }
  requester->orders().clear();
  *need = static_cast<uint32_t>(std::min<uint64_t>(freed, UINT32_MAX));
  return kOk;
}

result_t MemoryCacheManagerImpl::Trim() noexcept {
  try {
    // Nothing to do at or below the minimum, or when guaranteed bytes cover all use.
    if (inUse_.load() <= minimum_.load() || guaranteed_.load() >= inUse_.load()) return kOk;
    const int64_t cutoff = datetime::Now() - static_cast<int64_t>(shrinkAge_.load());
    std::vector<EvictionOrder> orders;
    {
      // Sources are asked under the manager's mutex, and each one only try-locks its pool.
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      for (CachedSource* s : sources_) {
        const uint32_t count = s->GiveBackOlderThan(cutoff);
        if (count > 0) orders.push_back({s->pool(), count});
      }
    }
    uint64_t freed = 0;
    // Evictions block on pool mutexes only after the manager's mutex is released, keeping the lock
    // order.
    for (const EvictionOrder& order : orders) freed += CachedSource::Evict(order, true);
    // Clamped so the subtraction cannot go below zero.
    inUse_.fetch_sub(static_cast<uint32_t>(std::min<uint64_t>(freed, inUse_.load())));
    return kOk;
  } catch (...) {
    return GetCurrentExceptionResult();
  }
}

}  // namespace

result_t MakeMemoryCacheManagerFactory(IServiceLocator* locator, IObjectFactory** out) noexcept {
  return GenericObjectFactory<MemoryCacheManagerImpl>::Make(locator, out);
}

uint32_t MemoryCacheBytesInUse(IMemoryCacheManager* manager) noexcept {
  // The manager must be one created by this factory, since it is cast back through PlainCacheFace.
  return manager == nullptr ? 0 : static_cast<MemoryCacheManagerImpl*>(static_cast<PlainCacheFace*>(manager))->bytesInUse();
}

}  // namespace services
}  // namespace oxa
