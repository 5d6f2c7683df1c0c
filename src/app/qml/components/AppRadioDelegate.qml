// A radio choice whose circle reads against the page: the default style draws
// its border in the palette's mid tone, which the dark page all but hides.
import QtQuick 2.6
import QtQuick.Controls 2.5
import Styles 1.0

RadioDelegate {
    palette.mid: Styles.controlBorderColor
}
