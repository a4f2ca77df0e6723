// One tab of a window's tab bar: dark and underlined while it is current.
// As wide as its label: the bar's equal shares cut the longer labels of a
// language or a font.
import QtQuick 2.15
import QtQuick.Controls 2.15
import "."

TabButton {
    id: tab
    width: implicitWidth
    leftPadding: Style.spacing + 4
    rightPadding: Style.spacing + 4
    font.pointSize: Style.fontSize
    Accessible.name: text
    contentItem: Text {
        text: tab.text
        font: tab.font
        color: tab.checked ? focusedTab : unfocusedTab
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        implicitHeight: 40
        color: lightTheme
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: tab.checked ? 2 : 1
            color: tab.checked ? focusedUnderline : unfocusedUnderline
        }
    }
}
