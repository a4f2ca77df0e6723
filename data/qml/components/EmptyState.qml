// What a list shows while it has nothing: a calm line, and a second one that
// says what would appear here. A Column rather than a layout: its wrapped
// lines change height with its width, and a layout that saw that while it
// arranged them would loop on the text's metrics.
import QtQuick 2.15
import "."

Column {
    id: empty
    property alias text: mainText.text
    property alias detail: detailText.text

    spacing: 4

    Text {
        id: mainText
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        color: secondaryText
        font.pointSize: Style.fontSize
        wrapMode: Text.WordWrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        id: detailText
        width: parent.width
        visible: text !== ""
        horizontalAlignment: Text.AlignHCenter
        color: mediumGray
        font.pointSize: Style.smallFontSize
        wrapMode: Text.WordWrap
    }
}
