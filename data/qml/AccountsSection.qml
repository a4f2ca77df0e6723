// The Accounts section: the accounts bound, each with what can be done with
// it, then the form that adds one, by user name and password or through the
// server's login page in the browser.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "components"

SettingsSection {
    id: accounts
    title: qsTr("SECTION_ACCOUNTS") + tl.tr
    description: qsTr("ACCOUNTS_DESCRIPTION").arg(APP_NAME) + tl.tr

    // The user changed the form: the message about the last try is over.
    signal formEdited()
    // What the form lacks, said before any request: a message key.
    signal formRefused(string key)

    // A login under way: the form waits for its answer.
    property bool connecting: false

    // The message key of what a password login lacks, empty when complete;
    // the bridge checks the same.
    function formError() {
        var url = serverUrlField.text.trim()
        if (url !== "" && url.indexOf("login.jsp") < 0
                && !/^https?:\/\/[^\s\/:?#]+(:[0-9]+)?([\/?#]\S*)?$/i.test(url))
            return "CONNECTION_INVALID_URL"
        if (usernameField.text.trim() === "")
            return "CONNECTION_MISSING_USERNAME"
        if (passwordField.text === "")
            return "CONNECTION_MISSING_PASSWORD"
        return ""
    }

    // The form's proposals follow the accounts: a folder just bound is no
    // longer free, and a password is never kept once used.
    function resetForm() {
        localFolderField.text = api.default_local_folder()
        usernameField.text = ""
        passwordField.text = ""
    }

    Connections {
        target: EngineModel
        function onEngineChanged() { accounts.resetForm() }
    }

    EmptyState {
        objectName: "noAccount"
        Layout.fillWidth: true
        visible: accountList.count === 0
        text: qsTr("ACCOUNT_NONE") + tl.tr
        detail: qsTr("ACCOUNT_NONE_DETAIL") + tl.tr
    }

    // Every account at its full height: the section itself scrolls, a list
    // scrolling inside it would hide the accounts past its own height.
    Column {
        objectName: "accountList"
        Layout.fillWidth: true
        visible: accountList.count > 0
        spacing: Style.spacing

        Repeater {
            id: accountList
            model: EngineModel

            delegate: Rectangle {
                id: row
                objectName: "account_" + uid
                property bool invalid: api.has_invalid_credentials(uid)
                property bool confirming: false

                width: parent ? parent.width : 0
                implicitHeight: rowContent.implicitHeight + 2 * Style.spacing
                radius: Style.radius
                color: uiBackground
                border.width: 1
                border.color: invalid ? errorContent : grayBorder

                Connections {
                    target: EngineModel
                    function onAuthChanged(changed) {
                        if (changed === uid)
                            row.invalid = api.has_invalid_credentials(uid)
                    }
                }

                ColumnLayout {
                    id: rowContent
                    anchors.fill: parent
                    anchors.margins: Style.spacing
                    spacing: 4

                    RowLayout {
                        Layout.fillWidth: true
                        spacing: Style.spacing

                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Text {
                                objectName: "accountTitle"
                                Layout.fillWidth: true
                                text: remote_user + " • " + api.get_hostname_from_url(server_url)
                                color: primaryText
                                font.pointSize: Style.fontSize
                                font.bold: true
                                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                                Accessible.name: text
                            }
                            Text {
                                objectName: "accountServer"
                                Layout.fillWidth: true
                                text: server_url
                                color: secondaryText
                                font.pointSize: Style.smallFontSize
                                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                                Accessible.name: text
                            }
                            Text {
                                objectName: "accountFolder"
                                Layout.fillWidth: true
                                text: folder
                                color: secondaryText
                                font.pointSize: Style.smallFontSize
                                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                                Accessible.name: text
                            }
                            Text {
                                objectName: "accountInvalid"
                                Layout.fillWidth: true
                                visible: row.invalid
                                text: qsTr("INVALID_CREDENTIALS") + tl.tr
                                color: errorContent
                                font.pointSize: Style.smallFontSize
                                wrapMode: Text.WordWrap
                                Accessible.role: Accessible.AlertMessage
                                Accessible.name: text
                            }
                        }
                        PrimaryButton {
                            objectName: "renewButton"
                            visible: row.invalid
                            text: qsTr("ACCOUNT_RENEW") + tl.tr
                            onClicked: api.web_update_token(uid)
                        }
                        SecondaryButton {
                            objectName: "chooseFoldersButton"
                            visible: feat_synchronization.enabled && !row.invalid
                            text: qsTr("ACCOUNT_CHOOSE_FOLDERS") + tl.tr
                            onClicked: api.filters_dialog(uid)
                        }
                        SecondaryButton {
                            objectName: "disconnectButton"
                            visible: !row.confirming
                            text: qsTr("FERROW_ROOT_DISCONNECT") + tl.tr
                            onClicked: {
                                purgeBox.checked = false
                                row.confirming = true
                            }
                        }
                    }

                    // Disconnecting takes a second click: the account's state goes
                    // with it, and its local files too when the user asks.
                    ColumnLayout {
                        objectName: "disconnectConfirmation"
                        Layout.fillWidth: true
                        visible: row.confirming
                        spacing: 4
                        Text {
                            objectName: "disconnectConfirmationText"
                            Layout.fillWidth: true
                            text: (purgeBox.checked
                                   ? qsTr("ACCOUNT_DISCONNECT_PURGE_CONFIRM").arg(remote_user).arg(folder)
                                   : qsTr("ACCOUNT_DISCONNECT_CONFIRM").arg(remote_user).arg(folder)) + tl.tr
                            color: purgeBox.checked ? errorContent : primaryText
                            font.pointSize: Style.smallFontSize
                            wrapMode: Text.WordWrap
                            Accessible.name: text
                        }
                        LabelledCheckBox {
                            id: purgeBox
                            objectName: "purgeBox"
                            Layout.fillWidth: true
                            text: qsTr("ACCOUNT_DISCONNECT_PURGE") + tl.tr
                            font.pointSize: Style.smallFontSize
                        }
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: Style.spacing
                            Item { Layout.fillWidth: true }
                            SecondaryButton {
                                objectName: "cancelDisconnectButton"
                                text: qsTr("CANCEL") + tl.tr
                                onClicked: row.confirming = false
                            }
                            PrimaryButton {
                                objectName: "confirmDisconnectButton"
                                text: qsTr("FERROW_ROOT_DISCONNECT") + tl.tr
                                onClicked: api.unbind_server(uid, purgeBox.checked)
                            }
                        }
                    }
                }
            }
        }
    }

    SectionTitle {
        Layout.topMargin: Style.spacing
        text: qsTr("ACCOUNT_ADD") + tl.tr
    }
    Text {
        Layout.fillWidth: true
        text: qsTr("ACCOUNT_ADD_DESCRIPTION") + tl.tr
        color: secondaryText
        font.pointSize: Style.smallFontSize
        wrapMode: Text.WordWrap
    }

    // Each label above its field: beside it, the fields were too narrow for
    // their own hints at twice the scale.
    GridLayout {
        Layout.fillWidth: true
        columns: 1
        columnSpacing: Style.spacing
        rowSpacing: 4

        Label {
            text: qsTr("SERVER_URL") + tl.tr
            color: primaryText
            font.pointSize: Style.fontSize
        }
        TextField {
            id: serverUrlField
            enabled: !accounts.connecting
            onTextEdited: accounts.formEdited()
            objectName: "serverUrlField"
            Layout.fillWidth: true
            text: api.default_server_url_value()
            placeholderText: "https://quarmo.example.com/quarmo"
            implicitHeight: Style.buttonHeight
            font.pointSize: Style.fontSize
            selectByMouse: true
            inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
            Accessible.name: qsTr("SERVER_URL") + tl.tr
        }
        Label {
            text: qsTr("LOCAL_FOLDER") + tl.tr
            color: primaryText
            font.pointSize: Style.fontSize
        }
        TextField {
            id: localFolderField
            enabled: !accounts.connecting
            onTextEdited: accounts.formEdited()
            objectName: "localFolderField"
            Layout.fillWidth: true
            text: api.default_local_folder()
            implicitHeight: Style.buttonHeight
            font.pointSize: Style.fontSize
            selectByMouse: true
            Accessible.name: qsTr("LOCAL_FOLDER") + tl.tr
        }
        Label {
            text: qsTr("USERNAME") + tl.tr
            color: primaryText
            font.pointSize: Style.fontSize
        }
        TextField {
            id: usernameField
            enabled: !accounts.connecting
            onTextEdited: accounts.formEdited()
            objectName: "usernameField"
            Layout.fillWidth: true
            implicitHeight: Style.buttonHeight
            font.pointSize: Style.fontSize
            selectByMouse: true
            inputMethodHints: Qt.ImhNoAutoUppercase
            Accessible.name: qsTr("USERNAME") + tl.tr
        }
        Label {
            text: qsTr("PASSWORD") + tl.tr
            color: primaryText
            font.pointSize: Style.fontSize
        }
        TextField {
            id: passwordField
            enabled: !accounts.connecting
            onTextEdited: accounts.formEdited()
            objectName: "passwordField"
            Layout.fillWidth: true
            echoMode: TextInput.Password
            implicitHeight: Style.buttonHeight
            font.pointSize: Style.fontSize
            inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
            Accessible.name: qsTr("PASSWORD") + tl.tr
            onAccepted: connectButton.clicked()
        }
    }

    // The login choice on a line of its own, the buttons below: side by side
    // they were wider than the window in French.
    LabelledCheckBox {
        id: oauth2Box
        objectName: "oauth2Box"
        Layout.fillWidth: true
        enabled: !accounts.connecting
        onToggled: accounts.formEdited()
        text: qsTr("OAUTH2_LOGIN") + tl.tr
        font.pointSize: Style.smallFontSize
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: Style.spacing

        Item { Layout.fillWidth: true }
        SecondaryButton {
            objectName: "browserLoginButton"
            enabled: !accounts.connecting
            text: qsTr("CONNECT_WITH_BROWSER") + tl.tr
            onClicked: api.web_authentication(serverUrlField.text, localFolderField.text,
                                              !oauth2Box.checked)
        }
        PrimaryButton {
            id: connectButton
            objectName: "connectButton"
            enabled: !accounts.connecting
            text: qsTr("CONNECT") + tl.tr
            onClicked: {
                var refused = accounts.formError()
                if (refused !== "") {
                    accounts.formRefused(refused)
                    return
                }
                accounts.connecting = true
                // One frame shows the busy state before the login blocks.
                loginStart.restart()
            }
        }
    }
    Timer {
        id: loginStart
        interval: 50
        onTriggered: {
            var password = passwordField.text
            passwordField.text = ""
            api.bind_server(localFolderField.text, serverUrlField.text,
                            usernameField.text, password)
            // Clicks queued while the login blocked find the form still busy.
            Qt.callLater(function() { accounts.connecting = false })
        }
    }
    RowLayout {
        objectName: "connectingState"
        Layout.fillWidth: true
        visible: accounts.connecting
        spacing: Style.spacing
        BusyIndicator {
            Layout.preferredWidth: Style.buttonHeight
            Layout.preferredHeight: Style.buttonHeight
            running: accounts.connecting
        }
        Text {
            objectName: "connectingText"
            Layout.fillWidth: true
            text: qsTr("CONNECTING") + tl.tr
            color: secondaryText
            font.pointSize: Style.fontSize
            wrapMode: Text.WordWrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
