// The lazily opened backing file of a cached file and an adapter from a
// data source to a stream. Apart from the thread-pool adapters so that the
// core's cached-file face can be built over them without the framework's
// thread headers. Used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "oxa/intrusive_ptr.h"
#include "oxa/io.h"
#include "oxa/memory_cache/memory_cache.h"
#include "oxa/object.h"

namespace updater {

// The backing file of a cached file: opened (read-write, created, 0600) on
// the first operation that needs it; a failed first opening is kept and
// answered every time after. Flush fsyncs and closes it.
class LazyBackendSource : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                          public oxa::object::Ifaces<oxa::IDataSource> {
 public:
  explicit LazyBackendSource(std::string path) : path_(std::move(path)) {}

  [[nodiscard]] oxa::result_t Read(uint64_t position, oxa::DataRange* range) noexcept override;
  [[nodiscard]] oxa::result_t Write(uint64_t position,
                                    const oxa::ConstDataRange* range) noexcept override;
  [[nodiscard]] oxa::result_t Flush() noexcept override;
  // A file never opened and not there has size 0 and is not created.
  [[nodiscard]] oxa::result_t GetSize(uint64_t* size) noexcept override;
  [[nodiscard]] oxa::result_t SetSize(uint64_t size) noexcept override;

  bool isOpen() const noexcept { return fd_ >= 0; }

 protected:
  ~LazyBackendSource();

 private:
  oxa::result_t Open() noexcept;

  std::string path_;
  int fd_ = -1;
  bool opened_ = false;
  oxa::result_t openResult_ = oxa::kErrNotInitialized;
};

// A read-only stream over a data source, positioned from 0.
class DataSourceToIoAdapter : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                              public oxa::object::Ifaces<oxa::IIO> {
 public:
  explicit DataSourceToIoAdapter(oxa::IDataSource* source) : source_(source) {}

  [[nodiscard]] oxa::result_t Read(uint8_t* buffer, uint32_t size,
                                   uint32_t* read) noexcept override;
  [[nodiscard]] oxa::result_t Write(const uint8_t* data, uint32_t size,
                                    uint32_t* written) noexcept override;
  // The position becomes `offset` whatever the origin.
  [[nodiscard]] oxa::result_t Seek(int32_t origin, int64_t offset,
                                   uint64_t* newPosition) noexcept override;
  [[nodiscard]] oxa::result_t GetPosition(uint64_t* position) noexcept override;
  [[nodiscard]] oxa::result_t GetSize(uint64_t* size) noexcept override;
  [[nodiscard]] oxa::result_t SetSize(uint64_t size) noexcept override;
  [[nodiscard]] oxa::result_t Flush() noexcept override;

 protected:
  ~DataSourceToIoAdapter() = default;

 private:
  oxa::intrusive_ptr<oxa::IDataSource> source_;
  uint64_t position_ = 0;
};

}  // namespace updater
