// Texts of journal events shared by the journal's pages.
.pragma library

function typeText(type) {
    return qsTrId("journal_event_type_" + type)
}

function initiatorText(initiator) {
    return qsTrId("journal_initiator_" + initiator)
}

function outcomeText(success) {
    return success ? qsTrId("journal_outcome_success") : qsTrId("journal_outcome_failure")
}

// A start time in the catalogue's date pattern; "no date" for a placeholder.
function dateText(start) {
    if (!start || isNaN(start.getTime())) return qsTrId("journal_event_no_date")
    return Qt.formatDateTime(start, qsTrId("main_screen_status_details_date_and_time_of_scan"))
}
