// The tray popup: for the account it is on, what it is doing and what needs
// the user (conflicts, errors, an update, its notices), the files
// synchronised last, the transfers running, and the ways on.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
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
    signal noticesChanged()

    property string syncState: ""
    property string errorState: ""
    property string updateState: ""
    // Set by the application with each status: the version on offer,
    // whether the account has anything synchronised at all, and its numbers.
    property string updateVersion: ""
    property bool synchronising: false
    property int conflictCount: 0
    property int errorCount: 0
    // Files that failed and wait for their next try.
    property int waitingRetries: 0
    // Folders the system's watch limit left to periodic scans.
    property int unwatchedFolders: 0
    property int updatePercent: -1
    // Pairs still to synchronise, and the most seen since the pass began.
    property int pending: 0
    property int passTotal: 0
    property var notifications: []

    // The account shown: the chooser's choice, else the first.
    property int accountIndex: 0
    readonly property int accountRow: EngineModel.count > 0
                                      ? Math.min(accountIndex, EngineModel.count - 1) : -1
    readonly property string accountUid: accountRow >= 0 ? EngineModel.get(accountRow, "uid") : ""
    readonly property bool shown: typeof systrayWindow !== "undefined" && systrayWindow.visible

    implicitWidth: 380
    implicitHeight: 540
    color: lightTheme
    border.width: 1
    border.color: lightGray

    onSetStatus: {
        syncState = sync
        errorState = error
        updateState = update
        if (sync !== "syncing")
            passTotal = 0
        refreshCounts()
    }
    onNoticesChanged: refresh()
    onUpdateAvailable: updateState = updateState || "update_available"
    onUpdateProgress: updatePercent = percent
    onAccountUidChanged: refresh()
    onShownChanged: if (shown) refresh()

    function refresh() {
        // An offer the updater made since the account's last status: the
        // status only comes with the account's events.
        var update = api.get_update_status()
        if (["update_available", "incompatible_server", "wrong_channel"].indexOf(update) >= 0) {
            updateState = update
            updateVersion = api.get_available_version() || updateVersion
        }
        if (accountUid === "") {
            notifications = []
            return
        }
        getLastFiles(accountUid)
        refreshCounts()
        // Discarded notices come back from the database marked so: not shown.
        notifications = JSON.parse(api.get_notifications(accountUid)).filter(function(notice) {
            return !notice.discard
        })
    }
    function refreshCounts() {
        pending = accountUid !== "" ? api.get_syncing_count(accountUid) : 0
        passTotal = Math.max(passTotal, pending)
    }

    Shortcut {
        sequence: "Escape"
        onActivated: systray.Window.window.hide()
    }

    // While it synchronises, the numbers follow.
    Timer {
        interval: 1000
        repeat: true
        running: systray.shown && systray.syncState === "syncing"
        onTriggered: systray.refreshCounts()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 1
        spacing: 0

        // The account and its state.
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: header.implicitHeight + 2 * Style.spacing
            color: uiBackground

            RowLayout {
                id: header
                anchors.fill: parent
                anchors.margins: Style.spacing
                anchors.leftMargin: Style.margin - 4
                anchors.rightMargin: Style.spacing
                spacing: Style.spacing + 4

                Image {
                    Layout.preferredWidth: 32
                    Layout.preferredHeight: 32
                    Layout.alignment: Qt.AlignTop
                    source: "../icons/app_icon.svg"
                    sourceSize.width: 32
                    sourceSize.height: 32
                    Accessible.ignored: true
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    ComboBox {
                        id: accountChooser
                        objectName: "accountChooser"
                        Layout.fillWidth: true
                        visible: EngineModel.count > 1
                        model: EngineModel
                        textRole: "remote_user"
                        currentIndex: systray.accountRow
                        onActivated: systray.accountIndex = index
                        font.pointSize: Style.fontSize
                        Accessible.name: qsTr("ACCOUNT_CHOOSER") + tl.tr
                    }
                    Text {
                        objectName: "accountName"
                        Layout.fillWidth: true
                        visible: EngineModel.count <= 1
                        text: systray.accountUid !== ""
                              ? EngineModel.get(systray.accountRow, "remote_user") : APP_NAME
                        color: primaryText
                        font.pointSize: Style.sectionFontSize
                        font.bold: true
                        elide: Text.ElideRight
                        Accessible.name: text
                    }
                    Text {
                        objectName: "serverHost"
                        Layout.fillWidth: true
                        visible: systray.accountUid !== ""
                        text: systray.accountUid !== ""
                              ? api.get_hostname_from_url(EngineModel.get(systray.accountRow, "server_url"))
                              : ""
                        color: secondaryText
                        font.pointSize: Style.smallFontSize
                        elide: Text.ElideMiddle
                        Accessible.name: text
                    }
                    Text {
                        id: statusText
                        objectName: "statusText"
                        Layout.fillWidth: true
                        text: systray.statusLabel() + tl.tr
                        color: systray.errorState ? errorContent : secondaryText
                        font.pointSize: Style.smallFontSize
                        wrapMode: Text.WordWrap
                        Accessible.name: text
                    }
                }
            }
        }

        // Conflicts and errors, each opening the conflicts window.
        Flow {
            objectName: "problems"
            Layout.fillWidth: true
            Layout.leftMargin: Style.margin - 4
            Layout.rightMargin: Style.spacing
            Layout.topMargin: visible ? Style.spacing : 0
            visible: systray.conflictCount > 0 || systray.errorCount > 0
            spacing: Style.spacing
            LinkButton {
                objectName: "conflictsButton"
                visible: systray.conflictCount > 0
                text: qsTr("CONFLICTS_COUNT").arg(systray.conflictCount) + tl.tr
                color: errorContent
                onClicked: api.show_conflicts_resolution(systray.accountUid)
            }
            LinkButton {
                objectName: "errorsButton"
                visible: systray.errorCount > 0
                text: qsTr("ERRORS_COUNT").arg(systray.errorCount) + tl.tr
                color: errorContent
                onClicked: api.show_conflicts_resolution(systray.accountUid)
            }
        }

        // An update on offer, being installed, or out of reach.
        Rectangle {
            objectName: "updateBanner"
            Layout.fillWidth: true
            Layout.topMargin: Style.spacing
            visible: ["update_available", "updating", "incompatible_server", "wrong_channel"]
                     .indexOf(systray.updateState) >= 0 || systray.updatePercent >= 0
            implicitHeight: updateColumn.implicitHeight + 2 * Style.spacing
            color: uiBackground

            ColumnLayout {
                id: updateColumn
                anchors.fill: parent
                anchors.margins: Style.spacing
                anchors.leftMargin: Style.margin - 4
                anchors.rightMargin: Style.spacing
                RowLayout {
                    Layout.fillWidth: true
                    Text {
                        objectName: "updateText"
                        Layout.fillWidth: true
                        text: systray.updateLabel() + tl.tr
                        color: systray.updateState === "incompatible_server" ? errorContent : primaryText
                        font.pointSize: Style.smallFontSize
                        wrapMode: Text.WordWrap
                        Accessible.name: text
                    }
                    PrimaryButton {
                        objectName: "updateButton"
                        visible: systray.updateState === "update_available"
                                 && systray.updatePercent < 0 && systray.updateVersion !== ""
                        text: qsTr("UPDATE_INSTALL") + tl.tr
                        onClicked: {
                            systray.updatePercent = 0
                            systray.appUpdate(systray.updateVersion)
                        }
                    }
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

        // The account's notices, each with its action and its dismissal; they
        // scroll past a few, so that the files and the ways on stay in view.
        ListView {
            id: noticeList
            objectName: "notifications"
            Layout.fillWidth: true
            Layout.topMargin: count > 0 ? Style.spacing : 0
            Layout.leftMargin: Style.spacing
            Layout.rightMargin: Style.spacing
            readonly property real tallest: systray.height * 0.3
            Layout.preferredHeight: Math.min(contentHeight, tallest)
            Layout.minimumHeight: Math.min(contentHeight, 64)
            Layout.maximumHeight: Layout.preferredHeight
            visible: count > 0
            clip: true
            spacing: Style.spacing
            boundsBehavior: Flickable.StopAtBounds
            model: systray.notifications
            // More than it shows (a pixel of rounding is not more).
            readonly property bool scrolls: contentHeight > height + 1
            ScrollBar.vertical: ScrollBar { policy: noticeList.scrolls ? ScrollBar.AlwaysOn
                                                                      : ScrollBar.AlwaysOff }
            delegate: Rectangle {
                objectName: "notification"
                readonly property string uid: modelData.uid
                width: noticeList.width - (noticeList.scrolls ? 12 : 0)
                implicitHeight: noticeRow.implicitHeight + 2 * Style.spacing
                height: implicitHeight
                radius: Style.radius
                color: uiBackground
                border.width: 1
                border.color: modelData.level === "danger" ? errorContent
                            : modelData.level === "warning" ? warningContent : lightGray
                RowLayout {
                    id: noticeRow
                    anchors.fill: parent
                    anchors.margins: Style.spacing
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Text {
                            objectName: "notificationTitle"
                            Layout.fillWidth: true
                            text: modelData.title
                            color: primaryText
                            font.pointSize: Style.smallFontSize
                            font.bold: true
                            wrapMode: Text.WordWrap
                        }
                        Text {
                            Layout.fillWidth: true
                            text: modelData.description
                            visible: text !== ""
                            color: secondaryText
                            font.pointSize: Style.smallFontSize
                            wrapMode: Text.WordWrap
                            textFormat: Text.PlainText
                        }
                        LinkButton {
                            objectName: "notificationAction"
                            visible: modelData.actionable === true
                            text: qsTr("NOTIFICATION_OPEN") + tl.tr
                            onClicked: {
                                api.trigger_notification(modelData.uid)
                                systray.refresh()
                            }
                        }
                    }
                    LinkButton {
                        objectName: "notificationDismiss"
                        Layout.alignment: Qt.AlignTop
                        text: "✕"
                        color: secondaryText
                        Accessible.name: qsTr("NOTIFICATION_DISMISS") + tl.tr
                        onClicked: {
                            api.discard_notification(modelData.uid)
                            systray.refresh()
                        }
                    }
                }
            }
        }

        // Transfers in progress, or waiting for their next try after a
        // failure; they scroll past a few too.
        SectionTitle {
            Layout.leftMargin: Style.margin - 4
            Layout.rightMargin: Style.spacing
            Layout.topMargin: Style.spacing
            visible: TransferModel.count > 0
            text: qsTr("TRANSFERS_IN_PROGRESS") + tl.tr
        }
        ListView {
            id: transferList
            objectName: "transfers"
            Layout.fillWidth: true
            Layout.leftMargin: Style.margin - 4
            Layout.rightMargin: Style.spacing
            Layout.topMargin: visible ? Style.spacing / 2 : 0
            readonly property real tallest: systray.height * 0.25
            Layout.preferredHeight: Math.min(contentHeight, tallest)
            Layout.minimumHeight: Math.min(contentHeight, 56)
            Layout.maximumHeight: Layout.preferredHeight
            visible: TransferModel.count > 0
            clip: true
            spacing: Style.spacing
            boundsBehavior: Flickable.StopAtBounds
            model: TransferModel
            ScrollBar.vertical: ScrollBar {}
            delegate: RowLayout {
                objectName: "transferRow"
                readonly property string fileName: name
                readonly property bool paused: status === "PAUSED"
                // Failed, and tried again later: no progress to pause.
                readonly property bool waiting: model.waiting === true
                width: transferList.width
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        Layout.fillWidth: true
                        text: name
                        color: primaryText
                        font.pointSize: Style.smallFontSize
                        elide: Text.ElideMiddle
                    }
                    ProgressBar {
                        Layout.fillWidth: true
                        visible: !waiting
                        from: 0
                        to: 100
                        value: progress || 0
                        Accessible.name: name
                    }
                    Text {
                        objectName: "transferMetrics"
                        Layout.fillWidth: true
                        visible: !waiting
                        text: progress_metrics
                        color: secondaryText
                        font.pointSize: Style.smallFontSize
                        elide: Text.ElideRight
                    }
                    Text {
                        objectName: "transferWaiting"
                        Layout.fillWidth: true
                        visible: waiting
                        text: (waiting ? systray.waitingText(model.last_error, model.next_try) : "") + tl.tr
                        color: warningContent
                        font.pointSize: Style.smallFontSize
                        wrapMode: Text.WordWrap
                        Accessible.name: text
                    }
                }
                LinkButton {
                    objectName: paused ? "transferResume" : "transferPause"
                    visible: !waiting
                    text: (paused ? qsTr("RESUME") : qsTr("PAUSE")) + tl.tr
                    onClicked: paused
                        ? api.resume_transfer(transfer_type, engine, uid, false)
                        : api.pause_transfer(transfer_type, engine, uid, progress || 0, false)
                }
            }
        }

        // The files synchronised last.
        SectionTitle {
            Layout.leftMargin: Style.margin - 4
            Layout.rightMargin: Style.spacing
            Layout.topMargin: Style.spacing
            text: qsTr("LAST_SYNCED_FILES") + tl.tr
        }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 60
            Layout.margins: Style.spacing
            EmptyState {
                anchors.centerIn: parent
                width: parent.width
                visible: files.count === 0
                text: qsTr("NO_SYNCED_FILES") + tl.tr
                detail: qsTr("NO_SYNCED_FILES_DETAIL") + tl.tr
            }
            ListView {
                id: files
                objectName: "lastFiles"
                anchors.fill: parent
                clip: true
                spacing: 2
                model: FileModel
                ScrollBar.vertical: ScrollBar {}
                delegate: ItemDelegate {
                    id: fileRow
                    objectName: "fileRow"
                    readonly property string fileName: name
                    width: files.width
                    padding: Style.spacing / 2
                    leftPadding: Style.spacing
                    Accessible.name: name
                    // A row the list is replacing has no path any more: an empty
                    // one would open the account's folder.
                    onClicked: if (local_path) api.open_local(systray.accountUid, local_path)
                    contentItem: RowLayout {
                        spacing: Style.spacing
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 0
                            Text {
                                Layout.fillWidth: true
                                text: name
                                color: primaryText
                                font.pointSize: Style.fontSize
                                elide: Text.ElideMiddle
                            }
                            Text {
                                objectName: "fileDetail"
                                Layout.fillWidth: true
                                text: systray.fileDetail(local_parent_path, last_sync_epoch, size) + tl.tr
                                color: secondaryText
                                font.pointSize: Style.smallFontSize
                                elide: Text.ElideMiddle
                            }
                        }
                        LinkButton {
                            objectName: "showInFolder"
                            text: qsTr("SHOW_IN_FOLDER") + tl.tr
                            onClicked: if (local_path) api.open_in_explorer(systray.joined(
                                EngineModel.get(systray.accountRow, "folder"), local_path))
                        }
                    }
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: unfocusedUnderline
        }

        // The ways on; the rarer ones behind "More".
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: Style.spacing
            spacing: Style.spacing
            SecondaryButton {
                objectName: "directTransferButton"
                visible: systray.accountUid !== "" && feat_direct_transfer.enabled
                text: qsTr("SEND_FILES") + tl.tr
                onClicked: api.open_server_folders(systray.accountUid)
            }
            SecondaryButton {
                objectName: "transfersButton"
                visible: systray.accountUid !== "" && feat_direct_transfer.enabled
                text: qsTr("TRANSFERS") + tl.tr
                onClicked: api.open_direct_transfer(systray.accountUid)
            }
            Item { Layout.fillWidth: true }
            SecondaryButton {
                objectName: "moreButton"
                implicitWidth: Style.buttonHeight + 8
                text: "•••"
                Accessible.name: qsTr("MORE") + tl.tr
                onClicked: moreMenu.open()
                Menu {
                    id: moreMenu
                    objectName: "moreMenu"
                    y: -height
                    MenuItem {
                        objectName: "tasksItem"
                        visible: systray.accountUid !== "" && feat_tasks_management.enabled
                        height: visible ? implicitHeight : 0
                        text: qsTr("TASKS_WINDOW_TITLE") + tl.tr
                        onTriggered: api.open_tasks_window(systray.accountUid)
                    }
                    MenuItem {
                        objectName: "openLocalFolderItem"
                        visible: systray.accountUid !== ""
                        height: visible ? implicitHeight : 0
                        text: qsTr("OPEN_LOCAL_FOLDER") + tl.tr
                        onTriggered: api.open_local(systray.accountUid, "/")
                    }
                    MenuItem {
                        objectName: "openServerItem"
                        visible: systray.accountUid !== ""
                        height: visible ? implicitHeight : 0
                        text: qsTr("OPEN_SERVER") + tl.tr
                        onTriggered: api.open_remote_server(systray.accountUid)
                    }
                    MenuItem {
                        objectName: "suspendItem"
                        visible: systray.accountUid !== ""
                        height: visible ? implicitHeight : 0
                        text: (systray.syncState === "suspended" ? qsTr("SYNC_RESUME") : qsTr("SYNC_PAUSE")) + tl.tr
                        onTriggered: api.suspend(systray.syncState === "suspended")
                    }
                    MenuSeparator {}
                    MenuItem {
                        objectName: "settingsItem"
                        text: qsTr("SETTINGS") + tl.tr
                        // As from the tray icon itself.
                        onTriggered: api.show_settings("Advanced")
                    }
                    MenuItem {
                        objectName: "helpItem"
                        text: qsTr("HELP") + tl.tr
                        onTriggered: api.open_help()
                    }
                    MenuItem {
                        objectName: "quitItem"
                        text: qsTr("QUIT") + tl.tr
                        onTriggered: application.exit_app()
                    }
                }
            }
        }
    }

    // The status line: the first trouble, else what the synchronisation does.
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
        case "offline": return qsTr("STATUS_OFFLINE")
        case "waiting": return qsTr("STATUS_WAITING_RETRY").arg(number(Math.max(1, waitingRetries)))
        case "syncing":
            return passTotal > 0
                ? qsTr("STATUS_SYNCING_COUNT").arg(number(passTotal - pending)).arg(number(passTotal))
                : qsTr("STATUS_SYNCING")
        }
        if (accountUid === "")
            return qsTr("STATUS_NO_ACCOUNT")
        if (TransferModel.count > 0)
            return qsTr("STATUS_TRANSFERS").arg(number(TransferModel.count))
        if (pending > 0)
            return qsTr("STATUS_PENDING").arg(number(pending))
        if (!synchronising)
            return qsTr("STATUS_NOTHING_SYNCHRONIZED")
        if (unwatchedFolders > 0)
            return qsTr("STATUS_UP_TO_DATE_SCANNED").arg(number(unwatchedFolders))
        return qsTr("STATUS_UP_TO_DATE")
    }
    function updateLabel() {
        if (updatePercent >= 0)
            return qsTr("UPDATING")
        switch (updateState) {
        case "incompatible_server": return qsTr("UPDATE_INCOMPATIBLE_SERVER").arg(APP_NAME)
        case "wrong_channel": return qsTr("UPDATE_WRONG_CHANNEL")
        case "updating": return qsTr("UPDATING")
        }
        return updateVersion !== "" ? qsTr("UPDATE_AVAILABLE_VERSION").arg(updateVersion)
                                    : qsTr("UPDATE_AVAILABLE")
    }
    // Why a transfer failed and when it is tried again.
    function waitingText(reason, nextTry) {
        var why = reasonText(reason)
        if (!nextTry)
            return qsTr("TRANSFER_WAITING").arg(why)
        var seconds = Math.max(0, Math.round(nextTry - Date.now() / 1000))
        if (seconds < 60)
            return qsTr("TRANSFER_WAITING_SOON").arg(why)
        return qsTr("TRANSFER_WAITING_AT").arg(why).arg(
            new Date(nextTry * 1000).toLocaleTimeString(Qt.locale(qsTr("NUMBER_LOCALE") + tl.tr),
                                                        Locale.ShortFormat))
    }
    // A reason key in words, as the conflicts window says it.
    function reasonText(key) {
        if (!key)
            return qsTr("TRANSFER_FAILED")
        var label = "PAIR_REASON_" + String(key).replace(/[^A-Za-z0-9]+/g, "_").toUpperCase()
        if (label.indexOf("PAIR_REASON_SYNC_HANDLER_") === 0)
            label = "PAIR_REASON_SYNC_HANDLER"
        var text = qsTr(label)
        return text !== label && text !== "" ? text : qsTr("TRANSFER_FAILED")
    }
    // A local path of the account below its folder.
    function joined(folder, path) {
        var relative = String(path || "")
        return relative.charAt(0) === "/" ? folder + relative : folder + "/" + relative
    }
    // A whole number in the language's form.
    function number(value) {
        return Number(value).toLocaleString(Qt.locale(qsTr("NUMBER_LOCALE") + tl.tr), "f", 0)
    }
    // "Folder · 5 minutes ago · (12.0 KiB)"
    function fileDetail(folder, date, size) {
        var parts = []
        if (folder && folder !== "/" && folder !== ".")
            parts.push(folder.replace(/^\//, ""))
        var when = relativeTime(date)
        if (when !== "")
            parts.push(when)
        if (size)
            parts.push(size)
        return parts.join(" · ")
    }
    // The synchronisation's time (milliseconds since the epoch) as the time since.
    function relativeTime(then) {
        if (!then)
            return ""
        var minutes = Math.floor((Date.now() - then) / 60000)
        if (minutes < 1)
            return qsTr("TIME_JUST_NOW")
        if (minutes < 60)
            return qsTr("TIME_MINUTES_AGO").arg(number(minutes))
        var hours = Math.floor(minutes / 60)
        if (hours < 24)
            return qsTr("TIME_HOURS_AGO").arg(number(hours))
        return qsTr("TIME_DAYS_AGO").arg(number(Math.floor(hours / 24)))
    }
}
