// What stops an account's synchronisation: its conflicts, the files in
// error and the files left out, each with what can be done about it. The
// application chooses the account with setEngine; changed asks it to reload
// that account's lists, as after every action.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
import "components"

Rectangle {
    id: conflicts
    objectName: "conflicts"

    signal changed(string uid)
    signal setEngine(string uid)

    // The account shown, and its local folder.
    property string engineUid: ""
    readonly property string folder: {
        for (var i = 0; i < EngineModel.count; ++i) {
            if (EngineModel.get(i, "uid") === engineUid)
                return EngineModel.get(i, "folder")
        }
        return ""
    }

    color: lightTheme

    onSetEngine: {
        engineUid = uid
        changed(uid)
    }

    Shortcut {
        sequence: "Escape"
        onActivated: conflicts.Window.window.close()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        WindowHeader {
            title: qsTr("CONFLICTS_AND_ERRORS") + tl.tr
            subtitle: qsTr("CONFLICTS_DESCRIPTION") + tl.tr
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: Style.margin
            spacing: Style.margin

            FileGroup {
                objectName: "conflictsGroup"
                kind: "conflict"
                files: ConflictsModel
                engineUid: conflicts.engineUid
                folder: conflicts.folder
                title: qsTr("CONFLICTS_SECTION") + tl.tr
                emptyText: qsTr("NO_CONFLICTS") + tl.tr
                onActed: conflicts.changed(conflicts.engineUid)
            }
            FileGroup {
                objectName: "errorsGroup"
                kind: "error"
                files: ErrorsModel
                engineUid: conflicts.engineUid
                folder: conflicts.folder
                title: qsTr("ERRORS_SECTION") + tl.tr
                emptyText: qsTr("NO_ERRORS") + tl.tr
                onActed: conflicts.changed(conflicts.engineUid)
            }
            FileGroup {
                objectName: "ignoredsGroup"
                kind: "ignored"
                files: IgnoredsModel
                engineUid: conflicts.engineUid
                folder: conflicts.folder
                maximumListHeight: 120
                title: qsTr("IGNOREDS_SECTION") + tl.tr
                emptyText: qsTr("NO_IGNOREDS") + tl.tr
                onActed: conflicts.changed(conflicts.engineUid)
            }
            Item { Layout.fillHeight: true }
        }
    }
}
