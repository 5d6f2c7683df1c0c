// A button that looks disabled when it is (the dark palette alone does not
// show it). On a filled button the icon takes the text's colour: the icons'
// own blue all but vanishes on the button's; a flat button keeps it.
import QtQuick 2.6
import QtQuick.Controls 2.5

Button {
    opacity: enabled ? 1.0 : 0.4
    icon.color: flat ? "transparent" : palette.buttonText
}
