// Style values of the application's pages, all taken from the platform theme.
pragma Singleton
import QtQuick 2.0
import Sailfish.Silica 1.0

QtObject {
    readonly property real journalHeaderSize: Theme.fontSizeLarge
    readonly property color journalHeaderColor: Theme.secondaryHighlightColor
    readonly property real journalDetailsHeaderSize: Theme.fontSizeLarge
    readonly property color journalDetailsHeaderColor: Theme.secondaryHighlightColor
    readonly property real journalDetailsDateSize: Theme.fontSizeExtraSmall
    readonly property real journalDetailsSpaceAfterDateSize: Theme.itemSizeSmall
    readonly property real journalItemSpacing: Theme.paddingLarge * 1.1
    readonly property real journalSubtitleItemSize: Theme.itemSizeSmall
}
