// One running Direct Transfer session: the folder it goes to and where that
// folder is, how many files are done, its pace and the time left (or that it
// is paused), and pause, resume, cancel and the folder on the server. A shadow row of the
// fixed-length list takes no room.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "components"

Rectangle {
    id: row
    objectName: "activeSession"

    readonly property bool paused: status === "PAUSED"
    // The folder's own name and the place that holds it, from its server path.
    readonly property string folderPath: String(remote_path).replace(/\/+$/, "")
    readonly property string folderName: folderPath.substring(folderPath.lastIndexOf("/") + 1)
    readonly property string folderParent:
        folderPath.substring(0, Math.max(folderPath.lastIndexOf("/"), 0)) || "/"

    visible: !shadow
    implicitHeight: shadow ? 0 : column.height + 2 * Style.spacing
    radius: Style.radius
    color: uiBackground
    Accessible.role: Accessible.ListItem
    Accessible.name: description

    // Held by its top, and the row as high as the column is laid out: a filled
    // column, or its implicit height read while its texts wrap, would loop.
    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: Style.spacing
        spacing: 2

        RowLayout {
            Layout.fillWidth: true
            Text {
                objectName: "sessionDescription"
                Layout.fillWidth: true
                text: description
                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                color: primaryText
                font.pointSize: Style.fontSize
            }
            // The pace once there is one, "Paused" while paused.
            Text {
                objectName: "sessionState"
                text: (speed_text !== "" ? speed_text : qsTr("SESSION_RUNNING")) + tl.tr
                color: row.paused ? mediumGray : secondaryText
                font.pointSize: Style.smallFontSize
                font.bold: row.paused
            }
        }
        Text {
            objectName: "sessionDestination"
            Layout.fillWidth: true
            text: qsTr("SESSION_DESTINATION").arg(row.folderName).arg(row.folderParent) + tl.tr
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            color: secondaryText
            font.pointSize: Style.smallFontSize
        }
        ProgressBar {
            objectName: "sessionBar"
            Layout.fillWidth: true
            from: 0
            to: Math.max(total, 1)
            value: uploaded
            Accessible.name: sessionProgress.text
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: Style.spacing
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 0
                Text {
                    id: sessionProgress
                    objectName: "sessionProgress"
                    Layout.fillWidth: true
                    // Items: the folders a session makes on the server count too.
                    text: qsTr("SESSION_ITEMS_DONE", "", total).arg(api.format_number(uploaded, 0))
                          .arg(api.format_number(total, 0))
                          + tl.tr
                    color: secondaryText
                    font.pointSize: Style.smallFontSize
                    wrapMode: Text.WordWrap
                }
                Text {
                    objectName: "sessionTimeLeft"
                    Layout.fillWidth: true
                    visible: text !== ""
                    text: time_left
                    color: secondaryText
                    font.pointSize: Style.smallFontSize
                    wrapMode: Text.WordWrap
                }
            }
            SecondaryButton {
                objectName: "openSessionOnServer"
                text: qsTr("OPEN_ON_SERVER") + tl.tr
                onClicked: api.open_remote_document(engine, remote_ref, remote_path)
            }
            SecondaryButton {
                objectName: "pauseResumeSession"
                text: (row.paused ? qsTr("RESUME") : qsTr("PAUSE")) + tl.tr
                onClicked: row.paused ? api.resume_session(engine, uid)
                                      : api.pause_session(engine, uid)
            }
            SecondaryButton {
                objectName: "cancelSession"
                text: qsTr("CANCEL") + tl.tr
                onClicked: application.confirm_cancel_session(engine, uid,
                    row.folderName, Math.max(0, total - uploaded))
            }
        }
    }
}
