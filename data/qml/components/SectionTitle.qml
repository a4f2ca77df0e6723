// The title of a group of settings or of a list.
import QtQuick 2.15
import QtQuick.Layouts 1.15
import "."

Text {
    Layout.fillWidth: true
    color: primaryText
    font.pointSize: Style.sectionFontSize
    font.bold: true
    elide: Text.ElideRight
    Accessible.role: Accessible.Heading
    Accessible.name: text
}
