// The vertical scroll bar of a page's list or flickable
// (`ScrollBar.vertical: AppScrollBar {}`): always shown while the content is
// taller than the view, and no handle at all when there is nothing to scroll.
import QtQuick 2.6
import QtQuick.Controls 2.5
import Styles 1.0

ScrollBar {
    // Attached to a view, the bar's parent is that view.
    policy: parent && parent.contentHeight > parent.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
    palette.mid: Styles.controlBorderColor
    visible: size < 1.0
}
