/*
 * Drives the main page: a controller listens to the SDK's notifications and commands, and a model
 * holds what the page shows. The controller turns live scan and update reports into journal events
 * and passes them to the model. The model shows those events the same way as the last events it
 * asks the journal for. The page state comes from the SDK's cached state and is re-read on each
 * state notification, on each timer tick and when the service returns. A scan or update asked
 * while the other kind runs waits in a one-slot queue and starts once the state reads Idle. The
 * model derives the verdict text and its warning flag from the page state and the last scan
 * result.
 */
#include "main_page.h"

#include <QCoreApplication>
#include <QDateTime>
#include <utility>

#include "app/journal/extended_info.h"
#include "app_state_ports.h"
#include "journal_events.h"
#include "sdk_manager_ports.h"
#include "translation_ids.h"

namespace {

using service::AppTaskInfo;
using SdkState = service::ISdkManager::SdkState;
namespace journal = app::journal;

constexpr int kAppVersionTextId = 73;
// Now as a journal time stamp.
uint64_t NowTicks() { return gui::Clock().WallMs() * kJournalTicksPerMs + kJournalTicksTo1970; }

// Compares a raw cached state with an enum value, so results of GetCachedState() can be tested
// without a cast at each call site.
bool IsState(int32_t state, SdkState expected) { return state == static_cast<int32_t>(expected); }

// Live reports are packed into the same event form the journal returns, so both go through
// MakeQtEvent and the same result models.
zemsdk::journal::Event MakeEvent(uint32_t type, uint64_t start, int32_t initiator, bool success,
                                 const journal::ByteVector& details) {
  zemsdk::journal::Event event;
  event.type = static_cast<journal::event_type::Enum>(type);
  event.start = start;
  event.initiator = initiator;
  event.isSuccess = success;
  event.extendedInfo = details;
  return event;
}

// The converted event is paired with the current local time rather than a time taken from the
// event.
std::unique_ptr<ScanResultModel> ScanResultOf(const zemsdk::journal::Event& event) {
  return std::make_unique<ScanResultModel>(MakeQtEvent(event), QDateTime::currentDateTime());
}

std::unique_ptr<UpdateResultModel> UpdateResultOf(const zemsdk::journal::Event& event) {
  return UpdateResultModel::FromEvent(MakeQtEvent(event), QDateTime::currentDateTime());
}

// Scheduled and on-demand tasks of one kind count alike, so either kind of journal answer fills
// the same result slot.
bool IsScanEvent(uint32_t type) { return type == Journal::OnDemandScan || type == Journal::ScheduledScan; }
bool IsUpdateEvent(uint32_t type) { return type == Journal::OnDemandUpdate || type == Journal::ScheduledUpdate; }

}  // namespace

// An unknown state value returns the current name unchanged. Idle becomes Idle_Warning only when
// an issue registry exists and reports active issues; with no registry it stays plain Idle.
QString MainPageStateName(int32_t sdkState, const QString& current) {
  switch (static_cast<SdkState>(sdkState)) {
    case SdkState::Init: return QStringLiteral("Initialization");
    case SdkState::InitFailed: return QStringLiteral("InitializationError");
    case SdkState::Idle: {
      const status::IssueRegistry* issues = status::GetIssueRegistry();
      return issues != nullptr && issues->HasActiveIssues() ? QStringLiteral("Idle_Warning")
                                                            : QStringLiteral("Idle");
    }
    case SdkState::Scanning: return QStringLiteral("Scaning");
    case SdkState::Updating: return QStringLiteral("Updating");
  }
  return current;
}

// ---- MainPageModel

MainPageModel::MainPageModel(QObject* parent)
    : QObject(parent), state_(QStringLiteral("Idle")), statusModel_(new ApplicationStatusModel(this)) {
  // Journal answers arrive only through this signal; OnLastEventFetched decides whether each one
  // replaces what is shown.
  connect(&gui::SdkManagerNotifications(), &gui::SdkNotifications::EventJournalLastEvent, this,
          &MainPageModel::OnLastEventFetched);
}

MainPageModel::~MainPageModel() = default;

QString MainPageModel::appVersion() const {
  return GetString(kAppVersionTextId).arg(QCoreApplication::applicationVersion());
}

bool MainPageModel::isAdminRightsGranted() const { return gui::SdkCommands().GetAdminRightsGranted(); }

QString MainPageModel::status() const { return lastScanResult_ ? lastScanResult_->GetStatusText() : QString(); }
QString MainPageModel::actionInfo() const {
  return lastScanResult_ ? lastScanResult_->GetActionInfo() : QString();
}
QtEvent* MainPageModel::extendedInfo() const { return lastScanResult_ ? lastScanResult_->GetEvent() : nullptr; }
QString MainPageModel::updateStatus() const {
  return lastUpdateResult_ ? lastUpdateResult_->GetStatusText() : QString();
}
QString MainPageModel::updateInfo() const {
  return lastUpdateResult_ ? lastUpdateResult_->GetActionInfo() : QString();
}

QDateTime MainPageModel::basesDate() const { return basesDate_.toLocalTime(); }

// The top issue is non-empty only in Idle_Warning. Each signal fires only on a real change, but
// the verdict is always recomputed.
void MainPageModel::SetState(const QString& state) {
  const QString topIssue =
      state == QLatin1String("Idle_Warning") ? statusModel_->status() : QString();
  if (state != state_) {
    state_ = state;
    Q_EMIT StateChanged();
  }
  if (topIssue != topIssue_) {
    topIssue_ = topIssue;
    Q_EMIT TopIssueChanged();
  }
  UpdateVerdict();
}

// The branches are tried in order, so kept threats outrank the warning state. For example,
// Idle_Warning with a scan that kept 2 threats gives the threat_kept text with 2 and a warning.
// Idle with a clean, finished scan gives the no-problems text without a warning.
void MainPageModel::UpdateVerdict() {
  const bool idle = state_ == QLatin1String("Idle") || state_ == QLatin1String("Idle_Warning");
  QString verdict;
  bool warns = true;
  if (state_ == QLatin1String("Scaning") || state_ == QLatin1String("Updating")) {
    return;  // what was shown before the task stays
  } else if (!idle) {
    warns = false;  // starting, or failed to: the page tells that itself
  } else if (!lastScanResult_) {
    // Nothing was ever checked: no reason to say that nothing was found.
    verdict = qtTrId("main_page_state_no_scan_yet");
  } else if (lastScanResult_->status() == ActionResultModel::Stopped) {
    verdict = qtTrId(lastScanResult_->interrupted() ? "main_page_state_scan_interrupted"
                                                    : "main_page_state_scan_stopped");
  } else if (lastScanResult_->threatsKept() != 0) {
    verdict = qtTrId("main_page_state_threat_kept", static_cast<int>(lastScanResult_->threatsKept()));
  } else if (state_ == QLatin1String("Idle_Warning")) {
    verdict = qtTrId("main_page_state_warning");
  } else {
    verdict = GetString(8);  // "No problems found"
    warns = false;
  }
  // Nothing is emitted when neither the text nor the flag differs.
  if (verdict == verdict_ && warns == verdictWarns_) return;
  verdict_ = verdict;
  verdictWarns_ = warns;
  Q_EMIT VerdictChanged();
}

void MainPageModel::ResetScanModel() {
  // The new model is installed before the old one is deleted, so scanModel_ never points at freed
  // memory. Listeners of ScanModelChanged also see a fresh object with no leftover progress.
  ScanModel* previous = std::exchange(scanModel_, new ScanModel(this));
  delete previous;
  Q_EMIT ScanModelChanged();
}

void MainPageModel::ResetUpdateModel() {
  UpdateModel* previous = std::exchange(updateModel_, new UpdateModel(this));
  delete previous;
  Q_EMIT UpdateModelChanged();
}

void MainPageModel::SetIsActionQueued(bool queued) {
  if (queued == actionQueued_) return;
  actionQueued_ = queued;
  Q_EMIT IsActionQueuedChanged();
}

// Marks the result as live, so a later journal answer cannot replace it. The verdict is recomputed
// because it reads lastScanResult_.
void MainPageModel::SetScanResult(std::unique_ptr<ScanResultModel> result) {
  scanFromJournal_ = false;
  lastScanResult_ = std::move(result);
  EmitResultChanged();
  UpdateVerdict();
}

void MainPageModel::SetUpdateResult(std::unique_ptr<UpdateResultModel> result) {
  // The installed bases stay whatever the update did; a result that does not
  // name them (an older failure record) leaves the known date.
  const QtEvent* event = result ? result->GetEvent() : nullptr;
  const auto* update =
      event != nullptr
          ? qobject_cast<QtUpdateExtendedInfo*>(event->extendedInfo().value<QObject*>())
          : nullptr;
  // A timestamp that is invalid, or at or before the epoch, leaves basesDate_ as it was.
  if (update != nullptr && update->indexTimestamp.isValid() &&
      update->indexTimestamp.toMSecsSinceEpoch() > 0) {
    basesDate_ = update->indexTimestamp;
  }
  // No verdict recompute is needed here, since UpdateVerdict reads only the scan result.
  updateFromJournal_ = false;
  lastUpdateResult_ = std::move(result);
  EmitResultChanged();
}

void MainPageModel::EmitResultChanged() {
  Q_EMIT StatusChanged();
  Q_EMIT ActionInfoChanged();
  Q_EMIT ExtendedInfoChanged();
}

// Both flags are set before the requests go out, so the answers may replace even results already
// shown. Each flag stays set until a result of its kind is stored.
void MainPageModel::RequestLastResults() {
  scanFromJournal_ = true;
  updateFromJournal_ = true;
  gui::SdkCommands().RequestLastJournalEvent({Journal::OnDemandScan, Journal::ScheduledScan});
  gui::SdkCommands().RequestLastJournalEvent({Journal::OnDemandUpdate, Journal::ScheduledUpdate});
}

void MainPageModel::OnLastEventFetched(zemsdk::journal::Event event) {
  // A result received live is never replaced by an older one from the
  // journal; an answer to this model's own request replaces what it shows.
  if ((!lastScanResult_ || scanFromJournal_) && IsScanEvent(event.type)) {
    // The else-if means one event fills at most one slot, and the scan check comes first.
    SetScanResult(ScanResultOf(event));
  } else if ((!lastUpdateResult_ || updateFromJournal_) && IsUpdateEvent(event.type)) {
    SetUpdateResult(UpdateResultOf(event));
  }
}

// ---- MainPageController

MainPageController::MainPageController(QObject* parent) : QObject(parent), model_(new MainPageModel(this)) {
  gui::SdkNotifications* sdk = &gui::SdkManagerNotifications();
  connect(sdk, &gui::SdkNotifications::SdkInited, this, &MainPageController::OnSdkInited);
  connect(sdk, &gui::SdkNotifications::StateChanged, this, &MainPageController::OnAntivirusManagerStateChanged);
  connect(sdk, &gui::SdkNotifications::ScanProgressChanged, this, &MainPageController::OnScanProgressChanged);
  connect(sdk, &gui::SdkNotifications::UpdateProgressChanged, this, &MainPageController::OnUpdateProgressChanged);
  connect(sdk, &gui::SdkNotifications::ScanFinished, this, &MainPageController::OnScanFinished);
  connect(sdk, &gui::SdkNotifications::ScanDelayed, this, &MainPageController::OnScanDelayed);
  connect(sdk, &gui::SdkNotifications::UpdateFinished, this, &MainPageController::OnUpdateFinished);
  // Journal results are requested now only if the SDK is already idle; otherwise OnSdkInited or
  // the service's return asks for them. Unknown state values keep the model's initial Idle.
  if (IsState(gui::SdkCommands().GetCachedState(), SdkState::Idle)) model_->RequestLastResults();
  model_->SetState(MainPageStateName(gui::SdkCommands().GetCachedState(), model_->state()));
  connect(&statusTimer_, &QTimer::timeout, this, &MainPageController::OnStatusUpdateTimerTick);
  // Besides the StateChanged notifications, the cached state is re-read every kStatusTimerMs.
  statusTimer_.start(kStatusTimerMs);
  connect(&gui::Availability(), &gui::ServiceAvailability::availableChanged, this,
          &MainPageController::OnServiceAvailabilityChanged);
}

void MainPageController::OnServiceAvailabilityChanged() {
  if (!gui::Availability().available()) {
    // The task that ran ended with the service: its progress is not shown
    // again for whatever runs once the service is back.
    scanStopRequested_ = false;
    if (model_->scanModel() != nullptr) model_->ResetScanModel();
    if (model_->updateModel() != nullptr) model_->ResetUpdateModel();
    return;
  }
  // Once the service is back, results are re-read from the journal and the state is republished,
  // which can also start a queued action.
  model_->RequestLastResults();
  PublishState();
}

MainPageController::~MainPageController() = default;

void MainPageController::StartScan(int initiator) { Start(Scan, initiator); }
void MainPageController::StartUpdate(int initiator) { Start(Update, initiator); }

void MainPageController::Start(int action, int initiator) {
  // A scan asked during an update waits for the idle service, and the other
  // way round; one of the same kind goes to the service, which refuses it.
  const SdkState other = action == Scan ? SdkState::Updating : SdkState::Scanning;
  // Only one action is held at a time. For example, with an update running, a first scan request
  // is queued, but a second one falls through and goes straight to the service.
  if (IsState(gui::SdkCommands().GetCachedState(), other) && queuedAction_ == None) {
    queuedAction_ = action;
    queuedInitiator_ = initiator;
    model_->SetIsActionQueued(true);
    return;
  }
  // The progress model is reset before the start, so progress from an earlier task is not shown.
  if (action == Scan) {
    scanStopRequested_ = false;
    model_->ResetScanModel();
    gui::SdkCommands().StartScan(initiator);
  } else {
    model_->ResetUpdateModel();
    gui::SdkCommands().StartUpdate(initiator);
  }
}

void MainPageController::StopScan() {
  // The service's report does not say that a scan was stopped; the user's
  // stop of the running scan does.
  if (IsState(gui::SdkCommands().GetCachedState(), SdkState::Scanning)) scanStopRequested_ = true;
  gui::SdkCommands().StopScan();
}
void MainPageController::StopUpdate() { gui::SdkCommands().StopUpdate(); }

void MainPageController::OnSdkInited() { model_->RequestLastResults(); }

void MainPageController::OnAntivirusManagerStateChanged(int32_t) { PublishState(); }
void MainPageController::OnStatusUpdateTimerTick() { PublishState(); }

void MainPageController::PublishState() {
  // The service's answers are empty while it is away; the state it had
  // stays until it is back and tells it again.
  if (!gui::Availability().available()) return;
  const int32_t state = gui::SdkCommands().GetCachedState();
  model_->SetState(MainPageStateName(state, model_->state()));
  // A queued action runs on the first publish that sees Idle, whether it comes from a
  // notification, a timer tick or the service's return.
  if (IsState(state, SdkState::Idle)) RunQueuedAction();
}

void MainPageController::RunQueuedAction() {
  // The slot is cleared before Start, so Start can queue the action again if the other kind of
  // task is still running.
  const int action = std::exchange(queuedAction_, None);
  if (action == None) return;
  model_->SetIsActionQueued(false);
  Start(action, queuedInitiator_);
}

void MainPageController::OnScanProgressChanged(uint32_t progress) {
  // Progress for a task this controller did not start, such as a scheduled one, creates the
  // progress model when it first arrives.
  if (model_->scanModel() == nullptr) model_->ResetScanModel();
  model_->scanModel()->SetProgress(progress);
}

void MainPageController::OnUpdateProgressChanged(uint32_t progress) {
  if (model_->updateModel() == nullptr) model_->ResetUpdateModel();
  model_->updateModel()->SetProgress(progress);
}

void MainPageController::OnScanFinished(service::ISdkManager::ScanReport report) {
  // The same now stamp serves as the report time and as the event's start.
  const uint64_t now = NowTicks();
  journal::ScanReportEvent record;
  record.reportTimestamp = now;
  // A start stamp after now (clock set back) reads as no time spent.
  const auto start = static_cast<uint64_t>(report.startTime);
  // For example, startTime 1000 and now 5000 give 4000; startTime 6000 gives 0, and so does a
  // startTime of 0 or less.
  record.scanTimeTotal = report.startTime > 0 && start < now ? now - start : 0;
  record.filesScanned = static_cast<uint32_t>(report.filesScanned);
  record.threatsFound = static_cast<uint32_t>(report.threatsFound);
  record.deletedFiles = report.deletedFiles;
  record.keptFiles = report.keptFiles;
  record.deletedFilesLeftOut = static_cast<uint32_t>(report.deletedFilesLeftOut);
  record.keptFilesLeftOut = static_cast<uint32_t>(report.keptFilesLeftOut);
  // The exchange consumes the stop flag, so it marks only this report. A stopped scan is recorded
  // as failed with kStopped whatever report.success says.
  const bool stopped = std::exchange(scanStopRequested_, false);
  if (stopped) record.failureType = journal::scan_event::failure_type::kStopped;
  // Any initiator other than Schedule is recorded as on demand.
  const uint32_t type = report.initiator == AppTaskInfo::Schedule ? Journal::ScheduledScan : Journal::OnDemandScan;
  model_->SetScanResult(
      ScanResultOf(MakeEvent(type, now, report.initiator, report.success && !stopped,
                             journal::SerializeScanReportExtendedInfo(record))));
}

void MainPageController::OnScanDelayed(int task, int reason, int level) {
  // Delays of tasks other than a scan are ignored.
  if (task != AppTaskInfo::Scan) return;
  const uint64_t now = NowTicks();
  journal::ScanReportEvent record;
  record.reportTimestamp = now;
  // The reason value is cast directly to the failure type, and the event is always recorded as a
  // failed scheduled scan with the battery level kept.
  record.failureType = static_cast<journal::scan_event::failure_type::Enum>(reason);
  record.batteryLevel = level;
  model_->SetScanResult(ScanResultOf(MakeEvent(Journal::ScheduledScan, now, AppTaskInfo::Schedule, false,
                                               journal::SerializeScanReportExtendedInfo(record))));
}

void MainPageController::OnUpdateFinished(service::ISdkManager::UpdateReport report) {
  const uint64_t now = NowTicks();
  const auto code = static_cast<uint32_t>(report.result);
  // Result codes 0 and 1 count as success and store only the bases date. Any other code stores the
  // code itself, failure type 1 for corrupted bases and 0 otherwise, and the bases date only when
  // it is positive, else 0.
  const bool success = code == 0 || code == 1;
  journal::ByteVector details;
  if (success) {
    journal::UpdateIndexEvent record;
    record.indexTimestamp = static_cast<uint64_t>(report.basesDate);
    details = journal::SerializeUpdateIndexExtendedInfo(record);
  } else {
    journal::UpdateResultEvent record;
    record.updateResult = code;
    record.failureType = static_cast<journal::update_event::failure_type::Enum>(
        report.result == service::ISdkManager::UpdateBasesCorrupted ? 1 : 0);
    record.indexTimestamp = report.basesDate > 0 ? static_cast<uint64_t>(report.basesDate) : 0;
    details = journal::SerializeUpdateResultExtendedInfo(record);
  }
  const uint32_t type =
      report.initiator == AppTaskInfo::Schedule ? Journal::ScheduledUpdate : Journal::OnDemandUpdate;
  // SetUpdateResult reads the bases date back from this event's extended info to refresh
  // basesDate_.
  model_->SetUpdateResult(UpdateResultOf(MakeEvent(type, now, report.initiator, success, details)));
}
