// The service locator of one update or recovery run, and its factory.
//
// The task layer finds everything it needs from the product through the run's
// locator: the listener's update events, the appliers, the categories, the
// client identity, the environment with "%DataFolder%", the crypto provider
// and the identity-string encoder; whatever else it asks for goes to the SDK
// locator. The locator also creates the run's task through the updater's
// facade factory.
//
// Ownership: framework objects, reference counted; the locator holds the SDK
// locator as its parent. Its members are made with the locator and refer back
// to it, so its owner calls Shutdown once the run is over, before the last
// release, to break those cycles. Plumbing failures (a missing service, a failed
// creation or query) throw oxa::CheckResultFailedException; the facade lets
// them through to its caller. Thread-safety: built on the facade's thread;
// GetInterface may then be called from the task's threads at once.
#pragma once

#include "oxa/object.h"
#include "updater/tasks/settings.h"
#include "updater/tasks/update_tasks.h"
#include "zemsdk/interfaces/update_request.h"

namespace zemsdk {

class IUpdaterServiceLocator : public oxa::IServiceLocator {
 public:
  static constexpr oxa::iid_t kIid = 0x604A974Fu;
  // Keeps `events` as the run's update events (answered for
  // updater::IUpdateEvents2 and IUpdateEvents in an update run) and makes the
  // update task; the task creation's code.
  [[nodiscard]] virtual oxa::result_t CreateUpdateTask(const updater::UpdaterSettings& settings,
                                                       const updater::UpdateSettings& task,
                                                       oxa::IObject* events,
                                                       updater::IUpdateTask** out) = 0;
  [[nodiscard]] virtual oxa::result_t CreateRecoveryTask(const updater::UpdaterSettings& settings,
                                                         const updater::RecoverySettings& task,
                                                         updater::IUpdateTask** out) = 0;
  // Releases every member; afterwards only the SDK locator answers.
  // REQUIRES: no task of this locator is running.
  virtual void Shutdown() = 0;

 protected:
  ~IUpdaterServiceLocator() = default;
};

class IUpdaterLocatorFactory : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xB929A8C0u;
  // A new locator over `parent` for the run of `request` (runKind 0 update,
  // 1 recovery; any other throws std::runtime_error "Updater mode isn't
  // configured").
  [[nodiscard]] virtual oxa::result_t CreateLocator(oxa::IServiceLocator* parent,
                                                    const UpdateRequest& request,
                                                    IUpdaterServiceLocator** out) = 0;

 protected:
  ~IUpdaterLocatorFactory() = default;
};

// A new DefaultUpdaterLocatorFactory made with `locator`'s allocator (one
// reference in `*out`); a construction failure is traced and returned.
[[nodiscard]] oxa::result_t CreateDefaultUpdaterLocatorFactory(
    oxa::IServiceLocator* locator, IUpdaterLocatorFactory** out) noexcept;

}  // namespace zemsdk
