// The app-state object a GUI gets from "ServiceManagerApi" method 1: 43
// commands over the settings store (its settings, schedules, wizard,
// agreement and password state, status-issue flags) and four requests
// handed to the SDK manager (journal pages, row count, last event, UI lock).
//
// All state lives in the settings store the SDK manager shares; an object
// may be made and dropped at any time. Commands run on the IPC host thread
// except 38 to 41, which run on the thread pool.
#pragma once

#include <cstdint>
#include <memory>

#include "preferences/preferences.h"
#include "service/core/sdk_manager.h"
#include "service/ipc/journal_route.h"
#include "service/ipc/method_table.h"

namespace service {

// Times of day (hour x 256 + minute) between UTC and the local time of this
// moment, by whole hours. std::runtime_error when the calendar conversion
// fails.
int32_t ScheduleTimeToLocal(int32_t utcTime);
int32_t ScheduleTimeToUtc(int32_t localTime);

class AppStateManagerDispatcher final : public MethodTableDispatcher {
 public:
  static constexpr int32_t kCommandCount = 43;

  // REQUIRES: the service paths are set (the store is the settings file's).
  // The journal requests (39 to 41) are answered to the journal observer of
  // `route`, the connection's; without one, to every journal observer.
  explicit AppStateManagerDispatcher(std::shared_ptr<ISdkManager> manager,
                                     std::shared_ptr<JournalRoute> route = nullptr);

 private:
  using Reply = std::unique_ptr<IObjectArray>;

  Reply SetUpdateSource(const IObjectArray& args);
  Reply GetUpdateSource(const IObjectArray& args);
  Reply SetUpdateSourceRadioUiIndex(const IObjectArray& args);
  Reply GetUpdateSourceRadioUiIndex(const IObjectArray& args);
  Reply SetSelectedScheduledScanUiIndex(const IObjectArray& args);
  Reply GetSelectedScheduledScanUiIndex(const IObjectArray& args);
  Reply SetSelectedScheduledUpdateUiIndex(const IObjectArray& args);
  Reply GetSelectedScheduledUpdateUiIndex(const IObjectArray& args);
  Reply SetScheduleDayOfWeek(const IObjectArray& args);
  Reply GetScheduleDayOfWeek(const IObjectArray& args);
  Reply SetScheduleDayOfMonth(const IObjectArray& args);
  Reply GetScheduleDayOfMonth(const IObjectArray& args);
  Reply SetScheduleTime(const IObjectArray& args);
  Reply GetScheduleTime(const IObjectArray& args);
  Reply SetScheduledScanBatteryLevel(const IObjectArray& args);
  Reply GetScheduledScanBatteryLevel(const IObjectArray& args);
  Reply SetScheduledScanWhenCharging(const IObjectArray& args);
  Reply GetScheduledScanWhenCharging(const IObjectArray& args);
  Reply SetPassword(const IObjectArray& args);
  Reply GetPasswordHash(const IObjectArray& args);
  Reply IsPasswordSet(const IObjectArray& args);
  Reply SetAdminRightsGranted(const IObjectArray& args);
  Reply GetAdminRightsGranted(const IObjectArray& args);
  Reply SetBruteForceProtectionStartDate(const IObjectArray& args);
  Reply GetBruteForceProtectionStartDate(const IObjectArray& args);
  Reply SetBruteForceMonotonic(const IObjectArray& args);
  Reply GetBruteForceMonotonic(const IObjectArray& args);
  Reply SetPasswordValidationFailedAttempts(const IObjectArray& args);
  Reply GetPasswordValidationFailedAttempts(const IObjectArray& args);
  Reply ResetBruteForceProtection(const IObjectArray& args);
  Reply SetEulaAccepted(const IObjectArray& args);
  Reply IsEulaAccepted(const IObjectArray& args);
  Reply SetWizardCompleted(const IObjectArray& args);
  Reply IsWizardCompleted(const IObjectArray& args);
  Reply IsFirstScanCompleted(const IObjectArray& args);
  Reply AreBasesCorrupted(const IObjectArray& args);
  Reply AreBasesTooOld(const IObjectArray& args);
  Reply IsLastScanDelayed(const IObjectArray& args);
  Reply Uninstall(const IObjectArray& args);
  Reply FetchJournalEvents(const IObjectArray& args);
  Reply RequestJournalRowsCount(const IObjectArray& args);
  Reply RequestLastJournalEvent(const IObjectArray& args);
  Reply LockFile(const IObjectArray& args);

  Reply SetScheduleIndex(const IObjectArray& args, const char* key);
  JournalRoute::Observer* JournalTarget() const;
  Reply GetScheduleIndex(const char* key);

  std::shared_ptr<ISdkManager> manager_;
  std::shared_ptr<JournalRoute> route_;
  std::shared_ptr<hux::Preferences> store_;
};

}  // namespace service
