// The GUI models' ports to the service (gui::AppStatePorts) over the
// client's app-state commands, and the journal answers of the SDK manager
// proxy turned into the models' Qt signals.
#pragma once

#include <memory>

#include "app_state_ports.h"
#include "service/core/sdk_manager.h"
#include "vyl_vovuru/service_client.h"

namespace vyl_vovuru {

// Fills issues, password, journal, settings and wizard over `manager` (not
// owned: it must outlive the ports); journalEvents and clock are left as
// they are.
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
