// The framework timer: runs runnables once after a delay, periodically, or
// periodically until a limit. One timer thread per timer keeps the
// schedule; every occurrence runs on a thread pool, and a task never has
// two runs queued or running at once. Tasks are identified by address.
//
// Thread-safety: every operation may be called from any thread, including
// from a task the timer runs (CancelAndWait of the calling task itself then
// does not wait for its own run). Releasing the last reference joins the
// timer thread and waits for the pool's tasks, except from one of the
// timer's own tasks, where the timer is finished when that run ends.
#pragma once

#include <cstdint>

#include "oxa/object.h"
#include "oxa/threads/runnable.h"

namespace oxa {

class ITimer : public IObject {
 public:
  static constexpr iid_t kIid = 0xCCD50778u;
  // One run at now + delay (0: at the timer thread's next pass).
  [[nodiscard]] virtual result_t ScheduleOnce(IRunnable* task, uint32_t delay_ms) noexcept = 0;
  // Runs every period after each firing, without end; period 0 is invalid.
  [[nodiscard]] virtual result_t SchedulePeriodic(IRunnable* task, uint32_t period_ms) noexcept = 0;
  // Every period while the firing is before about `until_ms` from now;
  // until 0 is a single run; period 0 with until other than 0 is invalid.
  [[nodiscard]] virtual result_t SchedulePeriodicUntil(IRunnable* task, uint32_t period_ms,
                                                       uint32_t until_ms) noexcept = 0;
  // 1 when the task was not scheduled; a run already in the pool goes on.
  [[nodiscard]] virtual result_t Cancel(IRunnable* task) noexcept = 0;
  // Cancel, then withdraw the task's queued run (0) or wait for its run to
  // end (1). Without a run in the pool: Cancel's answer.
  [[nodiscard]] virtual result_t CancelAndWait(IRunnable* task) noexcept = 0;

 protected:
  ~ITimer() = default;
};

namespace services {

constexpr clsid_t kTimerWithOwnThreadPoolClassId = 0x002849BCu;
constexpr clsid_t kTimerWithServiceLocatorThreadPoolClassId = 0x0BD71EB0u;

// A timer with a private pool (1 to 64 workers) taking its thread manager
// from `locator`.
[[nodiscard]] result_t CreateTimerWithOwnThreadPool(IServiceLocator* locator, iid_t iid,
                                                    void** out) noexcept;
// A timer running its tasks on the locator's IThreadPool (service id 0).
[[nodiscard]] result_t CreateTimerWithServiceLocatorThreadPool(IServiceLocator* locator, iid_t iid,
                                                               void** out) noexcept;

// Creation policies of class ids 0x002849BC and 0x0BD71EB0 for the generic
// class factory (GenericObjectFactory<X, X>). A failure to build the timer
// is traced as "Exception during object construction: " and returned.
struct TimerWithOwnThreadPoolCreator {
  template <class>
  [[nodiscard]] static result_t CreateInstance(IServiceLocator* locator, iid_t iid,
                                               void** out) noexcept {
    return CreateTimerWithOwnThreadPool(locator, iid, out);
  }
};
struct TimerWithServiceLocatorThreadPoolCreator {
  template <class>
  [[nodiscard]] static result_t CreateInstance(IServiceLocator* locator, iid_t iid,
                                               void** out) noexcept {
    return CreateTimerWithServiceLocatorThreadPool(locator, iid, out);
  }
};

}  // namespace services
}  // namespace oxa
