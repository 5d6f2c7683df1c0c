/*
 * Five small port classes each hold the non-owned IAppStateManager and pass every GUI call to the
 * matching app-state command. Readers go through AnswerOr, so a service that could not be asked
 * yields a value-initialized answer (false, 0 or an empty string), and writers go through
 * CallIfReachable, so they are dropped. FillAppStatePorts puts one object of each class into the
 * ports. JournalEventsForwarder re-emits journal observer callbacks as JournalEvents signals on
 * the calling thread.
 */
#include "vyl_vovuru/app_state_ports_adapter.h"

#include <string>
#include <utility>

namespace vyl_vovuru {
namespace {

// All four queries answer false when the service could not be asked.
class Issues final : public gui::IIssueQueries {
 public:
  explicit Issues(IAppStateManager* m) : m_(m) {}
  bool IsFirstScanCompleted() override {
    return AnswerOr([&] { return m_->IsFirstScanCompleted(); });
  }
  bool AreBasesCorrupted() override {
    return AnswerOr([&] { return m_->AreBasesCorrupted(); });
  }
  bool AreBasesTooOld() override {
    return AnswerOr([&] { return m_->AreBasesTooOld(); });
  }
  bool IsLastScanDelayed() override {
    return AnswerOr([&] { return m_->IsLastScanDelayed(); });
  }

 private:
  IAppStateManager* m_;
};

// The digest is stored as given; an unreachable service gives an empty hash, zero dates and zero
// failed attempts.
class Password final : public gui::IPasswordStore {
 public:
  explicit Password(IAppStateManager* m) : m_(m) {}
  void SetPassword(const std::string& digest) override {
    CallIfReachable([&] { m_->SetPassword(digest); });
  }
  std::string GetPasswordHash() override {
    return AnswerOr([&] { return m_->GetPasswordHash(); });
  }
  void SetAdminRightsGranted(bool granted) override {
    CallIfReachable([&] { m_->SetAdminRightsGranted(granted); });
  }
  void SetBruteForceProtectionStartDate(uint64_t wallMs) override {
    CallIfReachable([&] { m_->SetBruteForceProtectionStartDate(wallMs); });
  }
  uint64_t GetBruteForceProtectionStartDate() override {
    return AnswerOr([&] { return m_->GetBruteForceProtectionStartDate(); });
  }
  void SetBruteForceMonotonic(int64_t bootMs) override {
    CallIfReachable([&] { m_->SetBruteForceMonotonic(bootMs); });
  }
  uint64_t GetBruteForceMonotonic() override {
    return AnswerOr([&] { return m_->GetBruteForceMonotonic(); });
  }
  void SetPasswordValidationFailedAttempts(int32_t attempts) override {
    CallIfReachable([&] { m_->SetPasswordValidationFailedAttempts(attempts); });
  }
  int32_t GetPasswordValidationFailedAttempts() override {
    return AnswerOr([&] { return m_->GetPasswordValidationFailedAttempts(); });
  }
  void ResetBruteForceProtection() override {
    CallIfReachable([&] { m_->ResetBruteForceProtection(); });
  }

 private:
  IAppStateManager* m_;
};

// Both requests are one-way: the answers arrive later through the journal observer, and when the
// service is away none arrives.
class Journal final : public gui::IJournalRequests {
 public:
  explicit Journal(IAppStateManager* m) : m_(m) {}
  void FetchJournalEvents(int64_t position, int64_t count) override {
    CallIfReachable([&] { m_->FetchJournalEvents(position, count); });
  }
  void RequestJournalRowsCount() override {
    CallIfReachable([&] { m_->RequestJournalRowsCount(); });
  }

 private:
  IAppStateManager* m_;
};

class Settings final : public gui::ISettingsCommands {
 public:
  explicit Settings(IAppStateManager* m) : m_(m) {}
  void SetUpdateSource(const std::string& source, const std::string& customSource) override {
    CallIfReachable([&] { m_->SetUpdateSource(source, customSource); });
  }
  // The answer comes back through out-parameters rather than a return value, so CallIfReachable is
  // used; the pair starts as two empty strings.
  std::pair<std::string, std::string> GetUpdateSource() override {
    std::pair<std::string, std::string> source;
    CallIfReachable([&] { m_->GetUpdateSource(source.first, source.second); });
    return source;
  }
  void SetUpdateSourceRadioUiIndex(int32_t index) override {
    CallIfReachable([&] { m_->SetUpdateSourceRadioUiIndex(index); });
  }
  int32_t GetUpdateSourceRadioUiIndex() override {
    return AnswerOr([&] { return m_->GetUpdateSourceRadioUiIndex(); });
  }
  void SetSelectedScheduledScanUiIndex(int32_t index) override {
    CallIfReachable([&] { m_->SetSelectedScheduledScanUiIndex(index); });
  }
  int32_t GetSelectedScheduledScanUiIndex() override {
    return AnswerOr([&] { return m_->GetSelectedScheduledScanUiIndex(); });
  }
  void SetSelectedScheduledUpdateUiIndex(int32_t index) override {
    CallIfReachable([&] { m_->SetSelectedScheduledUpdateUiIndex(index); });
  }
  int32_t GetSelectedScheduledUpdateUiIndex() override {
    return AnswerOr([&] { return m_->GetSelectedScheduledUpdateUiIndex(); });
  }
  void SetScheduleDayOfWeek(int32_t action, int32_t day) override {
    CallIfReachable([&] { m_->SetScheduleDayOfWeek(Action(action), day); });
  }
  int32_t GetScheduleDayOfWeek(int32_t action) override {
    return AnswerOr([&] { return m_->GetScheduleDayOfWeek(Action(action)); });
  }
  void SetScheduleDayOfMonth(int32_t action, int32_t day) override {
    CallIfReachable([&] { m_->SetScheduleDayOfMonth(Action(action), day); });
  }
  int32_t GetScheduleDayOfMonth(int32_t action) override {
    return AnswerOr([&] { return m_->GetScheduleDayOfMonth(Action(action)); });
  }
  void SetScheduleTime(int32_t action, int32_t localTime) override {
    CallIfReachable([&] { m_->SetScheduleTime(Action(action), localTime); });
  }
  int32_t GetScheduleTime(int32_t action) override {
    return AnswerOr([&] { return m_->GetScheduleTime(Action(action)); });
  }
  void SetScheduledScanBatteryLevel(int32_t level) override {
    CallIfReachable([&] { m_->SetScheduledScanBatteryLevel(level); });
  }
  int32_t GetScheduledScanBatteryLevel() override {
    return AnswerOr([&] { return m_->GetScheduledScanBatteryLevel(); });
  }
  void SetScheduledScanWhenCharging(bool whenCharging) override {
    CallIfReachable([&] { m_->SetScheduledScanWhenCharging(whenCharging); });
  }
  bool GetScheduledScanWhenCharging() override {
    return AnswerOr([&] { return m_->GetScheduledScanWhenCharging(); });
  }

 private:
  // The value goes to the service as it is; the service checks it.
  static service::settings::ScheduleAction Action(int32_t action) {
    return static_cast<service::settings::ScheduleAction>(action);
  }
  IAppStateManager* m_;
};

// Uninstall, like the setters, fails silently when the service cannot be asked.
class Wizard final : public gui::IWizardCommands {
 public:
  explicit Wizard(IAppStateManager* m) : m_(m) {}
  bool IsPasswordSet() override {
    return AnswerOr([&] { return m_->IsPasswordSet(); });
  }
  void SetEulaAccepted() override {
    CallIfReachable([&] { m_->SetEulaAccepted(); });
  }
  bool IsEulaAccepted() override {
    return AnswerOr([&] { return m_->IsEulaAccepted(); });
  }
  void SetWizardCompleted() override {
    CallIfReachable([&] { m_->SetWizardCompleted(); });
  }
  bool IsWizardCompleted() override {
    return AnswerOr([&] { return m_->IsWizardCompleted(); });
  }
  void Uninstall() override {
    CallIfReachable([&] { m_->Uninstall(); });
  }

 private:
  IAppStateManager* m_;
};

}  // namespace

// Each call replaces all five ports with new objects that share the same manager pointer.
void FillAppStatePorts(IAppStateManager* manager, gui::AppStatePorts& ports) {
  ports.issues = std::make_shared<Issues>(manager);
  ports.password = std::make_shared<Password>(manager);
  ports.journal = std::make_shared<Journal>(manager);
  ports.settings = std::make_shared<Settings>(manager);
  ports.wizard = std::make_shared<Wizard>(manager);
}

// events_ is shared, so the signal object lives at least as long as the forwarder.
void JournalEventsForwarder::OnNewEvent(const zemsdk::journal::Event& event) {
  Q_EMIT events_->EventJournalNew(event);
}

void JournalEventsForwarder::OnEventsFetched(const std::vector<zemsdk::journal::Event>& events,
                                             uint64_t position) {
  Q_EMIT events_->EventJournalEventsFetched(events, position);
}

void JournalEventsForwarder::OnRowsCount(uint64_t count) {
  Q_EMIT events_->EventJournalRowsCount(count);
}

// The models have no signal for the newest event of given types; it is the
// main page's (its own observer).
void JournalEventsForwarder::OnLastEvent(const zemsdk::journal::Event&) {}

}  // namespace vyl_vovuru
