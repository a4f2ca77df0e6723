// One section of the settings: its title and what it is for; the controls
// of the section go below.
import QtQuick 2.15
import QtQuick.Layouts 1.15
import "components"

ColumnLayout {
    id: section
    property alias title: titleText.text
    property alias description: descriptionText.text
    default property alias content: body.data

    spacing: Style.spacing

    SectionTitle { id: titleText }
    Text {
        id: descriptionText
        Layout.fillWidth: true
        color: secondaryText
        font.pointSize: Style.fontSize
        wrapMode: Text.WordWrap
    }
    ColumnLayout {
        id: body
        Layout.fillWidth: true
        Layout.topMargin: Style.spacing
        spacing: Style.spacing
    }
    Item { Layout.fillHeight: true }
}
