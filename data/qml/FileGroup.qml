// One list of the conflicts window: its title over the files of its model,
// or a calm line when there are none.
import QtQuick 2.15
import QtQuick.Layouts 1.15
import "components"

ColumnLayout {
    id: group
    property alias title: titleText.text
    property alias emptyText: empty.text
    // A file model: the conflicts, the errors or the files left out.
    property var model: null
    readonly property int count: list.count

    Layout.fillWidth: true
    spacing: Style.spacing

    SectionTitle { id: titleText }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: (list.count > 0 ? Math.min(list.contentHeight, 160)
                                        : empty.implicitHeight) + 2 * Style.margin
        radius: Style.radius
        color: uiBackground

        EmptyState {
            id: empty
            anchors.centerIn: parent
            width: parent.width - 2 * Style.margin
            visible: list.count === 0
        }
        ListView {
            id: list
            objectName: group.objectName + "List"
            anchors.fill: parent
            anchors.margins: Style.margin
            clip: true
            spacing: Style.spacing
            model: group.model
            // A Column, not a layout: its wrapped lines change height with its width.
            delegate: Column {
                objectName: "fileRow"
                width: list.width
                spacing: 0
                Accessible.role: Accessible.ListItem
                Accessible.name: name

                Text {
                    width: parent.width
                    text: name || ""
                    wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                    color: primaryText
                    font.pointSize: Style.fontSize
                }
                Text {
                    width: parent.width
                    // The error, else the folder that holds it (none at the top).
                    text: last_error
                          || (local_parent_path && local_parent_path !== "." ? local_parent_path : "")
                    visible: text !== ""
                    wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                    color: secondaryText
                    font.pointSize: Style.smallFontSize
                }
            }
        }
    }
}
