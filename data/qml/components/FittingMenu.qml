// A menu as wide as its widest entry, and no wider than `maximumWidth` (its
// window's room): Qt's own menu keeps a fixed width and cuts the longer
// entries of a language or a font.
import QtQuick 2.15
import QtQuick.Controls 2.15
import "."

Menu {
    id: menu
    property real maximumWidth: 10000
    // Read again whenever an entry, its text or its visibility changes.
    readonly property real widestEntry: {
        var widest = 0
        for (var i = 0; i < count; ++i) {
            var entry = itemAt(i)
            if (entry && entry.visible)
                widest = Math.max(widest, entry.implicitWidth)
        }
        return widest
    }

    // Two pixels to spare: a label elides at its exact measured width.
    width: Math.min(Math.ceil(widestEntry) + leftPadding + rightPadding + 2, maximumWidth)
    font.pointSize: Style.fontSize
}
