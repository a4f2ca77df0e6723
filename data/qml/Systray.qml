// The tray popup: the state of the accounts at a glance, the update offer,
// the files synchronised last, and the way out.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "components"

Rectangle {
    id: systray
    objectName: "systray"

    // QML to the application.
    signal appUpdate(string version)
    signal getLastFiles(string uid)
    // The application to QML.
    signal updateAvailable()
    signal updateProgress(int percent)
    signal setStatus(string sync, string error, string update)

    property string syncState: ""
    property string errorState: ""
    property string updateState: ""
    property int updatePercent: -1
    readonly property string accountUid: EngineModel.count > 0 ? EngineModel.get(0, "uid") : ""

    implicitWidth: 320
    implicitHeight: 440
    color: lightTheme
    border.width: 1
    border.color: lightGray

    onSetStatus: {
        syncState = sync
        errorState = error
        updateState = update
    }
    onUpdateAvailable: updateState = updateState || "update_available"
    onUpdateProgress: updatePercent = percent

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 1
        spacing: 0

        // The application and the state of the accounts.
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: Style.headerHeight + 8
            color: uiBackground

            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: Style.margin - 4
                anchors.rightMargin: Style.margin - 4
                spacing: Style.spacing + 4

                Image {
                    Layout.preferredWidth: 32
                    Layout.preferredHeight: 32
                    source: "../icons/app_icon.svg"
                    sourceSize.width: 32
                    sourceSize.height: 32
                    Accessible.ignored: true
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        Layout.fillWidth: true
                        text: APP_NAME
                        color: primaryText
                        font.pointSize: Style.sectionFontSize
                        font.bold: true
                        elide: Text.ElideRight
                    }
                    Text {
                        id: statusText
                        objectName: "statusText"
                        Layout.fillWidth: true
                        text: systray.statusLabel() + tl.tr
                        color: systray.errorState ? errorContent : secondaryText
                        font.pointSize: Style.smallFontSize
                        elide: Text.ElideRight
                        Accessible.name: text
                    }
                }
            }
        }

        // An update on offer, or being installed.
        Rectangle {
            objectName: "updateBanner"
            Layout.fillWidth: true
            visible: systray.updateState !== "" && systray.updateState !== "up_to_date"
            implicitHeight: updateColumn.implicitHeight + 2 * Style.spacing
            color: uiBackground

            ColumnLayout {
                id: updateColumn
                anchors.fill: parent
                anchors.margins: Style.spacing
                anchors.leftMargin: Style.margin
                anchors.rightMargin: Style.margin
                Text {
                    Layout.fillWidth: true
                    text: (systray.updatePercent >= 0 ? qsTr("UPDATING") : qsTr("UPDATE_AVAILABLE")) + tl.tr
                    color: primaryText
                    font.pointSize: Style.smallFontSize
                    wrapMode: Text.WordWrap
                }
                ProgressBar {
                    objectName: "updateProgress"
                    Layout.fillWidth: true
                    visible: systray.updatePercent >= 0
                    from: 0
                    to: 100
                    value: Math.max(0, systray.updatePercent)
                    Accessible.name: qsTr("UPDATING") + tl.tr
                }
            }
        }

        SectionTitle {
            Layout.leftMargin: Style.margin
            Layout.rightMargin: Style.margin
            Layout.topMargin: Style.margin
            text: qsTr("LAST_SYNCED_FILES") + tl.tr
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: Style.margin
            EmptyState {
                anchors.centerIn: parent
                width: parent.width
                text: qsTr("NO_SYNCED_FILES") + tl.tr
                detail: qsTr("NO_SYNCED_FILES_DETAIL") + tl.tr
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: unfocusedUnderline
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: Style.spacing + 4
            // Direct Transfer for the first account: the dialog that starts
            // one, and the window that follows them.
            SecondaryButton {
                objectName: "directTransferButton"
                visible: systray.accountUid !== ""
                text: qsTr("SEND_FILES") + tl.tr
                onClicked: api.open_server_folders(systray.accountUid)
            }
            SecondaryButton {
                objectName: "transfersButton"
                visible: systray.accountUid !== ""
                text: qsTr("TRANSFERS") + tl.tr
                onClicked: api.open_direct_transfer(systray.accountUid)
            }
            Item { Layout.fillWidth: true }
            SecondaryButton {
                objectName: "quitButton"
                text: qsTr("QUIT") + tl.tr
                onClicked: application.exit_app()
            }
        }
    }

    // The line under the application's name: the first trouble, else what
    // the synchronisation does.
    function statusLabel() {
        switch (errorState) {
        case "root_lost": return qsTr("STATUS_ROOT_LOST")
        case "auth_expired": return qsTr("AUTH_EXPIRED")
        case "conflicted": return qsTr("STATUS_CONFLICTED")
        case "error": return qsTr("STATUS_ERROR")
        }
        switch (syncState) {
        case "restart": return qsTr("RESTART_NEEDED_STATUS").arg(APP_NAME)
        case "suspended": return qsTr("STATUS_SUSPENDED")
        case "syncing": return qsTr("STATUS_SYNCING")
        }
        return qsTr("STATUS_UP_TO_DATE")
    }
}
