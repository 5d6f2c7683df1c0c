// A drop-down whose list reads like the page: the page's font and colours
// (the list opens above the page, where the page's font and palette do not
// reach), the selected entry marked by a darker row, never by a light one.
// Pressed or open, it is darker and edged, as a pressed button.
import QtQuick 2.6
import QtQuick.Window 2.2
import QtQuick.Controls 2.5
import Sailfish.Silica 1.0
import Styles 1.0

ComboBox {
    id: control
    // The arrows (the palette's dark tone by default) read on the button.
    palette.dark: Theme.primaryColor

    background: Rectangle {
        implicitWidth: 140
        implicitHeight: 40
        visible: !control.flat || control.down
        color: control.down ? Styles.buttonPressedColor : control.palette.button
        border.width: control.down || (!control.editable && control.visualFocus) ? 2 : 0
        border.color: control.visualFocus ? control.palette.highlight : Styles.controlBorderColor
    }

    delegate: ItemDelegate {
        width: control.width
        height: Theme.itemSizeSmall
        highlighted: control.highlightedIndex === index
        contentItem: Label {
            text: modelData
            font.pixelSize: control.font.pixelSize
            font.bold: control.currentIndex === index
            color: Theme.primaryColor
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            color: highlighted || control.currentIndex === index ? "#2c4459" : "#1c3347"
        }
    }

    popup: Popup {
        y: control.height
        width: control.width
        height: Math.min(contentItem.implicitHeight + 2 * padding, control.Window.height - topMargin - bottomMargin)
        topMargin: Theme.paddingSmall
        bottomMargin: Theme.paddingSmall
        padding: 1

        contentItem: ListView {
            clip: true
            implicitHeight: contentHeight
            model: control.popup.visible ? control.delegateModel : null
            currentIndex: control.highlightedIndex
            ScrollIndicator.vertical: ScrollIndicator { }
        }
        background: Rectangle {
            color: "#1c3347"
            border.color: "#8fb4d0"
        }
    }
}
