// A page of the application: the theme's dark colours and a title bar. A
// page pushed above another has a back control in its title bar and is left
// with the Escape and Back keys (and Alt+Left), a swipe from the left edge
// or a right click, as the platform's page stack does. While the service is away the title bar says so and the page's
// content waits, disabled, until the service is back.
import QtQuick 2.6
import QtQuick.Controls 2.5
import Sailfish.Silica 1.0
import Styles 1.0
import models.ServiceStatus 1.0

Page {
    id: page
    property alias headerText: heading.text
    property string iconSource: ""

    palette.window: "#10202e"
    palette.windowText: Theme.primaryColor
    palette.text: Theme.primaryColor
    palette.base: "#1c3347"
    palette.button: Styles.buttonColor
    palette.buttonText: Theme.primaryColor
    palette.highlight: Theme.highlightColor
    palette.highlightedText: Theme.primaryColor
    palette.light: "#3a5870"
    palette.mid: "#2c4459"
    palette.midlight: "#2c4459"  // a pressed list item's background
    palette.dark: "#8fb4d0"
    font.pixelSize: Theme.fontSizeSmall

    background: Rectangle { color: "#10202e" }
    // Whether the page can go back to the one below it.
    readonly property bool canGoBack: StackView.view !== null && StackView.index > 0
    readonly property bool serviceAvailable: ServiceStatus.available

    contentItem.enabled: serviceAvailable

    header: Column {
        width: page.width
        Rectangle {
            width: parent.width
            // A title too long for one line wraps; the bar grows to hold it.
            height: Math.max(Theme.itemSizeMedium, heading.height + 2 * Theme.paddingMedium)
            color: "#16324a"
            Row {
                id: titleRow
                anchors.fill: parent
                anchors.leftMargin: page.canGoBack ? 0 : Theme.paddingLarge
                spacing: Theme.paddingMedium
                ToolButton {
                    objectName: "backButton"
                    visible: page.canGoBack
                    width: Theme.itemSizeMedium; height: width
                    anchors.verticalCenter: parent.verticalCenter
                    icon.source: "qrc:/ic_back"
                    icon.color: "transparent"
                    icon.width: Theme.fontSizeLarge; icon.height: Theme.fontSizeLarge
                    focusPolicy: Qt.NoFocus
                    background: Rectangle { color: parent.down ? "#1f4a6b" : "transparent" }
                    Accessible.name: qsTrId("navigation_back")
                    onClicked: page.back()
                }
                Image {
                    visible: page.iconSource !== ""
                    source: page.iconSource
                    width: Theme.fontSizeLarge; height: width
                    sourceSize.width: width; sourceSize.height: height
                    anchors.verticalCenter: parent.verticalCenter
                }
                Label {
                    id: heading
                    objectName: "pageTitle"
                    // What the back control and the icon leave of the bar.
                    width: titleRow.width - x - Theme.paddingLarge
                    anchors.verticalCenter: parent.verticalCenter
                    wrapMode: Text.Wrap
                    font.pixelSize: Theme.fontSizeLarge
                    color: Theme.highlightColor
                }
            }
        }
        Rectangle {
            objectName: "serviceUnavailable"
            visible: !page.serviceAvailable
            width: parent.width
            height: visible ? unavailableText.implicitHeight + 2 * Theme.paddingMedium : 0
            color: "#5c3a10"
            Label {
                id: unavailableText
                x: Theme.paddingLarge
                width: parent.width - 2 * Theme.paddingLarge
                anchors.verticalCenter: parent.verticalCenter
                wrapMode: Text.Wrap
                text: qsTrId("service_unavailable")
                color: Theme.primaryColor
            }
        }
    }

    // The back gestures. Presses that start neither at the left edge nor
    // with the right button go on to the page's content.
    MouseArea {
        parent: page
        anchors.fill: parent
        z: 10
        enabled: page.canGoBack
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        property real swipeStart: -1
        onPressed: {
            swipeStart = -1
            if (mouse.button === Qt.RightButton) return
            if (mouse.x > Theme.paddingLarge) {
                mouse.accepted = false
                return
            }
            swipeStart = mouse.x
        }
        onReleased: {
            if (mouse.button === Qt.RightButton
                    || (swipeStart >= 0 && mouse.x - swipeStart > page.width / 4)) {
                page.back()
            }
            swipeStart = -1
        }
    }

    // The item that takes the keyboard as the page opens (a page whose first
    // step is typing names its field); the page itself otherwise.
    property Item initialFocus: null
    // Keys reach the page from whatever has the focus inside it.
    StackView.onActivated: (initialFocus && initialFocus.enabled ? initialFocus : page).forceActiveFocus()
    Keys.onPressed: {
        if (!page.canGoBack) return
        if (event.key === Qt.Key_Escape || event.key === Qt.Key_Back
                || (event.key === Qt.Key_Left && (event.modifiers & Qt.AltModifier))) {
            event.accepted = true
            page.back()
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
