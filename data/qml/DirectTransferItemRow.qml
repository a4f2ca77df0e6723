// One large file of a running Direct Transfer, sent in chunks: its name, how
// much is sent, its speed and the time left or that it is paused, the linking
// step at the end, and pause, resume and cancel. A shadow row of the fixed-length list takes no room.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "components"

ColumnLayout {
    id: item
    objectName: "directTransferItem"

    readonly property bool paused: status === "PAUSED"
    readonly property real percent: Math.max(0, Math.min(100, Number(String(progress).replace(/,/g, "")) || 0))

    visible: !shadow
    height: shadow ? 0 : implicitHeight
    spacing: 2
    Accessible.role: Accessible.ListItem
    Accessible.name: name

    RowLayout {
        Layout.fillWidth: true
        Text {
            objectName: "itemName"
            Layout.fillWidth: true
            text: name
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            color: primaryText
            font.pointSize: Style.smallFontSize
        }
        Text {
            objectName: "itemProgress"
            text: finalizing && finalizing_status
                  ? finalizing_status
                  : (item.paused ? qsTr("ITEM_PAUSED_PROGRESS") : qsTr("ITEM_PROGRESS"))
                    .arg(transferred).arg(filesize) + tl.tr
            color: secondaryText
            font.pointSize: Style.smallFontSize
        }
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: Style.spacing
        ProgressBar {
            objectName: "itemBar"
            Layout.fillWidth: true
            from: 0
            to: 100
            value: item.percent
            indeterminate: finalizing
            Accessible.name: name
        }
        SecondaryButton {
            objectName: "pauseResumeItem"
            visible: !finalizing
            text: (item.paused ? qsTr("RESUME") : qsTr("PAUSE")) + tl.tr
            onClicked: item.paused
                       ? api.resume_transfer("upload", engine, uid, true)
                       : api.pause_transfer("upload", engine, uid, item.percent, true)
        }
        SecondaryButton {
            objectName: "cancelItem"
            visible: !finalizing
            text: qsTr("CANCEL") + tl.tr
            onClicked: application.confirm_cancel_transfer(engine, uid, name)
        }
    }
    // Paused, the line above says so.
    RowLayout {
        Layout.fillWidth: true
        spacing: Style.spacing
        visible: !item.paused && !finalizing && speed_text !== ""
        Text {
            objectName: "itemSpeed"
            text: speed_text
            color: secondaryText
            font.pointSize: Style.smallFontSize
        }
        Text {
            objectName: "itemTimeLeft"
            Layout.fillWidth: true
            text: time_left
            color: secondaryText
            font.pointSize: Style.smallFontSize
            wrapMode: Text.WordWrap
        }
    }
}
