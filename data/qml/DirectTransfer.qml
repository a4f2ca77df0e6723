// The Direct Transfer sessions of one account: the running ones with their
// items, and those already completed. The application chooses the account
// with setEngine.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "components"

Rectangle {
    id: directTransfer
    objectName: "directTransfer"

    signal setEngine(string uid)

    // The account shown.
    property string engineUid: ""

    color: lightTheme

    onSetEngine: engineUid = uid

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        WindowHeader {
            title: qsTr("DIRECT_TRANSFER_WINDOW_TITLE") + tl.tr
            subtitle: qsTr("DIRECT_TRANSFER_DESCRIPTION") + tl.tr
        }

        TabBar {
            id: bar
            objectName: "directTransferTabs"
            Layout.fillWidth: true
            Layout.leftMargin: Style.margin
            Layout.rightMargin: Style.margin
            background: Rectangle { color: lightTheme }

            TabHeader { objectName: "runningTab"; text: qsTr("RUNNING_SESSIONS") + tl.tr }
            TabHeader { objectName: "completedTab"; text: qsTr("COMPLETED_SESSIONS") + tl.tr }
        }

        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: Style.margin
            currentIndex: bar.currentIndex

            Item {
                objectName: "runningSessions"
                EmptyState {
                    anchors.centerIn: parent
                    width: parent.width
                    text: qsTr("NO_RUNNING_SESSION") + tl.tr
                    detail: qsTr("NO_RUNNING_SESSION_DETAIL").arg(APP_NAME) + tl.tr
                }
            }
            Item {
                objectName: "completedSessions"
                EmptyState {
                    anchors.centerIn: parent
                    width: parent.width
                    text: qsTr("NO_COMPLETED_SESSION") + tl.tr
                }
            }
        }
    }
}
