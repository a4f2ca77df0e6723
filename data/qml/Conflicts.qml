// What stops an account's synchronisation: its conflicts, the files in
// error and the files left out. The application chooses the account with
// setEngine; changed asks it to reload that account's lists.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "components"

Rectangle {
    id: conflicts
    objectName: "conflicts"

    signal changed(string uid)
    signal setEngine(string uid)

    // The account shown.
    property string engineUid: ""

    color: lightTheme

    onSetEngine: {
        engineUid = uid
        changed(uid)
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
                model: ConflictsModel
                title: qsTr("CONFLICTS_SECTION") + tl.tr
                emptyText: qsTr("NO_CONFLICTS") + tl.tr
            }
            FileGroup {
                objectName: "errorsGroup"
                model: ErrorsModel
                title: qsTr("ERRORS_SECTION") + tl.tr
                emptyText: qsTr("NO_ERRORS") + tl.tr
            }
            FileGroup {
                objectName: "ignoredsGroup"
                model: IgnoredsModel
                title: qsTr("IGNOREDS_SECTION") + tl.tr
                emptyText: qsTr("NO_IGNOREDS") + tl.tr
            }
            Item { Layout.fillHeight: true }
        }
    }
}
