// Makes and frees the events, idle records and waitables of one owner of
// worker threads (the pools and providers of a manager share its factory).
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "oxa/posix/event.h"

namespace oxa {
namespace threadpool {

class RunnableWaitable;
struct IdleRecord;

class SyncObjectFactory {
 public:
  // Reference count 1 for the creator. kErrOutOfMemory when memory runs out.
  [[nodiscard]] static result_t Create(IServiceLocator* locator, SyncObjectFactory** out) noexcept;

  void AddRef() noexcept { refs_.fetch_add(1); }
  void Release() noexcept;

  [[nodiscard]] result_t CreateAutoResetEvent(posix::Event** out) noexcept;
  [[nodiscard]] result_t CreateManualResetEvent(posix::Event** out) noexcept;
  void DestroyEvent(posix::Event* event) noexcept;
  [[nodiscard]] result_t CreateIdleRecord(IdleRecord** out) noexcept;
  void DestroyIdleRecord(IdleRecord* record) noexcept;
  // Reference count 1; with `capture_name` the calling thread's name is kept.
  [[nodiscard]] result_t CreateWaitable(bool capture_name, RunnableWaitable** out) noexcept;
  void DestroyWaitable(RunnableWaitable* waitable) noexcept;

 private:
  explicit SyncObjectFactory(IServiceLocator* locator) : locator_(locator) {}
  [[nodiscard]] result_t CreateEvent(bool auto_reset, posix::Event** out) noexcept;

  std::atomic<int32_t> refs_{1};
  intrusive_ptr<IServiceLocator> locator_;
};

}  // namespace threadpool
}  // namespace oxa
