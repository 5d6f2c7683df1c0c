// One journal event in full: its type, time, initiator and outcome, and the
// details its kind carries (scan totals, update source and bases, detected
// threat, time offline).
import QtQuick 2.6
import QtQuick.Controls 2.5
import Sailfish.Silica 1.0
import Styles 1.0
import "../components"
import "journal.js" as JournalTexts
import "../components/address.js" as Address

AppPage {
    id: page
    objectName: "journalDetailsPage"
    property int type: 0
    property var start
    property int initiator: 0
    property bool success: false
    property var extendedInfo: null
    headerText: JournalTexts.typeText(type)
    iconSource: "qrc:/qml/svg/journal.svg"

    readonly property var info: extendedInfo || null
    readonly property string kind: !info ? ""
        : info.filesScanned !== undefined ? "scan"
        : info.threatName !== undefined ? "detect"
        : info.lastSuccessfulUpdate !== undefined ? "offline"
        : info.sourceType !== undefined ? "update" : ""

    // `shown` is `value` as laid out, when it differs (marked where it may
    // wrap); `value` is what is read out.
    function line(label, value, shown) {
        return { label: label, value: String(value), shown: shown !== undefined ? shown : String(value) }
    }
    function dateOf(value) { return JournalTexts.dateText(value) }
    // Counts in the locale the main page's results use.
    function count(value) { return Number(value).toLocaleString(Qt.locale("ru_RU"), "f", 0) }

    readonly property var lines: {
        var rows = [line(qsTrId("journal_details_initiator"), JournalTexts.initiatorText(initiator)),
                    line(qsTrId("journal_details_outcome"), JournalTexts.outcomeText(type, success, info))]
        if (kind === "scan") {
            // A scan cut short before it recorded progress: counts unknown, not 0.
            // One the service's end cut short: what it had recorded, a lower bound.
            var unknown = qsTrId("journal_details_count_unknown")
            var bound = JournalTexts.interrupted(type, info)
            var total = function(value) {
                return !info.countsKnown ? unknown
                    : bound ? qsTrId("journal_details_count_at_least").arg(count(value)) : count(value)
            }
            rows.push(line(qsTrId("journal_details_files_scanned"), total(info.filesScanned)))
            rows.push(line(qsTrId("journal_details_threats_found"), total(info.threatsFound)))
            rows.push(line(qsTrId("journal_details_scan_time"), info.scanTimeTotal))
            // A list too long for one message came cut: it says so, and how many it leaves out.
            var files = function(list, leftOut) {
                var text = list.join("\n")
                if (leftOut > 0)
                    text += (text !== "" ? "\n" : "") + qsTrId("journal_details_files_left_out").arg(count(leftOut))
                return text
            }
            if (info.deletedFiles.length > 0 || info.deletedFilesLeftOut > 0)
                rows.push(line(qsTrId("journal_details_deleted_files"), files(info.deletedFiles, info.deletedFilesLeftOut)))
            if (info.keptFiles.length > 0 || info.keptFilesLeftOut > 0)
                rows.push(line(qsTrId("journal_details_kept_files"), files(info.keptFiles, info.keptFilesLeftOut)))
            if ((info.failureType & 3) !== 0) {
                // Bit 0: charging required but not charging; bit 1: battery below the minimum.
                var reasons = []
                if (info.failureType & 1) reasons.push(qsTrId("journal_delay_not_charging"))
                if (info.failureType & 2) reasons.push(qsTrId("journal_delay_low_battery"))
                rows.push(line(qsTrId("journal_details_delay_reason"), reasons.join("\n")))
                if (info.failureType & 2)
                    rows.push(line(qsTrId("journal_details_battery_level"), info.batteryLevel + "%"))
            }
        } else if (kind === "update") {
            if (info.sourceUrl !== "")
                rows.push(line(qsTrId("journal_details_source"), info.sourceUrl, Address.wrappable(info.sourceUrl)))
            else
                rows.push(line(qsTrId("journal_details_source"), qsTrId("settings_update_source_quorvanta")))
            if (info.failureType < 0)
                rows.push(line(qsTrId("journal_details_bases_date"), dateOf(info.indexTimestamp)))
            else
                rows.push(line(qsTrId("journal_details_failure"), info.failureType === 1
                               ? qsTrId("bases_corrupted_issue") : qsTrId("main_screen_status_update_bases_update_failed")))
            // A failure leaves the installed bases in place; their date, when the record names it.
            if (info.failureType >= 0 && !isNaN(info.indexTimestamp.getTime()))
                rows.push(line(qsTrId("journal_details_installed_bases_date"), dateOf(info.indexTimestamp)))
        } else if (kind === "detect") {
            rows.push(line(qsTrId("journal_details_threat"), info.threatName))
            rows.push(line(qsTrId("journal_details_file"), info.fileName))
            rows.push(line(qsTrId("journal_details_action"), JournalTexts.actionText(success, info)))
            if (info.linkTarget !== "") rows.push(line(qsTrId("journal_details_link_target"), info.linkTarget))
            if (info.isArchive) rows.push(line(qsTrId("journal_details_object"), info.objectName))
            rows.push(line(qsTrId("journal_details_file_size"), count(info.fileSize)))
            // The engine does not always name categories: no empty line then.
            if (info.detectCategories !== "")
                rows.push(line(qsTrId("journal_details_categories"), info.detectCategories))
            rows.push(line(qsTrId("journal_details_detected_at"), dateOf(info.detectTimestamp)))
        } else if (kind === "offline") {
            rows.push(line(qsTrId("journal_details_last_update"), dateOf(info.lastSuccessfulUpdate)))
        }
        return rows
    }

    Flickable {
        id: flickable
        anchors.fill: parent
        contentHeight: column.height + 2 * Theme.paddingLarge
        clip: true
        // A long list of files runs on below the page: where it stands shows.
        ScrollBar.vertical: AppScrollBar {}
        Column {
            id: column
            x: Theme.paddingLarge
            y: Theme.paddingLarge
            width: parent.width - 2 * Theme.paddingLarge
            spacing: Styles.journalItemSpacing
            Label {
                width: parent.width
                wrapMode: Text.Wrap
                text: JournalTexts.dateText(page.start)
                color: Styles.journalDetailsHeaderColor
                font.pixelSize: Styles.journalDetailsDateSize
            }
            Repeater {
                model: page.lines
                delegate: Column {
                    width: column.width
                    CaptionLabel { objectName: "detailLabel"; text: modelData.label }
                    Label {
                        objectName: "detailValue"
                        width: parent.width
                        // Between words, an address where it is marked to;
                        // a path longer than the line breaks where it must.
                        wrapMode: Text.Wrap
                        text: modelData.shown
                        Accessible.name: modelData.value
                        font.pixelSize: Theme.fontSizeSmall
                    }
                }
            }
        }
    }
}
