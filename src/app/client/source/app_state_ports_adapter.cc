#include "vyl_vovuru/app_state_ports_adapter.h"

namespace vyl_vovuru {
namespace {

class Issues final : public gui::IIssueQueries {
 public:
  explicit Issues(IAppStateManager* m) : m_(m) {}
  bool IsFirstScanCompleted() override { return m_->IsFirstScanCompleted(); }
  bool AreBasesCorrupted() override { return m_->AreBasesCorrupted(); }
  bool AreBasesTooOld() override { return m_->AreBasesTooOld(); }
  bool IsLastScanDelayed() override { return m_->IsLastScanDelayed(); }

 private:
  IAppStateManager* m_;
};

class Password final : public gui::IPasswordStore {
 public:
  explicit Password(IAppStateManager* m) : m_(m) {}
  void SetPassword(const std::string& digest) override { m_->SetPassword(digest); }
  std::string GetPasswordHash() override { return m_->GetPasswordHash(); }
  void SetAdminRightsGranted(bool granted) override { m_->SetAdminRightsGranted(granted); }
  void SetBruteForceProtectionStartDate(uint64_t wallMs) override {
    m_->SetBruteForceProtectionStartDate(wallMs);
  }
  uint64_t GetBruteForceProtectionStartDate() override {
    return m_->GetBruteForceProtectionStartDate();
  }
  void SetBruteForceMonotonic(int64_t bootMs) override { m_->SetBruteForceMonotonic(bootMs); }
  uint64_t GetBruteForceMonotonic() override { return m_->GetBruteForceMonotonic(); }
  void SetPasswordValidationFailedAttempts(int32_t attempts) override {
    m_->SetPasswordValidationFailedAttempts(attempts);
  }
  int32_t GetPasswordValidationFailedAttempts() override {
    return m_->GetPasswordValidationFailedAttempts();
  }
  void ResetBruteForceProtection() override { m_->ResetBruteForceProtection(); }

 private:
  IAppStateManager* m_;
};

class Journal final : public gui::IJournalRequests {
 public:
  explicit Journal(IAppStateManager* m) : m_(m) {}
  void FetchJournalEvents(int64_t position, int64_t count) override {
    m_->FetchJournalEvents(position, count);
  }
  void RequestJournalRowsCount() override { m_->RequestJournalRowsCount(); }

 private:
  IAppStateManager* m_;
};

}  // namespace

void FillAppStatePorts(IAppStateManager* manager, gui::AppStatePorts& ports) {
  ports.issues = std::make_shared<Issues>(manager);
  ports.password = std::make_shared<Password>(manager);
  ports.journal = std::make_shared<Journal>(manager);
}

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
