// Removing the application from the device: offered only where the
// application may remove itself; otherwise the page says who removes it.
import QtQuick 2.6
import QtQuick.Controls 2.5
import Sailfish.Silica 1.0
import models.UninstallController 1.0
import "../components"

AppPage {
    id: page
    objectName: "uninstallPage"
    headerText: qsTrId("uninstall_title")
    iconSource: "qrc:/ic_delete"

    UninstallController { id: uninstall }
    readonly property bool allowed: uninstall.canUninstall()

    Column {
        x: Theme.paddingLarge
        y: Theme.paddingLarge
        width: parent.width - 2 * Theme.paddingLarge
        spacing: Theme.paddingLarge

        Label {
            width: parent.width
            wrapMode: Text.Wrap
            text: qsTrId("uninstall_text")
            font.pixelSize: Theme.fontSizeMedium
        }
        Label {
            objectName: "uninstallNotAllowed"
            visible: !page.allowed
            width: parent.width
            wrapMode: Text.Wrap
            text: qsTrId("uninstall_not_allowed")
            color: "#e8a33d"
        }
        AppButton {
            objectName: "uninstallButton"
            width: parent.width
            text: qsTrId("uninstall_button")
            enabled: page.allowed
            onClicked: uninstall.uninstallSelf()
        }
    }
}
