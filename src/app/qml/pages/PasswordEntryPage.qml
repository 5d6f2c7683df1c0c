// The administrator password in front of the settings and the journal: a
// wrong entry counts, and after too many the field stays closed while the
// lock-out counts down.
import QtQuick 2.6
import QtQuick.Controls 2.5
import Sailfish.Silica 1.0
import models.PasswordValidator 1.0
import "../components"

AppPage {
    id: page
    objectName: "passwordEntryPage"
    // The guarded page, opened in place of this one once the password is right.
    property string target: "SettingsPage.qml"
    headerText: qsTrId("settings_auth_password_field_label")
    iconSource: "qrc:/qml/svg/logo.svg"
    initialFocus: password

    PasswordValidator { id: validator }

    function submit() {
        if (validator.isPasswordCorrect(password.text)) {
            password.text = ""
            if (page.StackView.view) page.StackView.view.replace(Qt.resolvedUrl(page.target))
        } else {
            password.text = ""
            wrong.visible = validator.canEnterPassword
        }
    }

    Column {
        x: Theme.paddingLarge
        y: Theme.paddingLarge
        width: parent.width - 2 * Theme.paddingLarge
        spacing: Theme.paddingLarge

        Label {
            width: parent.width
            wrapMode: Text.Wrap
            text: qsTrId("settings_auth_info_text")
        }
        AppTextField {
            id: password
            objectName: "passwordField"
            width: parent.width
            echoMode: TextInput.Password
            placeholderText: qsTrId("settings_auth_password_field_label")
            enabled: validator.canEnterPassword
            onAccepted: page.submit()
        }
        Label {
            id: wrong
            objectName: "wrongPassword"
            visible: false
            text: qsTrId("password_entry_wrong")
            color: "#ff7b6e"
        }
        Label {
            objectName: "lockoutText"
            width: parent.width
            wrapMode: Text.Wrap
            visible: page.serviceAvailable && !validator.canEnterPassword
            text: validator.statusText
            color: "#e8a33d"
            font.pixelSize: Theme.fontSizeMedium
        }
        Row {
            width: parent.width
            spacing: Theme.paddingLarge
            AppButton {
                width: (parent.width - parent.spacing) / 2
                text: qsTrId("settings_auth_go_back")
                flat: true
                onClicked: page.back()
            }
            AppButton {
                objectName: "continueButton"
                width: (parent.width - parent.spacing) / 2
                text: qsTrId("settings_auth_continue")
                enabled: validator.canEnterPassword && password.text !== ""
                onClicked: page.submit()
            }
        }
    }
}
