// The main action of a window.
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
        color: button.hovered ? primaryButtonTextHover : primaryButtonText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        implicitWidth: 96
        radius: Style.radius
        color: button.enabled ? (button.hovered || button.visualFocus ? primaryBgHover : primaryBg) : switchDisabled
    }
}
