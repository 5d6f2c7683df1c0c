// The GUI's one client of the background service: it connects over the IPC
// socket with a D-Bus token, reconnects on its own after a loss, and offers
// the service's SDK manager (a proxy) and the numbered app-state commands.
//
// Connect runs on the caller's thread; replies are received on a listener
// thread per connection and notifications run on the locator's thread pool.
// App-state commands may be called from any thread and block until their
// reply arrives; they throw std::exception after five failed attempts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "oxa/object.h"
#include "service/core/sdk_manager.h"
#include "service/core/settings.h"
#include "zemsdk/dbus/dbus_service.h"

namespace vyl_vovuru {

constexpr char kServiceSocketPath[] = "/srv/shared/com.quorvanta/vyl/app_data/.quorvanta-vyl";

// The numbered settings and state commands of the service's app-state object.
class IAppStateManager {
 public:
  virtual void SetUpdateSource(const std::string& source, const std::string& customSource) = 0;
  virtual void GetUpdateSource(std::string& source, std::string& customSource) = 0;
  virtual void SetUpdateSourceRadioUiIndex(int index) = 0;
  virtual int GetUpdateSourceRadioUiIndex() = 0;
  virtual void SetSelectedScheduledScanUiIndex(int index) = 0;
  virtual int GetSelectedScheduledScanUiIndex() = 0;
  virtual void SetSelectedScheduledUpdateUiIndex(int index) = 0;
  virtual int GetSelectedScheduledUpdateUiIndex() = 0;
  virtual void SetScheduleDayOfWeek(service::settings::ScheduleAction action, int day) = 0;
  virtual int GetScheduleDayOfWeek(service::settings::ScheduleAction action) = 0;
  virtual void SetScheduleDayOfMonth(service::settings::ScheduleAction action, int day) = 0;
  virtual int GetScheduleDayOfMonth(service::settings::ScheduleAction action) = 0;
  virtual void SetScheduleTime(service::settings::ScheduleAction action, int time) = 0;
  virtual int GetScheduleTime(service::settings::ScheduleAction action) = 0;
  virtual void SetScheduledScanBatteryLevel(int level) = 0;
  virtual int GetScheduledScanBatteryLevel() = 0;
  virtual void SetScheduledScanWhenCharging(bool whenCharging) = 0;
  virtual bool GetScheduledScanWhenCharging() = 0;
  virtual void SetPassword(const std::string& password) = 0;
  virtual std::string GetPasswordHash() = 0;
  virtual bool IsPasswordSet() = 0;
  virtual void SetAdminRightsGranted(bool granted) = 0;
  virtual bool GetAdminRightsGranted() = 0;
  virtual void SetBruteForceProtectionStartDate(unsigned long long date) = 0;
  virtual uint64_t GetBruteForceProtectionStartDate() = 0;
  virtual void SetBruteForceMonotonic(long long monotonic) = 0;
  virtual uint64_t GetBruteForceMonotonic() = 0;
  virtual void SetPasswordValidationFailedAttempts(int attempts) = 0;
  virtual int GetPasswordValidationFailedAttempts() = 0;
  virtual void ResetBruteForceProtection() = 0;
  virtual void SetEulaAccepted() = 0;
  virtual bool IsEulaAccepted() = 0;
  virtual void SetWizardCompleted() = 0;
  virtual bool IsWizardCompleted() = 0;
  virtual bool IsFirstScanCompleted() = 0;
  virtual bool AreBasesCorrupted() = 0;
  virtual bool AreBasesTooOld() = 0;
  virtual bool IsLastScanDelayed() = 0;
  virtual void Uninstall() = 0;
  // One-way: the answers arrive through the SDK manager's journal observer.
  virtual void FetchJournalEvents(int64_t position, int64_t count) = 0;
  virtual void RequestJournalRowsCount() = 0;
  virtual void RequestLastJournalEvent(const std::vector<int32_t>& types) = 0;
  virtual bool LockFile() = 0;
  virtual ~IAppStateManager() = default;
};

class IServiceClient {
 public:
  // True when the connection, the SDK manager object and the app-state
  // object are all in place; false after the attempts of one series.
  // std::exception when the app-state object could not be asked for five
  // times in a row.
  virtual bool Connect() = 0;
  // Empty until a handshake has succeeded; the same proxy for the client's life.
  virtual std::shared_ptr<service::ISdkManager> GetSdkManager() = 0;
  // Not owned; valid as long as the client lives.
  virtual IAppStateManager* GetAppStateManager() = 0;
  virtual ~IServiceClient() = default;
};

// How the client reaches the service; tests point it at their own server.
struct ConnectionSettings {
  std::string socketPath = kServiceSocketPath;
  // A new token client for every series of attempts.
  std::function<std::unique_ptr<zemsdk::IDBusClient>()> tokenClient = [] {
    return zemsdk::CreateDBusClient();
  };
  int attempts = 10;
  std::chrono::microseconds attemptPause{200000};
  // Pause between further series after a lost connection could not be
  // restored at once; doubles up to the maximum.
  std::chrono::milliseconds retryPause{1000};
  std::chrono::milliseconds maxRetryPause{30000};
  // Told whenever the connection with its objects comes up (true) or is lost
  // (false), on the thread that connects or finds the loss, with no lock held.
  std::function<void(bool connected)> onConnectionChanged;
};

// Nothing is connected yet. The client keeps a reference on `locator`, whose
// thread pool runs the service's notifications.
std::unique_ptr<IServiceClient> CreateServiceClient(oxa::IServiceLocator* locator,
                                                    ConnectionSettings settings = {});

}  // namespace vyl_vovuru
