// One running Direct Transfer session: where it goes, how far it is, and
// pause or resume. A shadow row of the fixed-length list takes no room.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "components"

Rectangle {
    id: row
    objectName: "activeSession"

    readonly property bool paused: status === "PAUSED"

    visible: !shadow
    implicitHeight: shadow ? 0 : column.implicitHeight + 2 * Style.spacing
    radius: Style.radius
    color: uiBackground
    Accessible.role: Accessible.ListItem
    Accessible.name: description

    RowLayout {
        anchors.fill: parent
        anchors.margins: Style.spacing
        spacing: Style.spacing

        ColumnLayout {
            id: column
            Layout.fillWidth: true
            spacing: 2

            RowLayout {
                Layout.fillWidth: true
                Text {
                    Layout.fillWidth: true
                    text: description
                    elide: Text.ElideMiddle
                    color: primaryText
                    font.pointSize: Style.fontSize
                }
                Text {
                    objectName: "sessionProgress"
                    text: progress
                    color: secondaryText
                    font.pointSize: Style.smallFontSize
                }
            }
            ProgressBar {
                Layout.fillWidth: true
                from: 0
                to: Math.max(total, 1)
                value: uploaded
            }
            Text {
                Layout.fillWidth: true
                text: remote_path
                elide: Text.ElideMiddle
                color: mediumGray
                font.pointSize: Style.smallFontSize
            }
        }

        SecondaryButton {
            objectName: "pauseResumeSession"
            text: (row.paused ? qsTr("RESUME") : qsTr("PAUSE")) + tl.tr
            onClicked: row.paused ? api.resume_session(engine, uid) : api.pause_session(engine, uid)
        }
    }
}
