// The thread manager: the process's source of worker threads. It runs each
// runnable on a thread of its own (reusing idle threads, creating new ones
// up to a limit) and creates the second-generation pools and the thread
// providers, whose workers are long-running tasks on its threads.
//
// Thread-safety: every operation may be called from any thread once
// Construct has returned. A task must not shut down the manager or release
// its last reference; Shutdown then answers kErrInvalidState and a last Release
// finishes the destruction when the calling worker ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oxa/object.h"
#include "oxa/threads/runnable.h"

namespace oxa {

// The alternate signal stack of every worker thread: room for a crash
// handler that writes its record and reports it (a sanitizer build's frames
// included) when the thread's own stack has overflowed.
constexpr size_t kWorkerSignalStackSize = 64 * 1024;

class IThreadPool2;
class IThreadPoolContext;
struct ThreadPoolSettings;

// Described record (type id 0xB169848C).
struct ThreadManagerSettings {
  static constexpr uint32_t kTypeId = 0xB169848Cu;
  uint32_t maximumThreads = 0;  // running plus idle; at most 0x1000000
  uint32_t idleTimeout = 0;     // ms an idle thread waits before it ends
};

class IThreadProvider : public IObject {
 public:
  static constexpr iid_t kIid = 0x58FA01BFu;
  // 0 when a thread has the task or will pick it up; kErrInvalidState after
  // shutdown; kErrInsufficientResources when no thread can be had.
  [[nodiscard]] virtual result_t RunOnThread(IRunnable* runnable) noexcept = 0;

 protected:
  ~IThreadProvider() = default;
};

class IThreadManager : public IThreadProvider {
 public:
  static constexpr iid_t kIid = 0x7E948C48u;
  // A provider keeping `reserved` idle threads; `async` (low byte) returns
  // before they have started.
  [[nodiscard]] virtual result_t CreateThreadProvider(uint32_t reserved, uint32_t async,
                                                      IThreadProvider** out) noexcept = 0;

 protected:
  ~IThreadManager() = default;
};

class IThreadPoolFactory : public IObject {
 public:
  static constexpr iid_t kIid = 0xFE5341D4u;
  // Creates a FIFO pool with reserved threads; `context` may be null.
  [[nodiscard]] virtual result_t CreateThreadPool(const ThreadPoolSettings* settings,
                                                  IThreadPoolContext* context,
                                                  IThreadPool2** out) noexcept = 0;

 protected:
  ~IThreadPoolFactory() = default;
};

class IThreadManagerConstruct : public IObject {
 public:
  static constexpr iid_t kIid = 0x9375D75Au;
  // Called once, before any other operation.
  [[nodiscard]] virtual result_t Construct(const ThreadManagerSettings* settings) noexcept = 0;

 protected:
  ~IThreadManagerConstruct() = default;
};

class IThreadPool1RedirectorLegacy : public IObject {
 public:
  static constexpr iid_t kIid = 0x0BC03402u;
  [[nodiscard]] virtual result_t GetRedirect(bool* out) noexcept = 0;
  [[nodiscard]] virtual result_t SetRedirect(bool redirect) noexcept = 0;

 protected:
  ~IThreadPool1RedirectorLegacy() = default;
};

namespace threadpool {

constexpr clsid_t kThreadManagerClassId = 0x88130F32u;

// Creates a thread manager for `locator` (may be null: no tracer, no
// exception sink) and stores its interface `iid` in `*out`. The object must
// still be constructed through IThreadManagerConstruct.
[[nodiscard]] result_t CreateThreadManagerInstance(IServiceLocator* locator, iid_t iid,
                                                   void** out) noexcept;

// Creation policy of class id 0x88130F32 for the generic class factory
// (GenericObjectFactory<ThreadManagerCreator, ThreadManagerCreator>).
struct ThreadManagerCreator {
  template <class>
  [[nodiscard]] static result_t CreateInstance(IServiceLocator* locator, iid_t iid,
                                               void** out) noexcept {
    return CreateThreadManagerInstance(locator, iid, out);
  }
};

}  // namespace threadpool
}  // namespace oxa
