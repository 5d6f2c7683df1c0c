// The part the scan and update schedule pages share: how often, on which
// weekday or day of the month, and at what local time.
import QtQuick 2.6
import QtQuick.Controls 2.5
import Sailfish.Silica 1.0
import "../components"

Column {
    id: choice
    property int scheduleIndex: 0
    property int dayOfWeek: 0
    // Day of the month from 0 (the 1st) to 30.
    property int dayOfMonth: 0
    // Local time as hour * 256 + minute.
    property int localTime: 0
    signal scheduleSelected(int index)
    signal dayOfWeekSelected(int day)
    signal dayOfMonthSelected(int day)
    signal timeSelected(int localTime)

    spacing: Theme.paddingSmall
    readonly property bool needsTime: scheduleIndex >= 4  // daily, weekly, monthly

    Label { text: qsTrId("schedule_how_often"); color: Theme.highlightColor }
    AppComboBox {
        objectName: "scheduleBox"
        width: parent.width
        model: [qsTrId("schedule_never"), qsTrId("schedule_hourly"), qsTrId("schedule_every_6_hours"),
                qsTrId("schedule_every_12_hours"), qsTrId("schedule_daily"), qsTrId("schedule_weekly"),
                qsTrId("schedule_monthly")]
        currentIndex: choice.scheduleIndex
        onActivated: choice.scheduleSelected(index)
    }
    Label { visible: choice.scheduleIndex === 5; text: qsTrId("schedule_weekday") }
    AppComboBox {
        objectName: "weekdayBox"
        visible: choice.scheduleIndex === 5
        width: parent.width
        model: [qsTrId("weekday_0"), qsTrId("weekday_1"), qsTrId("weekday_2"), qsTrId("weekday_3"),
                qsTrId("weekday_4"), qsTrId("weekday_5"), qsTrId("weekday_6")]
        currentIndex: choice.dayOfWeek
        onActivated: choice.dayOfWeekSelected(index)
    }
    Label { visible: choice.scheduleIndex === 6; text: qsTrId("schedule_day_of_month") }
    SpinBox {
        objectName: "dayOfMonthBox"
        visible: choice.scheduleIndex === 6
        from: 1; to: 31
        value: choice.dayOfMonth + 1
        onValueModified: choice.dayOfMonthSelected(value - 1)
    }
    Label { visible: choice.needsTime; text: qsTrId("schedule_local_time") }
    Row {
        visible: choice.needsTime
        spacing: Theme.paddingMedium
        SpinBox {
            id: hours
            objectName: "hourBox"
            from: 0; to: 23
            value: Math.floor(choice.localTime / 256)
            textFromValue: function(v) { return (v < 10 ? "0" : "") + v }
            onValueModified: choice.timeSelected(value * 256 + minutes.value)
        }
        Label { text: ":"; anchors.verticalCenter: parent.verticalCenter; font.pixelSize: Theme.fontSizeLarge }
        SpinBox {
            id: minutes
            objectName: "minuteBox"
            from: 0; to: 59
            value: choice.localTime % 256
            textFromValue: function(v) { return (v < 10 ? "0" : "") + v }
            onValueModified: choice.timeSelected(hours.value * 256 + value)
        }
    }
}
