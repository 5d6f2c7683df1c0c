// Cached data sources and the memory cache manager.
//
// A cached source puts a page cache in front of a backend data source: reads
// and writes go to memory pages (anonymous mappings of the page size) that
// are loaded from the backend on first use and written back when dirty. The
// manager (class id 0x81AC2EDF) keeps one memory budget for every cached
// source of the process, grants or refuses each page, and takes pages back
// from sources of lower priority first when the budget is exhausted.
//
// Thread-safety: any operation from any thread. Each source serialises its
// page work with its own mutex; the manager's list has its own. A source that
// cannot get a page transfers straight to its backend (unless told not to).
#pragma once

#include <cstdint>

#include "oxa/metainfo/system_records.h"
#include "oxa/object.h"

namespace oxa {

// A byte range read into: `end` moves back to where the data read ends.
struct DataRange {
  uint8_t* begin;
  uint8_t* end;
};

struct ConstDataRange {
  const uint8_t* begin;
  const uint8_t* end;
};

class IDataSource : public IObject {
 public:
  static constexpr iid_t kIid = 0xDA9951FCu;
  [[nodiscard]] virtual result_t Read(uint64_t position, DataRange* range) = 0;
  [[nodiscard]] virtual result_t Write(uint64_t position, const ConstDataRange* range) = 0;
  [[nodiscard]] virtual result_t Flush() = 0;
  [[nodiscard]] virtual result_t GetSize(uint64_t* size) = 0;
  [[nodiscard]] virtual result_t SetSize(uint64_t size) = 0;

 protected:
  ~IDataSource() = default;
};

// Disk space accounting of grown data (looked up in the locator).
class IDiskQuota : public IObject {
 public:
  static constexpr iid_t kIid = 0xADDB5EE2u;
  // Whether `count` more bytes at `offset` of the used quota may be used.
  virtual bool Reserve(uint64_t offset, uint64_t count) = 0;
  virtual void Unreserve(uint64_t offset, uint64_t count) = 0;

 protected:
  ~IDiskQuota() = default;
};

// Flags of a cached source.
constexpr uint32_t kCacheNoFlushOnClose = 1;
// No direct backend transfers when no page can be had, whole pages written
// back, short backend reads not zero-filled.
constexpr uint32_t kCacheStrictPages = 2;

struct CacheCreationSettings {
  uint32_t pageSize;
  uint32_t minimumPages;
  uint32_t flags;
  uint32_t priority;  // low 8 bits; read only by the priority form
};

struct MemoryCacheSettings {
  uint32_t minimumCacheSize;
  uint32_t maximumCacheSize;
  uint64_t shrinkAgeLimit;  // 100-ns ticks
};

class IMemoryCacheManager : public IObject {
 public:
  static constexpr iid_t kIid = 0xA574505Fu;
  // A cached source over `backend` with priority 128.
  [[nodiscard]] virtual result_t CreateCache(const CacheCreationSettings* settings, IDataSource* backend,
                                             IDataSource** out) = 0;
  // Gives back pages unused for longer than the shrink age limit.
  [[nodiscard]] virtual result_t Trim() = 0;

 protected:
  ~IMemoryCacheManager() = default;
};

class IPriorityMemoryCacheManager : public IObject {
 public:
  static constexpr iid_t kIid = 0xABDC1899u;
  [[nodiscard]] virtual result_t CreateCache(const CacheCreationSettings* settings, IDataSource* backend,
                                             IDataSource** out) = 0;

 protected:
  ~IPriorityMemoryCacheManager() = default;
};

class IMemoryCacheManagerConstructor : public IObject {
 public:
  static constexpr iid_t kIid = 0xE6F54175u;
  [[nodiscard]] virtual result_t Construct(const MemoryCacheSettings* settings) = 0;

 protected:
  ~IMemoryCacheManagerConstructor() = default;
};

class IMemoryCacheManagerSettings : public IObject {
 public:
  static constexpr iid_t kIid = 0x9B94957Fu;
  [[nodiscard]] virtual result_t SetSettings(const MemoryCacheSettings* settings) = 0;
  [[nodiscard]] virtual result_t GetSettings(MemoryCacheSettings* settings) = 0;

 protected:
  ~IMemoryCacheManagerSettings() = default;
};

class IMemoryCacheManagerConstructor2 : public IObject {
 public:
  static constexpr iid_t kIid = 0x3A5CCEFFu;
  [[nodiscard]] virtual result_t Construct(const MemoryCacheSettings2* settings) = 0;

 protected:
  ~IMemoryCacheManagerConstructor2() = default;
};

class IMemoryCacheManagerSettings2 : public IObject {
 public:
  static constexpr iid_t kIid = 0xDAF44635u;
  [[nodiscard]] virtual result_t SetSettings(const MemoryCacheSettings2* settings) = 0;
  [[nodiscard]] virtual result_t GetSettings(MemoryCacheSettings2* settings) = 0;

 protected:
  ~IMemoryCacheManagerSettings2() = default;
};

class IMemoryCacheManagerConstructor3 : public IObject {
 public:
  static constexpr iid_t kIid = 0x4D5BFE69u;
  [[nodiscard]] virtual result_t Construct(const MemoryCacheSettings3* settings) = 0;

 protected:
  ~IMemoryCacheManagerConstructor3() = default;
};

namespace services {
// The system module's factory maker of the manager (class id 0x81AC2EDF).
[[nodiscard]] result_t MakeMemoryCacheManagerFactory(IServiceLocator* locator, IObjectFactory** out) noexcept;
// Bytes of cache memory granted now (for tests and diagnostics).
uint32_t MemoryCacheBytesInUse(IMemoryCacheManager* manager) noexcept;
}  // namespace services

}  // namespace oxa
