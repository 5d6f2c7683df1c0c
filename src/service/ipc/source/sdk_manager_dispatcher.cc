/*
 * Serves the SDK manager's commands to a remote client and forwards the manager's status and
 * journal notifications back to it. The constructor binds each command index to a handler.
 * Handlers read their arguments from index 1 of the request, call manager_, and pack replies with
 * the record helpers. Commands 0 and 2 hand over observer handles; the dispatcher then registers
 * itself with the manager, whose callbacks post numbered messages through those handles. The
 * destructor unregisters both observers.
 */
#include "service/ipc/sdk_manager_dispatcher.h"

#include <map>
#include <mutex>

#include "service/ipc/records.h"

namespace service {

namespace {

using zemsdk::ipc::CreateObjectArray;
using zemsdk::ipc::MakeObjectArray;

}  // namespace

SdkManagerDispatcher::SdkManagerDispatcher(std::shared_ptr<ISdkManager> manager,
                                           std::shared_ptr<JournalRoute> route)
    : MethodTableDispatcher(manager->GetServiceLocator(), kCommandCount),
      manager_(std::move(manager)),
      route_(std::move(route)) {
  using D = SdkManagerDispatcher;
  // These indices are the command numbers a client sends, so reordering them changes the protocol.
  Bind(0, this, &D::AddStatusObserver, "o", kCallInlineNoResult);
  Bind(1, this, &D::RemoveStatusObserver, "", kCallInlineNoResult);
  Bind(2, this, &D::SetJournalObserver, "V", kCallInlineNoResult);
  Bind(3, this, &D::IsTaskPending, "i", kCallInline);
  Bind(4, this, &D::StartScan, "i", kNoResultPool);
  Bind(5, this, &D::StopScan, "", kNoResultPool);
  Bind(6, this, &D::GetStatus, "", kCallPool);
  Bind(7, this, &D::StartUpdate, "i", kNoResultPool);
  Bind(8, this, &D::StopUpdate, "", kNoResultPool);
  Bind(9, this, &D::GetState, "", kCallPool);
}

SdkManagerDispatcher::~SdkManagerDispatcher() {
  // Both observers are removed before the dispatcher goes away, so the manager stops calling into
  // it.
  manager_->RemoveStatusObserver(this);
  RegisterJournalObserver(false);
}

// Registers with the manager only when the state changes, so repeated calls with the same value
// neither add twice nor remove what was never added. The route is set or cleared on every call,
// and this step is skipped when no route was given.
void SdkManagerDispatcher::RegisterJournalObserver(bool on) {
  std::lock_guard<std::mutex> lock(journalMutex_);
  if (on && !journalRegistered_) manager_->AddJournalObserver(this);
  if (!on && journalRegistered_) manager_->RemoveJournalObserver(this);
  journalRegistered_ = on;
  if (!route_) return;
  if (on) {
    route_->Set(this);
  } else {
    route_->Clear(this);
  }
}

using Reply = std::unique_ptr<IObjectArray>;

Reply SdkManagerDispatcher::AddStatusObserver(const IObjectArray& args) {
  std::unique_ptr<IObject> object = const_cast<IObjectArray&>(args).TakeObject(1);
  if (!object) return nullptr;  // nothing to post to: not registered
  // The handle first: a registration after start-up notifies at once, and
  // that notification reaches the GUI ahead of this command's reply.
  statusObserver_.Reset(std::move(object));
  manager_->AddStatusObserver(this);
  return nullptr;
}

Reply SdkManagerDispatcher::RemoveStatusObserver(const IObjectArray&) {
  manager_->RemoveStatusObserver(this);
  // The reverse of AddStatusObserver's order: the manager stops notifying before the handle is
  // dropped.
  statusObserver_.Reset();
  return nullptr;
}

Reply SdkManagerDispatcher::SetJournalObserver(const IObjectArray& args) {
  const IObjectArray* nested = args.GetVector(1);
  if (nested == nullptr) return nullptr;  // not a list: nothing is changed
  std::unique_ptr<IObject> object;
  // An empty list leaves object null, which drops the current observer and unregisters; a
  // non-empty list hands over its first element.
  if (nested->GetCount() > 0) object = const_cast<IObjectArray*>(nested)->TakeObject(0);
  const bool held = object != nullptr;
  journalObserver_.Reset(std::move(object));
  RegisterJournalObserver(held);
  return nullptr;
}

Reply SdkManagerDispatcher::IsTaskPending(const IObjectArray& args) {
  return MakeObjectArray(
      manager_->IsTaskPending(static_cast<AppTaskInfo::TaskType>(args.GetInt32(1))));
}

Reply SdkManagerDispatcher::StartScan(const IObjectArray& args) {
  // Scans from the root directory with no callback and discards the manager's result, so the
  // client learns of the scan through status notifications.
  static_cast<void>(manager_->StartScan(static_cast<AppTaskInfo::EventInitiator>(args.GetInt32(1)),
                                        {"/"}, nullptr));
  return nullptr;
}

Reply SdkManagerDispatcher::StopScan(const IObjectArray&) {
  manager_->StopScan();
  return nullptr;
}

Reply SdkManagerDispatcher::GetStatus(const IObjectArray&) {
  Reply reply = CreateObjectArray();
  // Answers with the last scan report, cut to fit one message by PackScanReport.
  PackScanReport(manager_->GetLastScanReport(), *reply);
  return reply;
}

Reply SdkManagerDispatcher::StartUpdate(const IObjectArray& args) {
  static_cast<void>(
      manager_->StartUpdate(static_cast<AppTaskInfo::EventInitiator>(args.GetInt32(1)), nullptr));
  return nullptr;
}

Reply SdkManagerDispatcher::StopUpdate(const IObjectArray&) {
  manager_->StopUpdate();
  return nullptr;
}

Reply SdkManagerDispatcher::GetState(const IObjectArray&) {
  return MakeObjectArray(static_cast<int32_t>(manager_->GetState()));
}

// --- status notifications ------------------------------------------------

void SdkManagerDispatcher::OnInitResult(const ISdkManager::InitResult* result) {
  if (result == nullptr) return;
  // The client matches on these status codes: 0 init, 1 scan started, 2 scan finished, 3 threat
  // processed, 4 scan progress, 5 to 7 update started, finished and progress, and 8 task delayed.
  statusObserver_.Post(0, [&](IObjectArray& a) { PackInitResult(*result, a); });
}

void SdkManagerDispatcher::OnScanStarted(AppTaskInfo::EventInitiator initiator) {
  statusObserver_.Post(1, [&](IObjectArray& a) { a.AddInt32(initiator); });
}

void SdkManagerDispatcher::OnScanProgress(unsigned int percent) {
  statusObserver_.Post(4, [&](IObjectArray& a) { a.AddInt32(static_cast<int32_t>(percent)); });
}

void SdkManagerDispatcher::OnScanFinished(const ISdkManager::ScanReport& report) {
  statusObserver_.Post(2, [&](IObjectArray& a) { PackScanReport(report, a); });
}

void SdkManagerDispatcher::OnThreatProcessed(const ISdkManager::ThreatInfo& threat) {
  statusObserver_.Post(3, [&](IObjectArray& a) { PackThreatInfo(threat, a); });
}

// Posts nothing; threats reach the client through OnThreatProcessed.
void SdkManagerDispatcher::OnThreatDetected(const ISdkManager::ThreatInfo&) {}

void SdkManagerDispatcher::OnUpdateStarted(AppTaskInfo::EventInitiator initiator,
                                           int32_t updateSource, const std::string& sourceAddress) {
  statusObserver_.Post(5, [&](IObjectArray& a) {
    a.AddInt32(initiator);
    a.AddInt32(updateSource);
    a.AddString(sourceAddress);
  });
}

void SdkManagerDispatcher::OnUpdateFinished(const ISdkManager::UpdateReport& report) {
  statusObserver_.Post(6, [&](IObjectArray& a) { PackUpdateReport(report, a); });
}

void SdkManagerDispatcher::OnUpdateProgress(int32_t percent) {
  statusObserver_.Post(7, [&](IObjectArray& a) { a.AddInt32(percent); });
}

void SdkManagerDispatcher::OnTaskDelayed(const std::string& taskName, int32_t reasons,
                                         int32_t batteryLevel) {
  statusObserver_.Post(8, [&](IObjectArray& a) {
    a.AddString(taskName);
    a.AddInt32(reasons);
    a.AddInt32(batteryLevel);
  });
}

// Posts nothing.
void SdkManagerDispatcher::OnStayOfflineReminder() {}

// --- journal notifications -----------------------------------------------

void SdkManagerDispatcher::OnNewEvent(const zemsdk::journal::Event& event) {
  // Journal messages use their own numbering: 0 new event, 1 page of rows, 2 row count, 3 last
  // event.
  journalObserver_.Post(0, [&](IObjectArray& a) { PackJournalEvent(event, a); });
}

void SdkManagerDispatcher::OnEventsFetched(const std::vector<zemsdk::journal::Event>& events,
                                           uint64_t position) {
  // A page is the read position, then the row count, then five elements per event; the lambda
  // returns what Post returns.
  const auto page = [&](const std::vector<zemsdk::journal::Event>& rows, uint64_t at) {
    return journalObserver_.Post(1, [&](IObjectArray& a) {
      a.AddInt64(static_cast<int64_t>(at));
      a.AddInt64(static_cast<int64_t>(rows.size()));
      for (const auto& event : rows) PackJournalEvent(event, a);
    });
  };
  // A row larger than its room goes cut (PackJournalEvent), so a page, one
  // read window's rows or one row alone, always fits a message. One that
  // did not would be answered as a read that failed, never left unanswered.
  if (!page(events, position)) static_cast<void>(page({}, kReadFailed));
}

void SdkManagerDispatcher::OnRowsCount(uint64_t count) {
  journalObserver_.Post(2, [&](IObjectArray& a) { a.AddInt64(static_cast<int64_t>(count)); });
}

void SdkManagerDispatcher::OnLastEvent(const zemsdk::journal::Event& event) {
  journalObserver_.Post(3, [&](IObjectArray& a) { PackJournalEvent(event, a); });
}

}  // namespace service
