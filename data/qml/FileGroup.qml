// One list of the conflicts window: its title over its files, or a calm
// line when there are none.
import QtQuick 2.15
import QtQuick.Layouts 1.15
import "components"

ColumnLayout {
    id: group
    property alias title: titleText.text
    property alias emptyText: empty.text
    default property alias content: list.data

    Layout.fillWidth: true
    spacing: Style.spacing

    SectionTitle { id: titleText }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: Math.max(list.implicitHeight, empty.implicitHeight) + 2 * Style.margin
        radius: Style.radius
        color: uiBackground

        EmptyState {
            id: empty
            anchors.centerIn: parent
            width: parent.width - 2 * Style.margin
            visible: list.children.length === 0
        }
        ColumnLayout {
            id: list
            anchors.fill: parent
            anchors.margins: Style.margin
        }
    }
}
