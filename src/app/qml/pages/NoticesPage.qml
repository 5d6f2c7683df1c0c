// The notices and licences of the third-party code in the application, as
// compiled into it.
import QtQuick 2.6
import QtQuick.Controls 2.5
import Sailfish.Silica 1.0
import Styles 1.0
import models.TextFileModel 1.0
import "../components"

AppPage {
    id: page
    objectName: "noticesPage"
    headerText: qsTrId("third_party_notices_title")
    iconSource: "qrc:/qml/svg/logo.svg"

    TextFileModel { id: notices; path: "qrc:/3rd_party_code.txt" }

    // The texts are laid out in their own lines (licences at 78 columns, with
    // rules, indented lists and tables): they keep those lines in a
    // fixed-pitch font, never wrapped again, and the list scrolls sideways as
    // far as the longest line reaches.
    readonly property var paragraphs: notices.text === "" ? [] : notices.text.split(/\n\s*\n/)
    readonly property string longestLine: {
        var longest = ""
        var lines = notices.text.split("\n")
        for (var i = 0; i < lines.length; ++i) {
            if (lines[i].length > longest.length) longest = lines[i]
        }
        return longest
    }
    readonly property font textFont: Qt.font({family: "monospace", pixelSize: Theme.fontSizeExtraSmall})
    TextMetrics { id: longest; font: page.textFont; text: page.longestLine }

    // One item per paragraph: only what shows is laid out.
    ListView {
        id: list
        objectName: "noticesList"
        anchors.fill: parent
        anchors.margins: Theme.paddingLarge
        clip: true
        spacing: Theme.paddingMedium
        contentWidth: Math.max(width, Math.ceil(longest.advanceWidth) + Theme.paddingSmall)
        flickableDirection: Flickable.AutoFlickIfNeeded
        boundsBehavior: Flickable.StopAtBounds
        model: page.paragraphs
        // In the margins, off the text.
        ScrollBar.vertical: ScrollBar {
            parent: list.parent
            anchors { left: list.right; top: list.top; bottom: list.bottom }
            policy: list.contentHeight > list.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
            palette.mid: Styles.controlBorderColor
        }
        ScrollBar.horizontal: ScrollBar {
            objectName: "noticesSideways"
            parent: list.parent
            anchors { left: list.left; right: list.right; top: list.bottom }
            policy: list.contentWidth > list.width ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
            palette.mid: Styles.controlBorderColor
        }
        delegate: Label {
            objectName: "noticesParagraph"
            width: implicitWidth
            wrapMode: Text.NoWrap
            textFormat: Text.PlainText
            text: modelData
            font: page.textFont
        }
    }
}
