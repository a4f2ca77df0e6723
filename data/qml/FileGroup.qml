// One list of the conflicts window: its title over the files of its model,
// each with what is known of it and the actions its kind allows, or a calm
// line when there are none.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "components"

ColumnLayout {
    id: group
    property alias title: titleText.text
    property alias emptyText: empty.text
    // A file model: the conflicts, the errors or the files left out.
    property var files: null
    // "conflict", "error" or "ignored": what a row says and offers.
    property string kind: "conflict"
    // The account and its local folder.
    property string engineUid: ""
    property string folder: ""
    // The tallest the list grows before it scrolls.
    property int maximumListHeight: 200
    readonly property int count: list.count

    // An action was taken on a row: the lists are to be read again.
    signal acted()

    Layout.fillWidth: true
    spacing: Style.spacing

    SectionTitle {
        id: titleText
        text: ""
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: (list.count > 0 ? Math.min(list.contentHeight, group.maximumListHeight)
                                        : empty.implicitHeight) + 2 * Style.spacing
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
            anchors.margins: Style.spacing
            clip: true
            spacing: Style.spacing
            model: group.files
            ScrollBar.vertical: ScrollBar {}
            delegate: ColumnLayout {
                id: row
                objectName: "fileRow"
                readonly property string fileName: name || ""
                // The pair's row, read once: the actions below reload the lists.
                readonly property var pairId: model.id
                readonly property string reasonKey: last_error || ""
                width: list.width
                spacing: 2
                Accessible.role: Accessible.ListItem
                Accessible.name: name || ""

                Text {
                    objectName: "fileName"
                    Layout.fillWidth: true
                    text: name || ""
                    elide: Text.ElideMiddle
                    color: primaryText
                    font.pointSize: Style.fontSize
                    font.bold: true
                }
                Text {
                    objectName: "fileFolder"
                    Layout.fillWidth: true
                    text: group.folderOf(local_parent_path) + tl.tr
                    elide: Text.ElideMiddle
                    color: secondaryText
                    font.pointSize: Style.smallFontSize
                }
                // What is known of both versions of a conflict.
                Text {
                    objectName: "localVersion"
                    Layout.fillWidth: true
                    visible: group.kind === "conflict"
                    text: qsTr("CONFLICT_LOCAL_VERSION").arg(last_local_update || qsTr("UNKNOWN_DATE"))
                          .arg(size || "") + tl.tr
                    wrapMode: Text.WordWrap
                    color: secondaryText
                    font.pointSize: Style.smallFontSize
                }
                Text {
                    objectName: "remoteVersion"
                    Layout.fillWidth: true
                    visible: group.kind === "conflict"
                    text: (last_contributor
                           ? qsTr("CONFLICT_REMOTE_VERSION_BY").arg(last_remote_update || qsTr("UNKNOWN_DATE"))
                                 .arg(last_contributor)
                           : qsTr("CONFLICT_REMOTE_VERSION").arg(last_remote_update || qsTr("UNKNOWN_DATE")))
                          + tl.tr
                    wrapMode: Text.WordWrap
                    color: secondaryText
                    font.pointSize: Style.smallFontSize
                }
                // Why an error or a file left out.
                Text {
                    objectName: "reason"
                    Layout.fillWidth: true
                    visible: group.kind !== "conflict"
                    text: group.reasonOf(last_error) + tl.tr
                    wrapMode: Text.WordWrap
                    color: group.kind === "error" ? errorContent : secondaryText
                    font.pointSize: Style.smallFontSize
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: Style.spacing + 4
                    LinkButton {
                        objectName: "keepLocalButton"
                        visible: group.kind === "conflict"
                        text: qsTr("CONFLICT_KEEP_LOCAL") + tl.tr
                        onClicked: {
                            api.resolve_with_local(group.engineUid, row.pairId)
                            group.acted()
                        }
                    }
                    LinkButton {
                        objectName: "keepRemoteButton"
                        visible: group.kind === "conflict"
                        text: qsTr("CONFLICT_KEEP_REMOTE") + tl.tr
                        onClicked: {
                            api.resolve_with_remote(group.engineUid, row.pairId)
                            group.acted()
                        }
                    }
                    LinkButton {
                        objectName: "retryButton"
                        visible: group.kind === "error"
                        text: qsTr("PAIR_RETRY") + tl.tr
                        onClicked: {
                            api.retry_pair(group.engineUid, row.pairId)
                            group.acted()
                        }
                    }
                    LinkButton {
                        objectName: "ignoreButton"
                        visible: group.kind === "error"
                        text: qsTr("PAIR_IGNORE") + tl.tr
                        onClicked: {
                            api.ignore_pair(group.engineUid, row.pairId, row.reasonKey)
                            group.acted()
                        }
                    }
                    LinkButton {
                        objectName: "syncAgainButton"
                        visible: group.kind === "ignored"
                        text: qsTr("PAIR_SYNC_AGAIN") + tl.tr
                        onClicked: {
                            api.unignore_pair(group.engineUid, row.pairId)
                            group.acted()
                        }
                    }
                    LinkButton {
                        objectName: "openFolderButton"
                        text: qsTr("SHOW_IN_FOLDER") + tl.tr
                        onClicked: {
                            var relative = String(local_path || "")
                            api.open_in_explorer(group.folder
                                                 + (relative.charAt(0) === "/" ? "" : "/") + relative)
                        }
                    }
                }
            }
        }
    }

    // The folder relative to the account's folder; its top has a name of its own.
    function folderOf(parent) {
        if (!parent || parent === "/" || parent === ".")
            return qsTr("TOP_FOLDER")
        return String(parent).replace(/^\//, "")
    }
    // A translated reason, never a key: a key without a text says so plainly.
    function reasonOf(key) {
        if (!key)
            return qsTr(kind === "error" ? "PAIR_ERROR_UNKNOWN" : "PAIR_IGNORED_UNKNOWN")
        var label = "PAIR_REASON_" + String(key).replace(/[^A-Za-z0-9]+/g, "_").toUpperCase()
        if (label.indexOf("PAIR_REASON_SYNC_HANDLER_") === 0)
            label = "PAIR_REASON_SYNC_HANDLER"
        var text = qsTr(label)
        if (text !== label && text !== "")
            return text
        return qsTr(kind === "error" ? "PAIR_ERROR_UNKNOWN" : "PAIR_IGNORED_UNKNOWN")
    }
}
