// Secondary text of the pages, wrapped to the page's width.
import QtQuick 2.6
import QtQuick.Controls 2.5
import Sailfish.Silica 1.0

Label {
    width: parent ? parent.width : implicitWidth
    wrapMode: Text.Wrap
    color: Theme.secondaryColor
    font.pixelSize: Theme.fontSizeExtraSmall
}
