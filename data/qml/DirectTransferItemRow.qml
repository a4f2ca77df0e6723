// One large file of a running Direct Transfer, sent in chunks: its name, how
// much is sent, and the linking step at the end. A shadow row of the
// fixed-length list takes no room.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "components"

ColumnLayout {
    objectName: "directTransferItem"

    visible: !shadow
    height: shadow ? 0 : implicitHeight
    spacing: 2

    RowLayout {
        Layout.fillWidth: true
        Text {
            Layout.fillWidth: true
            text: name
            elide: Text.ElideMiddle
            color: primaryText
            font.pointSize: Style.smallFontSize
        }
        Text {
            text: finalizing && finalizing_status ? finalizing_status
                                                  : transferred + " / " + filesize
            color: secondaryText
            font.pointSize: Style.smallFontSize
        }
    }
    ProgressBar {
        Layout.fillWidth: true
        from: 0
        to: 100
        value: parseFloat(progress)
        indeterminate: finalizing
    }
}
