// Adapters that give the updater core what it asks for in the framework's
// terms: CPU-yield contexts, a controller of a core job run on the
// framework thread pool, and the lazily opened backing file of a cached
// file with an adapter from a data source to a stream.
//
// The yield adapters and the controller belong to one task. The job of a
// controller runs on a pool thread; the owner waits (wait()) before it
// destroys the controller. The data-source objects are used by the task's
// thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "oxa/intrusive_ptr.h"
#include "oxa/io.h"
#include "oxa/memory_cache/memory_cache.h"
#include "oxa/object.h"
#include "oxa/threadpool/thread_pool.h"
#include "updater/tasks/settings.h"
#include "varno/base/async_runner.h"
#include "varno/formats/yield.h"

namespace updater {
namespace detail {

// The task observer's face that wants the CPU given away during long work.
class IYieldCpuObserver : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x812E5B49u;
  virtual void YieldCpu(uint32_t phase, uint32_t reserved) = 0;

 protected:
  ~IYieldCpuObserver() = default;
};

}  // namespace detail

class IYieldCpuAdapter : public VARNO::IYieldCpuContext {
 public:
  virtual void secondaryYield() = 0;
};

std::unique_ptr<IYieldCpuAdapter> CreateNullAdapter();
std::unique_ptr<IYieldCpuAdapter> CreateLegacyAdapter();
// REQUIRES: observer != nullptr.
std::unique_ptr<IYieldCpuAdapter> CreateObserverAdapter(detail::IYieldCpuObserver* observer);
// The observer's adapter when it answers IYieldCpuObserver, else the legacy
// one when the settings ask for low priority, else the null one.
std::unique_ptr<IYieldCpuAdapter> CreateYieldCpuAdapter(const TaskSettingsBase& settings,
                                                        oxa::IObject* observer);

// Queues `job` on `pool` (priority 0) and answers its controller; null when
// there is no pool or the pool refuses the task (the job then never runs
// through it). Exceptions of the job are swallowed on the pool thread.
std::unique_ptr<VARNO::IAsyncController> CreateThreadPoolAsyncController(oxa::IThreadPool* pool,
                                                                         std::function<void()> job);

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
