/*
 * Builds the texts of the records sent to the platform event log: scan end, update end, detected
 * threat, offline reminder and postponed scan. Each text is key=value pairs separated by a comma
 * and a newline, and task kinds come from TaskKind. FormatDate renders the dates in the update and
 * offline records. Send hands a finished text to log_event and ignores the result.
 */
#include "log_records.h"

#include <cstdio>

#include "app/journal/extended_info.h"
#include "omplog.h"
#include "oxa/system/datetime/posix/datetime.h"
#include "service/core/update_source.h"

namespace service {
namespace log_records {
namespace {

// Any initiator other than Schedule, whatever its value, reads as "on_demand".
const char* TaskKind(int32_t initiator) {
  return initiator == AppTaskInfo::Schedule ? "scheduled" : "on_demand";
}

}  // namespace

std::string FormatDate(uint64_t utcTicks) {
  namespace dt = oxa::datetime;
  // Ticks become POSIX time, then local time; tm_mon counts from 0 and tm_year from 1900, hence
  // the +1 and +1900 below (tm_mon 0 prints "01").
  const std::tm local = dt::ToLocalTime(dt::posix::ToPosixTime(static_cast<int64_t>(utcTicks)));
  char text[64];
  std::snprintf(text, sizeof(text), "%02d/%02d/%d %02d:%02d", local.tm_mon + 1, local.tm_mday,
                local.tm_year + 1900, local.tm_hour, local.tm_min);
  return text;
}

std::string ScanFinished(const ISdkManager::ScanReport& report, uint64_t elapsedTicks) {
  // Only scanTimeTotal is filled, so the journal's own elapsed-time format is reused for the
  // record.
  app::journal::ScanReportEvent elapsed;
  elapsed.scanTimeTotal = elapsedTicks;
  // Stopped takes precedence over success: a stopped scan reads "stopped" whatever its success
  // flag.
  return std::string("type=") + TaskKind(report.initiator) +
         ",\naction_on_detect=delete,\nscan_area=all,\nstatus=" +
         (report.stopped   ? "stopped"
          : report.success ? "success"
                           : "fail") +
         ",\nelapsed_time=" + app::journal::FormatElapsedTime(elapsed) +
         ",\nfiles_scanned=" + std::to_string(static_cast<uint32_t>(report.filesScanned)) +
         ",\nthreats_reported=" + std::to_string(static_cast<uint32_t>(report.threatsFound)) +
         ",\nthreats_deleted=" + std::to_string(report.deletedFiles.size());
}

std::string UpdateFinished(const ISdkManager::UpdateReport& report, bool success, bool customSource,
                           const std::string& sourceAddress) {
  // A custom source is logged with its password masked; otherwise the fixed server name is
  // written.
  return std::string("type=") + TaskKind(report.initiator) +
         ",\ndb_release_date=" + FormatDate(static_cast<uint64_t>(report.basesDate)) +
         ",\nserver=" +
         (customSource ? MaskUpdateSourcePassword(sourceAddress) : std::string("quorvanta")) +
         ",\nstatus=" + (success ? "success" : "fail");
}

bool IsRemovedLink(const ISdkManager::ThreatInfo& threat) {
  return threat.errorCode == 0 && !threat.linkTarget.empty();
}

std::string ThreatDetected(const ISdkManager::ThreatInfo& threat) {
  // A removed link is not the threat: the file it points to stays unless the
  // scan deletes it for its own detection; one outside the scan's reach is
  // named so that it can be found.
  const bool linkRemoved = IsRemovedLink(threat);
  // A nonzero errorCode gives "report" even for a link; only an error-free detection with a link
  // target gives "remove_link".
  std::string text = std::string("scan_type=") + TaskKind(threat.initiator) + ",\naction=" +
                     (threat.errorCode != 0 ? "report"
                      : linkRemoved         ? "remove_link"
                                            : "delete") +
                     ",\nthreat=" + threat.detect.virusName + ",\nthreat_path=" + threat.fileName;
  // kept_path appears only for a removed link whose target lies outside every scanned folder.
  if (linkRemoved && threat.linkTargetStays) text += ",\nkept_path=" + threat.linkTarget;
  return text;
}

std::string StayOffline(uint64_t offlineSince) {
  return "Device is offline since " + FormatDate(offlineSince);
}

std::string ScanPostponed(int32_t reasons) {
  const bool notCharging = (reasons & ISdkManager::kDelayNotCharging) != 0;
  const bool lowBattery = (reasons & ISdkManager::kDelayLowBattery) != 0;
  // Both bits give the combined reason; only the battery bit, or neither bit (reasons 0), gives
  // "low_battery".
  const char* reason = notCharging && lowBattery ? "low_battery_not_charging"
                       : notCharging             ? "not_charging"
                                                 : "low_battery";
  return std::string(
             "type=scheduled,\naction_on_detect=delete,\nscan_area=all,\nstatus=postponed,"
             "\nreason=") +
         reason;
}

void Send(uint8_t category, int32_t id, const std::string& text) {
  // The platform log is best effort: a lost record must not stop the service.
  static_cast<void>(log_event(category, id, text.c_str()));
}

}  // namespace log_records
}  // namespace service
