// The platform theme's values that the application's styles read, at the
// scale of a 720-pixel-wide phone screen.
pragma Singleton
import QtQuick 2.0

QtObject {
    readonly property real fontSizeExtraSmall: 24
    readonly property real fontSizeSmall: 28
    readonly property real fontSizeMedium: 32
    readonly property real fontSizeLarge: 40
    readonly property real fontSizeExtraLarge: 50

    readonly property real itemSizeSmall: 80
    readonly property real itemSizeMedium: 100
    readonly property real itemSizeLarge: 120

    readonly property real paddingSmall: 6
    readonly property real paddingMedium: 12
    readonly property real paddingLarge: 24

    readonly property color primaryColor: "#ffffff"
    readonly property color secondaryColor: "#b0ffffff"
    readonly property color highlightColor: "#38a7f5"
    readonly property color secondaryHighlightColor: "#5aa9e0"
}
