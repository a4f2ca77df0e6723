// One Direct Transfer session that ended: when, how many files, the folder
// it went to; its CSV report made on request, then opened or shown in its
// folder; the folder on the server.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "components"

Rectangle {
    id: row
    objectName: "completedSession"

    // The CSV file, "async_gen" while it is written, empty before.
    readonly property string csvFile: csv_path === "async_gen" ? "" : csv_path
    readonly property bool exporting: csv_path === "async_gen"
    readonly property bool cancelled: status === "CANCELLED"
    readonly property string folderPath: String(remote_path).replace(/\/+$/, "")
    readonly property string folderName: folderPath.substring(folderPath.lastIndexOf("/") + 1)
    readonly property string folderParent:
        folderPath.substring(0, Math.max(folderPath.lastIndexOf("/"), 0)) || "/"

    implicitHeight: column.implicitHeight + 2 * Style.spacing
    radius: Style.radius
    color: uiBackground
    Accessible.role: Accessible.ListItem
    Accessible.name: description

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: Style.spacing
        spacing: 2

        RowLayout {
            Layout.fillWidth: true
            Text {
                objectName: "completedDescription"
                Layout.fillWidth: true
                text: description
                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                color: primaryText
                font.pointSize: Style.fontSize
            }
            Text {
                objectName: "completedCount"
                // A cancelled session tells how far it went of what it planned.
                text: (row.cancelled
                       ? qsTr("SESSION_ITEMS_SENT_OF_PLANNED", "", planned_items)
                             .arg(api.format_number(uploaded, 0)).arg(api.format_number(planned_items, 0))
                       : qsTr("SESSION_ITEMS_SENT", "", uploaded).arg(api.format_number(uploaded, 0)))
                      + tl.tr
                color: secondaryText
                font.pointSize: Style.smallFontSize
            }
        }
        Text {
            objectName: "completedDestination"
            Layout.fillWidth: true
            text: qsTr("SESSION_DESTINATION").arg(row.folderName).arg(row.folderParent) + tl.tr
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            color: secondaryText
            font.pointSize: Style.smallFontSize
        }
        Text {
            objectName: "completedOn"
            Layout.fillWidth: true
            text: completed_on
            color: mediumGray
            font.pointSize: Style.smallFontSize
        }
        Flow {
            Layout.fillWidth: true
            Layout.topMargin: 4
            spacing: Style.spacing
            layoutDirection: Qt.RightToLeft

            SecondaryButton {
                objectName: "openCompletedOnServer"
                text: qsTr("OPEN_ON_SERVER") + tl.tr
                onClicked: api.open_remote_document(engine, remote_ref, remote_path)
            }
            SecondaryButton {
                objectName: "exportCsv"
                visible: row.csvFile === "" && !row.exporting
                text: qsTr("EXPORT_CSV") + tl.tr
                onClicked: api.generate_csv(String(uid), engine)
            }
            Text {
                objectName: "csvExporting"
                visible: row.exporting
                height: Style.buttonHeight
                verticalAlignment: Text.AlignVCenter
                text: qsTr("CSV_EXPORTING") + tl.tr
                color: secondaryText
                font.pointSize: Style.smallFontSize
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            SecondaryButton {
                objectName: "showCsvInFolder"
                visible: row.csvFile !== ""
                text: qsTr("SHOW_IN_FOLDER") + tl.tr
                onClicked: api.open_in_explorer(row.csvFile)
            }
            SecondaryButton {
                objectName: "openCsv"
                visible: row.csvFile !== ""
                text: qsTr("OPEN_CSV") + tl.tr
                onClicked: api.open_local("", row.csvFile)
            }
        }
    }
}
