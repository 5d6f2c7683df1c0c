// When scheduled scans run, and what the battery must allow.
import QtQuick 2.6
import QtQuick.Controls 2.5
import Sailfish.Silica 1.0
import models.ScheduledScanModel 1.0
import "../components"

AppPage {
    id: page
    objectName: "scanSchedulePage"
    headerText: qsTrId("settings_scan_schedule_header")
    iconSource: "qrc:/ic_scan_schedule"

    ScheduledScanModel { id: schedule }

    Flickable {
        id: flickable
        anchors.fill: parent
        contentHeight: column.height + 2 * Theme.paddingLarge
        clip: true
        // Where the page stands, while it runs on below the screen.
        ScrollBar.vertical: AppScrollBar {}
        Column {
            id: column
            x: Theme.paddingLarge
            y: Theme.paddingLarge
            width: parent.width - 2 * Theme.paddingLarge
            spacing: Theme.paddingMedium
            ScheduleChoice {
                width: parent.width
                scheduleIndex: schedule.scanScheduleIndex
                dayOfWeek: schedule.scanDayOfWeekIndex
                dayOfMonth: schedule.scanDayOfMonthIndex
                localTime: schedule.scanTime
                onScheduleSelected: schedule.scanScheduleIndex = index
                onDayOfWeekSelected: schedule.scanDayOfWeekIndex = day
                onDayOfMonthSelected: schedule.scanDayOfMonthIndex = day
                onTimeSelected: schedule.scanTime = localTime
            }
            AppCheckBox {
                objectName: "batteryCheck"
                width: parent.width
                text: qsTrId("schedule_battery_level")
                checked: schedule.checkBatteryLevel
                onToggled: schedule.checkBatteryLevel = checked
            }
            AppCheckBox {
                objectName: "chargingCheck"
                width: parent.width
                text: qsTrId("schedule_when_charging")
                checked: schedule.whenCharging
                onToggled: schedule.whenCharging = checked
            }
        }
    }
}
