// The second-generation pool (FIFO, reserved threads, per-task controllers),
// created by the thread manager's IThreadPoolFactory.
//
// Thread-safety: as the other pools; a task must not shut down or wait for
// all tasks of its own pool (kErrInvalidState).
#pragma once

#include <cstdint>

#include "oxa/object.h"
#include "oxa/threads/runnable.h"

namespace oxa {

// Described record (type id 0x8447E76F).
struct ThreadPoolSettings {
  static constexpr uint32_t kTypeId = 0x8447E76Fu;
  uint32_t minimumThreads = 0;      // reserved at creation, never time out
  uint32_t maximumThreads = 8;      // 1 .. 0x1000000
  uint32_t taskQueueMaxLength = 0;  // beyond the workers; 0xFFFFFFFF = 0x1000000
  uint32_t idleTimeout = 0;         // ms a worker above the minimum waits
  bool asyncReservation = false;    // do not wait for the reserved threads
};

class IThreadPoolContext : public IObject {
 public:
  static constexpr iid_t kIid = 0xE738DA53u;
  [[nodiscard]] virtual result_t CreateThreadContext(uint32_t* out) noexcept = 0;
  [[nodiscard]] virtual result_t DestroyThreadContext(uint32_t value) noexcept = 0;

 protected:
  ~IThreadPoolContext() = default;
};

class IThreadPool2 : public IObject {
 public:
  static constexpr iid_t kIid = 0x2D0628B9u;
  // `controller` (may be null) receives the task's controller, counted.
  [[nodiscard]] virtual result_t AddTask(IRunnable* runnable,
                                         IAsyncOperationController** controller) noexcept = 0;
  [[nodiscard]] virtual result_t WaitAll() noexcept = 0;
  [[nodiscard]] virtual result_t CancelAll() noexcept = 0;

 protected:
  ~IThreadPool2() = default;
};

class IThreadPool2Settings : public IObject {
 public:
  static constexpr iid_t kIid = 0xA09F99EFu;
  // Changing minimumThreads or asyncReservation gives kErrNotSupported.
  [[nodiscard]] virtual result_t SetSettings(const ThreadPoolSettings* settings) noexcept = 0;
  [[nodiscard]] virtual result_t GetSettings(ThreadPoolSettings* out) noexcept = 0;

 protected:
  ~IThreadPool2Settings() = default;
};

}  // namespace oxa
