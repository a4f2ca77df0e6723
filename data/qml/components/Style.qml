// Sizes and spacing of every window; the colours are the application's
// colour names, given to every QML context.
pragma Singleton
import QtQuick 2.15

QtObject {
    readonly property real fontSize: point_size
    readonly property real smallFontSize: point_size * 0.9
    readonly property real titleFontSize: point_size * 1.5
    readonly property real sectionFontSize: point_size * 1.15
    readonly property int spacing: 8
    readonly property int margin: 20
    readonly property int headerHeight: 56
    readonly property int radius: 4
    readonly property int buttonHeight: 32
    // Between a button's label and each of its edges.
    readonly property int buttonPadding: 14
}
