// The thread pool through which most background work runs: a bounded,
// priority-ordered queue over a variable number of workers borrowed from the
// thread manager of the creating locator.
//
// Thread-safety: every operation may be called from any thread. A task must
// not shut down or wait for all tasks of the pool that runs it (kErrInvalidState);
// releasing the pool's last reference from its own task finishes the
// destruction once that worker ends.
#pragma once

#include <cstdint>

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "oxa/threads/runnable.h"

namespace oxa {

// Described record (type id 0x31752E60).
struct ThreadPoolParams {
  static constexpr uint32_t kTypeId = 0x31752E60u;
  uint32_t MinimumThreads = 0;       // workers that never time out
  uint32_t MaximumThreads = 8;       // 1 .. 0x1000000
  int32_t DefaultThreadPriority = 0; // stored only
  bool AllowTerminating = false;     // must be false
  uint32_t TerminateTimeout = 0;     // ignored
  uint32_t YieldTimeout = 0;         // ignored
  uint32_t TasksQueueMaxLen = 0;     // beyond the workers; 0xFFFFFFFF = 0x1000000
  uint32_t MaxIdleTimeout = 0;       // ms a worker above the minimum waits
};

// Per-worker context hooks (no framework interface).
class ITPThreadContext {
 public:
  virtual uint32_t Create() = 0;
  virtual void Destroy(uint32_t value) = 0;
  virtual void OnIdle(uint32_t value) = 0;

 protected:
  ~ITPThreadContext() = default;
};

class IThreadPool : public IObject {
 public:
  static constexpr iid_t kIid = 0x0BAD44EBu;
  // Once per pool; kErrInvalidState when called again. `params` and `context` may
  // be null (defaults; no context).
  [[nodiscard]] virtual result_t Initialize(const ThreadPoolParams* params,
                                            ITPThreadContext* context) noexcept = 0;
  // TasksQueueMaxLen reports the capacity (workers + queue).
  [[nodiscard]] virtual result_t GetParams(ThreadPoolParams* out) noexcept = 0;
  [[nodiscard]] virtual result_t SetParams(const ThreadPoolParams* params) noexcept = 0;
  // Higher priority runs first; equal priorities in submission order.
  // kErrInsufficientResources when the capacity is reached or no worker can be started.
  [[nodiscard]] virtual result_t AddTask(IRunnable* runnable, int32_t priority) noexcept = 0;
  // As AddTask; 1 when the same runnable is already queued or running.
  [[nodiscard]] virtual result_t AddUniqueTask(IRunnable* runnable, int32_t priority) noexcept = 0;
  // Waits for a queued or running runnable; 0 also when unknown.
  [[nodiscard]] virtual result_t WaitTask(IRunnable* runnable) noexcept = 0;
  // 0 when the queued runnable was withdrawn; 1 when unknown or taken.
  [[nodiscard]] virtual result_t CancelTask(IRunnable* runnable) noexcept = 0;
  // *out: 0 queued, 1 running, 2 not found.
  [[nodiscard]] virtual result_t GetTaskState(IRunnable* runnable, uint32_t* out) noexcept = 0;
  [[nodiscard]] virtual result_t WaitAll() noexcept = 0;
  [[nodiscard]] virtual result_t CancelAllAndWait() noexcept = 0;

 protected:
  ~IThreadPool() = default;
};

class IThreadPool1Construct : public IObject {
 public:
  static constexpr iid_t kIid = 0x25854FBAu;
  [[nodiscard]] virtual result_t Construct(const ThreadPoolParams* params) noexcept = 0;

 protected:
  ~IThreadPool1Construct() = default;
};

namespace services {

constexpr clsid_t kThreadPoolClassId = 0x1B494082u;

// Creates an uninitialised pool for `locator`, which must offer
// IThreadManager by the time the pool is initialised.
[[nodiscard]] result_t CreateThreadPoolInstance(IServiceLocator* locator, iid_t iid,
                                                void** out) noexcept;

// The steps of CreateConstructedThreadPool, for callers that name the one
// that failed.
enum class ThreadPoolCreationStep { kFactory, kInstance, kConstructInterface, kConstruct };

// A private pool made through its class factory and constructed with
// `params`. On failure `*failed` (may be null) names the step.
[[nodiscard]] result_t CreateConstructedThreadPool(IServiceLocator* locator, const ThreadPoolParams& params,
                                                   intrusive_ptr<IThreadPool>* out,
                                                   ThreadPoolCreationStep* failed = nullptr) noexcept;

// Creation policy of class id 0x1B494082 for the generic class factory
// (GenericObjectFactory<ThreadPoolCreator, ThreadPoolCreator>).
struct ThreadPoolCreator {
  template <class>
  [[nodiscard]] static result_t CreateInstance(IServiceLocator* locator, iid_t iid,
                                               void** out) noexcept {
    return CreateThreadPoolInstance(locator, iid, out);
  }
};

}  // namespace services
}  // namespace oxa
