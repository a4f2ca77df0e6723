// The settings: one tab per section. The application opens a section with
// setSection and relays the bridge's messages with setMessage.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
import "components"

Rectangle {
    id: settings
    objectName: "settings"

    // 0 Features, 1 Accounts, 2 Sync, 3 Advanced, 4 About.
    signal setSection(int index)
    // A translation key and "error" or "success".
    signal setMessage(string message, string kind)

    color: lightTheme

    // Escape closes the window: a key no control of it took reaches here (a
    // maximised window is restored first, by the window itself).
    focus: true
    Keys.onEscapePressed: if (Window.window) Window.window.close()

    onSetSection: {
        if (index >= 0 && index < bar.count)
            bar.currentIndex = index
    }
    onSetMessage: {
        messageBar.kind = kind
        messageBar.message = message
    }

    // A message tells of the last try in the section shown: it goes with
    // another section, a closed window and a removed account (the account
    // added comes after its own success message).
    readonly property bool shown: Window.visibility !== Window.Hidden
    onShownChanged: if (!shown) messageBar.message = ""
    Connections {
        target: bar
        function onCurrentIndexChanged() { messageBar.message = "" }
    }
    Connections {
        target: EngineModel
        function onEngineRemoved(uid) { messageBar.message = "" }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        WindowHeader {
            title: qsTr("SETTINGS_TITLE") + tl.tr
        }

        TabBar {
            id: bar
            objectName: "settingsTabs"
            Layout.fillWidth: true
            Layout.leftMargin: Style.margin
            Layout.rightMargin: Style.margin
            background: Rectangle { color: lightTheme }
            Accessible.name: qsTr("SETTINGS_TITLE") + tl.tr

            TabHeader { objectName: "featuresTab"; text: qsTr("SECTION_FEATURES") + tl.tr }
            TabHeader { objectName: "accountsTab"; text: qsTr("SECTION_ACCOUNTS") + tl.tr }
            TabHeader { objectName: "syncTab"; text: qsTr("SECTION_SYNC") + tl.tr }
            TabHeader { objectName: "advancedTab"; text: qsTr("SECTION_ADVANCED") + tl.tr }
            TabHeader { objectName: "aboutTab"; text: qsTr("SECTION_ABOUT") + tl.tr }
        }

        // The last message of the bridge, until the form it is about changes.
        Rectangle {
            id: messageBar
            objectName: "messageBar"
            property string message: ""
            property string kind: ""

            Layout.fillWidth: true
            Layout.leftMargin: Style.margin
            Layout.rightMargin: Style.margin
            Layout.topMargin: Style.spacing
            visible: message !== ""
            implicitHeight: messageText.implicitHeight + 2 * Style.spacing
            radius: Style.radius
            color: uiBackground
            border.width: 1
            border.color: kind === "error" ? errorContent : iconSuccess

            Text {
                id: messageText
                objectName: "messageText"
                anchors.fill: parent
                anchors.margins: Style.spacing
                text: messageBar.message ? qsTr(messageBar.message) + tl.tr : ""
                color: messageBar.kind === "error" ? errorContent : primaryText
                font.pointSize: Style.fontSize
                wrapMode: Text.WordWrap
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
        }

        StackLayout {
            id: sections
            objectName: "settingsSections"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: Style.margin
            currentIndex: bar.currentIndex

            FeaturesSection {
                objectName: "featuresSection"
            }
            AccountsSection {
                objectName: "accountsSection"
                onFormEdited: messageBar.message = ""
                onFormRefused: settings.setMessage(key, "error")
            }
            SyncSection {
                objectName: "syncSection"
            }
            AdvancedSection {
                objectName: "advancedSection"
            }
            AboutSection {
                objectName: "aboutSection"
            }
        }

        // Without a tray the settings are the only window left: the way out.
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: Style.spacing + 4
            visible: !application.trayAvailable
            Item { Layout.fillWidth: true }
            SecondaryButton {
                objectName: "settingsQuitButton"
                text: qsTr("QUIT") + tl.tr
                onClicked: application.exit_app()
            }
        }
    }
}
