// The GUI models' ports to the service (gui::AppStatePorts) over the
// client's app-state commands, and the journal answers of the SDK manager
// proxy turned into the models' Qt signals.
#pragma once

#include <exception>
#include <memory>
#include <utility>

#include "app_state_ports.h"
#include "service/core/sdk_manager.h"
#include "vyl_vovuru/service_client.h"

namespace vyl_vovuru {

// The answer of `command` (a call of an app-state command), or `fallback`
// when the service could not be asked: it is away, and the client connects
// again on its own. Nothing thrown by a command may reach Qt's event loop.
template <typename F, typename R = decltype(std::declval<F&>()())>
R AnswerOr(F&& command, R fallback = R()) {
  try {
    return command();
  } catch (const std::exception&) {
    return fallback;
  }
}

// Calls `command`; when the service cannot be asked, nothing happens.
template <typename F>
void CallIfReachable(F&& command) {
  try {
    command();
  } catch (const std::exception&) {
    // The service is away; the pages say so until the client is back.
  }
}

// Fills issues, password, journal, settings and wizard over `manager` (not
// owned: it must outlive the ports); journalEvents, clock and availability
// are left as they are. The ports never throw: a command the service could
// not be asked gives an empty answer (AnswerOr).
void FillAppStatePorts(IAppStateManager* manager, gui::AppStatePorts& ports);

// A journal observer that emits `events`' signals; signals from the pool
// threads reach GUI-thread receivers queued.
class JournalEventsForwarder final : public service::ISdkManager::IJournalEventsObserver {
 public:
  explicit JournalEventsForwarder(std::shared_ptr<gui::JournalEvents> events)
      : events_(std::move(events)) {}
  ~JournalEventsForwarder() = default;
  void OnNewEvent(const zemsdk::journal::Event& event) override;
  void OnEventsFetched(const std::vector<zemsdk::journal::Event>& events,
                       uint64_t position) override;
  void OnRowsCount(uint64_t count) override;
  void OnLastEvent(const zemsdk::journal::Event& event) override;

 private:
  std::shared_ptr<gui::JournalEvents> events_;
};

}  // namespace vyl_vovuru
