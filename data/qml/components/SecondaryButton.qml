// A side action: outlined, filled while the pointer is on it.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "."

Button {
    id: button
    implicitHeight: Style.buttonHeight
    // Room around the label, whichever font measures it.
    leftPadding: Style.buttonPadding
    rightPadding: Style.buttonPadding
    // A row that lacks room squeezes its texts, never a button's label.
    Layout.minimumWidth: implicitWidth
    font.pointSize: Style.fontSize
    Accessible.name: text
    contentItem: Text {
        text: button.text
        font: button.font
        color: button.hovered ? secondaryButtonTextHover : secondaryButtonText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        implicitWidth: 96
        radius: Style.radius
        color: button.hovered || button.visualFocus ? secondaryBgHover : secondaryBg
        border.width: 1
        border.color: secondaryButtonText
    }
}
