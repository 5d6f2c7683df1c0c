// A radio choice whose circle reads against the page (the default style draws
// its border in the palette's mid tone, which the dark page all but hides) and
// whose text wraps on a narrow screen instead of losing its end.
import QtQuick 2.6
import QtQuick.Controls 2.5
import Styles 1.0

RadioDelegate {
    id: control
    palette.mid: Styles.controlBorderColor
    contentItem: Label {
        leftPadding: control.mirrored ? control.indicator.width + control.spacing : 0
        rightPadding: !control.mirrored ? control.indicator.width + control.spacing : 0
        text: control.text
        font: control.font
        color: control.palette.text
        wrapMode: Text.Wrap
        verticalAlignment: Text.AlignVCenter
    }
}
