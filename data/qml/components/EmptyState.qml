// What a list shows while it has nothing: a calm line, and a second one that
// says what would appear here.
import QtQuick 2.15
import QtQuick.Layouts 1.15
import "."

ColumnLayout {
    id: empty
    property alias text: mainText.text
    property alias detail: detailText.text

    spacing: 4

    Text {
        id: mainText
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        color: secondaryText
        font.pointSize: Style.fontSize
        wrapMode: Text.WordWrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        id: detailText
        Layout.fillWidth: true
        visible: text !== ""
        horizontalAlignment: Text.AlignHCenter
        color: mediumGray
        font.pointSize: Style.smallFontSize
        wrapMode: Text.WordWrap
    }
}
