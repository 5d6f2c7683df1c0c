// Second step of the wizard: why the administrator password exists; goes on
// to choosing it.
import QtQuick 2.6
import QtQuick.Controls 2.5
import Sailfish.Silica 1.0
import "../../components"

AppPage {
    id: page
    objectName: "aboutPasswordPage"
    headerText: qsTrId("wizard_about_password_title")
    iconSource: "qrc:/qml/svg/logo.svg"

    Column {
        x: Theme.paddingLarge
        y: Theme.paddingLarge
        width: parent.width - 2 * Theme.paddingLarge
        spacing: Theme.paddingLarge
        Repeater {
            model: [qsTrId("wizard_about_password_part_1"), qsTrId("wizard_about_password_part_2"),
                    qsTrId("wizard_about_password_part_3")]
            delegate: Label {
                width: parent.width
                wrapMode: Text.Wrap
                text: modelData
                font.pixelSize: Theme.fontSizeMedium
            }
        }
    }
    AppButton {
        objectName: "continueButton"
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom; margins: Theme.paddingLarge }
        text: qsTrId("wizard_about_password_continue")
        onClicked: page.open(Qt.resolvedUrl("PasswordSetup.qml"))
    }
}
