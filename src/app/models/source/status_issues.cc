/*
 * Defines four status issues, each with a fixed translated text and a condition read from the
 * issue queries port. A registry owns the issues in creation order. CreateIssueRegistry builds and
 * installs one registry in a function-local static. Until then GetIssueRegistry returns null and
 * ApplicationStatusModel shows an empty status. Conditions are evaluated again on every query
 * rather than cached.
 */
#include "status_issues.h"

#include <algorithm>

#include "app_state_ports.h"

namespace status {

QString LastScanDelayed::GetText() const { return qtTrId("last_scan_delayed_issue"); }
bool LastScanDelayed::IsActive() const { return gui::IssueQueries().IsLastScanDelayed(); }

QString FirstScanRequired::GetText() const { return qtTrId("first_scan_required_issue"); }
bool FirstScanRequired::IsActive() const { return !gui::IssueQueries().IsFirstScanCompleted(); }

QString BasesWereCorrupted::GetText() const { return qtTrId("bases_corrupted_issue"); }
bool BasesWereCorrupted::IsActive() const { return gui::IssueQueries().AreBasesCorrupted(); }

QString BasesTooOld::GetText() const { return qtTrId("bases_too_old_issue"); }
bool BasesTooOld::IsActive() const { return gui::IssueQueries().AreBasesTooOld(); }

void IssueRegistry::CreateIssues() {
  issues_.push_back(std::make_unique<LastScanDelayed>());
  issues_.push_back(std::make_unique<FirstScanRequired>());
  issues_.push_back(std::make_unique<BasesWereCorrupted>());
  issues_.push_back(std::make_unique<BasesTooOld>());
}

bool IssueRegistry::HasActiveIssues() const {
  return std::any_of(issues_.begin(), issues_.end(),
                     [](const std::unique_ptr<IIssue>& issue) { return issue->IsActive(); });
}

std::vector<const IIssue*> IssueRegistry::GetActiveIssues() const {
  std::vector<const IIssue*> active;
  for (const auto& issue : issues_) {
    if (issue->IsActive()) active.push_back(issue.get());
  }
  // stable_sort keeps creation order among equal priorities: if all four issues are active with
  // the same priority, LastScanDelayed comes first.
  std::stable_sort(active.begin(), active.end(), [](const IIssue* a, const IIssue* b) {
    return a->GetPriority() > b->GetPriority();
  });
  return active;
}

QString IssueRegistry::GetTopIssueText() const {
  const auto active = GetActiveIssues();
  // With no active issue the status text is empty.
  return active.empty() ? QString() : active.front()->GetText();
}

namespace {
std::unique_ptr<IssueRegistry>& Installed() {
  static std::unique_ptr<IssueRegistry> registry;
  return registry;
}
}  // namespace

void CreateIssueRegistry() {
  auto registry = std::make_unique<IssueRegistry>();
  registry->CreateIssues();
  // A later call replaces the installed registry and destroys the previous one, together with the
  // issues it owns.
  Installed() = std::move(registry);
}

IssueRegistry* GetIssueRegistry() { return Installed().get(); }

}  // namespace status

QString ApplicationStatusModel::status() const {
  const status::IssueRegistry* registry = status::GetIssueRegistry();
  return registry ? registry->GetTopIssueText() : QString();
}
