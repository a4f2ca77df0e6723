// One section of the settings: its title and what it is for; the controls
// of the section go below. A section taller than the window scrolls, so
// that no control is pushed out of it.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "components"

Flickable {
    id: section
    property alias title: titleText.text
    property alias description: descriptionText.text
    default property alias content: body.data

    clip: true
    contentWidth: width
    // The column's height, not its implicit one: that is computed while the
    // column lays out, and binding to it loops.
    contentHeight: column.height
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {
        objectName: "sectionScrollBar"
        // Shown while there is more below, so that nobody misses it.
        policy: section.contentHeight > section.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
    }

    ColumnLayout {
        id: column
        // Room for the scroll bar, so that it covers no control.
        width: section.width - 2 * Style.spacing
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
    }
}
