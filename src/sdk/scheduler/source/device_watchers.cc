/*
 * Supplies the device's watcher factories: power events come from a D-Bus watcher and wall-clock
 * changes from a time-change watcher, each built around the listener the scheduler passes in.
 */
#include "zemsdk/scheduler/scheduler.h"
#include "zemsdk/watchers/dbus_watcher.h"
#include "zemsdk/watchers/time_change_watcher.h"

namespace zemsdk {

SchedulerWatchers DeviceWatchers() {
  SchedulerWatchers watchers;
  watchers.power = [](IDbusEventListener* listener) -> std::unique_ptr<IPowerWatcher> {
    return std::make_unique<DbusWatcherImpl>(listener);
  };
  watchers.time = [](ITimeChangedListener* listener) -> std::unique_ptr<ISystemEventsWatcher> {
    return std::make_unique<TimeChangeWatcherImpl>(listener);
  };
  return watchers;
}

}  // namespace zemsdk
