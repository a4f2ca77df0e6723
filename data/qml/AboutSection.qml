// The About section: versions, the update status with the version offered
// and its install button, the update channel, the device's identifier.
import QtQuick 2.15
import QtQuick.Layouts 1.15
import "components"

SettingsSection {
    id: about
    title: qsTr("SECTION_ABOUT") + tl.tr
    description: qsTr("ABOUT_DESCRIPTION").arg(APP_NAME) + tl.tr

    Image {
        Layout.preferredWidth: 64
        Layout.preferredHeight: 64
        source: "../icons/app_icon.svg"
        sourceSize.width: 64
        sourceSize.height: 64
        Accessible.ignored: true
    }
    Text {
        objectName: "versionText"
        Layout.fillWidth: true
        text: quarmoVersionText
        color: primaryText
        font.pointSize: Style.sectionFontSize
        font.bold: true
        Accessible.name: text
    }
    // What the updater says, read again while the section shows (the
    // updater works on a thread of its own).
    property string updateStatus: api.get_update_status()
    property string updateVersion: api.get_update_version()
    // Why no status from the update site is true here (a build that does not
    // look for updates, or no look yet); empty once there is one.
    property string checkState: api.get_update_check_state()
    function refreshUpdate() {
        updateStatus = api.get_update_status()
        updateVersion = api.get_update_version()
        checkState = api.get_update_check_state()
    }
    Timer {
        interval: 2000
        repeat: true
        running: about.visible
        onTriggered: about.refreshUpdate()
    }
    onVisibleChanged: if (visible) refreshUpdate()

    RowLayout {
        Layout.fillWidth: true
        spacing: Style.spacing
        Text {
            objectName: "updateStatusText"
            Layout.fillWidth: true
            text: {
                var key = about.checkState !== ""
                    ? {
                        "not_packaged": "UPDATE_STATUS_NOT_PACKAGED",
                        "no_appimage": "UPDATE_STATUS_NO_APPIMAGE",
                        "switched_off": "UPDATE_STATUS_SWITCHED_OFF",
                        "no_check_delay": "UPDATE_STATUS_NO_CHECK_DELAY",
                        "not_checked_yet": "UPDATE_STATUS_NOT_CHECKED_YET"
                    }[about.checkState]
                    : {
                        "up_to_date": "UPDATE_STATUS_UP_TO_DATE",
                        "update_available": "UPDATE_STATUS_AVAILABLE",
                        "updating": "UPDATE_STATUS_UPDATING",
                        "incompatible_server": "UPDATE_STATUS_INCOMPATIBLE",
                        "wrong_channel": "UPDATE_STATUS_WRONG_CHANNEL",
                        "unavailable_site": "UPDATE_STATUS_UNAVAILABLE_SITE"
                    }[about.updateStatus]
                // Never "up to date" for what is not known.
                var text = qsTr(key || "UPDATE_STATUS_UNKNOWN")
                if (text.indexOf("%1") >= 0)
                    text = text.arg(APP_NAME)
                return (text.indexOf("%2") >= 0 ? text.arg(about.updateVersion) : text) + tl.tr
            }
            color: about.updateStatus === "unavailable_site" && about.checkState === ""
                   ? warningContent : primaryText
            font.pointSize: Style.fontSize
            wrapMode: Text.WordWrap
            Accessible.name: text
        }
        PrimaryButton {
            objectName: "installUpdate"
            visible: about.updateVersion !== "" && about.checkState === ""
                     && ["update_available", "incompatible_server", "wrong_channel"]
                        .indexOf(about.updateStatus) >= 0
            text: qsTr("INSTALL_VERSION").arg(about.updateVersion) + tl.tr
            onClicked: api.app_update(about.updateVersion)
        }
    }
    Text {
        objectName: "channelText"
        Layout.fillWidth: true
        text: qsTr("UPDATE_CHANNEL_IN_USE").arg(api.get_update_channel()) + tl.tr
        color: secondaryText
        font.pointSize: Style.smallFontSize
        wrapMode: Text.WordWrap
        Accessible.name: text
    }
    Text {
        objectName: "modulesText"
        Layout.fillWidth: true
        text: modulesVersionText
        color: secondaryText
        font.pointSize: Style.smallFontSize
        wrapMode: Text.WordWrap
        Accessible.name: text
    }
    Text {
        objectName: "deviceIdText"
        Layout.fillWidth: true
        text: qsTr("DEVICE_ID").arg(deviceId) + tl.tr
        color: secondaryText
        font.pointSize: Style.smallFontSize
        wrapMode: Text.WrapAnywhere
        Accessible.name: text
    }
    Text {
        objectName: "chunkSizeText"
        Layout.fillWidth: true
        text: qsTr("UPLOAD_CHUNK_SIZE").arg(api.get_chunk_size_text()) + tl.tr
        color: secondaryText
        font.pointSize: Style.smallFontSize
        Accessible.name: text
    }
}
