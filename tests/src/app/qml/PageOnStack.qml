// A page as the application opens every page but the first ones of a run:
// pushed above another, its title bar with the back control.
import QtQuick 2.6
import QtQuick.Controls 2.5

StackView {
    objectName: "pageStack"
    property string page
    property var pageProperties: ({})
    initialItem: Item {}
    Component.onCompleted: push(page, pageProperties, StackView.Immediate)
}
