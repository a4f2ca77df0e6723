// Every window of the application (macOS and Linux), each found by the
// application through its object name. A window is the root object the
// application talks to: it declares the window's signals and hands them to
// and from its content, the same file a Windows build shows in a view.
import QtQuick 2.15
import CustomWindow 1.0
import SystrayWindow 1.0
import "tasksManager"

Item {
    id: main

    CustomWindow {
        id: conflictsWindow
        objectName: "conflictsWindow"

        signal changed(string uid)
        signal setEngine(string uid)

        title: qsTr("CONFLICTS_WINDOW_TITLE").arg(APP_NAME) + tl.tr
        minimumWidth: 550
        minimumHeight: 600
        width: 550
        height: 600
        color: lightTheme
        onSetEngine: conflictsContent.setEngine(uid)

        Conflicts {
            id: conflictsContent
            anchors.fill: parent
            onChanged: conflictsWindow.changed(uid)
        }
        Shortcut {
            sequences: [StandardKey.Close]
            onActivated: conflictsWindow.close()
        }
    }

    CustomWindow {
        id: settingsWindow
        objectName: "settingsWindow"

        signal setSection(int index)
        signal setMessage(string message, string kind)

        title: qsTr("SETTINGS_WINDOW_TITLE").arg(APP_NAME) + tl.tr
        minimumWidth: 640
        minimumHeight: 580
        width: 640
        height: 580
        color: lightTheme
        onSetSection: settingsContent.setSection(index)
        onSetMessage: settingsContent.setMessage(message, kind)

        Settings {
            id: settingsContent
            anchors.fill: parent
        }
        Shortcut {
            sequences: [StandardKey.Close]
            onActivated: settingsWindow.close()
        }
    }

    SystrayWindow {
        id: systrayWindow
        objectName: "systrayWindow"

        signal appUpdate(string version)
        signal getLastFiles(string uid)
        signal updateAvailable()
        signal updateProgress(int percent)
        signal setStatus(string sync, string error, string update)
        // The notices changed without a status (one left with its cause).
        signal noticesChanged()
        // Set by the application beside the status.
        property string updateVersion: ""
        property bool synchronising: false
        property int unwatchedFolders: 0
        property int conflictCount: 0
        property int errorCount: 0
        property int waitingRetries: 0

        title: APP_NAME
        width: 380
        height: 540
        color: lightTheme
        onUpdateAvailable: systrayContent.updateAvailable()
        onUpdateProgress: systrayContent.updateProgress(percent)
        onSetStatus: systrayContent.setStatus(sync, error, update)
        onNoticesChanged: systrayContent.noticesChanged()

        Systray {
            id: systrayContent
            anchors.fill: parent
            updateVersion: systrayWindow.updateVersion
            synchronising: systrayWindow.synchronising
            unwatchedFolders: systrayWindow.unwatchedFolders
            conflictCount: systrayWindow.conflictCount
            errorCount: systrayWindow.errorCount
            waitingRetries: systrayWindow.waitingRetries
            onAppUpdate: systrayWindow.appUpdate(version)
            onGetLastFiles: systrayWindow.getLastFiles(uid)
        }
    }

    CustomWindow {
        id: directTransferWindow
        objectName: "directTransferWindow"

        signal setEngine(string uid)

        title: qsTr("DIRECT_TRANSFER_WINDOW_TITLE") + tl.tr
        minimumWidth: 600
        minimumHeight: 480
        width: 600
        height: 480
        color: lightTheme
        onSetEngine: directTransferContent.setEngine(uid)

        DirectTransfer {
            id: directTransferContent
            anchors.fill: parent
        }
        Shortcut {
            sequences: [StandardKey.Close]
            onActivated: directTransferWindow.close()
        }
    }

    CustomWindow {
        id: taskManagerWindow
        objectName: "taskManagerWindow"

        signal setEngine(string uid)
        signal setSection(int index)

        title: qsTr("TASKS_WINDOW_TITLE") + tl.tr
        minimumWidth: 500
        minimumHeight: 600
        width: 500
        height: 600
        color: lightTheme
        onSetEngine: taskManagerContent.setEngine(uid)
        onSetSection: taskManagerContent.setSection(index)

        TaskManager {
            id: taskManagerContent
            anchors.fill: parent
        }
        Shortcut {
            sequences: [StandardKey.Close]
            onActivated: taskManagerWindow.close()
        }
    }
}
