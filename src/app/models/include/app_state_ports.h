// What the GUI's models ask of the service's app-state object, split by
// user: the service client implements these (each operation is the app-state
// command of the same name) and start-up installs it once. Models created
// from QML take no arguments, so they find the installed ports here.
//
// Installing and reading the ports happen on the GUI thread.
#pragma once

#include <QObject>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zemsdk/journal/event.h"

namespace gui {

// The status-issue flags kept by the service.
class IIssueQueries {
 public:
  virtual ~IIssueQueries() = default;
  virtual bool IsFirstScanCompleted() = 0;
  virtual bool AreBasesCorrupted() = 0;
  virtual bool AreBasesTooOld() = 0;
  virtual bool IsLastScanDelayed() = 0;
};

// The administrator password's digest and its lock-out counters.
class IPasswordStore {
 public:
  virtual ~IPasswordStore() = default;
  virtual void SetPassword(const std::string& digest) = 0;
  virtual std::string GetPasswordHash() = 0;
  virtual void SetAdminRightsGranted(bool granted) = 0;
  // Lock-out start on the wall clock, ms since 1970.
  virtual void SetBruteForceProtectionStartDate(uint64_t wallMs) = 0;
  virtual uint64_t GetBruteForceProtectionStartDate() = 0;
  // Lock-out start on the boot clock, ms.
  virtual void SetBruteForceMonotonic(int64_t bootMs) = 0;
  virtual uint64_t GetBruteForceMonotonic() = 0;
  virtual void SetPasswordValidationFailedAttempts(int32_t attempts) = 0;
  virtual int32_t GetPasswordValidationFailedAttempts() = 0;
  // Clears the failure count and both lock-out starts.
  virtual void ResetBruteForceProtection() = 0;
};

// The journal requests: one-way; their answers arrive through JournalEvents.
class IJournalRequests {
 public:
  virtual ~IJournalRequests() = default;
  virtual void FetchJournalEvents(int64_t position, int64_t count) = 0;
  virtual void RequestJournalRowsCount() = 0;
};

// The journal notifications as Qt signals, emitted on any thread; receivers
// on the GUI thread get them queued.
class JournalEvents : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

 Q_SIGNALS:
  void EventJournalRowsCount(uint64_t rowsCount);
  void EventJournalNew(zemsdk::journal::Event event);
  void EventJournalEventsFetched(std::vector<zemsdk::journal::Event> events, uint64_t actualPosition);
  // The service's SDK is up: its journal now holds this run's start (and
  // the previous run's stop), which it journals without a new-event notice.
  void JournalStarted();
};

// The wall and boot clocks in ms; 0 when a clock cannot be read.
class IClock {
 public:
  virtual ~IClock() = default;
  virtual uint64_t WallMs() = 0;
  virtual int64_t BootMs() = 0;
};

// The update source and the two schedules (app-state commands 0 to 17). The
// schedule day, time and selection encodings are the service's; the models
// pass them through. `action` is 0 for the scan schedule, 1 for the update
// schedule.
class ISettingsCommands {
 public:
  virtual ~ISettingsCommands() = default;
  // `source` as the user typed it, `customSource` normalised to a URL.
  virtual void SetUpdateSource(const std::string& source, const std::string& customSource) = 0;
  // The custom source as typed, then normalised.
  virtual std::pair<std::string, std::string> GetUpdateSource() = 0;
  virtual void SetUpdateSourceRadioUiIndex(int32_t index) = 0;
  virtual int32_t GetUpdateSourceRadioUiIndex() = 0;
  virtual void SetSelectedScheduledScanUiIndex(int32_t index) = 0;
  virtual int32_t GetSelectedScheduledScanUiIndex() = 0;
  virtual void SetSelectedScheduledUpdateUiIndex(int32_t index) = 0;
  virtual int32_t GetSelectedScheduledUpdateUiIndex() = 0;
  virtual void SetScheduleDayOfWeek(int32_t action, int32_t day) = 0;
  virtual int32_t GetScheduleDayOfWeek(int32_t action) = 0;
  virtual void SetScheduleDayOfMonth(int32_t action, int32_t day) = 0;
  virtual int32_t GetScheduleDayOfMonth(int32_t action) = 0;
  // Local time of day, hour * 256 + minute.
  virtual void SetScheduleTime(int32_t action, int32_t localTime) = 0;
  virtual int32_t GetScheduleTime(int32_t action) = 0;
  // Battery level in percent below which a scheduled scan waits; -1 for none.
  virtual void SetScheduledScanBatteryLevel(int32_t level) = 0;
  virtual int32_t GetScheduledScanBatteryLevel() = 0;
  virtual void SetScheduledScanWhenCharging(bool whenCharging) = 0;
  virtual bool GetScheduledScanWhenCharging() = 0;
};

// What the first-run wizard asks and records, and self-removal.
class IWizardCommands {
 public:
  virtual ~IWizardCommands() = default;
  virtual bool IsPasswordSet() = 0;
  virtual void SetEulaAccepted() = 0;
  virtual bool IsEulaAccepted() = 0;
  virtual void SetWizardCompleted() = 0;
  virtual bool IsWizardCompleted() = 0;
  virtual void Uninstall() = 0;
};

// Whether the service can be asked: false from a lost connection until the
// client has connected again (it does so on its own). Meanwhile the app-state
// ports answer with empty values, so the pages say that the service is
// unavailable and the models do not take those values for the service's.
// Set from any thread; the change is signalled on the object's thread.
class ServiceAvailability : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool available READ available NOTIFY availableChanged)
 public:
  explicit ServiceAvailability(QObject* parent = nullptr);
  bool available() const { return available_.load(); }
  // May be called from any thread; the change reaches QML on this object's thread.
  void SetAvailable(bool available);

 Q_SIGNALS:
  void availableChanged();
  // Emitted on the caller's thread, received queued on this object's.
  void changePosted();

 private:
  std::atomic<bool> available_{true};
  std::atomic<bool> notifyPending_{false};
};

struct AppStatePorts {
  std::shared_ptr<IIssueQueries> issues;
  std::shared_ptr<IPasswordStore> password;
  std::shared_ptr<IJournalRequests> journal;
  std::shared_ptr<JournalEvents> journalEvents;
  std::shared_ptr<IClock> clock;  // the system clocks when null
  std::shared_ptr<ISettingsCommands> settings;
  std::shared_ptr<IWizardCommands> wizard;
  std::shared_ptr<ServiceAvailability> availability;  // always available when null
};

// Replaces the installed ports (an empty set uninstalls them).
void InstallAppStatePorts(AppStatePorts ports);

// The installed ports. Each accessor throws std::logic_error naming the port
// when start-up has not installed it.
IIssueQueries& IssueQueries();
IPasswordStore& PasswordStore();
IJournalRequests& JournalRequests();
JournalEvents& JournalNotifications();
IClock& Clock();
ISettingsCommands& SettingsCommands();
IWizardCommands& WizardCommands();
ServiceAvailability& Availability();

// Registers the journal types that cross threads in queued signals.
void RegisterJournalMetaTypes();

}  // namespace gui

Q_DECLARE_METATYPE(zemsdk::journal::Event)
Q_DECLARE_METATYPE(std::vector<zemsdk::journal::Event>)
