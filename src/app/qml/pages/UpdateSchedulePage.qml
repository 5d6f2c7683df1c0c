// When scheduled updates run.
import QtQuick 2.6
import QtQuick.Controls 2.5
import Sailfish.Silica 1.0
import models.ScheduledUpdateModel 1.0
import "../components"

AppPage {
    id: page
    objectName: "updateSchedulePage"
    headerText: qsTrId("update_schedule_header")
    iconSource: "qrc:/ic_update_schedule"

    ScheduledUpdateModel { id: schedule }

    ScheduleChoice {
        x: Theme.paddingLarge
        y: Theme.paddingLarge
        width: parent.width - 2 * Theme.paddingLarge
        scheduleIndex: schedule.updateScheduleIndex
        dayOfWeek: schedule.updateDayOfWeekIndex
        dayOfMonth: schedule.updateDayOfMonthIndex
        localTime: schedule.updateTime
        onScheduleSelected: schedule.updateScheduleIndex = index
        onDayOfWeekSelected: schedule.updateDayOfWeekIndex = day
        onDayOfMonthSelected: schedule.updateDayOfMonthIndex = day
        onTimeSelected: schedule.updateTime = localTime
    }
}
