// The Sync section: pausing every account, what a local deletion does, and,
// for the chosen account, its disk usage, what still waits to be synchronized
// and which server interface its pages open in.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "components"

SettingsSection {
    id: sync
    title: qsTr("SECTION_SYNC") + tl.tr
    description: qsTr("SYNC_DESCRIPTION") + tl.tr

    property bool paused: api.is_paused()
    readonly property int accountIndex: accounts.currentIndex
    readonly property string uid: accountIndex >= 0 ? EngineModel.get(accountIndex, "uid") : ""
    readonly property string folder: accountIndex >= 0 ? EngineModel.get(accountIndex, "folder") : ""
    // What the bridge says, read again on a timer while the section shows.
    property var shares: []
    property string freeText: ""
    property string otherText: ""
    property string syncedText: ""
    property int pending: 0
    property int conflicts: 0
    property int errors: 0
    property bool restartNeeded: api.restart_needed()
    property string serverUi: ""

    function refresh() {
        paused = api.is_paused()
        restartNeeded = api.restart_needed()
        if (uid === "") {
            shares = []
            return
        }
        shares = api.get_disk_space_info_to_width(uid, folder, 100)
        freeText = api.get_free_disk_space(folder)
        otherText = api.get_used_space_without_synced(uid, folder)
        syncedText = api.get_ferrow_disk_space(uid)
        pending = api.get_syncing_count(uid)
        conflicts = api.get_conflicts(uid).length
        errors = api.get_errors(uid).length
        var forced = EngineModel.get(accountIndex, "force_ui")
        serverUi = forced !== "" ? forced : EngineModel.get(accountIndex, "wui")
    }

    function chooseUi(value) {
        api.set_server_ui(uid, value)
        refresh()
        webUi.checked = Qt.binding(function() { return sync.serverUi !== "jsf" })
        jsfUi.checked = Qt.binding(function() { return sync.serverUi === "jsf" })
    }

    onUidChanged: refresh()
    onVisibleChanged: if (visible) refresh()
    Component.onCompleted: refresh()

    Timer {
        interval: 5000
        repeat: true
        running: sync.visible
        onTriggered: sync.refresh()
    }
    Connections {
        target: manager
        function onSuspended() { sync.paused = true }
        function onResumed() { sync.paused = false }
        function onRestartNeeded() { sync.restartNeeded = true }
    }

    // ----- a change that takes effect at the next start
    RowLayout {
        objectName: "restartRow"
        Layout.fillWidth: true
        visible: sync.restartNeeded
        spacing: Style.spacing
        Text {
            Layout.fillWidth: true
            text: qsTr("RESTART_NEEDED_MSG").arg(APP_NAME) + tl.tr
            color: warningContent
            font.pointSize: Style.fontSize
            wrapMode: Text.WordWrap
        }
        PrimaryButton {
            objectName: "restartButton"
            text: qsTr("RESTART_NOW") + tl.tr
            onClicked: api.restart_application()
        }
    }
    Connections {
        target: EngineModel
        function onUiChanged(uid) { if (uid === sync.uid) sync.refresh() }
    }

    // ----- every account
    RowLayout {
        Layout.fillWidth: true
        spacing: Style.spacing
        Text {
            objectName: "syncState"
            Layout.fillWidth: true
            text: (sync.paused ? qsTr("STATUS_SUSPENDED")
                : feat_synchronization.enabled ? qsTr("SYNC_RUNNING") : qsTr("SYNC_FEATURE_OFF")) + tl.tr
            color: sync.paused ? warningContent : primaryText
            font.pointSize: Style.fontSize
            wrapMode: Text.WordWrap
        }
        SecondaryButton {
            objectName: "suspendButton"
            text: (sync.paused ? qsTr("RESUME") : qsTr("PAUSE")) + tl.tr
            // suspend(true) resumes.
            onClicked: {
                api.suspend(sync.paused)
                sync.paused = api.is_paused()
            }
        }
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: Style.spacing
        Text {
            Layout.fillWidth: true
            text: qsTr("DELETION_BEHAVIOR") + tl.tr
            color: primaryText
            font.pointSize: Style.fontSize
            wrapMode: Text.WordWrap
        }
        ComboBox {
            id: deletion
            objectName: "deletionBehavior"
            readonly property var values: ["unsync", "delete_server"]
            Layout.preferredWidth: 220
            font.pointSize: Style.fontSize
            model: [qsTr("DELETION_BEHAVIOR_UNSYNC") + tl.tr, qsTr("DELETION_BEHAVIOR_DELETE_SERVER") + tl.tr]
            currentIndex: Math.max(0, values.indexOf(api.get_deletion_behavior()))
            onActivated: api.set_deletion_behavior(values[index])
            Accessible.name: qsTr("DELETION_BEHAVIOR") + tl.tr
        }
    }

    // ----- one account
    Rectangle {
        Layout.fillWidth: true
        Layout.topMargin: Style.spacing
        implicitHeight: 1
        color: unfocusedUnderline
    }

    Text {
        objectName: "noAccountText"
        visible: EngineModel.count === 0
        Layout.fillWidth: true
        text: qsTr("SYNC_NO_ACCOUNT") + tl.tr
        color: secondaryText
        font.pointSize: Style.fontSize
        wrapMode: Text.WordWrap
    }

    RowLayout {
        visible: EngineModel.count > 0
        Layout.fillWidth: true
        spacing: Style.spacing
        Text {
            text: qsTr("SELECT_ACCOUNT") + tl.tr
            color: primaryText
            font.pointSize: Style.fontSize
        }
        ComboBox {
            id: accounts
            objectName: "syncAccount"
            Layout.fillWidth: true
            font.pointSize: Style.fontSize
            model: EngineModel
            textRole: "remote_user"
            displayText: currentIndex >= 0
                ? EngineModel.get(currentIndex, "remote_user") + " – "
                    + api.get_hostname_from_url(EngineModel.get(currentIndex, "server_url"))
                : ""
            currentIndex: EngineModel.count > 0 ? 0 : -1
            Accessible.name: qsTr("SELECT_ACCOUNT") + tl.tr
        }
    }

    ColumnLayout {
        visible: sync.uid !== ""
        Layout.fillWidth: true
        spacing: Style.spacing

        Text {
            text: qsTr("DISK_USAGE") + tl.tr
            color: primaryText
            font.pointSize: Style.fontSize
            font.bold: true
        }
        // Three segments, their widths the bridge's shares of 100.
        Rectangle {
            id: bar
            objectName: "diskBar"
            visible: sync.shares.length === 3
            Layout.fillWidth: true
            implicitHeight: 14
            radius: Style.radius
            clip: true
            color: progressEmpty
            border.color: lightGray
            Row {
                anchors.fill: parent
                anchors.margins: 1
                Rectangle {
                    width: parent.width * sync.shares[2] / 100 || 0
                    height: parent.height
                    color: progressFilled
                }
                Rectangle {
                    width: parent.width * sync.shares[1] / 100 || 0
                    height: parent.height
                    color: mediumGray
                }
                Rectangle {
                    width: parent.width * sync.shares[0] / 100 || 0
                    height: parent.height
                    color: progressEmpty
                }
            }
        }
        Flow {
            Layout.fillWidth: true
            spacing: Style.margin
            Repeater {
                model: [
                    { "colour": progressFilled, "name": "diskSynced",
                      "text": qsTr("DISK_SYNCED").arg(APP_NAME).arg(sync.syncedText) + tl.tr },
                    { "colour": mediumGray, "name": "diskOther",
                      "text": qsTr("DISK_OTHER").arg(sync.otherText) + tl.tr },
                    { "colour": progressEmpty, "name": "diskFree",
                      "text": qsTr("DISK_FREE").arg(sync.freeText) + tl.tr }
                ]
                delegate: Row {
                    spacing: 6
                    Rectangle {
                        width: 10
                        height: 10
                        anchors.verticalCenter: parent.verticalCenter
                        color: modelData.colour
                        border.color: lightGray
                    }
                    Text {
                        objectName: modelData.name
                        text: modelData.text
                        color: secondaryText
                        font.pointSize: Style.smallFontSize
                    }
                }
            }
        }
        // Said only when true: nothing waits, nothing is in conflict or in
        // error, and synchronization runs.
        RowLayout {
            Layout.fillWidth: true
            visible: feat_synchronization.enabled || sync.pending > 0 || sync.conflicts > 0
                     || sync.errors > 0
            spacing: Style.spacing
            Text {
                objectName: "pendingText"
                Layout.fillWidth: true
                text: {
                    var lines = []
                    if (sync.paused)
                        lines.push(qsTr("STATUS_SUSPENDED"))
                    if (sync.conflicts > 0)
                        lines.push(qsTr("SYNC_CONFLICTS").arg(api.format_number(sync.conflicts, 0)))
                    if (sync.errors > 0)
                        lines.push(qsTr("SYNC_ERRORS").arg(api.format_number(sync.errors, 0)))
                    if (sync.pending > 0)
                        lines.push(qsTr("SYNC_PENDING").arg(api.format_number(sync.pending, 0)))
                    if (lines.length === 0)
                        lines.push(qsTr("SYNC_NOTHING_PENDING"))
                    return lines.join("\n") + tl.tr
                }
                color: sync.conflicts > 0 || sync.errors > 0 ? warningContent : secondaryText
                font.pointSize: Style.smallFontSize
                wrapMode: Text.WordWrap
                Accessible.name: text
            }
            SecondaryButton {
                objectName: "showConflicts"
                visible: sync.conflicts > 0 || sync.errors > 0
                text: qsTr("RESOLVE") + tl.tr
                onClicked: api.show_conflicts_resolution(sync.uid)
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: Style.spacing
            spacing: Style.spacing
            Text {
                Layout.fillWidth: true
                text: qsTr("SERVER_UI") + tl.tr
                color: primaryText
                font.pointSize: Style.fontSize
                wrapMode: Text.WordWrap
            }
            // A click breaks the bindings of both buttons: they are bound again
            // to what the account holds once the bridge has stored the choice.
            LabelledRadioButton {
                id: webUi
                objectName: "serverUiWeb"
                Layout.minimumWidth: implicitWidth
                text: qsTr("SERVER_UI_WEB") + tl.tr
                font.pointSize: Style.fontSize
                checked: sync.serverUi !== "jsf"
                onClicked: sync.chooseUi("web")
            }
            LabelledRadioButton {
                id: jsfUi
                objectName: "serverUiJsf"
                Layout.minimumWidth: implicitWidth
                text: qsTr("SERVER_UI_JSF") + tl.tr
                font.pointSize: Style.fontSize
                checked: sync.serverUi === "jsf"
                onClicked: sync.chooseUi("jsf")
            }
        }
    }
}
