// The wizard's password choice: the rules turn green as they are met, the
// repeat must match, and only then can the password be stored.
import QtQuick 2.6
import QtQuick.Controls 2.5
import Sailfish.Silica 1.0
import models.PasswordValidator 1.0
import models.WizardController 1.0
import "../../components"

AppPage {
    id: page
    objectName: "passwordSetupPage"
    headerText: qsTrId("wizard_password_title")
    iconSource: "qrc:/qml/svg/logo.svg"
    initialFocus: password

    PasswordValidator { id: validator }
    WizardController { id: wizard }

    Column {
        x: Theme.paddingLarge
        y: Theme.paddingLarge
        width: parent.width - 2 * Theme.paddingLarge
        spacing: Theme.paddingMedium

        Label { width: parent.width; wrapMode: Text.Wrap; text: qsTrId("wizard_password_info") }
        RuleLabel { objectName: "ruleLength"; text: qsTrId("wizard_password_at_least_8"); met: validator.isLengthEnough }
        RuleLabel {
            objectName: "ruleCase"
            text: qsTrId("wizard_password_upper_case_and_lower_case")
            met: validator.hasVariousCapitalization
        }
        RuleLabel { objectName: "ruleDigits"; text: qsTrId("wizard_password_digits"); met: validator.hasDigits }
        RuleLabel { objectName: "ruleSymbols"; text: qsTrId("wizard_password_symbols"); met: validator.hasSpecSymbols }
        AppTextField {
            id: password
            objectName: "newPasswordField"
            width: parent.width
            echoMode: TextInput.Password
            placeholderText: qsTrId("wizard_password_hint")
            onTextChanged: { validator.validate(text); validator.confirm(repeat.text) }
        }
        AppTextField {
            id: repeat
            objectName: "repeatPasswordField"
            width: parent.width
            echoMode: TextInput.Password
            placeholderText: qsTrId("wizard_password_reapeat_password")
            onTextChanged: validator.confirm(text)
        }
        Label {
            objectName: "mismatch"
            visible: repeat.text !== "" && !validator.arePasswordsPartiallyEqual
            text: qsTrId("wizard_password_passwords_dont_match")
            color: "#ff7b6e"
        }
    }
    AppButton {
        objectName: "finishButton"
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom; margins: Theme.paddingLarge }
        text: qsTrId("wizard_welcome_continue")
        enabled: validator.canFinishPasswordSetup
        onClicked: if (validator.finishPasswordSetup()) page.replaceAll(wizard.getNextPagePath())
    }
}
