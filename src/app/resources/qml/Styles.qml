// Style values of the application's pages, taken from the platform theme
// where it has them.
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

    // What marks a control apart from the page, read at 3:1 or more against
    // what surrounds it: the border of check boxes, radio buttons and text
    // fields and scroll bars' handles (7.6:1 on the page); the progress bar's
    // track (3.8:1 on the page), on which its fill reads at 3.8:1; a
    // button's fill (3.3:1 on the page, white on it at 5.0:1). Pressed, a
    // button is darker (white on it at 8.8:1) and edged in the border
    // colour, the darker fill alone being too close to the page.
    readonly property color controlBorderColor: "#8fb4d0"
    readonly property color buttonColor: "#2474b0"
    readonly property color buttonPressedColor: "#1a4e75"
    readonly property color progressTrackColor: "#5e7d96"
    readonly property color progressFillColor: "#e6f2fb"
}
