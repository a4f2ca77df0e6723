// A side action: outlined, filled while the pointer is on it.
import QtQuick 2.15
import QtQuick.Controls 2.15
import "."

Button {
    id: button
    implicitHeight: Style.buttonHeight
    font.pointSize: Style.fontSize
    Accessible.name: text
    contentItem: Text {
        text: button.text
        font: button.font
        color: button.hovered ? secondaryButtonTextHover : secondaryButtonText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        implicitWidth: 96
        radius: Style.radius
        color: button.hovered || button.visualFocus ? secondaryBgHover : secondaryBg
        border.width: 1
        border.color: secondaryButtonText
    }
}
