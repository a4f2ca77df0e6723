// One tab of a window's tab bar: dark and underlined while it is current.
import QtQuick 2.15
import QtQuick.Controls 2.15
import "."

TabButton {
    id: tab
    font.pointSize: Style.fontSize
    Accessible.name: text
    contentItem: Text {
        text: tab.text
        font: tab.font
        color: tab.checked ? focusedTab : unfocusedTab
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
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
