#include "action_models.h"

#include <QLocale>
#include <algorithm>
#include <climits>
#include <utility>

#include "app/journal/extended_info.h"
#include "app_state_ports.h"
#include "status_issues.h"
#include "translation_ids.h"

namespace {

// The service reports percent; a damaged or racing notification must not
// draw a bar past its end.
constexpr uint32_t kFullProgress = 100;

// Stores `value` capped at full; true when the stored value changed.
bool StoreProgress(uint32_t& field, uint32_t value) {
  value = std::min(value, kFullProgress);
  if (value == field) return false;
  field = value;
  return true;
}

// Counts are shown as 32-bit numbers; larger ones read as the largest.
int CountOf(qulonglong count) { return static_cast<int>(std::min<qulonglong>(count, INT_MAX)); }

}  // namespace

void ScanModel::SetProgress(uint32_t progress) {
  if (StoreProgress(progress_, progress)) Q_EMIT ProgressChanged();
}

void UpdateModel::SetProgress(uint progress) {
  if (StoreProgress(progress_, progress)) Q_EMIT ProgressChanged();
}

QLocale ResultLocale() { return QLocale(QLocale::Russian, QLocale::RussianFederation); }

ActionResultModel::ActionResultModel(std::unique_ptr<QtEvent> event, QDateTime time, int status,
                                     QObject* parent)
    : QObject(parent), status_(status), time_(std::move(time)), event_(std::move(event)) {}

ActionResultModel::~ActionResultModel() = default;

QString ActionResultModel::DateLine() const {
  if (!time_.isValid()) return QString();
  return ResultLocale().toString(time_.toLocalTime(), GetString(19));
}

ScanResultModel::ScanResultModel(std::unique_ptr<QtEvent> event, QDateTime now, int status, QObject* parent)
    : ActionResultModel(std::move(event), std::move(now), status, parent) {
  if (!event_) return;
  const auto* scan = qobject_cast<QtScanExtendedInfo*>(event_->extendedInfo().value<QObject*>());
  if (scan == nullptr) return;
  filesScanned_ = CountOf(scan->filesScanned);
  threatsFound_ = CountOf(scan->threatsFound);
  // A list cut to fit one message counts what it left out too.
  deletedFilesCount_ = CountOf(static_cast<qulonglong>(scan->deletedFiles.size()) +
                               static_cast<qulonglong>(scan->deletedFilesLeftOut));
  threatsKept_ = scan->threatsKept;
  countsKnown_ = scan->countsKnown;
  time_ = event_->start();
  // Stopped by the user or cut short by the service's end: not every file
  // was checked either way; only the user's stop reads as stopped.
  interrupted_ = (scan->failureType & app::journal::scan_event::failure_type::kInterrupted) != 0;
  // Each file deleted or kept was checked (rows stored before the service
  // counted them so may hold less).
  const int told = CountOf(static_cast<qulonglong>(deletedFilesCount_) + scan->keptFiles.size() +
                           static_cast<qulonglong>(scan->keptFilesLeftOut));
  if (interrupted_) filesScanned_ = std::max(filesScanned_, told);
  const int cutShort = app::journal::scan_event::failure_type::kStopped |
                       app::journal::scan_event::failure_type::kInterrupted;
  const bool stopped = (scan->failureType & cutShort) != 0;
  status_ = stopped ? Stopped : event_->success() ? Success : Warning;
}

QString ScanResultModel::GetStatusText() const {
  switch (status_) {
    case Success: return GetString(10) + '\n' + GetString(threatsFound_ != 0 ? 16 : 15);
    case Stopped:
      return interrupted_ ? qtTrId("main_page_status_scan_interrupted") : GetString(13);
    // The journal's word for the same outcome.
    case Warning:
      return threatsKept_ != 0 ? qtTrId("main_page_status_scan_threats_kept") : GetString(12);
    case Failed: return GetString(11);
    default: return GetString(8);
  }
}

QString ScanResultModel::GetActionInfo() const {
  const QLocale locale = ResultLocale();
  const QString files = locale.toString(static_cast<uint>(filesScanned_));
  QString counts;
  // A scan the service's end cut short: its deletions are those the journal
  // kept, at least that many.
  const QString deleted = locale.toString(static_cast<uint>(deletedFilesCount_));
  const bool deletedAtLeast = interrupted_ && deletedFilesCount_ != 0;
  if (!countsKnown_) {
    counts = deletedAtLeast
                 ? qtTrId("main_page_status_details_counts_unknown_deleted_at_least").arg(deleted)
                 : qtTrId("main_page_status_details_counts_unknown");
  } else if (interrupted_) {
    // Recorded at the last progress step before the end: at least that many.
    counts = deletedAtLeast
                 ? qtTrId("main_page_status_details_files_checked_before_interruption_deleted")
                       .arg(files, deleted)
                 : qtTrId("main_page_status_details_files_checked_before_interruption").arg(files);
  } else if (deletedFilesCount_ != 0) {
    counts = GetString(18).arg(files, deleted);
  } else {
    counts = GetString(17).arg(files);
  }
  if (threatsKept_ != 0) {
    // Cut short, the scan journalled what it kept so far: at least that many.
    counts += '\n' + qtTrId(interrupted_ ? "main_page_status_details_threats_kept_at_least"
                                         : "main_page_status_details_threats_kept")
                         .arg(locale.toString(static_cast<uint>(threatsKept_)));
  }
  return DateLine() + '\n' + counts;
}

UpdateResultModel::UpdateResultModel(std::unique_ptr<QtEvent> event, QDateTime now, QObject* parent)
    : ActionResultModel(std::move(event), std::move(now), Success, parent) {}

std::unique_ptr<UpdateResultModel> UpdateResultModel::FromEvent(std::unique_ptr<QtEvent> event, QDateTime now) {
  auto model = std::make_unique<UpdateResultModel>(std::move(event), std::move(now));
  if (model->event_) {
    model->time_ = model->event_->start();
    model->status_ = model->event_->success() ? Success : Failed;
    const auto* update =
        qobject_cast<QtUpdateExtendedInfo*>(model->event_->extendedInfo().value<QObject*>());
    if (!model->event_->success() && update != nullptr &&
        update->failureType == app::journal::update_event::failure_type::kInterrupted) {
      model->interrupted_ = true;
      model->status_ = Stopped;
    }
  }
  return model;
}

QString UpdateResultModel::GetStatusText() const {
  switch (status_) {
    case Success: return GetString(21) + '\n' + GetString(25);
    case Stopped:
      return interrupted_ ? qtTrId("main_page_status_update_interrupted") : GetString(24);
    case Warning: return GetString(23);
    case Failed: return GetString(22);
    default: return GetString(8);
  }
}

QString UpdateResultModel::GetActionInfo() const {
  const status::IssueRegistry* issues = status::GetIssueRegistry();
  if (issues != nullptr && issues->HasActiveIssues()) {
    return qtTrId("main_screen_warning_status_details_update_finished") + '\n' + DateLine();
  }
  return DateLine();
}
