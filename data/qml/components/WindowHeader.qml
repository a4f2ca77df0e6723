// The band at the top of a window: its title and an optional line below.
import QtQuick 2.15
import QtQuick.Layouts 1.15
import "."

Rectangle {
    id: header
    property alias title: titleText.text
    property alias subtitle: subtitleText.text

    Layout.fillWidth: true
    implicitHeight: Style.headerHeight + (subtitleText.text ? subtitleText.implicitHeight : 0)
    color: uiBackground

    ColumnLayout {
        anchors.fill: parent
        anchors.leftMargin: Style.margin
        anchors.rightMargin: Style.margin
        spacing: 2

        Item { Layout.fillHeight: true }
        Text {
            id: titleText
            Layout.fillWidth: true
            color: primaryText
            font.pointSize: Style.titleFontSize
            font.bold: true
            elide: Text.ElideRight
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Text {
            id: subtitleText
            Layout.fillWidth: true
            visible: text !== ""
            color: secondaryText
            font.pointSize: Style.smallFontSize
            wrapMode: Text.WordWrap
        }
        Item { Layout.fillHeight: true }
    }

    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: unfocusedUnderline
    }
}
