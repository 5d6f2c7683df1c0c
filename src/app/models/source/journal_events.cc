/*
 * Turns the service's raw journal events into Qt objects for the GUI. MakeQtEvent converts the
 * start time and copies type, initiator and success. It asks MakeEventDetails for a detail object,
 * which registers the meta-types once, picks a parser by event type and turns a parse exception
 * into a null result. EventDetailsVariant wraps a detail object as a QVariant of its concrete
 * pointer type, and QtEvent keeps both the owned object and that variant. Deletion error numbers
 * become translated texts.
 */
#include "journal_events.h"

#include <QLoggingCategory>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>

#include "app/journal/extended_info.h"
#include "app_state_ports.h"
#include "service/core/update_source.h"
#include "translation_ids.h"

namespace {

Q_LOGGING_CATEGORY(lcJournal, "vyl.journal")

constexpr int kDatePatternId = 19;

QString FromUtf8(const std::string& text) {
  // The length is passed explicitly, so bytes after an embedded NUL are kept rather than cut off.
  return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

std::unique_ptr<QObject> ScanDetails(const zemsdk::journal::Event& event) {
  const auto record = app::journal::ParseScanReportExtendedInfo(event.extendedInfo);
  auto info = std::make_unique<QtScanExtendedInfo>();
  info->filesScanned = record.filesScanned;
  info->threatsFound = record.threatsFound;
  info->scanTimeTotal = FromUtf8(app::journal::FormatElapsedTime(record));
  for (const auto& file : record.deletedFiles) info->deletedFiles << FromUtf8(file);
  info->failureType = record.failureType;
  info->batteryLevel = record.batteryLevel;
  for (const auto& file : record.keptFiles) info->keptFiles << FromUtf8(file);
  info->countsKnown = record.countsKnown;
  info->deletedFilesLeftOut =
      static_cast<int>(std::min<uint32_t>(record.deletedFilesLeftOut, INT_MAX));
  info->keptFilesLeftOut = static_cast<int>(std::min<uint32_t>(record.keptFilesLeftOut, INT_MAX));
  // Summed in 64 bits, so a list length plus a large left-out count cannot wrap; the listed files
  // and those left out together make the full numbers.
  const uint64_t deleted = uint64_t{record.deletedFiles.size()} + record.deletedFilesLeftOut;
  const uint64_t kept = uint64_t{record.keptFiles.size()} + record.keptFilesLeftOut;
  const int cutShort = app::journal::scan_event::failure_type::kStopped |
                       app::journal::scan_event::failure_type::kInterrupted;
  // Kept files, when journalled, give the count directly. Otherwise a failed scan that was neither
  // stopped nor interrupted is taken to have kept what it found but did not delete. Example:
  // threatsFound 5, two deleted files listed and one left out, no kept files: threatsKept is 5 - 3
  // = 2. A failed scan that was cut short, with no kept files, gets no count here.
  if (kept != 0) {
    info->threatsKept = static_cast<int>(std::min<uint64_t>(kept, INT_MAX));
  } else if (!event.isSuccess && (record.failureType & cutShort) == 0 &&
             record.threatsFound > deleted) {
    info->threatsKept =
        static_cast<int>(std::min<uint64_t>(record.threatsFound - deleted, INT_MAX));
  }
  return info;
}

// Rows written before the service masked addresses may hold a password:
// never shown, whatever the row holds.
QString ShownAddress(const std::string& address) {
  return FromUtf8(service::MaskUpdateSourcePassword(address));
}

std::unique_ptr<QObject> UpdateDetails(const zemsdk::journal::Event& event) {
  auto info = std::make_unique<QtUpdateExtendedInfo>();
  if (event.isSuccess) {
    const auto record = app::journal::ParseUpdateIndexExtendedInfo(event.extendedInfo);
    info->sourceType = record.sourceType;
    info->sourceUrl = ShownAddress(record.sourceUrl);
    info->indexTimestamp = JournalTimeToDateTime(record.indexTimestamp);
    // A successful update carries -1 instead of a failure type.
    info->failureType = -1;
  } else {
    // Failed updates are read with a different record layout from successful ones.
    const auto record = app::journal::ParseUpdateResultExtendedInfo(event.extendedInfo);
    info->sourceType = record.sourceType;
    info->sourceUrl = ShownAddress(record.sourceUrl);
    info->failureType = record.failureType;
    // The bases the failure left in place, when the record names them.
    if (record.indexTimestamp != 0)
      info->indexTimestamp = JournalTimeToDateTime(record.indexTimestamp);
  }
  return info;
}

std::unique_ptr<QObject> DetectDetails(const zemsdk::journal::Event& event) {
  const auto record = app::journal::ParseDetectExtendedInfo(event.extendedInfo);
  auto info = std::make_unique<QtDetectExtendedInfo>();
  info->detectTimestamp = JournalTimeToDateTime(record.detectTimestamp);
  info->isArchive = record.isArchive;
  info->fileName = FromUtf8(record.fileName);
  info->scanEvent = record.zemScanEvent;
  info->avResult = record.zemResult;
  info->objectName = FromUtf8(record.objectName);
  info->fileSize = record.fileSize;
  info->errorCode = record.errorCode;
  info->detectCategories = FromUtf8(record.detectCategories);
  info->detectRecId = record.detectRecId;
  info->threatName = FromUtf8(record.detectVirusName);
  info->detectVerdictType = record.detectVerdictType;
  info->detectVerdictDanger = record.detectVerdictDanger;
  info->linkTarget = FromUtf8(record.linkTarget);
  return info;
}

std::unique_ptr<QObject> StayOfflineDetails(const zemsdk::journal::Event& event) {
  const auto record = app::journal::ParseStayOfflineExtendedInfo(event.extendedInfo);
  auto info = std::make_unique<QtExtendedStayOfflineInfo>();
  info->lastSuccessfulUpdate = JournalTimeToDateTime(record.lastSuccessfulUpdate);
  return info;
}

std::unique_ptr<QObject> Details(const zemsdk::journal::Event& event) {
  // The event type is compared as an int against the journal's type numbers. Any other type has no
  // details, and the event's extendedInfo stays an empty QVariant.
  switch (static_cast<int>(event.type)) {
    case Journal::OnDemandScan:
    case Journal::ScheduledScan:
      return ScanDetails(event);
    case Journal::OnDemandUpdate:
    case Journal::ScheduledUpdate:
      return UpdateDetails(event);
    case Journal::ThreatDetected:
      return DetectDetails(event);
    case Journal::ExtendedStayOffline:
      return StayOfflineDetails(event);
    default:
      return nullptr;
  }
}

}  // namespace

QVariant EventDetailsVariant(QObject* details) {
  // Tried in turn; a null or unknown object gives an empty QVariant. The variant holds the pointer
  // only and takes no ownership.
  if (auto* scan = qobject_cast<QtScanExtendedInfo*>(details)) return QVariant::fromValue(scan);
  if (auto* update = qobject_cast<QtUpdateExtendedInfo*>(details))
    return QVariant::fromValue(update);
  if (auto* detect = qobject_cast<QtDetectExtendedInfo*>(details))
    return QVariant::fromValue(detect);
  if (auto* offline = qobject_cast<QtExtendedStayOfflineInfo*>(details)) {
    return QVariant::fromValue(offline);
  }
  return QVariant();
}

QString DeletionErrorText(int errorCode) {
  switch (errorCode) {
    case EROFS:
      return qtTrId("journal_error_read_only");
    case EACCES:
    case EPERM:
      return qtTrId("journal_error_permission");
    case EBUSY:
      return qtTrId("journal_error_busy");
    case ETXTBSY:
      return qtTrId("journal_error_running_program");
    case ENOENT:
      return qtTrId("journal_error_not_found");
    case ENOSPC:
    case EDQUOT:
      return qtTrId("journal_error_no_space");
    case EIO:
      return qtTrId("journal_error_io");
    case ENAMETOOLONG:
      return qtTrId("journal_error_name_too_long");
    default:
      // Any other code shows its number in the generic text.
      return qtTrId("journal_error_other").arg(errorCode);
  }
}

QString QtDetectExtendedInfo::errorText() const {
  // Zero means no error and gives an empty string.
  return errorCode != 0 ? DeletionErrorText(errorCode) : QString();
}

QDateTime JournalTimeToDateTime(uint64_t ticks) {
  // Ticks before the epoch offset, 0 included, give an invalid QDateTime, which startText shows as
  // having no date. Otherwise the ticks past the offset are divided down to whole milliseconds,
  // dropping any remainder. Example: offset + 3 × kJournalTicksPerMs + 1 gives 3 ms after the
  // epoch, in UTC.
  if (ticks < kJournalTicksTo1970) return QDateTime();
  const auto ms = static_cast<qint64>((ticks - kJournalTicksTo1970) / kJournalTicksPerMs);
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

QtEvent::QtEvent(int type, QDateTime start, int initiator, bool success,
                 std::unique_ptr<QObject> details)
    : type_(type),
      start_(std::move(start)),
      initiator_(initiator),
      success_(success),
      details_(std::move(details)),
      extendedInfo_(EventDetailsVariant(details_.get())) {}

QtEvent::~QtEvent() = default;

QString QtEvent::startText() const {
  if (!start_.isValid()) return qtTrId("journal_event_no_date");
  // Shown in local time with the translated date pattern.
  return start_.toLocalTime().toString(GetString(kDatePatternId));
}

namespace {

void RegisterEventTypes() {
  // A static initialised by a lambda runs the registrations only on the first call, even when
  // several threads arrive together.
  static const bool registered = [] {
    gui::RegisterJournalMetaTypes();
    qRegisterMetaType<QtEvent*>("QtEvent*");
    qRegisterMetaType<QtScanExtendedInfo*>("QtScanExtendedInfo*");
    qRegisterMetaType<QtUpdateExtendedInfo*>("QtUpdateExtendedInfo*");
    qRegisterMetaType<QtDetectExtendedInfo*>("QtDetectExtendedInfo*");
    qRegisterMetaType<QtExtendedStayOfflineInfo*>("QtExtendedStayOfflineInfo*");
    return true;
  }();
  // Q_UNUSED only silences the unused-variable warning.
  Q_UNUSED(registered);
}

}  // namespace

std::unique_ptr<QObject> MakeEventDetails(const zemsdk::journal::Event& event) {
  // Registration comes before any detail object is made, so their pointer types are known to Qt's
  // meta-type system when they are wrapped.
  RegisterEventTypes();
  try {
    return Details(event);
  } catch (const std::exception& error) {
    // A damaged record must not take the journal page down: the event is
    // still shown, without its details.
    qCWarning(lcJournal, "event of type %d: unreadable extended information: %s",
              static_cast<int>(event.type), error.what());
    return nullptr;
  }
}

std::unique_ptr<QtEvent> MakeQtEvent(const zemsdk::journal::Event& event) {
  // The details may be null, for unknown types or unreadable records; the event is made anyway.
  return std::make_unique<QtEvent>(static_cast<int>(event.type), JournalTimeToDateTime(event.start),
                                   event.initiator, event.isSuccess, MakeEventDetails(event));
}
