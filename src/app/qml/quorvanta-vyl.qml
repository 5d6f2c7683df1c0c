// The application's window content: a stack of pages that starts where the
// first-run wizard says (the main page once the wizard is done).
import QtQuick 2.6
import QtQuick.Controls 2.5
import models.WizardController 1.0

Item {
    id: root
    width: 720
    height: 1280

    WizardController { id: wizard }

    StackView {
        id: stack
        objectName: "pageStack"
        anchors.fill: parent
        focus: true
        Component.onCompleted: push(wizard.getNextPagePath())
    }
}
