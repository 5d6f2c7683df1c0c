// The notices and licences of the third-party code in the application, as
// compiled into it.
import QtQuick 2.6
import QtQuick.Controls 2.5
import Sailfish.Silica 1.0
import models.TextFileModel 1.0
import "../components"

AppPage {
    id: page
    objectName: "noticesPage"
    headerText: qsTrId("third_party_notices_title")
    iconSource: "qrc:/qml/svg/logo.svg"

    TextFileModel { id: notices; path: "qrc:/3rd_party_code.txt" }

    // One item per paragraph: only what shows is laid out.
    ListView {
        id: list
        objectName: "noticesList"
        anchors.fill: parent
        anchors.margins: Theme.paddingLarge
        clip: true
        spacing: Theme.paddingMedium
        model: notices.text === "" ? [] : notices.text.split(/\n\s*\n/)
        ScrollBar.vertical: ScrollBar {}
        delegate: Label {
            width: list.width
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: modelData
            font.pixelSize: Theme.fontSizeExtraSmall
        }
    }
}
