// A button that looks disabled when it is (the dark palette alone does not
// show it). On a filled button the icon takes the text's colour: the icons'
// own blue all but vanishes on the button's; a flat button keeps it.
// Pressed, it is darker and edged, so that its shape still stands out from
// the page (the style's pressed fill all but merges with it).
import QtQuick 2.6
import QtQuick.Controls 2.5
import Styles 1.0

Button {
    id: control
    opacity: enabled ? 1.0 : 0.4
    icon.color: flat ? "transparent" : palette.buttonText

    background: Rectangle {
        implicitWidth: 100
        implicitHeight: 40
        visible: !control.flat || control.down
        color: control.down ? Styles.buttonPressedColor
                            : control.flat ? "transparent" : control.palette.button
        border.width: control.down || control.visualFocus ? 2 : 0
        border.color: control.visualFocus ? control.palette.highlight : Styles.controlBorderColor
    }
}
