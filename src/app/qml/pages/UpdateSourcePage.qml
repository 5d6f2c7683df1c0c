// Where updates come from: our servers or an address the user types, checked
// as it is typed.
import QtQuick 2.6
import QtQuick.Controls 2.5
import Sailfish.Silica 1.0
import models.SettingsController 1.0
import "../components"
import "../components/address.js" as Address

AppPage {
    id: page
    objectName: "updateSourcePage"
    headerText: qsTrId("update_source_header")
    iconSource: "qrc:/ic_update_source"

    SettingsController { id: settings }
    readonly property bool customSelected: sources.customChecked
    readonly property bool urlValid: settings.isUrlValid(url.text)
    // Why the address is refused; the reminder of the address's form only
    // where the form is what is wrong (a bad host, port or character has the
    // right one).
    function refusal(problem) {
        if (problem === qsTrId("settings_custom_update_source_problem_not_an_address")
                || problem === qsTrId("settings_custom_update_source_problem_scheme")
                || problem === qsTrId("settings_custom_update_source_problem_no_host"))
            return problem + "\n" + qsTrId("settings_custom_update_source_hint_invalid_input")
        return problem
    }
    // The address the service holds after the last save; empty before.
    property string savedSource: ""

    // A long address makes the page taller than the screen: the column
    // scrolls inside it.
    Flickable {
        id: flickable
        objectName: "sourceFlickable"
        anchors.fill: parent
        contentHeight: column.height + 2 * Theme.paddingLarge
        clip: true
        ScrollBar.vertical: AppScrollBar {}
    }

    Column {
        id: column
        parent: flickable.contentItem
        x: Theme.paddingLarge
        y: Theme.paddingLarge
        width: parent.width - 2 * Theme.paddingLarge
        spacing: Theme.paddingMedium

        Repeater {
            id: sources
            property bool customChecked: false
            model: settings.updateSourceModel
            delegate: AppRadioDelegate {
                objectName: "source" + model.id
                width: parent.width
                text: model.name
                checked: model.selected
                onCheckedChanged: if (model.id === 1) sources.customChecked = checked
                onClicked: settings.updateSourceSelected(model.id)
                Component.onCompleted: if (model.id === 1) sources.customChecked = checked
            }
        }
        CaptionLabel { text: qsTrId("settings_custom_update_source_description") }
        AppTextField {
            id: url
            objectName: "urlField"
            width: parent.width
            enabled: page.customSelected
            // A stored password shows as the mask; left so, it stands for
            // the stored one when saved.
            text: settings.updateCustomSource
            placeholderText: qsTrId("settings_custom_update_source_example")
            inputMethodHints: Qt.ImhUrlCharactersOnly
        }
        Label {
            objectName: "urlHint"
            width: parent.width
            wrapMode: Text.Wrap
            visible: url.text !== ""
            text: page.urlValid ? qsTrId("settings_custom_update_source_hint_valid_input")
                                : page.refusal(settings.urlProblem(url.text))
            color: page.urlValid ? "#3bb273" : "#ff7b6e"
            font.pixelSize: Theme.fontSizeExtraSmall
        }
        Row {
            width: parent.width
            spacing: Theme.paddingLarge
            AppButton {
                width: (parent.width - parent.spacing) / 2
                flat: true
                text: qsTrId("settings_custom_update_source_go_back")
                onClicked: page.back()
            }
            AppButton {
                objectName: "saveSourceButton"
                width: (parent.width - parent.spacing) / 2
                // Off for an empty address: the default sources have their
                // own choice above.
                enabled: page.customSelected && settings.canSave(url.text)
                text: qsTrId("settings_custom_update_source_confirm")
                onClicked: {
                    if (!settings.updateCustomSourceSelected(url.text)) return
                    // What the service stored is what the next update uses.
                    page.savedSource = settings.updateCustomSourceAddress()
                    url.text = settings.shownSource(page.savedSource)
                }
            }
        }
        Label {
            objectName: "savedSource"
            width: parent.width
            wrapMode: Text.Wrap
            // Only while the typed address is the one in use; a password in
            // the address is never shown once typed.
            visible: page.customSelected && page.savedSource !== ""
                     && settings.shownSource(page.savedSource) === url.text
            text: qsTrId("settings_custom_update_source_saved").arg(Address.wrappable(settings.shownSource(page.savedSource)))
            Accessible.name: qsTrId("settings_custom_update_source_saved").arg(settings.shownSource(page.savedSource))
            color: "#3bb273"
            font.pixelSize: Theme.fontSizeExtraSmall
        }
    }
}
