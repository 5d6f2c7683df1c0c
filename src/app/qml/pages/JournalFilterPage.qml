// Which event types the journal shows; the choice is shared by every journal
// page and reset when the application leaves the foreground.
import QtQuick 2.6
import QtQuick.Controls 2.5
import Sailfish.Silica 1.0
import models.JournalModel 1.0
import "../components"
import "journal.js" as JournalTexts

AppPage {
    id: page
    objectName: "journalFilterPage"
    headerText: qsTrId("journal_filter")
    iconSource: "qrc:/qml/svg/journal.svg"

    ListView {
        id: list
        anchors.fill: parent
        clip: true
        model: 11
        // On a small screen the last types lie below the page's end.
        ScrollBar.vertical: AppScrollBar {}
        delegate: AppCheckDelegate {
            width: parent ? parent.width : 0
            height: Theme.itemSizeSmall
            text: JournalTexts.typeText(index)
            checked: GlobalJournalFilterConfig["filterEventType" + index]
            onToggled: GlobalJournalFilterConfig["filterEventType" + index] = checked
        }
    }
}
