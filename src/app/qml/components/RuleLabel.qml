// One password rule: a mark that turns green once the rule is met.
import QtQuick 2.6
import QtQuick.Controls 2.5
import Sailfish.Silica 1.0

Row {
    property alias text: rule.text
    property bool met: false
    spacing: Theme.paddingMedium
    Rectangle {
        width: Theme.fontSizeSmall; height: width; radius: width / 2
        anchors.verticalCenter: parent.verticalCenter
        color: met ? "#3bb273" : "transparent"
        border.color: met ? "#3bb273" : Theme.secondaryColor
        border.width: 2
    }
    Label {
        id: rule
        color: met ? Theme.primaryColor : Theme.secondaryColor
        font.pixelSize: Theme.fontSizeExtraSmall
    }
}
