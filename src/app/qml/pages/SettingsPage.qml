// The settings: where the bases come from and when scans and updates run.
import QtQuick 2.6
import QtQuick.Controls 2.5
import Sailfish.Silica 1.0
import "../components"

AppPage {
    id: page
    objectName: "settingsPage"
    headerText: qsTrId("settings_title")
    iconSource: "qrc:/qml/svg/settings.svg"

    Column {
        x: Theme.paddingLarge
        y: Theme.paddingLarge
        width: parent.width - 2 * Theme.paddingLarge
        spacing: Theme.paddingMedium

        Label { text: qsTrId("settings_scan_schedule_subtitle"); color: Theme.highlightColor }
        ItemDelegate {
            objectName: "scanScheduleItem"
            width: parent.width
            icon.source: "qrc:/ic_scan_schedule"
            icon.color: "transparent"
            text: qsTrId("settings_scan_schedule")
            onClicked: page.open(Qt.resolvedUrl("ScanSchedulePage.qml"))
        }
        Label { text: qsTrId("settings_bases_update_subtitle"); color: Theme.highlightColor }
        ItemDelegate {
            objectName: "updateSourceItem"
            width: parent.width
            icon.source: "qrc:/ic_update_source"
            icon.color: "transparent"
            text: qsTrId("settings_bases_update_source")
            onClicked: page.open(Qt.resolvedUrl("UpdateSourcePage.qml"))
        }
        ItemDelegate {
            objectName: "updateScheduleItem"
            width: parent.width
            icon.source: "qrc:/ic_update_schedule"
            icon.color: "transparent"
            text: qsTrId("settings_bases_update_schedule")
            onClicked: page.open(Qt.resolvedUrl("UpdateSchedulePage.qml"))
        }
        Label { text: qsTrId("settings_about_subtitle"); color: Theme.highlightColor }
        ItemDelegate {
            objectName: "noticesItem"
            width: parent.width
            icon.source: "qrc:/journal_more"
            icon.color: "transparent"
            text: qsTrId("settings_third_party_notices")
            onClicked: page.open(Qt.resolvedUrl("NoticesPage.qml"))
        }
        ItemDelegate {
            objectName: "uninstallItem"
            width: parent.width
            icon.source: "qrc:/ic_delete"
            icon.color: "transparent"
            text: qsTrId("settings_uninstall")
            onClicked: page.open(Qt.resolvedUrl("UninstallPage.qml"))
        }
    }
}
