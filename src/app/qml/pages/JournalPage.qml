// The journal, newest first: each row shows the event's type, time,
// initiator and outcome; a row opens its details.
import QtQuick 2.6
import QtQuick.Controls 2.5
import Sailfish.Silica 1.0
import Styles 1.0
import models.JournalModel 1.0
import "../components"
import "journal.js" as JournalTexts

AppPage {
    id: page
    objectName: "journalPage"
    headerText: qsTrId("journal_title")
    iconSource: "qrc:/qml/svg/journal.svg"

    JournalFilteredProxyModel {
        id: events
        filterEventType0: GlobalJournalFilterConfig.filterEventType0
        filterEventType1: GlobalJournalFilterConfig.filterEventType1
        filterEventType2: GlobalJournalFilterConfig.filterEventType2
        filterEventType3: GlobalJournalFilterConfig.filterEventType3
        filterEventType4: GlobalJournalFilterConfig.filterEventType4
        filterEventType5: GlobalJournalFilterConfig.filterEventType5
        filterEventType6: GlobalJournalFilterConfig.filterEventType6
        filterEventType7: GlobalJournalFilterConfig.filterEventType7
        filterEventType8: GlobalJournalFilterConfig.filterEventType8
        filterEventType9: GlobalJournalFilterConfig.filterEventType9
        filterEventType10: GlobalJournalFilterConfig.filterEventType10
    }

    ListView {
        id: list
        objectName: "journalList"
        anchors.fill: parent
        clip: true
        model: events
        // No current row: one would move down as rows come above it, and the
        // view's unseen highlight glide after it for minutes, rendering all
        // the while.
        currentIndex: -1
        // Where the list stands, always shown while it is taller than the page.
        ScrollBar.vertical: AppScrollBar {
            objectName: "journalScrollBar"
        }
        header: Item {
            width: list.width
            height: Styles.journalSubtitleItemSize + (readFailed.visible ? readFailed.height : 0)
            Label {
                x: Theme.paddingLarge
                anchors.verticalCenter: filterButton.verticalCenter
                text: qsTrId("journal_subtitle") + " · " + qsTrId("journal_sourted_by")
                color: Styles.journalHeaderColor
            }
            AppButton {
                id: filterButton
                objectName: "filterButton"
                anchors.right: parent.right
                anchors.rightMargin: Theme.paddingLarge
                y: (Styles.journalSubtitleItemSize - height) / 2
                flat: true
                text: qsTrId("journal_filter")
                onClicked: page.open(Qt.resolvedUrl("JournalFilterPage.qml"))
            }
            // Rows may be missing while the service cannot read them; the
            // model asks again on its own.
            Label {
                id: readFailed
                objectName: "journalReadFailed"
                x: Theme.paddingLarge
                y: Styles.journalSubtitleItemSize
                width: parent.width - 2 * Theme.paddingLarge
                visible: events.readFailed
                wrapMode: Text.Wrap
                text: qsTrId("journal_read_failed")
                color: Theme.highlightColor
            }
        }
        delegate: ItemDelegate {
            width: list.width
            // A row grows when its lines wrap on a narrow screen.
            height: Math.max(Theme.itemSizeLarge, texts.height + topPadding + bottomPadding)
            onClicked: page.open(Qt.resolvedUrl("JournalDetailsPage.qml"),
                                 {type: model.type, start: model.start, initiator: model.initiator,
                                  success: model.success, extendedInfo: events.detailsAt(index)})
            contentItem: Item {
                Rectangle {
                    id: mark
                    width: Theme.paddingSmall
                    height: parent.height
                    objectName: "mark"
                    color: JournalTexts.markColor(model.type, model.success, model.extendedInfo)
                }
                Column {
                    id: texts
                    x: mark.width + Theme.paddingMedium
                    width: parent.width - x - more.width - Theme.paddingSmall
                    anchors.verticalCenter: parent.verticalCenter
                    Label {
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: JournalTexts.typeText(model.type)
                        font.pixelSize: Theme.fontSizeMedium
                    }
                    Label {
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: JournalTexts.dateText(model.start) + " · " + JournalTexts.initiatorText(model.initiator)
                              + " · " + JournalTexts.outcomeText(model.type, model.success, model.extendedInfo)
                        color: Theme.secondaryColor
                        font.pixelSize: Theme.fontSizeExtraSmall
                    }
                }
                Image {
                    id: more
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    source: "qrc:/journal_more"
                    width: Theme.fontSizeMedium; height: width
                    sourceSize.width: width; sourceSize.height: height
                }
            }
        }
    }
}
