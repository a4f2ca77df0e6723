// The review tasks of one account. The application chooses the account with
// setEngine and shows or hides the "refresh" button through its height.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "../components"

Rectangle {
    id: taskManager
    objectName: "taskManager"

    signal setEngine(string uid)
    // Always 0: the one section of the window.
    signal setSection(int index)

    // The account shown.
    property string engineUid: ""

    color: lightTheme

    onSetEngine: engineUid = uid

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        WindowHeader {
            title: qsTr("TASKS_WINDOW_TITLE") + tl.tr
            subtitle: qsTr("TASKS_DESCRIPTION") + tl.tr
        }

        // Hidden (height 0) until the application offers a refresh.
        Item {
            Layout.fillWidth: true
            Layout.preferredHeight: refresh.height
            visible: refresh.height > 0

            Rectangle {
                id: refresh
                objectName: "refresh"
                width: parent.width
                height: 0
                clip: true
                color: refreshBackground

                Text {
                    anchors.fill: parent
                    anchors.leftMargin: Style.margin
                    anchors.rightMargin: Style.margin
                    verticalAlignment: Text.AlignVCenter
                    text: qsTr("TASKS_CHANGED") + tl.tr
                    color: primaryText
                    font.pointSize: Style.smallFontSize
                    elide: Text.ElideRight
                }
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: Style.margin
            EmptyState {
                anchors.centerIn: parent
                width: parent.width
                text: qsTr("NO_TASKS") + tl.tr
                detail: qsTr("NO_TASKS_DETAIL") + tl.tr
            }
        }
    }
}
