// A page of the application: the theme's dark colours and a title bar.
import QtQuick 2.6
import QtQuick.Controls 2.5
import Sailfish.Silica 1.0

Page {
    id: page
    property alias headerText: heading.text
    property string iconSource: ""

    palette.window: "#10202e"
    palette.windowText: Theme.primaryColor
    palette.text: Theme.primaryColor
    palette.base: "#1c3347"
    palette.button: "#1f6aa0"  // white on it reads at 5.8:1
    palette.buttonText: Theme.primaryColor
    palette.highlight: Theme.highlightColor
    palette.highlightedText: Theme.primaryColor
    palette.light: "#3a5870"
    palette.mid: "#2c4459"
    palette.dark: "#8fb4d0"
    font.pixelSize: Theme.fontSizeSmall

    background: Rectangle { color: "#10202e" }
    header: Rectangle {
        height: Theme.itemSizeMedium
        color: "#16324a"
        Row {
            anchors.fill: parent
            anchors.leftMargin: Theme.paddingLarge
            spacing: Theme.paddingMedium
            Image {
                visible: page.iconSource !== ""
                source: page.iconSource
                width: Theme.fontSizeLarge; height: width
                sourceSize.width: width; sourceSize.height: height
                anchors.verticalCenter: parent.verticalCenter
            }
            Label {
                id: heading
                anchors.verticalCenter: parent.verticalCenter
                font.pixelSize: Theme.fontSizeLarge
                color: Theme.highlightColor
            }
        }
    }

    // Opens `url` above this page, when the page is on a stack.
    function open(url, properties) {
        if (StackView.view) StackView.view.push(url, properties || {})
    }
    function back() {
        if (StackView.view) StackView.view.pop()
    }
    // Replaces the whole stack by `url` (the wizard's next step).
    function replaceAll(url) {
        if (StackView.view) StackView.view.replace(null, url)
    }
}
