// The Direct Transfer sessions of one account: the running ones with their
// large items, and those already completed with their CSV export. The
// application chooses the account with setEngine and fills the three lists
// for it.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
import "components"

Rectangle {
    id: directTransfer
    objectName: "directTransfer"

    signal setEngine(string uid)

    // The account shown.
    property string engineUid: ""
    // The sessions running, and as many as last seen: one more is a new session.
    readonly property int runningCount: ActiveSessionModel.count_no_shadow
    property int seenRunning: 0

    color: lightTheme

    // A session that starts is what the user wants to follow.
    onSetEngine: {
        engineUid = uid
        if (ActiveSessionModel.count_no_shadow > 0)
            bar.currentIndex = 0
    }
    onRunningCountChanged: {
        if (runningCount > seenRunning)
            bar.currentIndex = 0
        seenRunning = runningCount
    }

    // Escape closes the window: a key no control of it took reaches here (a
    // maximised window is restored first, by the window itself).
    focus: true
    Keys.onEscapePressed: if (Window.window) Window.window.close()

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        WindowHeader {
            title: qsTr("DIRECT_TRANSFER") + tl.tr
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
                    visible: ActiveSessionModel.count_no_shadow === 0
                    text: qsTr("NO_RUNNING_SESSION") + tl.tr
                    detail: qsTr("NO_RUNNING_SESSION_DETAIL").arg(APP_NAME) + tl.tr
                }

                ColumnLayout {
                    anchors.fill: parent
                    spacing: Style.spacing
                    visible: ActiveSessionModel.count_no_shadow > 0

                    ListView {
                        id: sessions
                        objectName: "activeSessionsList"
                        Layout.fillWidth: true
                        Layout.preferredHeight: Math.min(contentHeight, parent.height / 2)
                        clip: true
                        interactive: contentHeight > height
                        model: ActiveSessionModel
                        delegate: ActiveSessionRow { width: sessions.width }
                    }

                    ListView {
                        id: items
                        objectName: "directTransferItemsList"
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        clip: true
                        model: DirectTransferModel
                        delegate: DirectTransferItemRow { width: items.width }
                    }
                }
            }

            Item {
                objectName: "completedSessions"

                EmptyState {
                    anchors.centerIn: parent
                    width: parent.width
                    visible: CompletedSessionModel.count === 0
                    text: qsTr("NO_COMPLETED_SESSION") + tl.tr
                }

                ListView {
                    id: completed
                    objectName: "completedSessionsList"
                    anchors.fill: parent
                    clip: true
                    spacing: Style.spacing
                    visible: CompletedSessionModel.count > 0
                    model: CompletedSessionModel
                    delegate: CompletedSessionRow { width: completed.width }
                }
            }
        }
    }
}
