// The About section: versions, the device's identifier.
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
        text: deviceIdText
        color: secondaryText
        font.pointSize: Style.smallFontSize
        wrapMode: Text.WrapAnywhere
        Accessible.name: text
    }
    Text {
        objectName: "chunkSizeText"
        Layout.fillWidth: true
        text: qsTr("UPLOAD_CHUNK_SIZE").arg(CHUNK_SIZE) + tl.tr
        color: secondaryText
        font.pointSize: Style.smallFontSize
        Accessible.name: text
    }
}
