// The protection state, the running action's progress, the buttons to start
// and stop a scan or an update, the last results and the way to the journal
// and the settings (both behind the administrator password).
import QtQuick 2.6
import QtQuick.Controls 2.5
import Sailfish.Silica 1.0
import Styles 1.0
import models.MainPageController 1.0
import "../components"

AppPage {
    id: page
    objectName: "mainPage"
    headerText: qsTrId("Vyl for Vovuru")
    iconSource: "qrc:/main_screen_logo"

    MainPageController { id: controller }
    readonly property var model: controller.model
    // A task runs only while the service does: without it the page shows
    // no progress and no Stop.
    readonly property bool scanning: page.serviceAvailable && model.state === "Scaning"
    readonly property bool updating: page.serviceAvailable && model.state === "Updating"
    readonly property bool warning: model.state === "Idle_Warning"
    // The top line warns: what the idle service and the last scan say, kept
    // while a task runs.
    readonly property bool warns: !page.serviceAvailable || model.state === "InitializationError"
                                  || model.verdictWarns

    function stateText(state) {
        if (!page.serviceAvailable) return qsTrId("main_page_state_unavailable")
        switch (state) {
        case "Initialization": return qsTrId("main_screen_status_text_initialization")
        case "InitializationError": return qsTrId("main_page_state_init_error")
        case "Idle":
        case "Idle_Warning": return page.model.verdict
        case "Scaning": return page.model.verdict !== "" ? page.model.verdict
                                                         : qsTrId("main_screen_status_scan_in_progress")
        case "Updating": return page.model.verdict !== "" ? page.model.verdict
                                                          : qsTrId("main_page_state_updating")
        }
        return state
    }

    // The buttons keep their places whatever is shown: the activity line has
    // its room whether or not an action runs, lines that come and go sit
    // below the action buttons, and the journal and settings buttons stay at
    // the bottom of the page (a quick second tap must hit what the first did).
    // On a small screen the results run on below the bottom buttons: the
    // scroll bar then shows that there is more.
    Flickable {
        id: flickable
        objectName: "mainFlickable"
        anchors { left: parent.left; right: parent.right; top: parent.top; bottom: bottomBar.top }
        contentHeight: column.height + Theme.paddingLarge * 2
        clip: true
        ScrollBar.vertical: ScrollBar {
            policy: flickable.contentHeight > flickable.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
            palette.mid: Styles.controlBorderColor
            visible: size < 1.0  // nothing to scroll: no handle
        }

        Column {
            id: column
            x: Theme.paddingLarge
            y: Theme.paddingLarge
            width: parent.width - 2 * Theme.paddingLarge
            spacing: Theme.paddingLarge

            Row {
                spacing: Theme.paddingLarge
                width: parent.width
                height: stateIcon.height
                Image {
                    id: stateIcon
                    objectName: "stateIcon"
                    source: page.warns ? "qrc:/qml/svg/stat_at.svg" : "qrc:/qml/svg/stat_ok.svg"
                    width: Theme.itemSizeLarge; height: width
                    sourceSize.width: width; sourceSize.height: height
                }
                Label {
                    objectName: "stateText"
                    width: parent.width - stateIcon.width - parent.spacing
                    height: parent.height
                    verticalAlignment: Text.AlignVCenter
                    text: page.stateText(page.model.state)
                    wrapMode: Text.Wrap
                    font.pixelSize: Theme.fontSizeLarge
                    fontSizeMode: Text.VerticalFit
                    minimumPixelSize: Theme.fontSizeSmall
                    color: page.serviceAvailable && page.model.verdictWarns ? "#e8a33d" : Theme.primaryColor
                }
            }

            Column {
                objectName: "activity"
                width: parent.width
                spacing: Theme.paddingSmall
                // Laid out always, shown only while an action runs.
                opacity: page.scanning || page.updating ? 1 : 0
                Label {
                    text: (page.scanning ? qsTrId("main_screen_status_scan_in_progress")
                                         : qsTrId("main_page_update_in_progress")) + " " + progress.value + "%"
                }
                ProgressBar {
                    id: progress
                    objectName: "progress"
                    width: parent.width
                    palette.midlight: Styles.progressTrackColor
                    palette.dark: Styles.progressFillColor
                    from: 0; to: 100
                    value: page.scanning ? (page.model.scanModel ? page.model.scanModel.progress : 0)
                                         : (page.model.updateModel ? page.model.updateModel.progress : 0)
                }
            }

            Row {
                width: parent.width
                spacing: Theme.paddingLarge
                AppButton {
                    objectName: "scanButton"
                    width: (parent.width - parent.spacing) / 2
                    icon.source: "qrc:/qml/svg/scan.svg"
                    text: page.scanning ? qsTrId("main_screen_scan_button_text_in_progress")
                                        : qsTrId("main_screen_scan_button_text_idle")
                    enabled: page.model.state !== "Initialization" && page.model.state !== "InitializationError"
                    onClicked: page.scanning ? controller.StopScan() : controller.StartScan()
                }
                AppButton {
                    objectName: "updateButton"
                    width: (parent.width - parent.spacing) / 2
                    icon.source: "qrc:/qml/svg/upd.svg"
                    text: page.updating ? qsTrId("main_screen_update_button_text_in_progress")
                                        : qsTrId("main_screen_update_button_text_idle")
                    enabled: page.model.state !== "Initialization" && page.model.state !== "InitializationError"
                    onClicked: page.updating ? controller.StopUpdate() : controller.StartUpdate()
                }
            }

            Label {
                objectName: "queuedMark"
                visible: page.model.isActionQueued
                width: parent.width
                wrapMode: Text.Wrap
                text: qsTrId("main_page_action_queued")
                color: Theme.highlightColor
            }

            Label {
                objectName: "topIssue"
                visible: page.warning && page.serviceAvailable
                width: parent.width
                wrapMode: Text.Wrap
                text: page.warning ? page.model.topIssue : ""
                color: "#e8a33d"
            }

            Rectangle { width: parent.width; height: 1; color: Theme.secondaryHighlightColor }

            Label {
                objectName: "lastScanStatus"
                width: parent.width
                wrapMode: Text.Wrap
                text: page.model.status
                visible: text !== ""
                font.pixelSize: Theme.fontSizeMedium
            }
            CaptionLabel {
                objectName: "lastScanDetails"
                text: page.model.actionInfo
                visible: text !== ""
            }
            Label {
                objectName: "basesStatus"
                width: parent.width
                wrapMode: Text.Wrap
                text: page.model.updateStatus
                visible: text !== ""
                font.pixelSize: Theme.fontSizeMedium
            }
            CaptionLabel {
                objectName: "basesDate"
                visible: !isNaN(page.model.basesDate.getTime())
                text: visible ? qsTrId("main_page_bases_date").arg(Qt.formatDateTime(
                          page.model.basesDate, qsTrId("main_screen_status_details_date_and_time_of_scan"))) : ""
            }
            CaptionLabel {
                objectName: "basesDetails"
                text: page.model.updateInfo
                visible: text !== ""
            }
        }
    }

    Column {
        id: bottomBar
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom; margins: Theme.paddingLarge }
        spacing: Theme.paddingMedium

        Rectangle { width: parent.width; height: 1; color: Theme.secondaryHighlightColor }

        Row {
            width: parent.width
            spacing: Theme.paddingLarge
            AppButton {
                objectName: "journalButton"
                width: (parent.width - parent.spacing) / 2
                icon.source: "qrc:/qml/svg/journal.svg"
                icon.color: "transparent"
                text: qsTrId("main_screen_event_log_button")
                flat: true
                onClicked: page.open(Qt.resolvedUrl("PasswordEntryPage.qml"), {target: "JournalPage.qml"})
            }
            AppButton {
                objectName: "settingsButton"
                width: (parent.width - parent.spacing) / 2
                icon.source: "qrc:/qml/svg/settings.svg"
                icon.color: "transparent"
                text: qsTrId("main_screen_settings_button")
                flat: true
                onClicked: page.open(Qt.resolvedUrl("PasswordEntryPage.qml"), {target: "SettingsPage.qml"})
            }
        }

        CaptionLabel {
            objectName: "appVersion"
            text: page.model.appVersion
            horizontalAlignment: Text.AlignHCenter
        }
    }
}
