// First step of the wizard: what the application does and its agreement,
// which the user accepts to go on.
import QtQuick 2.6
import QtQuick.Controls 2.5
import Sailfish.Silica 1.0
import Styles 1.0
import models.AgreementsController 1.0
import models.TextFileModel 1.0
import models.WizardController 1.0
import "../../components"

AppPage {
    id: page
    objectName: "welcomePage"
    headerText: qsTrId("wizard_welcome_title")
    iconSource: "qrc:/qml/svg/logo.svg"

    AgreementsController { id: agreements }
    WizardController { id: wizard }
    TextFileModel { id: eula; path: "qrc:/eula.html" }

    Column {
        id: intro
        x: Theme.paddingLarge
        y: Theme.paddingLarge
        width: parent.width - 2 * Theme.paddingLarge
        spacing: Theme.paddingMedium
        Label {
            width: parent.width
            wrapMode: Text.Wrap
            text: qsTrId("wizard_welcome_subtitle")
            font.pixelSize: Theme.fontSizeMedium
        }
    }
    Rectangle {
        id: frame
        anchors { left: parent.left; right: parent.right; top: intro.bottom; bottom: buttons.top
                  margins: Theme.paddingLarge }
        color: "#16324a"
        radius: Theme.paddingSmall
        Flickable {
            id: text
            objectName: "eulaText"
            anchors.fill: parent
            anchors.margins: Theme.paddingMedium
            contentHeight: agreement.height
            clip: true
            // Shown at rest, in the frame's margin, off the text: the
            // agreement runs on below the frame.
            ScrollBar.vertical: ScrollBar {
                parent: frame
                anchors { left: text.right; top: text.top; bottom: text.bottom }
                policy: text.contentHeight > text.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
                palette.mid: Styles.controlBorderColor
            }
            Label {
                id: agreement
                width: text.width
                wrapMode: Text.Wrap
                textFormat: Text.RichText
                text: eula.text
                font.pixelSize: Theme.fontSizeExtraSmall
            }
        }
    }
    Row {
        id: buttons
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom; margins: Theme.paddingLarge }
        spacing: Theme.paddingLarge
        AppButton {
            objectName: "goBackButton"
            width: (parent.width - parent.spacing) / 2
            flat: true
            // The agreement names this button.
            text: qsTrId("wizard_eula_go_back")
            onClicked: Qt.quit()
        }
        AppButton {
            objectName: "acceptButton"
            width: (parent.width - parent.spacing) / 2
            text: qsTrId("wizard_eula_accept")
            onClicked: {
                agreements.acceptCurrentEula()
                page.replaceAll(wizard.getNextPagePath())
            }
        }
    }
}
