// A text field whose edge reads against the page (the default style draws it
// in the palette's mid tone, which the dark page all but hides) and whose
// placeholder wraps on a narrow screen instead of losing its end.
import QtQuick 2.6
import QtQuick.Controls 2.5
import Sailfish.Silica 1.0
import Styles 1.0

TextField {
    id: field
    palette.mid: Styles.controlBorderColor
    placeholderTextColor: Theme.secondaryColor
    // The style's placeholder is not exposed: found among the field's items.
    Component.onCompleted: {
        for (var i = 0; i < children.length; ++i) {
            var item = children[i]
            if (item !== background && item.elide !== undefined && item.wrapMode !== undefined) {
                item.elide = Text.ElideNone
                item.wrapMode = Text.Wrap
                item.font.pixelSize = Theme.fontSizeExtraSmall
            }
        }
    }
}
