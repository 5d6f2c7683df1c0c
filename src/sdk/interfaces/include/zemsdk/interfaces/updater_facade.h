// The updater facade as the SDK object and the service core see it: one
// update or recovery run at a time, run synchronously on the calling thread.
// The facade itself lives with the updater; the SDK object reaches it only
// through these interfaces, so either side can be built and tested alone.
//
// Ownership: a facade is held in a unique owner and destroyed through its
// virtual destructor. Thread-safety: CancelUpdate may be called from another
// thread while Update runs; everything else runs on one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zemsdk/interfaces/update_events_listener.h"
#include "zemsdk/interfaces/update_request.h"

namespace zemsdk {

// Makes a component of an update live outside the SDK's own appliers.
class IExternalComponentHandler;

// The caller's settings of one update.
struct UpdateParameters {
  // Address of a user-defined update source; empty: the default sources.
  std::string customSource;
  // The custom source was set through the shell API.
  bool customSourceFromShell = false;
  // 1 selects the index "index/u0607ga.xml", any other value "index/um1901g.xml".
  int32_t updateIndex = 0;
};

class IUpdaterFacade {
 public:
  // Returns when the run is over; the outcome reaches `listener` only.
  virtual void Update(const UpdateParameters& parameters, IUpdateEventsListener* listener) = 0;
  // The date of the last primary index an update reported (process-wide).
  virtual int64_t GetPrimaryIndexDate() = 0;
  // Makes a running update end with cancellation; nothing when none runs.
  virtual void CancelUpdate() = 0;
  virtual ~IUpdaterFacade() = default;
};

class IUpdaterFacadeInternal : public IUpdaterFacade {
 public:
  virtual void RunUpdate(const UpdateRequest& request,
                         const std::vector<std::string>& extraComponents,
                         IUpdateEventsListener* listener, IExternalComponentHandler* handler) = 0;
  // The recovery task's result code (negative on failure).
  [[nodiscard]] virtual int32_t RunRecovery(const UpdateRequest& request) = 0;
};

}  // namespace zemsdk
