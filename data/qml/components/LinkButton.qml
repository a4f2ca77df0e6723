// A quiet action inside a row of text: link-coloured, underlined while the
// pointer or the keyboard is on it.
import QtQuick 2.15
import QtQuick.Controls 2.15
import "."

AbstractButton {
    id: button
    property color color: interactiveLink

    implicitWidth: label.implicitWidth + leftPadding + rightPadding
    implicitHeight: label.implicitHeight + topPadding + bottomPadding
    padding: 2
    font.pointSize: Style.smallFontSize
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: text
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    contentItem: Text {
        id: label
        text: button.text
        color: button.color
        font.pointSize: button.font.pointSize
        font.underline: button.hovered || button.visualFocus
        verticalAlignment: Text.AlignVCenter
    }
    background: null
}
