// Texts of journal events shared by the journal's pages.
.pragma library

function typeText(type) {
    return qsTrId("journal_event_type_" + type)
}

function initiatorText(initiator) {
    return qsTrId("journal_initiator_" + initiator)
}

// A detected threat is told by what happened to its file, a scan stopped part
// way as stopped; other events by their success. `info` is the event's
// details object, or nothing.
function threatDeleted(success, info) {
    return success && (!info || info.avResult === undefined || info.avResult === 0)
}

// What was done to a detected threat's file. A link to it was removed in its
// place (result 1): the file it points to stays.
function actionText(success, info) {
    if (threatDeleted(success, info)) return qsTrId("journal_details_action_deleted")
    if (success && info && info.avResult === 1) return qsTrId("journal_details_action_link_removed")
    if (info && info.errorText) return qsTrId("journal_details_action_not_deleted_reason").arg(info.errorText)
    return qsTrId("journal_details_action_not_deleted").arg(info ? info.errorCode : 0)
}

function scanStopped(type, info) {
    return (type === 2 || type === 3) && !!info && info.failureType !== undefined && (info.failureType & 4) !== 0
}

// A scan or update the service's end cut short, journalled at its next start.
function interrupted(type, info) {
  if (!info || info.failureType === undefined) return false
    if (type === 2 || type === 3) return (info.failureType & 8) !== 0
    return (type === 4 || type === 5) && info.failureType === 2
}

// The journal's or the application's stop, unsuccessful: that run ended
// without its orderly stop (killed, crashed, power lost).
function endedAbnormally(type, success) {
  return (type === 6 || type === 7) && !success
}

function outcomeText(type, success, info) {
    if (type === 8)
        return threatDeleted(success, info) ? qsTrId("journal_outcome_threat_deleted")
                                            : qsTrId("journal_outcome_threat_not_deleted")
    if (scanStopped(type, info)) return qsTrId("journal_outcome_stopped")
    if (interrupted(type, info)) return qsTrId('journal_outcome_interrupted')
    if (endedAbnormally(type, success)) return qsTrId('journal_outcome_ended_abnormally')
    // The main page's word for the same outcome.
    if ((type === 2 || type === 3) && info && info.threatsKept > 0) return qsTrId("journal_outcome_threats_kept")
    return success ? qsTrId("journal_outcome_success") : qsTrId("journal_outcome_failure")
}

// The colour of an event's mark: a threat always reads as one.
function markColor(type, success, info) {
    if (type === 8) return "#ff7b6e"
      if (scanStopped(type, info) || interrupted(type, info)) return '#e8a33d'
      return success ? "#3bb273" : "#ff7b6e"
}

// A start time in the catalogue's date pattern; "no date" for a placeholder.
function dateText(start) {
    if (!start || isNaN(start.getTime())) return qsTrId("journal_event_no_date")
    return Qt.formatDateTime(start, qsTrId("main_screen_status_details_date_and_time_of_scan"))
}
