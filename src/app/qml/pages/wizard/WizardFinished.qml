// Last step of the wizard: set-up is complete (no scan has run yet, so
// nothing is said about protection); on to the main page.
import QtQuick 2.6
import QtQuick.Controls 2.5
import Sailfish.Silica 1.0
import models.WizardController 1.0
import "../../components"

AppPage {
    id: page
    objectName: "wizardFinishedPage"
    headerText: qsTrId("wizard_finished_title")
    iconSource: "qrc:/qml/svg/logo.svg"

    WizardController { id: wizard }

    Column {
        anchors.centerIn: parent
        width: parent.width - 2 * Theme.paddingLarge
        spacing: Theme.paddingLarge
        Label {
            objectName: "finishedText"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: qsTrId("wizard_finished_subtitle")
            font.pixelSize: Theme.fontSizeMedium
        }
    }
    AppButton {
        objectName: "continueButton"
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom; margins: Theme.paddingLarge }
        text: qsTrId("wizard_welcome_continue")
        onClicked: page.replaceAll(wizard.getNextPagePath())
    }
}
